/*
 * Indexes registration records by name and by type, and turns a serialised description into a
 * provider. The lookups return null on a miss. Reading hands a visitor to the deserializer; the
 * visitor finds the record by the name it reads, lets that record's function read the data, and
 * holds the provider until the read succeeds.
 */
#include "vando/storage/provider_registry.h"

#include <optional>

#include "vando/serde/de_error.h"
#include "vando/serde/unexpected.h"

namespace vando::storage {

StorageProviderRegistry::StorageProviderRegistry(
    std::span<const StorageProviderRegistration> records) {
  for (const StorageProviderRegistration& record : records) {
    // Both maps point into `records`, and the name keys view its text, so the table must outlive
    // the registry.
    by_name_.insert_or_assign(record.name, &record);  // a later record replaces an earlier one
    // A record replaced under its name can still be found by its type if no later record has that
    // type.
    by_type_.insert_or_assign(std::type_index(*record.type), &record);
  }
}

const StorageProviderRegistration* StorageProviderRegistry::by_name(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const StorageProviderRegistration* StorageProviderRegistry::by_type(
    const std::type_info& type) const {
  auto it = by_type_.find(std::type_index(type));
  return it == by_type_.end() ? nullptr : it->second;
}

namespace {

using serde::DeError;

class DescriptionVisitor final : public serde::Visitor {
 public:
  explicit DescriptionVisitor(const StorageProviderRegistry& registry) : registry_(registry) {}

  std::string expecting() const override { return "a map"; }

  Result<void> visit_map(serde::MapAccess& map) override {
    std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
    if (!key || *key != "name") return fail(DeError::missing_field("name"));
    std::string name = VANDO_TRY(map.next_value<std::string>());
    key = VANDO_TRY(map.next_key<std::string>());
    if (!key || *key != "data") return fail(DeError::missing_field("data"));
    // The lookup comes before the data is read, because the record decides how to read it.
    const StorageProviderRegistration* kind = registry_.by_name(name);
    if (kind == nullptr) {
      return fail(DeError::invalid_value(serde::Unexpected::str(name), "valid storage provider"));
    }
    VANDO_TRY(map.next_value([&](serde::Deserializer& d) -> Result<void> {
      provider.emplace(VANDO_TRY(kind->deserialise(d)));
      return {};
    }));
    // Exactly two entries.
    const std::size_t count = 2 + VANDO_TRY(serde::skip_remaining_entries(map));
    // One extra entry gives 2 + 1 = 3, which is refused although the provider has already been
    // built.
    if (count != 2) return fail(DeError::invalid_length(count, "a map"));
    return {};
  }

  std::optional<DynamicStorageProvider> provider;

 private:
  const StorageProviderRegistry& registry_;
};

}  // namespace

Result<DynamicStorageProvider> StorageProviderRegistry::read_description(
    serde::Deserializer& d) const {
  DescriptionVisitor visitor(*this);
  VANDO_TRY(d.deserialize_map(visitor));
  // The dereference relies on visit_map having succeeded, since its only successful path runs
  // after `provider` is filled.
  return std::move(*visitor.provider);
}

}  // namespace vando::storage
