// The read-only streams that the storage endpoint keeps open between requests, one per stream
// file: the first request for a file opens it (a SQLite connection and its worker thread), later
// ones reuse it. A kept connection sees what other processes commit later without a reopen:
// every read is a transaction of its own, which starts by checking whether the file changed.
//
// A stream is reused only while it still reads the file at its path: each request compares the
// file now at that path (device and inode) with the one the stream opened, and a removed or
// replaced file is opened anew. The open connection keeps its file's inode in use, so a new
// file cannot be given the same inode number while the stream is kept. A file that fails to
// open is not kept, and neither is a stream whose read failed.
//
// At most `capacity` streams are kept; taking another drops the one used longest ago. Every
// kept stream holds a file descriptor and a thread, so the bound keeps both bounded on a root
// with many services. Requests run concurrently: the table's lock is held only to look up and
// to change it, never while a stream opens or reads.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "vando/error/result.h"
#include "vando/storage/stream.h"

namespace vando::platform_tool {

using SharedStream = std::shared_ptr<const storage::AnyStream>;

class OpenStreams {
 public:
  // 64: more services than a developer reads at once, and 64 descriptors and idle threads are
  // little next to the process's usual limits (1024 descriptors).
  static constexpr std::size_t kCapacity = 64;

  explicit OpenStreams(std::size_t capacity = kCapacity) : capacity_(capacity) {}
  OpenStreams(const OpenStreams&) = delete;
  OpenStreams& operator=(const OpenStreams&) = delete;

  // The read-only stream of the stream file at `file` (JSON formats, as local and remote runs
  // write them): the one kept when it opened the file now at that path, else one opened now
  // (and kept, unless the file changed while it opened). Errors are the store's: the file
  // cannot be opened or is not a SQLite database.
  asio::awaitable<Result<SharedStream>> stream(std::filesystem::path file);

  // Stops keeping `stream` for `file` (after a failed read: the next request opens the file
  // anew). A request that holds it still finishes with it.
  void forget(const std::filesystem::path& file, const SharedStream& stream);

  // Drops every kept stream: called before the executor that the streams answer on goes.
  void clear();

 private:
  struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
  };
  struct Entry {
    std::filesystem::path file;
    FileId id;
    SharedStream stream;
    std::uint64_t last_used = 0;
  };

  // The file now at `file`, or nothing when there is none (or it cannot be looked at).
  static std::optional<FileId> identify(const std::filesystem::path& file);
  // The entry kept for `file`, or entries_.end(). REQUIRES: mutex_ held.
  std::vector<Entry>::iterator entry_of(const std::filesystem::path& file);
  // The kept stream of `file` opened on `id`, or null; drops (into `dropped`) one kept for
  // `file` on another file.
  SharedStream find(const std::filesystem::path& file, FileId id,
                    std::vector<SharedStream>& dropped);
  // Keeps `stream`, or returns the one another request kept for the same file meanwhile.
  SharedStream keep(std::filesystem::path file, FileId id, SharedStream stream,
                    std::vector<SharedStream>& dropped);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // guarded by mutex_
  std::uint64_t uses_ = 0;      // guarded by mutex_: stamps Entry::last_used
};

}  // namespace vando::platform_tool
