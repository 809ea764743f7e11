// What a FileStream keeps of the schemas its operations met, so that each schema is handled
// once rather than once per element: the schemas its reads have read, by the id of the row
// they are stored in, and the envelope its pushes serialised last, by the object it was made
// from. Both live and die with the stream (nothing is shared between streams), and both take
// a mutex for each use: a stream's operations may run on several threads (reads on the
// awaiting thread or on the connection's worker, pushes from any caller).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vando/error/result.h"
#include "vando/format/binary_format.h"
#include "vando/storage/read_schema_cache.h"
#include "vando/storage/stream.h"

namespace vando::sqlite {

// The schemas of one schema table that reads have read, by row id.
//
// Schema rows are only ever appended, never changed, and a read sees committed rows only (reads
// run outside transactions), so a row id names one schema for as long as the file lives: an
// entry never goes stale, and rows that other connections append later have ids not seen
// before. Streams hold a few schemas (one per change of schema), so 32 entries bound memory
// without costing reads.
using RowSchemaCache = storage::ReadSchemaCache<std::int64_t, 32>;

// The envelope that the last push of one schema table came with, as the stream serialised it,
// beside the object it was made from (PushedSchema::source). Holding the source keeps that
// object alive and unchanged, so the same source always stands for the same bytes.
class LastEnvelope {
 public:
  // The envelope of `schema` in `format`: the bytes kept when it comes from the source kept,
  // else serialised now (and kept, when it has a source). Fails with the format's error.
  // `format` is the same on every call (the stream's schema format).
  Result<std::shared_ptr<const format::Bytes>> serialise(const storage::PushedSchema& schema,
                                                         const format::AnyBinaryFormat& format);

 private:
  std::mutex mutex_;
  std::shared_ptr<const void> source_;          // guarded by mutex_
  std::shared_ptr<const format::Bytes> bytes_;  // guarded by mutex_
};

}  // namespace vando::sqlite
