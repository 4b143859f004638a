#pragma once
// The last STORE_CAPACITY captured webhooks, newest first, behind one reader-writer lock.

#include "forwarder/record.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace talvane::quayhook {

inline constexpr std::size_t STORE_CAPACITY = 200;

class WebhookStore {
public:
    WebhookStore() = default;
    // Puts `record` at the front, evicting the oldest when the store is full.
    void insert(RecordHandle record);
    // Every record, newest first. Records never change, so handles are as good as copies.
    [[nodiscard]] std::vector<RecordHandle> snapshot() const;
    // The number of inserts so far. Records never change, so two looks at the same number see the
    // same records.
    [[nodiscard]] std::uint64_t version() const noexcept { return version_.load(); }
    struct VersionedSnapshot {
        std::vector<RecordHandle> records;
        std::uint64_t version = 0;
    };
    [[nodiscard]] VersionedSnapshot versioned_snapshot() const;
    // The newest record whose id equals `id` byte for byte.
    [[nodiscard]] RecordHandle find(std::string_view id) const;

private:
    mutable std::shared_mutex mutex_;  // guards records_; version_ changes under it too
    std::deque<RecordHandle> records_;
    std::atomic<std::uint64_t> version_{0};
};

// The last answer written from the store (the JSON list of its records), kept while no record has
// been added, so that reading an unchanged store again costs a copy instead of the writing. Answers
// over ANSWER_LIMIT are not kept: they would double the memory a store of large bodies takes.
class StoreAnswerCache {
public:
    static constexpr std::size_t ANSWER_LIMIT = 4 << 20;
    // The answer kept for the store at `version`, if any.
    [[nodiscard]] std::shared_ptr<const std::string> find(std::uint64_t version) const;
    // Keeps a copy of `answer`, written from the store at `version`, unless a newer one is kept.
    void keep(std::uint64_t version, const std::string& answer);

private:
    mutable std::mutex mutex_;  // guards both below
    std::uint64_t version_ = 0;
    std::shared_ptr<const std::string> answer_;
};

}  // namespace talvane::quayhook
