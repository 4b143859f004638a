/*
 * Checks WebhookStore and StoreAnswerCache through their public calls only: newest-first order,
 * eviction at STORE_CAPACITY, snapshots that outlive eviction, an insert counter that keeps rising
 * once the store is full, exact-byte lookup, and ordering under concurrent writers and readers.
 * Each test builds its records with the two helpers below and compares ids rather than handles.
 */
#include "forwarder/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace talvane::quayhook {
namespace {

// Builds a shared record with only `id` and `body` set; everything else keeps its default.
RecordHandle record(std::string id, std::string body = {}) {
    auto r = std::make_shared<WebhookRecord>();
    r->id = std::move(id);
    r->body = std::move(body);
    return r;
}

// Reduces a snapshot to its ids in snapshot order, so expectations can be written as plain string
// lists.
std::vector<std::string> ids(const std::vector<RecordHandle>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r->id);
    return out;
}

TEST(WebhookStore, NewestFirst) {
    WebhookStore store;
    EXPECT_TRUE(store.snapshot().empty());
    store.insert(record("A"));
    store.insert(record("B"));
    store.insert(record("C"));
    EXPECT_EQ(ids(store.snapshot()), (std::vector<std::string>{"C", "B", "A"}));
}

// Inserts STORE_CAPACITY + 1 records (i from 0 to STORE_CAPACITY), so exactly one is evicted. With
// a capacity of 200, records[0] is whk_200 and records[199] is whk_1.
TEST(WebhookStore, KeepsTheNewestCapacityRecords) {
    WebhookStore store;
    for (std::size_t i = 0; i <= STORE_CAPACITY; ++i) store.insert(record("whk_" + std::to_string(i)));
    const auto records = store.snapshot();
    ASSERT_EQ(records.size(), STORE_CAPACITY);
    for (std::size_t i = 0; i < STORE_CAPACITY; ++i) EXPECT_EQ(records[i]->id, "whk_" + std::to_string(STORE_CAPACITY - i));
    EXPECT_EQ(store.find("whk_0"), nullptr);  // the first capture is gone
    EXPECT_NE(store.find("whk_1"), nullptr);
}

// The snapshot holds handles, so STORE_CAPACITY later inserts push "A" out of the store but not
// out of `before`.
TEST(WebhookStore, SnapshotIsUnaffectedByLaterInserts) {
    WebhookStore store;
    store.insert(record("A"));
    const auto before = store.snapshot();
    for (std::size_t i = 0; i < STORE_CAPACITY; ++i) store.insert(record("B"));
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]->id, "A");  // evicted from the store, still alive in the snapshot
    EXPECT_EQ(store.find("A"), nullptr);
}

// STORE_CAPACITY + 5 inserts leave STORE_CAPACITY records, yet the version reaches STORE_CAPACITY
// + 5.
TEST(WebhookStore, VersionCountsInsertsEvenWhenFull) {
    WebhookStore store;
    EXPECT_EQ(store.version(), 0u);
    for (std::size_t i = 0; i < STORE_CAPACITY + 5; ++i) store.insert(record("A"));
    const auto [records, version] = store.versioned_snapshot();
    EXPECT_EQ(version, STORE_CAPACITY + 5);  // a full store still changes with every insert
    EXPECT_EQ(store.version(), version);
    EXPECT_EQ(records.size(), STORE_CAPACITY);
}

// Walks the cache through one keep, a stale keep at an older version, and an oversized keep.
// Neither of the last two may replace or drop the answer kept at version 3.
TEST(StoreAnswerCache, GivesAnAnswerOnlyForTheVersionItWasWrittenAt) {
    StoreAnswerCache cache;
    EXPECT_EQ(cache.find(0), nullptr);
    cache.keep(3, "[3]");
    ASSERT_NE(cache.find(3), nullptr);
    EXPECT_EQ(*cache.find(3), "[3]");
    EXPECT_EQ(cache.find(4), nullptr);
    cache.keep(2, "[2]");  // written from an older store, later: the newer answer stays
    EXPECT_EQ(*cache.find(3), "[3]");
    EXPECT_EQ(cache.find(2), nullptr);
    cache.keep(5, std::string(StoreAnswerCache::ANSWER_LIMIT + 1, 'x'));  // too large to keep
    EXPECT_EQ(cache.find(5), nullptr);
    EXPECT_NE(cache.find(3), nullptr);
}

// The same id is inserted twice with different bodies, so the body tells which one find returned.
// Case changes, a trailing space, a prefix and the empty string must all miss.
TEST(WebhookStore, FindMatchesExactBytesNewestFirst) {
    WebhookStore store;
    store.insert(record("whk_abc", "older"));
    store.insert(record("whk_other"));
    store.insert(record("whk_abc", "newer"));
    const auto found = store.find("whk_abc");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->body, "newer");
    EXPECT_EQ(store.find("whk_aBc"), nullptr);
    EXPECT_EQ(store.find("whk_abc "), nullptr);
    EXPECT_EQ(store.find("whk_ab"), nullptr);
    EXPECT_EQ(store.find(""), nullptr);
}

// 4 writers × 300 inserts = 1200, far past capacity, so readers see eviction while it happens.
constexpr int WRITERS = 4;
constexpr int PER_WRITER = 300;

// Each writer inserts its own ids in order; whatever interleaving the lock produced, every snapshot
// must show each writer's records newest first, and the store never exceeds its capacity.
TEST(WebhookStore, ConcurrentInsertsAndReads) {
    WebhookStore store;
    // `last` starts at PER_WRITER, so any writer's first record passes; each later record of that
    // writer must carry a smaller sequence number. Ids are "w:i", so the writer is the single
    // digit at [0] (WRITERS stays below 10) and the sequence starts at index 2.
    const auto check = [](const std::vector<RecordHandle>& snapshot) {
        if (snapshot.size() > STORE_CAPACITY) return false;
        int last[WRITERS];
        std::fill(std::begin(last), std::end(last), PER_WRITER);
        for (const auto& r : snapshot) {
            const int writer = r->id[0] - '0';
            const int seq = std::stoi(r->id.substr(2));
            if (seq >= last[writer]) return false;
            last[writer] = seq;
        }
        return true;
    };
    std::vector<std::thread> threads;
    std::atomic<bool> all_ordered{true};
    for (int w = 0; w < WRITERS; ++w) {
        threads.emplace_back([&store, w] {
            for (int i = 0; i < PER_WRITER; ++i) store.insert(record(std::to_string(w) + ":" + std::to_string(i)));
        });
        threads.emplace_back([&store, &all_ordered, &check, w] {
            for (int i = 0; i < PER_WRITER; ++i) {
                // Each reader checks one snapshot per step and also runs a find, so shared and
                // exclusive locking are mixed.
                if (!check(store.snapshot())) all_ordered = false;
                (void)store.find(std::to_string(w) + ":" + std::to_string(i));
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(all_ordered);
    const auto final_snapshot = store.snapshot();
    // After 1200 inserts the store must be exactly full, and the final snapshot must still be
    // ordered per writer.
    EXPECT_EQ(final_snapshot.size(), STORE_CAPACITY);
    EXPECT_TRUE(check(final_snapshot));
}

}  // namespace
}  // namespace talvane::quayhook
