// ReadSchemaCache: the schemas that decoders have read, kept by a key that names the stored
// schema, so that a store which meets the same schema again and again (one per element) reads
// it once. Each store says, where it uses the cache, why its key always names the same schema
// (so that an entry never goes stale).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vando/storage/stream.h"

namespace vando::storage {

// How a cache looks up, compares and keeps keys of type `Key`. This primary form is for small
// values (a row id): looked up, compared and kept as they are.
template <class Key>
struct ReadSchemaKey {
  using View = Key;
  static bool keeps(View) { return true; }
  static bool equal(const Key& kept, View key) { return kept == key; }
  static Key keep(View key) { return key; }
};

// A schema's bytes: looked up as a span, without a copy. Longer keys than kMaxBytes are not
// kept (their schema is read for every element): with the capacity, this bounds what a cache
// holds.
template <>
struct ReadSchemaKey<std::vector<std::uint8_t>> {
  using View = std::span<const std::uint8_t>;
  static constexpr std::size_t kMaxBytes = 1 << 20;
  static bool keeps(View key) { return key.size() <= kMaxBytes; }
  static bool equal(const std::vector<std::uint8_t>& kept, View key) {
    return std::ranges::equal(kept, key);
  }
  static std::vector<std::uint8_t> keep(View key) { return {key.begin(), key.end()}; }
};

// At most `Capacity` schemas, each as a decoder read it, by `Key`; once full, an addition
// replaces the entry added first. What a decoder makes of a schema is its own class's business,
// so each entry names the class of the decoder that read it and serves decoders of that class
// only. A mutex guards each use: a stream's reads may run on several threads at once.
template <class Key, std::size_t Capacity>
class ReadSchemaCache {
  static_assert(Capacity > 0);

 public:
  using ReadSchemaPtr = ValueAndSchemaDeserialiseSeed::ReadSchemaPtr;
  using KeyView = typename ReadSchemaKey<Key>::View;

  // The schema under `key` as a decoder of class `decoder` read it, or null.
  ReadSchemaPtr find(KeyView key, const std::type_info& decoder) const {
    if (!ReadSchemaKey<Key>::keeps(key)) return nullptr;
    std::lock_guard lock(mutex_);
    const Entry* e = entry(key, decoder);
    return e != nullptr ? e->schema : nullptr;
  }

  // Keeps `schema`, which a decoder of class `decoder` read from the schema under `key`; a key
  // that ReadSchemaKey does not keep is ignored.
  void add(KeyView key, const std::type_info& decoder, ReadSchemaPtr schema) {
    if (!ReadSchemaKey<Key>::keeps(key)) return;
    // Made before the lock: a copy of the key may allocate.
    Entry added{ReadSchemaKey<Key>::keep(key), &decoder, std::move(schema)};
    std::lock_guard lock(mutex_);
    // Two reads of the same schema may both have missed it.
    if (entry(key, decoder) != nullptr) return;
    if (entries_.size() < Capacity) {
      entries_.push_back(std::move(added));
    } else {
      entries_[next_] = std::move(added);
      next_ = (next_ + 1) % Capacity;
    }
  }

 private:
  struct Entry {
    Key key;
    const std::type_info* decoder;
    ReadSchemaPtr schema;
  };

  // REQUIRES: mutex_ is held.
  const Entry* entry(KeyView key, const std::type_info& decoder) const {
    for (const Entry& e : entries_) {
      if (*e.decoder == decoder && ReadSchemaKey<Key>::equal(e.key, key)) return &e;
    }
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::size_t next_ = 0;        // guarded by mutex_: the slot replaced next once full
};

}  // namespace vando::storage
