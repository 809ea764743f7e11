/*
 * Keeps the table of provider kinds and uses it in both directions. Writing finds the kind by the
 * provider's runtime type and emits its registered name beside its data; reading hands the
 * description to the registry. A provider whose type is not in the table cannot be written.
 */
#include "vando/providers/storage_providers.h"

#include "vando/platform/provider.h"
#include "vando/serde/impls.h"
#include "vando/sqlite/file_system.h"
#include "vando/storage/builtin_providers.h"

namespace vando::providers {

namespace {

using storage::provider_registration;

// Every provider kind. A later record with a name already listed replaces the earlier one.
constexpr storage::StorageProviderRegistration kProviders[] = {
    provider_registration<sqlite::FileSystem>("FileSystem"),
    provider_registration<storage::InMem>("InMem"),
    provider_registration<storage::BlackHole>("BlackHole"),
    provider_registration<storage::Empty>("Empty"),
    provider_registration<platform::PlatformAPIStorageProvider>("PlatformAPIStorageProvider"),
};

}  // namespace

const storage::StorageProviderRegistry& storage_providers() {
  // A function-local static is initialised once even if several threads arrive together, and
  // kProviders, being constexpr, is ready before it.
  static const storage::StorageProviderRegistry registry(kProviders);
  return registry;
}

}  // namespace vando::providers

vando::Result<void> vando::serde::Serialize<vando::storage::DynamicStorageProvider>::serialize(
    const vando::storage::DynamicStorageProvider& p, Serializer& s) {
  const storage::StorageProviderRegistration* kind =
      providers::storage_providers().by_type(p.provider().type());
  if (kind == nullptr) {
    return fail(SerCustomError("the storage provider's kind is not registered"));
  }
  // The count announced here must match the entries written below.
  SerializeMap* map = VANDO_TRY(s.serialize_map(2));
  VANDO_TRY(map->serialize_entry(SerRef(std::string_view("name")), SerRef(kind->name)));
  // SerRef is given a plain pointer and a captureless function, so the provider travels through
  // data, which must stay alive until serialize_entry has used it.
  struct Data {
    const storage::DynamicStorageProvider* provider;
  } data{&p};
  SerRef data_ref(&data, [](const void* d, Serializer& w) -> Result<void> {
    return static_cast<const Data*>(d)->provider->serialize_data(w);
  });
  VANDO_TRY(map->serialize_entry(SerRef(std::string_view("data")), data_ref));
  return map->end();
}

vando::Result<vando::storage::DynamicStorageProvider>
vando::serde::Deserialize<vando::storage::DynamicStorageProvider>::deserialize(Deserializer& d) {
  return providers::storage_providers().read_description(d);
}
