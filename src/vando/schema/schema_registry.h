// SchemaRegistry ("Schema Registry"): the process-wide table of schema kinds.
//
// The kinds are listed in one constant table of registration records (schema_registry.cc). The
// name index is built once, on first use, under the one-time guard of a function-local static,
// and is read-only afterwards, so lookups from any thread need no lock. Two registrations with
// one name stop the program while the index is built, with "Duplicate schema types named
// '<name>'".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "vando/schema/schema_kind.h"

namespace vando::schema {

// A static registration record of a schema kind.
struct SchemaRegistration {
  std::string_view name;
  const std::type_info& (*type)();
  std::string_view type_name;
  const SchemaKindEntry& (*entry)();
};

class SchemaRegistry {
 public:
  static constexpr std::string_view kDisplayName = "Schema Registry";

  // The entry of the kind registered as `name`, or null.
  static const SchemaKindEntry* lookup(std::string_view name);
  // The registered names, in table order.
  static std::vector<std::string_view> names();
  // The registration table.
  static std::span<const SchemaRegistration> registrations() noexcept;
};

// The first name registered twice in `table`, or nothing.
std::optional<std::string_view> find_duplicate_schema_type(
    std::span<const SchemaRegistration> table);
// "Duplicate schema types named '<name>'".
std::string duplicate_schema_types_message(std::string_view name);

}  // namespace vando::schema
