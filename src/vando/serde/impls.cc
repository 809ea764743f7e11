/*
 * Checks and decodes UTF-8 for the character and string readers, and collects a byte buffer
 * element by element. The two UTF-8 functions only look at borrowed bytes and keep no state; they
 * answer bad input with an empty optional or false, and the visitor that called them builds the
 * error. The sequence visit drains its accessor and stores its result only after the last element,
 * so a failed read leaves no partial value behind.
 */
#include "vando/serde/impls.h"

namespace vando::serde {

std::optional<char32_t> single_char(std::string_view s) {
  auto b = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  if (n == 0) return std::nullopt;
  char32_t c;
  std::size_t len;
  if (b[0] < 0x80) {
    c = b[0];
    len = 1;
  } else if ((b[0] & 0xE0) == 0xC0) {
    c = b[0] & 0x1F;
    len = 2;
  } else if ((b[0] & 0xF0) == 0xE0) {
    c = b[0] & 0x0F;
    len = 3;
  } else if ((b[0] & 0xF8) == 0xF0) {
    c = b[0] & 0x07;
    len = 4;
  } else
    return std::nullopt;
  // The whole input must be this one sequence: "ab" has n = 2 but len = 1 and is refused.
  if (n != len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b[i] & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b[i] & 0x3F);
  }
  return c;
}

bool is_utf8(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::uint8_t b = bytes[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t min;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
    } else
      return false;
    if (i + len > n) return false;
    // The shift leaves just the payload bits of the lead byte: for len 3 the mask is 0x7F >> 3 =
    // 0x0F, so 0xE2 contributes 0x2.
    char32_t c = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (bytes[i + k] & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, which is below the 0x80 that a two-byte
    // sequence must reach.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

Result<void> ByteBufVisitor::visit_seq(SeqAccess& seq) {
  std::vector<std::uint8_t> out;
  // The hint only sizes the first allocation and is capped at 65536 bytes; a longer sequence grows
  // the vector as it is read.
  if (auto hint = seq.size_hint()) out.reserve(std::min<std::size_t>(*hint, 1 << 16));
  for (;;) {
    std::optional<std::uint8_t> b = VANDO_TRY(seq.next<std::uint8_t>());
    if (!b) break;
    out.push_back(*b);
  }
  value.emplace(ByteBuf{std::move(out)});
  return {};
}

}  // namespace vando::serde
