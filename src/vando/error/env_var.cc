/*
 * Reads an environment variable as UTF-8 text, with separate errors for an absent variable and for
 * one that is not valid UTF-8. The latter keeps the raw bytes, so that its display and debug texts
 * can show them. Both the check and the quoting walk the text with utf8_sequence, and so agree on
 * which bytes are invalid.
 */
#include "vando/error/env_var.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vando {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n;
  std::uint32_t min;
  std::uint32_t cp;
  if ((b & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  // Tested before the loop reads the continuation bytes, so a sequence cut off by the end of the
  // text is invalid.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // `min` rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach. E2
  // 82 AC gives 0x20AC, above 0x800, and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Quoted like debug_quoted, with every byte outside a valid UTF-8 sequence as \xNN.
void debug_raw(std::string& out, std::string_view s) {
  std::string quoted;
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(static_cast<std::uint8_t>(s[i])));
      out.append(buf);
      // Skips just the one bad byte, so a valid sequence right after it is still recognised: 61 FF
      // 62 is written "a\xFFb".
      ++i;
      continue;
    }
    quoted.clear();
    debug_quoted(quoted, s.substr(i, n));
    // Drops the quotes that debug_quoted puts around the single sequence; the outer pair is
    // written once.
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
  // Only an unset variable is NotPresent; one set to nothing yields an empty string.
  if (value == nullptr) return std::unexpected(EnvVarError(EnvVarError::NotPresent{}));
  std::string text(value);
  if (!valid_utf8(text)) {
    return std::unexpected(EnvVarError(EnvVarError::NotUnicode{std::move(text)}));
  }
  return text;
}

}  // namespace vando
