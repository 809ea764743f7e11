/*
 * Keeps a small list of schemas already read, searched linearly under a lock, and overwrites slots
 * in turn once it is full.
 */
#include "vando/platform/answer_schemas.h"

#include <algorithm>
#include <utility>

namespace vando::platform {

const AnswerSchemas::Entry* AnswerSchemas::entry(std::span<const std::uint8_t> bytes,
                                                 const std::type_info& decoder) const {
  for (const Entry& e : entries_) {
    if (*e.decoder == decoder && std::ranges::equal(e.bytes, bytes)) return &e;
  }
  return nullptr;
}

AnswerSchemas::ReadSchemaPtr AnswerSchemas::find(std::span<const std::uint8_t> bytes,
                                                 const std::type_info& decoder) const {
  std::lock_guard lock(mutex_);
  const Entry* e = entry(bytes, decoder);
  // The entry may be overwritten by add() once the lock is released, so the schema pointer is
  // copied out while it is held.
  return e != nullptr ? e->schema : nullptr;
}

void AnswerSchemas::add(std::span<const std::uint8_t> bytes, const std::type_info& decoder,
                        ReadSchemaPtr schema) {
  if (bytes.size() > kMaxBytes) return;
  // Copied before locking, so other threads do not wait for it.
  Entry added{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), &decoder, std::move(schema)};
  std::lock_guard lock(mutex_);
  // Two reads of the same schema may both have missed it.
  if (entry(bytes, decoder) != nullptr) return;
  if (entries_.size() < kCapacity) {
    entries_.push_back(std::move(added));
  } else {
    // Slots fill in order 0 to 7, so replacement starts at 0 and wraps after 7.
    entries_[next_] = std::move(added);
    next_ = (next_ + 1) % kCapacity;
  }
}

}  // namespace vando::platform
