#pragma once
// The last STORE_CAPACITY captured webhooks, newest first, behind one reader-writer lock.

#include "forwarder/record.hpp"

#include <cstddef>
#include <deque>
#include <shared_mutex>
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
    // The newest record whose id equals `id` byte for byte.
    [[nodiscard]] RecordHandle find(std::string_view id) const;

private:
    mutable std::shared_mutex mutex_;  // guards records_
    std::deque<RecordHandle> records_;
};

}  // namespace talvane::quayhook
