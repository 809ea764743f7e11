/*
 * Computes the CRC a byte at a time from a table built at compile time, and lays the result out in
 * the single-object header. The schema overloads go through the canonical form first.
 */
#include "vando/avro/fingerprint.h"

#include "vando/avro/canonical.h"

namespace vando::avro {

namespace {

// table[i]: the fingerprint step for the byte value i (eight shifts of the reflected
// polynomial).
constexpr std::array<std::uint64_t, 256> make_table() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t fp = i;
    // The mask 0 - (fp & 1) is all ones when the low bit is set and zero otherwise, which applies
    // the polynomial without a branch. For i = 128, seven shifts give 1 and the eighth gives
    // exactly kCrc64AvroEmpty.
    for (int j = 0; j < 8; ++j) fp = (fp >> 1) ^ (kCrc64AvroEmpty & (0 - (fp & 1)));
    table[i] = fp;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = make_table();

}  // namespace

std::uint64_t crc64_avro(std::span<const std::uint8_t> data) noexcept {
  std::uint64_t fp = kCrc64AvroEmpty;
  for (std::uint8_t b : data) fp = (fp >> 8) ^ kTable[(fp ^ b) & 0xff];
  return fp;
}

std::uint64_t crc64_avro(std::string_view text) noexcept {
  return crc64_avro(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::uint64_t schema_fingerprint(const Schema& schema) {
  return crc64_avro(canonical_form(schema));
}

SingleObjectHeader single_object_header(std::uint64_t fingerprint) noexcept {
  SingleObjectHeader h{0xC3, 0x01};
  // The lowest byte goes to h[2] and the highest to h[9]: 0xc15d213aa4d7a795 is stored from 95 to
  // c1.
  for (std::size_t i = 0; i < 8; ++i) h[2 + i] = static_cast<std::uint8_t>(fingerprint >> (8 * i));
  return h;
}

SingleObjectHeader single_object_header(const Schema& schema) {
  return single_object_header(schema_fingerprint(schema));
}

}  // namespace vando::avro
