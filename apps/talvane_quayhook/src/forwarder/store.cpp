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
        if (records_.size() >= STORE_CAPACITY) {
            evicted = std::move(records_.back());
            records_.pop_back();
        }
        records_.push_front(std::move(record));
    }
}

std::vector<RecordHandle> WebhookStore::snapshot() const {
    const std::shared_lock lock(mutex_);
    return {records_.begin(), records_.end()};
}

RecordHandle WebhookStore::find(std::string_view id) const {
    const std::shared_lock lock(mutex_);
    for (const auto& record : records_) {
        if (record->id == id) return record;
    }
    return nullptr;
}

}  // namespace talvane::quayhook
