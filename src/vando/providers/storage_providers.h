// The process-wide registry of storage-provider kinds ("Storage Providers"): every provider
// kind of the system by its registered name, so that a description read from JSON (a platform
// answer) can rebuild the provider it names.
#pragma once

#include "vando/error/result.h"
#include "vando/serde/de.h"
#include "vando/serde/ser.h"
#include "vando/storage/dynamic_provider.h"
#include "vando/storage/provider_registry.h"

namespace vando::providers {

// Built on first use; read-only afterwards, so it may be used from any thread.
const storage::StorageProviderRegistry& storage_providers();

}  // namespace vando::providers

// A DynamicStorageProvider is written as its description, {"name": <registered name>, "data":
// <the provider's data>}, and read back from one (see StorageProviderRegistry::read_description).
template <>
struct vando::serde::Serialize<vando::storage::DynamicStorageProvider> {
  static Result<void> serialize(const vando::storage::DynamicStorageProvider& p, Serializer& s);
};
template <>
struct vando::serde::Deserialize<vando::storage::DynamicStorageProvider> {
  static Result<vando::storage::DynamicStorageProvider> deserialize(Deserializer& d);
};
