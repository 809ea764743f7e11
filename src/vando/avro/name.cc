/*
 * Checks the text of names and namespaces and builds full names from them. Both factories validate
 * first, then store a single string plus the offset where the simple name starts.
 */
#include "vando/avro/name.h"

#include <fmt/format.h>

#include "vando/avro/schema_error.h"

namespace vando::avro {

namespace {

bool is_name_start(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool is_name_char(char c) noexcept { return is_name_start(c) || (c >= '0' && c <= '9'); }

// "invalid name 'x'", "invalid namespace 'a..b'".
std::unexpected<VANDOError> invalid(std::string_view what, std::string_view text) {
  return fail(
      SchemaError(SchemaError::Kind::InvalidName, fmt::format("invalid {} '{}'", what, text)));
}

}  // namespace

bool is_valid_name(std::string_view s) noexcept {
  if (s.empty() || !is_name_start(s.front())) return false;
  for (char c : s) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_valid_namespace(std::string_view s) noexcept {
  if (s.empty()) return true;
  // Each pass checks the part before the next dot and drops both, so the trailing dot of "a."
  // leaves an empty part, which is refused.
  for (;;) {
    std::size_t dot = s.find('.');
    if (!is_valid_name(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

Result<Name> Name::make(std::string_view name, std::string_view space) {
  if (!is_valid_name(name)) return invalid("name", name);
  if (!is_valid_namespace(space)) return invalid("namespace", space);
  if (space.empty()) return Name(std::string(name), 0);
  // "a.b" and "C" give "a.b.C" with offset 3 + 1 = 4.
  return Name(fmt::format("{}.{}", space, name), space.size() + 1);
}

Result<Name> Name::resolve(std::string_view name, std::string_view space) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return make(name, space);
  // A full name: every part must be a simple name, so ".a" and "a..b" are refused.
  if (!is_valid_namespace(name)) return invalid("name", name);
  // For "a.b.C" the last dot is at 3, so the offset is 4, as make() would store.
  return Name(std::string(name), dot + 1);
}

}  // namespace vando::avro
