/*
 * Converts raw bytes to UTF-8 text carrying one code point per byte, and back; the way back
 * refuses text that the way out could not have produced.
 */
#include "vando/avro/byte_string.h"

#include "vando/sys/utf8.h"

namespace vando::avro {

std::string bytes_to_code_points(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      char buf[sys::kMaxUtf8Length];
      out.append(buf, sys::encode_utf8(b, buf));
    }
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, char32_t> code_points_to_bytes(std::string_view text) {
  std::vector<std::uint8_t> out;
  // An upper bound: a code point takes at least one byte of text and yields exactly one byte here.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // A well-formed sequence of n bytes: the lead byte keeps 7 - n bits of the code point, each
    // continuation byte 6.
    const std::size_t n = sys::utf8_sequence_length(text, i);
    if (n == 0) return std::unexpected(U'\uFFFD');
    // For 0xC3 0xA9, n is 2: the mask 0x7F >> 2 = 0x1F leaves 3 of the lead, and the loop makes (3
    // << 6) | 0x29 = 0xE9.
    char32_t cp = lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    }
    if (cp > 0xFF) return std::unexpected(cp);
    out.push_back(static_cast<std::uint8_t>(cp));
    i += n;
  }
  return out;
}

}  // namespace vando::avro
