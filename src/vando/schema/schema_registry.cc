#include "vando/schema/schema_registry.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "vando/schema/avro_schema.h"
#include "vando/schema/never_schema.h"
#include "vando/schema/schema_kind_of.h"

namespace vando::schema {

namespace {

template <SchemaKindType T>
constexpr SchemaRegistration registration() {
  return SchemaRegistration{
      .name = T::kKindName,
      .type = []() -> const std::type_info& { return typeid(T); },
      .type_name = T::kTypeName,
      .entry = &schema_kind_entry<T>,
  };
}

// Every schema kind of the program.
constexpr std::array kRegistrations = {
    registration<AvroSchema>(),
    registration<NeverSchema>(),
};

using Index = std::unordered_map<std::string_view, const SchemaKindEntry*>;

const Index& index() {
  static const Index built = [] {
    if (auto duplicate = find_duplicate_schema_type(kRegistrations)) {
      std::string message = duplicate_schema_types_message(*duplicate);
      std::fprintf(stderr, "%s\n", message.c_str());
      std::fflush(stderr);
      std::abort();
    }
    Index out;
    for (const SchemaRegistration& r : kRegistrations) out.emplace(r.name, &r.entry());
    return out;
  }();
  return built;
}

}  // namespace

const SchemaKindEntry* SchemaRegistry::lookup(std::string_view name) {
  const Index& i = index();
  auto it = i.find(name);
  return it == i.end() ? nullptr : it->second;
}

std::vector<std::string_view> SchemaRegistry::names() {
  std::vector<std::string_view> out;
  for (const SchemaRegistration& r : kRegistrations) out.push_back(r.name);
  return out;
}

std::span<const SchemaRegistration> SchemaRegistry::registrations() noexcept {
  return kRegistrations;
}

std::optional<std::string_view> find_duplicate_schema_type(
    std::span<const SchemaRegistration> table) {
  std::unordered_set<std::string_view> seen;
  for (const SchemaRegistration& r : table) {
    if (!seen.insert(r.name).second) return r.name;
  }
  return std::nullopt;
}

std::string duplicate_schema_types_message(std::string_view name) {
  return fmt::format("Duplicate schema types named '{}'", name);
}

}  // namespace vando::schema
