// The table of the named types a schema defines, by full name, through which references are
// followed.
#pragma once

#include <functional>
#include <map>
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

}  // namespace vando::avro
