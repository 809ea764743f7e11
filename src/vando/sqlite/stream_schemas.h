// What a FileStream keeps of the schemas its operations met, so that each schema is handled
// once rather than once per element: the schemas its reads have read, by the id of the row
// they are stored in. It lives and dies with the stream (nothing is shared between streams),
// and takes a mutex for each use: a stream's reads run on the awaiting thread or on the
// connection's worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "vando/storage/stream.h"

namespace vando::sqlite {

// The schemas of one schema table that reads have read, by row id.
//
// Schema rows are only ever appended, never changed, and a read sees committed rows only (reads
// run outside transactions), so a row id names one schema for as long as the file lives: an
// entry never goes stale, and rows that other connections append later have ids not seen
// before. What a decoder makes of a schema is its own class's business, so each entry names the
// class of the decoder that read it and serves decoders of that class only.
class ReadSchemaCache {
 public:
  using ReadSchemaPtr = storage::ValueAndSchemaDeserialiseSeed::ReadSchemaPtr;
  // Entries kept; once full, an addition replaces the entry added first. Streams hold a few
  // schemas (one per change of schema), so this bounds memory without costing reads.
  static constexpr std::size_t kCapacity = 32;

  // The schema of row `id` as a decoder of class `decoder` read it, or null.
  ReadSchemaPtr find(std::int64_t id, const std::type_info& decoder) const;
  // Keeps `schema`, which a decoder of class `decoder` read from row `id`.
  void add(std::int64_t id, const std::type_info& decoder, ReadSchemaPtr schema);

 private:
  struct Entry {
    std::int64_t id;
    const std::type_info* decoder;
    ReadSchemaPtr schema;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::size_t next_ = 0;        // guarded by mutex_: the slot replaced next once full
};

}  // namespace vando::sqlite
