/*
 * Keeps webhook records newest first, up to STORE_CAPACITY, behind a reader-writer mutex: insert
 * locks exclusively, while find and the snapshots share the lock. Each insert bumps version_, and
 * versioned_snapshot returns the records together with that version. StoreAnswerCache uses such
 * versions to keep one serialized answer, handing it out only for the exact version it was built
 * from. Handles are shared pointers, so a found or snapshotted record outlives its eviction.
 */
#include "forwarder/store.hpp"

#include <cassert>
#include <mutex>
#include <utility>

namespace talvane::quayhook {

void WebhookStore::insert(RecordHandle record) {
    assert(record && "the store holds complete records only");
    RecordHandle evicted;  // released after the lock, so a large record is not freed while writers wait
    {
        const std::unique_lock lock(mutex_);
        // At capacity N, the oldest record at the back is removed before the push, so the size
        // never goes above N.
        if (records_.size() >= STORE_CAPACITY) {
            evicted = std::move(records_.back());
            records_.pop_back();
        }
        records_.push_front(std::move(record));
        version_.fetch_add(1);
    }
}

std::vector<RecordHandle> WebhookStore::snapshot() const {
    const std::shared_lock lock(mutex_);
    return {records_.begin(), records_.end()};
}

WebhookStore::VersionedSnapshot WebhookStore::versioned_snapshot() const {
    const std::shared_lock lock(mutex_);
    return {{records_.begin(), records_.end()}, version_.load()};
}

// A linear scan with an exact, case-sensitive comparison; an unknown or empty id gives nullptr.
RecordHandle WebhookStore::find(std::string_view id) const {
    const std::shared_lock lock(mutex_);
    for (const auto& record : records_) {
        if (record->id == id) return record;
    }
    return nullptr;
}

std::shared_ptr<const std::string> StoreAnswerCache::find(std::uint64_t version) const {
    const std::lock_guard lock(mutex_);
    if (answer_ && version_ == version) return answer_;
    return nullptr;
}

void StoreAnswerCache::keep(std::uint64_t version, const std::string& answer) {
    // Answers over ANSWER_LIMIT are never kept, so the cache never holds them.
    if (answer.size() > ANSWER_LIMIT) return;
    {
        const std::lock_guard lock(mutex_);
        // This first check skips the copy when an equal or newer version is already kept.
        if (answer_ && version_ >= version) return;
    }
    auto copy = std::make_shared<const std::string>(answer);  // copied outside the lock
    std::shared_ptr<const std::string> replaced;  // freed after the lock
    const std::lock_guard lock(mutex_);
    // Checked again because another keep may have run between the two locks; `>=` stops an older
    // answer from replacing a newer one.
    if (answer_ && version_ >= version) return;
    replaced = std::move(answer_);
    answer_ = std::move(copy);
    version_ = version;
}

}  // namespace talvane::quayhook
