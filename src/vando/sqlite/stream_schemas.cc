#include "vando/sqlite/stream_schemas.h"

#include <utility>

namespace vando::sqlite {

Result<std::shared_ptr<const format::Bytes>> LastEnvelope::serialise(
    const storage::PushedSchema& schema, const format::AnyBinaryFormat& format) {
  if (schema.source != nullptr) {
    std::lock_guard lock(mutex_);
    if (schema.source == source_) return bytes_;
  }
  // Serialised without the lock: pushes of other schemas need not wait for it.
  format::Bytes bytes = VANDO_TRY(format.serialise(schema.envelope));
  auto shared = std::make_shared<const format::Bytes>(std::move(bytes));
  if (schema.source != nullptr) {
    std::lock_guard lock(mutex_);
    source_ = schema.source;
    bytes_ = shared;
  }
  return shared;
}

}  // namespace vando::sqlite
