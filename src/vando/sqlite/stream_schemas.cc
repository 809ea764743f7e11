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

}  // namespace vando::sqlite
