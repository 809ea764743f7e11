// The table of the named types a schema defines, by full name, through which references are
// followed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "vando/avro/schema.h"

namespace vando::avro {

// Full name -> the schema node that defines it (a Record, Enum or Fixed, or a Decimal, Uuid or
// Duration on a fixed). The pointers point into the schema the table was collected from and stay
// valid while that schema lives and is not moved or assigned.
using NamedTypes = std::map<std::string, const Schema*, std::less<>>;

// Collects the definitions of `root` depth first: array items, map values, union branches in
// order, record fields in order. When a name is defined twice (possible only in a schema built in
// code), the first definition is kept.
NamedTypes collect_named_types(const Schema& root);

// The definition `schema` stands for: `schema` itself, or for a Ref the definition in `types`
// (null when `types` has none).
const Schema* follow_ref(const Schema& schema, const NamedTypes& types) noexcept;

// The table of `root`, collected on first use only: most schemas have no reference, and then
// the table is never needed. `root` must outlive this object.
class LazyNamedTypes {
 public:
  explicit LazyNamedTypes(const Schema& root) : root_(root) {}
  const NamedTypes& get() {
    if (!types_) types_ = collect_named_types(root_);
    return *types_;
  }

 private:
  const Schema& root_;
  std::optional<NamedTypes> types_;
};

}  // namespace vando::avro
