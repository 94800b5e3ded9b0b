// An insertion-ordered hash map keyed by MAC text whose iteration order is fixed by the
// bucket layout: the device id is the first entry of the interface map, so the order must be
// the same on every build and every standard library, which rules out std::unordered_map.
//
// Layout rules (they define the order, keep them exact):
//  1. bucket = 32-bit FNV-1a of the key's bytes AND (bucket count - 1); 8 buckets at first.
//  2. Inserting a key already present changes nothing.
//  3. A key whose bucket is empty goes to the end of the sequence; otherwise directly before
//     the first entry of its bucket (a bucket's entries stand together, newest first).
//  4. When the entry count exceeds the bucket count, the bucket count grows x8 (x2 from 512
//     on) and every entry is placed again by rules 1 and 3, taken in its old sequence order.
//
// Not thread-safe; the interface maps are guarded by g_netInterfaceMutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

// 32-bit FNV-1a (offset basis 2166136261, prime 16777619) over the bytes of text.
uint32_t MacOrderHash(const std::string& text);

template <typename V>
class MacOrderMap {
 public:
  using value_type = std::pair<const std::string, V>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  static constexpr size_t kInitialBuckets = 8;

  MacOrderMap() { Reset(); }
  MacOrderMap(const MacOrderMap& other) { *this = other; }
  MacOrderMap& operator=(const MacOrderMap& other) {
    if (this != &other) {
      // An exact copy of the sequence; each bucket's first entry is the first one met.
      m_entries.clear();
      m_entries.insert(m_entries.end(), other.m_entries.begin(), other.m_entries.end());
      m_buckets.assign(other.m_buckets.size(), Bucket{m_entries.end(), 0});
      for (iterator it = m_entries.begin(); it != m_entries.end(); ++it) {
        Bucket& b = m_buckets[BucketOf(it->first)];
        if (b.count++ == 0) b.first = it;
      }
    }
    return *this;
  }
  MacOrderMap(MacOrderMap&&) = delete;
  MacOrderMap& operator=(MacOrderMap&&) = delete;

  // Returns the entry for key and whether it was inserted now (false: already present,
  // value left as stored).
  std::pair<iterator, bool> insert(const std::string& key, const V& value) {
    iterator found = find(key);
    if (found != m_entries.end()) return {found, false};
    iterator it = m_entries.emplace(m_entries.end(), key, value);
    Place(it);
    if (m_entries.size() > m_buckets.size()) Grow();
    return {it, true};
  }

  iterator find(const std::string& key) {
    const Bucket& b = m_buckets[BucketOf(key)];
    iterator it = b.first;
    for (size_t i = 0; i < b.count; ++i, ++it) {
      if (it->first == key) return it;
    }
    return m_entries.end();
  }
  const_iterator find(const std::string& key) const {
    return const_cast<MacOrderMap*>(this)->find(key);
  }
  bool contains(const std::string& key) const { return find(key) != end(); }

  iterator begin() { return m_entries.begin(); }
  iterator end() { return m_entries.end(); }
  const_iterator begin() const { return m_entries.begin(); }
  const_iterator end() const { return m_entries.end(); }
  size_t size() const { return m_entries.size(); }
  bool empty() const { return m_entries.empty(); }
  size_t bucket_count() const { return m_buckets.size(); }
  size_t bucket(const std::string& key) const { return BucketOf(key); }

  void clear() { Reset(); }

 private:
  struct Bucket {
    iterator first;  // first entry of the bucket in the sequence; end() when empty
    size_t count;
  };

  void Reset() {
    m_entries.clear();
    m_buckets.assign(kInitialBuckets, Bucket{m_entries.end(), 0});
  }

  size_t BucketOf(const std::string& key) const {
    return MacOrderHash(key) & (m_buckets.size() - 1);
  }

  // Moves the node it (anywhere in m_entries) to its place by rule 3.
  void Place(iterator it) {
    Bucket& b = m_buckets[BucketOf(it->first)];
    if (b.count == 0) {
      m_entries.splice(m_entries.end(), m_entries, it);
    } else {
      m_entries.splice(b.first, m_entries, it);
    }
    b.first = it;
    ++b.count;
  }

  void Grow() {
    size_t n = m_buckets.size();
    n *= (n < 512) ? 8 : 2;
    // Nodes move between lists by splice, so iterators held by callers stay valid.
    std::list<value_type> old;
    old.splice(old.end(), m_entries);
    m_buckets.assign(n, Bucket{m_entries.end(), 0});
    while (!old.empty()) {
      iterator it = old.begin();
      m_entries.splice(m_entries.end(), old, it);
      Place(it);
    }
  }

  std::list<value_type> m_entries;
  std::vector<Bucket> m_buckets;
};
