// libFuzzer target for the Avro schema parser: arbitrary text is parsed as a schema declaration,
// never crashing. Whatever parses must have a canonical form that parses to a schema of the same
// canonical form, and a declaration written back that parses to an equal schema.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vando/avro/canonical.h"
#include "vando/avro/declaration.h"
#include "vando/avro/fingerprint.h"
#include "vando/avro/named_types.h"
#include "vando/avro/parser.h"
#include "vando/avro/schema.h"

namespace {

[[noreturn]] void fault(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "%s\n  input: %.*s\n  detail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vando::Result<vando::avro::Schema> schema = vando::avro::parse_schema_json(text);
  if (!schema) return 0;

  // The canonical form drops namespaces, so a type of the null namespace nested in a named
  // namespace comes back in that namespace (where its name may even clash with another): the
  // canonical form reads back only without such a mix.
  bool null_space = false, named_space = false;
  for (const auto& [full, def] : vando::avro::collect_named_types(*schema)) {
    (def->name()->space().empty() ? null_space : named_space) = true;
  }
  std::string canonical = vando::avro::canonical_form(*schema);
  if (!(null_space && named_space)) {
    vando::Result<vando::avro::Schema> reparsed = vando::avro::parse_schema_json(canonical);
    if (!reparsed) fault("the canonical form does not parse", text, reparsed.error().to_string());
    std::string canonical2 = vando::avro::canonical_form(*reparsed);
    if (canonical2 != canonical) fault("the canonical form is not stable", canonical, canonical2);
    if (vando::avro::schema_fingerprint(*reparsed) != vando::avro::schema_fingerprint(*schema)) {
      fault("equal canonical forms with different fingerprints", text, canonical);
    }
  }

  vando::Result<std::string> declaration = vando::avro::declaration_json(*schema);
  if (!declaration)
    fault("the schema cannot be written back", text, declaration.error().to_string());
  vando::Result<vando::avro::Schema> back = vando::avro::parse_schema_json(*declaration);
  if (!back)
    fault("the written declaration does not parse", *declaration, back.error().to_string());
  if (!(*back == *schema))
    fault("the written declaration parses to another schema", text, *declaration);
  return 0;
}
