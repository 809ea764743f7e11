/*
 * Reads an environment variable as UTF-8 text and renders the two ways that can fail. A value that
 * does not pass the UTF-8 check travels inside the error as raw bytes, and both renderings send
 * those bytes through one quoting helper.
 */
#include "vando/sys/env_var.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "vando/sys/utf8.h"

namespace vando::sys {

namespace {

// Quoted like debug_quoted, with every byte outside a valid UTF-8 sequence as \xNN.
void debug_raw(std::string& out, std::string_view s) {
  std::string quoted;
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      char buf[8];
      // Going through an unsigned byte avoids sign extension of a negative char: 0xFF prints as
      // \xFF, not \xFFFFFFFF.
      std::snprintf(buf, sizeof buf, "\\x%02X",
                    static_cast<unsigned>(static_cast<std::uint8_t>(s[i])));
      out.append(buf);
      ++i;
      continue;
    }
    quoted.clear();
    debug_quoted(quoted, s.substr(i, n));
    // Drops the quotes debug_quoted puts around each piece, since the outer pair is written here.
    out.append(quoted, 1, quoted.size() - 2);
    i += n;
  }
  out.push_back('"');
}

}  // namespace

void EnvVarError::display(std::string& out) const {
  if (const auto* e = std::get_if<NotUnicode>(&kind_)) {
    out.append("environment variable was not valid unicode: ");
    debug_raw(out, e->raw);
  } else {
    out.append("environment variable not found");
  }
}

void EnvVarError::debug(std::string& out) const {
  if (const auto* e = std::get_if<NotUnicode>(&kind_)) {
    out.append("NotUnicode(");
    debug_raw(out, e->raw);
    out.push_back(')');
  } else {
    out.append("NotPresent");
  }
}

Result<std::string, EnvVarError> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::unexpected(EnvVarError(EnvVarError::NotPresent{}));
  // Copied at once, because a later change to the environment may invalidate getenv's pointer.
  std::string text(value);
  if (utf8_valid_up_to(text) != text.size()) {
    return std::unexpected(EnvVarError(EnvVarError::NotUnicode{std::move(text)}));
  }
  return text;
}

}  // namespace vando::sys
