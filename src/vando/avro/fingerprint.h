// Schema fingerprints and the single-object header.
//
// The fingerprint of a schema is the CRC-64-AVRO (64-bit Rabin) fingerprint of its Parsing
// Canonical Form (canonical.h). A value encoded as a single object starts with the 10-byte
// header C3 01 followed by that fingerprint in little-endian order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "vando/avro/schema.h"

namespace vando::avro {

// The fingerprint of no bytes, which is also the polynomial's seed.
inline constexpr std::uint64_t kCrc64AvroEmpty = 0xc15d213aa4d7a795ULL;

inline constexpr std::size_t kSingleObjectHeaderSize = 10;
using SingleObjectHeader = std::array<std::uint8_t, kSingleObjectHeaderSize>;

// The CRC-64-AVRO fingerprint of `data`.
std::uint64_t crc64_avro(std::span<const std::uint8_t> data) noexcept;
std::uint64_t crc64_avro(std::string_view text) noexcept;

// The fingerprint of the canonical form of `schema`.
std::uint64_t schema_fingerprint(const Schema& schema);

// C3 01 and `fingerprint` little-endian.
SingleObjectHeader single_object_header(std::uint64_t fingerprint) noexcept;
// The header of values of `schema`.
SingleObjectHeader single_object_header(const Schema& schema);

}  // namespace vando::avro
