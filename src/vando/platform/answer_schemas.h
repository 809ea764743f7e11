// What a PlatformAPIStream keeps of the schemas its answers carried, so that each is read once
// rather than once per element: the platform sends an element's schema beside its value in
// every answer, and the elements of a stream mostly share one schema (it changes only when the
// writing service changes its output).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <typeinfo>
#include <vector>

#include "vando/storage/stream.h"

namespace vando::platform {

// The schemas that decoders read from answers, by the schema's bytes in the answer (a BSON
// document). The same bytes always stand for the same schema, so an entry never goes stale.
// What a decoder makes of a schema is its own class's business, so each entry names the class
// of the decoder that read it and serves decoders of that class only. A mutex guards each use:
// a stream's reads may run on several threads at once.
class AnswerSchemas {
 public:
  using ReadSchemaPtr = storage::ValueAndSchemaDeserialiseSeed::ReadSchemaPtr;
  // Entries kept; once full, an addition replaces the entry added first.
  static constexpr std::size_t kCapacity = 8;
  // Longer schemas are not kept (they are read for every element): with kCapacity this bounds
  // what a stream holds.
  static constexpr std::size_t kMaxBytes = 1 << 20;

  // The schema whose bytes are `bytes` as a decoder of class `decoder` read it, or null.
  ReadSchemaPtr find(std::span<const std::uint8_t> bytes, const std::type_info& decoder) const;
  // Keeps `schema`, which a decoder of class `decoder` read from `bytes`.
  void add(std::span<const std::uint8_t> bytes, const std::type_info& decoder,
           ReadSchemaPtr schema);

 private:
  struct Entry {
    std::vector<std::uint8_t> bytes;
    const std::type_info* decoder;
    ReadSchemaPtr schema;
  };
  // REQUIRES: mutex_ is held.
  const Entry* entry(std::span<const std::uint8_t> bytes, const std::type_info& decoder) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::size_t next_ = 0;        // guarded by mutex_: the slot replaced next once full
};

}  // namespace vando::platform
