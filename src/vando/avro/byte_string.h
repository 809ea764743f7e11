// Avro's JSON form of bytes: a string whose code points U+0000-U+00FF stand for the bytes
// 0x00-0xFF, one code point per byte. Bytes, fixed and the logical types on them are written so in
// the JSON encoding of datums and in field defaults.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vando::avro {

// The UTF-8 text whose code points are `bytes`.
std::string bytes_to_code_points(std::span<const std::uint8_t> bytes);

// The bytes that the code points of UTF-8 `text` stand for. Fails with the first code point above
// U+00FF, or with U+FFFD where `text` is not well-formed UTF-8 (an overlong form or a surrogate
// included).
std::expected<std::vector<std::uint8_t>, char32_t> code_points_to_bytes(std::string_view text);

}  // namespace vando::avro
