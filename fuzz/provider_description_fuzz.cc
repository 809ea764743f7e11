// libFuzzer target for the storage-provider description reader: arbitrary JSON and compact
// binary input never crashes it, and a description that reads successfully is written back
// and read again to the same provider.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "vando/format/binary_format.h"
#include "vando/providers/storage_providers.h"

namespace {

using vando::Result;
using vando::format::AnyBinaryFormat;
using vando::format::Bytes;
using vando::storage::DynamicStorageProvider;

Result<DynamicStorageProvider> read(const AnyBinaryFormat& f, std::span<const std::uint8_t> in) {
  return f.with_deserialiser(in, [](vando::serde::Deserializer& d) {
    return vando::serde::Deserialize<DynamicStorageProvider>::deserialize(d);
  });
}

std::string debug(const DynamicStorageProvider& p) {
  std::string s;
  p.debug(s);
  return s;
}

void round_trip(const AnyBinaryFormat& f, std::span<const std::uint8_t> in) {
  Result<DynamicStorageProvider> p = read(f, in);
  if (!p) {
    (void)p.error().to_string();
    (void)p.error().debug_string();
    return;
  }
  Result<Bytes> written = f.serialise(vando::serde::SerRef(*p));
  // A path that is not UTF-8 cannot be written; every other provider can.
  if (!written) {
    if (written.error().to_string() != "path contains invalid UTF-8 characters") std::abort();
    return;
  }
  Result<DynamicStorageProvider> back = read(f, *written);
  if (!back || debug(*back) != debug(*p)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  round_trip(AnyBinaryFormat::json(false), in);
  round_trip(AnyBinaryFormat::serde(true), in);
  return 0;
}
