#include "vando/sqlite/stream_schemas.h"

#include <utility>

namespace vando::sqlite {

ReadSchemaCache::ReadSchemaPtr ReadSchemaCache::find(std::int64_t id,
                                                     const std::type_info& decoder) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.id == id && *e.decoder == decoder) return e.schema;
  }
  return nullptr;
}

void ReadSchemaCache::add(std::int64_t id, const std::type_info& decoder, ReadSchemaPtr schema) {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) {
    // Two reads of the same row may both have missed it.
    if (e.id == id && *e.decoder == decoder) return;
  }
  Entry entry{id, &decoder, std::move(schema)};
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(entry));
  } else {
    entries_[next_] = std::move(entry);
    next_ = (next_ + 1) % kCapacity;
  }
}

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
