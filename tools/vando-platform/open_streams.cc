/*
 * Finds, opens and retires shared streams, keyed by path and checked by device and inode. A
 * request passes through identify and find; on a miss it opens a stream with no lock held,
 * identifies the path again and hands the result to keep. Streams that find and keep displace move
 * into a vector owned by the coroutine, so they are not closed under mutex_. The counter uses_
 * stamps an entry at each hit or insertion, which gives the order for eviction.
 */
#include "open_streams.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "vando/format/binary_format.h"
#include "vando/sqlite/file_system.h"

namespace vando::platform_tool {

std::optional<OpenStreams::FileId> OpenStreams::identify(const std::filesystem::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

asio::awaitable<Result<SharedStream>> OpenStreams::stream(std::filesystem::path file) {
  // Streams dropped here are destroyed when the coroutine ends, outside the table's lock.
  std::vector<SharedStream> dropped;
  const std::optional<FileId> before = identify(file);
  if (before) {
    if (SharedStream kept = find(file, *before, dropped)) co_return kept;
  }
  const sqlite::FileSystem provider(file, format::AnyBinaryFormat::json(true),
                                    format::AnyBinaryFormat::json(true));
  auto provide = provider.try_provide_stream();
  Result<storage::AnyStreamPtr> opened = co_await std::move(provide);
  if (!opened) co_return fail(std::move(opened).error());
  SharedStream stream(std::move(*opened));
  // Kept only when the file at the path is the one looked at before opening, so the stream
  // surely reads it.
  if (before && identify(file) == before) {
    co_return keep(std::move(file), *before, std::move(stream), dropped);
  }
  co_return stream;
}

// A linear scan, bounded by the table's capacity. The iterator is good only until entries_ next
// changes, so callers use it within the same hold of the lock.
std::vector<OpenStreams::Entry>::iterator OpenStreams::entry_of(const std::filesystem::path& file) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [&](const Entry& e) { return e.file == file; });
}

SharedStream OpenStreams::find(const std::filesystem::path& file, FileId id,
                               std::vector<SharedStream>& dropped) {
  std::lock_guard lock(mutex_);
  auto it = entry_of(file);
  if (it == entries_.end()) return nullptr;
  if (it->id == id) {
    it->last_used = ++uses_;
    return it->stream;
  }
  dropped.push_back(std::move(it->stream));
  entries_.erase(it);
  return nullptr;
}

SharedStream OpenStreams::keep(std::filesystem::path file, FileId id, SharedStream stream,
                               std::vector<SharedStream>& dropped) {
  std::lock_guard lock(mutex_);
  auto it = entry_of(file);
  if (it != entries_.end()) {
    if (it->id == id) {
      // Another request opened the same file meanwhile: one stream per file.
      dropped.push_back(std::move(stream));
      it->last_used = ++uses_;
      return it->stream;
    }
    dropped.push_back(std::move(it->stream));
    entries_.erase(it);
  }
  // An older entry for this path was erased above, so replacing a file in a full table evicts
  // nothing else: 64 entries are already down to 63 here. Otherwise the smallest stamp goes: of 5,
  // 9 and 12, the entry stamped 5.
  if (entries_.size() >= capacity_) {
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(),
                         [](const Entry& a, const Entry& b) { return a.last_used < b.last_used; });
    dropped.push_back(std::move(oldest->stream));
    entries_.erase(oldest);
  }
  entries_.push_back(Entry{std::move(file), id, stream, ++uses_});
  return stream;
}

void OpenStreams::forget(const std::filesystem::path& file, const SharedStream& stream) {
  // Declared before the lock, so it is destroyed after the lock is released.
  SharedStream dropped;
  std::lock_guard lock(mutex_);
  // The stream must match as well as the path: when a late failure comes from a stream already
  // replaced, the newer one stays.
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.file == file && e.stream == stream; });
  if (it == entries_.end()) return;
  dropped = std::move(it->stream);
  entries_.erase(it);
}

void OpenStreams::clear() {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(entries_);
  }
}

}  // namespace vando::platform_tool
