// The registry of storage-provider kinds ("Storage Providers") and the reader of provider
// descriptions.
//
// A description names a registered kind and carries the kind's own data, a map of exactly two
// entries in this order: {"name": <registered name>, "data": <the kind's data>}. In JSON:
// {"name":"InMem","data":null}.
//
// The registry is built from a constant table of registration records (providers/ holds the
// process-wide one). When two records carry the same name, the later one replaces the earlier.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "vando/error/result.h"
#include "vando/serde/de.h"
#include "vando/serde/shape.h"
#include "vando/storage/dynamic_provider.h"

namespace vando::storage {

struct StorageProviderRegistration {
  // The name a description uses.
  std::string_view name;
  // The provider's type.
  const std::type_info* type;
  // Reads the kind's data and returns the provider.
  Result<DynamicStorageProvider> (*deserialise)(serde::Deserializer& d);
};

// The registration of provider type P under `name`; P's data is read through its shape.
template <class P>
constexpr StorageProviderRegistration provider_registration(std::string_view name) {
  return {name, &typeid(P), [](serde::Deserializer& d) -> Result<DynamicStorageProvider> {
            P provider = VANDO_TRY(serde::Deserialize<P>::deserialize(d));
            return DynamicStorageProvider::of(std::move(provider));
          }};
}

class StorageProviderRegistry {
 public:
  static constexpr std::string_view kDisplayName = "Storage Providers";

  explicit StorageProviderRegistry(std::span<const StorageProviderRegistration> records);

  const StorageProviderRegistration* by_name(std::string_view name) const;
  const StorageProviderRegistration* by_type(const std::type_info& type) const;

  // Reads a description. Errors: not a map ("invalid type: ..., expected a map"); a first key
  // missing or other than "name" ("missing field `name`"); a second key missing or other than
  // "data" ("missing field `data`"); an unknown name (invalid value: string "X", expected valid
  // storage provider); the kind's reader errors unchanged.
  Result<DynamicStorageProvider> read_description(serde::Deserializer& d) const;

 private:
  std::unordered_map<std::string_view, const StorageProviderRegistration*> by_name_;
  std::unordered_map<std::type_index, const StorageProviderRegistration*> by_type_;
};

}  // namespace vando::storage
