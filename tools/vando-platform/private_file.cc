/*
 * Wraps POSIX file calls so that a failure comes back as a Result naming the path and the system's
 * reason. Writing fills a sibling file with ".partial" added to its name, then syncs, closes and
 * renames it; reading gathers the file in pieces up to a limit. Both keep descriptors in Fd, so
 * early returns close them. Two writers of one path would share the temporary name, so they must
 * not overlap; open_state_folder writes with its lock held.
 */
#include "private_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "vando/error/basic_error.h"

namespace vando::platform_tool {
namespace {

constexpr std::size_t kMaxFileBytes = 1 << 20;

VANDOError system_error(std::string_view what, const std::filesystem::path& path, int error) {
  return BasicVANDOError::owned(std::string(what) + " '" + path.string() +
                                "': " + std::strerror(error));
}

// Closes a file descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now; the system's error number, or 0.
  int close() noexcept {
    int fd = fd_;
    // Cleared before closing, so that the destructor does not close the same number again, when it
    // may already belong to another open file.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns 0 or the error number. One write may take fewer bytes than offered: if 4 of 10 go out,
// the loop continues with the remaining 6.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode) {
  const std::filesystem::path temporary = path.string() + ".partial";
  // A partial file left behind by a process that stopped halfway is of no use.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return fail(system_error("cannot write", temporary, errno));
  }
  // O_EXCL insists on a new file, because `mode` has no effect on one that already exists.
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(system_error("cannot write", temporary, errno));
  int error = write_all(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  // The descriptor is closed whatever happened before, but the first error is the one reported.
  // The sync comes before the rename so that the new name does not reach the disk ahead of its
  // content.
  if (int closed = fd.close(); error == 0) error = closed;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return fail(system_error("cannot write", path, error));
  }
  // The rename itself reaches the disk with the folder.
  Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file is an empty optional, while an existing file of no bytes is an empty string;
    // callers make the first anew and try to parse the second.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(system_error("cannot read", path, errno));
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error("cannot read", path, errno));
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after each piece, so the string passes the limit by at most one buffer. Exactly
    // 1048576 bytes are accepted, 1048577 are not.
    if (content.size() > kMaxFileBytes) return fail(system_error("cannot read", path, EFBIG));
  }
  return std::optional<std::string>(std::move(content));
}

Result<void> make_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int error = errno;
  struct stat st;
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // EEXIST gets here when no folder was found at the path, so the message says that it is not a
  // directory instead of that it exists.
  return fail(system_error("cannot make folder", path, error == EEXIST ? ENOTDIR : error));
}

}  // namespace vando::platform_tool
