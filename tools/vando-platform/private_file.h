// Files of the platform's state folder: written whole or not at all, with the mode they are
// created with, and read back whole.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vando/error/result.h"

namespace vando::platform_tool {

// Writes `content` to `path` through a temporary file beside it, created with `mode` (never
// widened afterwards: the process's umask may only narrow it), flushed to disk and then renamed
// over `path`, so that `path` never holds a partial file. Fails with "cannot write '<path>':
// <the system's reason>".
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   mode_t mode);

// The whole content of `path` (not followed when it is a symbolic link), or nothing when the file
// does not exist. Files larger than 1 MiB are refused. Fails with "cannot read '<path>': <the
// system's reason>".
Result<std::optional<std::string>> read_small_file(const std::filesystem::path& path);

// Makes the folder `path` with mode 0700 when it does not exist yet (its parent must exist).
// Fails with "cannot make folder '<path>': <the system's reason>", also when `path` exists and is
// not a folder.
Result<void> make_private_folder(const std::filesystem::path& path);

}  // namespace vando::platform_tool
