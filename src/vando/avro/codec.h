// The compression codecs of stored values: "null" (none) and "deflate" (raw DEFLATE, RFC 1951,
// without zlib or gzip framing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vando/error/result.h"

namespace vando::avro {

enum class Codec : std::uint8_t { Null, Deflate };

// "null" or "deflate".
std::string_view codec_name(Codec codec) noexcept;
// "Null" or "Deflate".
std::string_view codec_debug_name(Codec codec) noexcept;
// The codec named `name` (exact, lower case), or nullopt.
std::optional<Codec> codec_from_name(std::string_view name) noexcept;

// Decompression refuses to produce more than this by default, so that a small hostile input
// cannot exhaust memory.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{256} << 20;

// Null: a copy of `data`; Deflate: its raw DEFLATE stream. Fails with a ValueError (Codec) only
// when the compressor does.
Result<std::vector<std::uint8_t>> compress(Codec codec, std::span<const std::uint8_t> data);
// The inverse of compress. A Deflate input must be one complete stream and nothing after it;
// corrupt or truncated data, trailing bytes and output beyond `max_size` fail with a ValueError
// (Codec), e.g. "corrupt deflate data: invalid block type".
Result<std::vector<std::uint8_t>> decompress(Codec codec, std::span<const std::uint8_t> data,
                                             std::size_t max_size = kMaxDecompressedSize);
// The same for data the caller gives up: Null hands `data` back as it is, without a copy.
Result<std::vector<std::uint8_t>> decompress(Codec codec, std::vector<std::uint8_t>&& data,
                                             std::size_t max_size = kMaxDecompressedSize);

}  // namespace vando::avro
