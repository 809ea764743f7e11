// libFuzzer target for the Avro binary decoder: the first byte picks one of a few schemas, the
// rest is decoded with it. Decoding never crashes, and whatever decodes must encode again to
// bytes that decode to an equal value (and, for a schema whose encoding is unique, to the very
// same bytes).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/json_encoding.h"
#include "vando/avro/parser.h"
#include "vando/avro/schema.h"
#include "vando/avro/value.h"

namespace {

using vando::avro::AvroValue;
using vando::avro::Schema;

constexpr std::string_view kSchemas[] = {
    // Every primitive and the logical types on them.
    R"({"type":"record","name":"P","fields":[
        {"name":"n","type":"null"},{"name":"b","type":"boolean"},{"name":"i","type":"int"},
        {"name":"l","type":"long"},{"name":"f","type":"float"},{"name":"d","type":"double"},
        {"name":"y","type":"bytes"},{"name":"s","type":"string"},
        {"name":"date","type":{"type":"int","logicalType":"date"}},
        {"name":"ts","type":{"type":"long","logicalType":"timestamp-micros"}},
        {"name":"dec","type":{"type":"bytes","logicalType":"decimal","precision":20,"scale":4}},
        {"name":"u","type":{"type":"string","logicalType":"uuid"}}]})",
    // Containers and unions, with a recursive named type.
    R"({"type":"record","name":"Node","namespace":"t","fields":[
        {"name":"v","type":["null","int","string",{"type":"array","items":"long"}]},
        {"name":"kids","type":{"type":"array","items":"Node"}},
        {"name":"attrs","type":{"type":"map","values":["null","double","Node"]}}]})",
    // Enum, fixed and the logical types on fixeds.
    R"({"type":"array","items":{"type":"record","name":"F","fields":[
        {"name":"e","type":{"type":"enum","name":"E","symbols":["A","B","C"]}},
        {"name":"x","type":{"type":"fixed","name":"X","size":3}},
        {"name":"du","type":{"type":"fixed","name":"Du","size":12,"logicalType":"duration"}},
        {"name":"id","type":{"type":"fixed","name":"Id","size":16,"logicalType":"uuid"}},
        {"name":"m","type":{"type":"fixed","name":"M","size":5,"logicalType":"decimal",
                            "precision":10,"scale":2}},
        {"name":"z","type":{"type":"fixed","name":"Z","size":0}}]}})",
    // Items that take no bytes.
    R"({"type":"map","values":{"type":"array","items":["null",{"type":"record","name":"Empty",
        "fields":[]}]}})",
};
constexpr std::size_t kSchemaCount = sizeof(kSchemas) / sizeof(kSchemas[0]);

const std::vector<Schema>& schemas() {
  static const std::vector<Schema> parsed = [] {
    std::vector<Schema> out;
    for (std::string_view text : kSchemas) {
      vando::Result<Schema> s = vando::avro::parse_schema_json(text);
      if (!s) {
        std::fprintf(stderr, "bad built-in schema: %s\n", s.error().to_string().c_str());
        std::abort();
      }
      out.push_back(std::move(*s));
    }
    return out;
  }();
  return parsed;
}

[[noreturn]] void fault(const char* what, const AvroValue& v) {
  std::fprintf(stderr, "%s: %s\n", what, v.debug_string().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Schema& schema = schemas()[data[0] % kSchemaCount];
  std::span<const std::uint8_t> input(data + 1, size - 1);

  vando::Result<AvroValue> value = vando::avro::decode(input, schema);
  if (!value) return 0;

  vando::Result<std::vector<std::uint8_t>> bytes = vando::avro::encode(*value, schema);
  if (!bytes) fault("a decoded value does not encode", *value);
  vando::Result<AvroValue> again = vando::avro::decode(*bytes, schema);
  if (!again) fault("an encoded value does not decode", *value);
  if (!(*again == *value)) fault("decode(encode(v)) differs from v", *value);
  // The encoder writes canonical bytes, so encoding them once more changes nothing.
  vando::Result<std::vector<std::uint8_t>> bytes2 = vando::avro::encode(*again, schema);
  if (!bytes2 || *bytes2 != *bytes) fault("encoding is not stable", *value);

  // The JSON encoding carries the same value (compared as JSON: NaN payloads do not survive it),
  // unless its text nests deeper than the JSON reader takes or a map repeats a key (which the
  // binary encoding allows and a JSON object cannot hold).
  vando::Result<std::string> json = vando::avro::write_avro_json(*value, schema);
  if (!json) fault("a decoded value has no JSON encoding", *value);
  vando::Result<AvroValue> from_json = vando::avro::read_avro_json(*json, schema);
  if (!from_json) {
    std::string error = from_json.error().to_string();
    if (error.find("recursion limit exceeded") != std::string::npos ||
        error.find("duplicate field") != std::string::npos) {
      return 0;
    }
    std::fprintf(stderr, "%s\n", from_json.error().to_string().c_str());
    fault("the JSON encoding does not read back", *value);
  }
  vando::Result<std::string> json2 = vando::avro::write_avro_json(*from_json, schema);
  if (!json2 || *json2 != *json) fault("the JSON encoding does not round-trip", *value);
  return 0;
}
