// UTF-8: validation of raw bytes, for texts that arrive from outside (environment variables,
// response bodies), and the one encoder of a Unicode scalar value, used by the data model (chars
// handed on as strings, chars in error texts), the formats (chars written as JSON strings) and the
// Avro engine (code points that stand for bytes).
#pragma once

#include <cstddef>
#include <string_view>

namespace vando::sys {

// The length of the well-formed UTF-8 sequence that starts at s[i] (1 to 4), or 0 when none does
// (a stray continuation byte, an overlong form, a surrogate, a truncated sequence).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept;

// The length of the longest valid UTF-8 prefix of `s`; s.size() when all of it is valid.
std::size_t utf8_valid_up_to(std::string_view s) noexcept;

// The most bytes encode_utf8 writes.
inline constexpr std::size_t kMaxUtf8Length = 4;

// Writes the UTF-8 form of `c` to out[0..n) and returns n (1 to 4).
// REQUIRES: `out` has room for kMaxUtf8Length bytes; `c` is at most U+10FFFF (the readers of the
// data model refuse larger chars). Surrogates are written like any other code point.
inline std::size_t encode_utf8(char32_t c, char* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

}  // namespace vando::sys
