/*
 * Pins down the iteration order of MacOrderMap, which callers depend on when they take the first
 * entry. The order comes from the FNV-1a hash, the bucket count, and the sequence of insertions
 * and growths. Fixed sequences check the small cases, and ReferenceOrder replays the same inserts
 * with plain scans to check the large ones. Further tests cover repeated keys, iterators held
 * across growth, and copies.
 */
#include "trevassel/macordermap.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string Mac(int lastByte) {
  char text[32];
  std::snprintf(text, sizeof(text), "00-11-22-33-44-%02X", lastByte);
  return text;
}

// Both ends are included, so Range(0x1D, 0x24) gives eight keys, just filling the initial buckets,
// and an end of 0x25 gives the ninth that forces growth.
std::vector<std::string> Range(int first, int last) {
  std::vector<std::string> keys;
  for (int i = first; i <= last; ++i) keys.push_back(Mac(i));
  return keys;
}

template <typename V>
std::vector<std::string> Keys(const MacOrderMap<V>& map) {
  std::vector<std::string> keys;
  for (const auto& e : map) keys.push_back(e.first);
  return keys;
}

// A slow, obviously-correct model of the layout rules: the sequence is a plain vector and
// a new key is placed before the first key of its bucket found by scanning.
struct ReferenceOrder {
  size_t buckets = 8;
  std::vector<std::string> seq;

  // The mask selects the bucket only because the count is always a power of two. A key whose
  // bucket is still empty goes to the end of the sequence.
  void Place(std::vector<std::string>* s, const std::string& key) const {
    const uint32_t b = MacOrderHash(key) & (buckets - 1);
    for (size_t i = 0; i < s->size(); ++i) {
      if ((MacOrderHash((*s)[i]) & (buckets - 1)) == b) {
        s->insert(s->begin() + i, key);
        return;
      }
    }
    s->push_back(key);
  }
  // A repeated key returns before anything is placed, so it can never trigger growth.
  void Insert(const std::string& key) {
    for (const auto& k : seq) {
      if (k == key) return;
    }
    Place(&seq, key);
    // Checked after placing, so eight keys still fit in eight buckets. The old sequence is then
    // replayed in its current order, not in insertion order, which turns round keys that still
    // share a bucket.
    if (seq.size() > buckets) {
      buckets *= buckets < 512 ? 8 : 2;
      std::vector<std::string> rebuilt;
      for (const auto& k : seq) Place(&rebuilt, k);
      seq = rebuilt;
    }
  }
};

}  // namespace

TEST(macordermap, Hash_MatchesFnv1aReferenceValues) {
  EXPECT_EQ(MacOrderHash(""), 2166136261u);
  EXPECT_EQ(MacOrderHash("a"), 0xE40C292Cu);
  EXPECT_EQ(MacOrderHash("foobar"), 0xBF9CF968u);
  // The mask 7 gives the bucket among the initial eight; 6 and 2 differ, so these two keys keep
  // their insertion order below.
  EXPECT_EQ(MacOrderHash("00-11-22-33-44-55") & 7, 6u);
  EXPECT_EQ(MacOrderHash("AA-BB-CC-DD-EE-FF") & 7, 2u);
}

TEST(macordermap, IterationOrder_FollowsBucketRules) {
  struct Case {
    const char* name;
    std::vector<std::string> inserted;
    size_t buckets;
    std::vector<std::string> order;
  };
  // In the eight-entry case 20 lands before 1E, 21 before 1D and 23 before 1F, while 22 and 24 go
  // to the end. Growing to 64 replays that sequence, so the pair 21, 1D becomes 1D, 21.
  const std::vector<Case> cases = {
      {"different buckets keep insertion order",
       {"00-11-22-33-44-55", "AA-BB-CC-DD-EE-FF"}, 8,
       {"00-11-22-33-44-55", "AA-BB-CC-DD-EE-FF"}},
      {"same bucket puts the newest first",
       {"00-11-22-33-44-55", "00-11-22-33-44-0B"}, 8,
       {"00-11-22-33-44-0B", "00-11-22-33-44-55"}},
      {"eight entries: the later one of the first bucket leads",
       Range(0x1D, 0x24), 8,
       {Mac(0x21), Mac(0x1D), Mac(0x20), Mac(0x1E), Mac(0x23), Mac(0x1F), Mac(0x22), Mac(0x24)}},
      {"a ninth entry grows to 64 buckets and rebuilds the sequence",
       Range(0x1D, 0x25), 64,
       {Mac(0x1D), Mac(0x21), Mac(0x1E), Mac(0x20), Mac(0x1F), Mac(0x23), Mac(0x22), Mac(0x24),
        Mac(0x25)}},
      {"a repeated key adds nothing",
       {"00-11-22-33-44-55", "AA-BB-CC-DD-EE-FF", "00-11-22-33-44-55"}, 8,
       {"00-11-22-33-44-55", "AA-BB-CC-DD-EE-FF"}},
      {"empty text is a key like any other", {""}, 8, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MacOrderMap<int> map;
    for (size_t i = 0; i < c.inserted.size(); ++i) map.insert(c.inserted[i], static_cast<int>(i));
    EXPECT_EQ(Keys(map), c.order);
    EXPECT_EQ(map.bucket_count(), c.buckets);
    EXPECT_EQ(map.size(), c.order.size());
  }
}

TEST(macordermap, Insert_RepeatedKeyKeepsFirstValue) {
  MacOrderMap<std::string> map;
  auto first = map.insert("00-11-22-33-44-55", "first");
  EXPECT_TRUE(first.second);
  auto again = map.insert("00-11-22-33-44-55", "second");
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first, first.first);
  EXPECT_EQ(map.find("00-11-22-33-44-55")->second, "first");
  EXPECT_EQ(map.size(), 1u);
}

TEST(macordermap, Growth_FollowsFactorsAndMatchesModel) {
  // 8 -> 64 -> 512 (x8), then 1024 -> 2048 (x2); the order is checked after every growth.
  MacOrderMap<int> map;
  ReferenceOrder model;
  std::vector<size_t> counts;
  // Growth comes with keys 9, 65, 513 and 1025, so 1100 inserts pass the last step.
  for (int i = 0; i < 1100; ++i) {
    char key[32];
    // The first two bytes encode i, which keeps every key distinct.
    std::snprintf(key, sizeof(key), "%02X-%02X-%02X-00-00-01", i & 0xFF, (i >> 8) & 0xFF, i % 7);
    const size_t before = map.bucket_count();
    map.insert(key, i);
    model.Insert(key);
    if (map.bucket_count() != before) {
      counts.push_back(map.bucket_count());
      ASSERT_EQ(Keys(map), model.seq) << "after growing to " << map.bucket_count();
    }
  }
  EXPECT_EQ(counts, (std::vector<size_t>{64, 512, 1024, 2048}));
  EXPECT_EQ(Keys(map), model.seq);
  for (int i = 0; i < 1100; i += 97) {
    char key[32];
    std::snprintf(key, sizeof(key), "%02X-%02X-%02X-00-00-01", i & 0xFF, (i >> 8) & 0xFF, i % 7);
    auto it = map.find(key);
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, i);
  }
  EXPECT_EQ(map.find("FF-FF-FF-FF-FF-FF"), map.end());
}

TEST(macordermap, Growth_KeepsIteratorsAndValues) {
  MacOrderMap<int> map;
  // The iterator is taken before growth and written through afterwards, so growth must relink
  // entries and not move them.
  auto held = map.insert(Mac(0x1D), 1).first;
  for (int i = 0x1E; i <= 0x25; ++i) map.insert(Mac(i), 0);
  ASSERT_EQ(map.bucket_count(), 64u);
  held->second = 42;  // counters are updated in place through found entries
  EXPECT_EQ(map.find(Mac(0x1D))->second, 42);
}

TEST(macordermap, Copy_KeepsOrderAndLaterInsertsAgree) {
  MacOrderMap<int> original;
  for (const auto& k : Range(0x1D, 0x24)) original.insert(k, 0);
  MacOrderMap<int> copy(original);
  EXPECT_EQ(Keys(copy), Keys(original));
  // Both maps are full at eight entries, so this insert makes each grow on its own; equal orders
  // show that the copy took over the layout too.
  original.insert(Mac(0x25), 0);
  copy.insert(Mac(0x25), 0);
  EXPECT_EQ(Keys(copy), Keys(original));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  // Clearing also returns the bucket count from 64 to 8, so a reused map orders keys like a new
  // one.
  EXPECT_EQ(copy.bucket_count(), 8u);
}
