// The Avro JSON encoding of datums: JSON -> value -> binary and back, for every kind of schema,
// and the texts of JSON datums that do not fit their schema.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hex.h"
#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/json_encoding.h"
#include "vando/avro/parser.h"
#include "vando/avro/value.h"
#include "vando/avro/value_error.h"

namespace vando::avro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::from_hex;
using test::to_hex;

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "<ok>" : r.error().to_string();
}

Schema schema(std::string_view json) {
  Result<Schema> r = parse_schema_json(json);
  EXPECT_TRUE(r) << json << " -> " << error_text(r);
  return r ? std::move(*r) : Schema();
}

struct RoundTrip {
  std::string_view schema;
  std::string_view json;  // as written back (compact)
  std::string_view hex;   // the binary encoding
};

// JSON text -> value -> bytes must give `hex`; the bytes decoded and written back as JSON must
// give the text again, and the value read from JSON must equal the decoded one.
TEST(AvroJsonEncoding, RoundTripsThroughBinary) {
  const RoundTrip cases[] = {
      {R"("null")", "null", ""},
      {R"("boolean")", "true", "01"},
      {R"("int")", "-2147483648", "ffffffff0f"},
      {R"("long")", "9223372036854775807", "feffffffffffffffff01"},
      {R"("float")", "1.5", "0000c03f"},
      {R"("float")", "\"NaN\"", "0000c07f"},
      {R"("double")", "\"-Infinity\"", "000000000000f0ff"},
      {R"("double")", "-0.0", "0000000000000080"},
      {R"("string")", "\"h\xc3\xa9\"", "0668c3a9"},
      // Bytes are code points U+0000-U+00FF, written back escaped or as UTF-8.
      {R"("bytes")",
       "\"\\u0000\xc3\xbf"
       "a\"",
       "0600ff61"},
      {R"({"type":"fixed","name":"F","size":2})",
       "\"\xc2\x80"
       "b\"",
       "8062"},
      {R"({"type":"enum","name":"E","symbols":["A","B","C"]})", R"("C")", "04"},
      {R"({"type":"array","items":"int"})", "[1,-1]",
       "040201"
       "00"},
      {R"({"type":"array","items":"int"})", "[]", "00"},
      {R"({"type":"map","values":"long"})", R"({"a":1,"b":2})",
       "04"
       "026102"
       "026204"
       "00"},
      {R"(["null","string"])", "null", "00"},
      {R"(["null","string"])", R"({"string":"x"})", "020278"},
      // Named branches go by full name; logical types by their underlying type.
      {R"(["int",{"type":"record","name":"R","namespace":"n","fields":[]}])", R"({"n.R":{}})",
       "02"},
      {R"(["null",{"type":"int","logicalType":"date"}])", R"({"int":19000})", "02f0a802"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"},)"
       R"({"name":"self","type":["null","R"]}]})",
       R"({"a":1,"self":{"R":{"a":2,"self":null}}})",
       "02"
       "02"
       "04"
       "00"},
      {R"({"type":"int","logicalType":"time-millis"})", "1000", "d00f"},
      {R"({"type":"long","logicalType":"timestamp-micros"})", "-1", "01"},
      {R"({"type":"bytes","logicalType":"decimal","precision":4,"scale":2})", "\"\\u0004\xc3\x92\"",
       "0404d2"},
      {R"({"type":"fixed","name":"D","size":3,"logicalType":"decimal","precision":6})",
       "\"\xc3\xbf\xc3\xbf\\u0001\"", "ffff01"},
      {R"({"type":"string","logicalType":"uuid"})", R"("01234567-89ab-cdef-0123-456789abcdef")",
       "4830313233343536372d383961622d636465662d303132332d343536373839616263646566"},
      {R"({"type":"fixed","name":"U","size":16,"logicalType":"uuid"})",
       "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r"
       "\\u000e\\u000f\"",
       "000102030405060708090a0b0c0d0e0f"},
      {R"({"type":"fixed","name":"Du","size":12,"logicalType":"duration"})",
       "\"\\u0001\\u0000\\u0000\\u0000\\u0002\\u0000\\u0000\\u0000\xc3\xa8\\u0003\\u0000\\u0000\"",
       "01000000"
       "02000000"
       "e8030000"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(testing::Message() << c.schema << " / " << c.json);
    Schema s = schema(c.schema);
    Result<AvroValue> read = read_avro_json(c.json, s);
    ASSERT_TRUE(read) << error_text(read);
    Result<Bytes> bytes = encode(*read, s);
    ASSERT_TRUE(bytes) << error_text(bytes);
    EXPECT_EQ(to_hex(*bytes), to_hex(from_hex(c.hex)));
    Result<AvroValue> decoded = decode(*bytes, s);
    ASSERT_TRUE(decoded) << error_text(decoded);
    EXPECT_EQ(*read, *decoded) << read->debug_string() << " vs " << decoded->debug_string();
    Result<std::string> back = write_avro_json(*decoded, s);
    ASSERT_TRUE(back) << error_text(back);
    EXPECT_EQ(*back, c.json);
  }
}

// A record field absent from the object takes its default; fields come out in schema order
// whatever order the object has.
TEST(AvroJsonEncoding, RecordDefaultsAndFieldOrder) {
  Schema s = schema(R"({"type":"record","name":"R","fields":[
      {"name":"a","type":"int"},
      {"name":"b","type":["null","int"],"default":null},
      {"name":"c","type":{"type":"enum","name":"E","symbols":["X","Y"]},"default":"Y"}]})");
  Result<AvroValue> v = read_avro_json(R"({"c":"X","a":3})", s);
  ASSERT_TRUE(v) << error_text(v);
  Result<std::string> out = write_avro_json(*v, s);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ(*out, R"({"a":3,"b":null,"c":"X"})");
  Result<AvroValue> defaulted = read_avro_json(R"({"a":3})", s);
  ASSERT_TRUE(defaulted) << error_text(defaulted);
  out = write_avro_json(*defaulted, s);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ(*out, R"({"a":3,"b":null,"c":"Y"})");
}

// A value built in code (not shaped by a schema) is shaped before it is written.
TEST(AvroJsonEncoding, WritesValuesBuiltInCode) {
  Schema s = schema(R"({"type":"record","name":"R","fields":[
      {"name":"n","type":["null","long"]},{"name":"e","type":{"type":"enum","name":"E",
      "symbols":["P","Q"]}}]})");
  AvroValue v = AvroValue::record({{"e", AvroValue::string("Q")}, {"n", AvroValue::int_(4)}});
  Result<std::string> out = write_avro_json(v, s);
  ASSERT_TRUE(out) << error_text(out);
  EXPECT_EQ(*out, R"({"n":{"long":4},"e":"Q"})");
  EXPECT_EQ(error_text(write_avro_json(AvroValue::string("x"), schema(R"("int")"))),
            "value does not match schema: expected int, found string");
}

struct Bad {
  std::string_view schema;
  std::string_view json;
  std::string_view error;
};

TEST(AvroJsonEncoding, RefusesDatumsThatDoNotFit) {
  const Bad cases[] = {
      {R"("int")", "2147483648",
       "JSON datum does not match schema: expected int, found integer "
       "`2147483648`"},
      {R"("int")", "1.0",
       "JSON datum does not match schema: expected int, found floating point "
       "`1.0`"},
      {R"("long")", "18446744073709551615",
       "JSON datum does not match schema: expected long, found integer `18446744073709551615`"},
      {R"("double")", R"("nan")",
       "JSON datum does not match schema: expected double, found "
       "string \"nan\""},
      {R"("bytes")", R"("\u0100")",
       "JSON datum does not match schema: character U+0100 in a "
       "string of bytes for bytes (bytes are U+0000-U+00FF)"},
      {R"({"type":"fixed","name":"F","size":2})", R"("abc")",
       "JSON datum does not match schema: expected 2 bytes for fixed 'F', found 3"},
      {R"({"type":"enum","name":"E","symbols":["A"]})", R"("B")",
       "JSON datum does not match schema: unknown symbol \"B\" of enum 'E'"},
      {R"(["null","int"])", "5",
       "JSON datum does not match schema: expected union [null, int] as null or an object of "
       "one member naming the branch, found integer `5`"},
      {R"(["null","int"])", R"({"long":5})",
       "JSON datum does not match schema: no branch \"long\" in union [null, int]"},
      {R"(["int","string"])", "null",
       "JSON datum does not match schema: expected union [int, string], found null"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"}]})", "{}",
       "JSON datum does not match schema at 'a': missing field without a default"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"}]})", R"({"a":1,"b":2})",
       "JSON datum does not match schema: unknown field \"b\" of record 'R'"},
      {R"({"type":"array","items":{"type":"map","values":"int"}})", R"([{},{"k":"v"}])",
       "JSON datum does not match schema at '[1][\"k\"]': expected int, found string \"v\""},
      {R"({"type":"string","logicalType":"uuid"})", R"("not-a-uuid")",
       "JSON datum does not match schema: invalid uuid \"not-a-uuid\""},
      {R"("int")", "[1", "EOF while parsing a list at line 1 column 2"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(testing::Message() << c.schema << " / " << c.json);
    EXPECT_EQ(error_text(read_avro_json(c.json, schema(c.schema))), c.error);
  }
}

// A JsonValue built in code may hold text that is not UTF-8; a string of bytes must be
// well-formed UTF-8 (JSON text always is), so an overlong or broken sequence is no byte.
TEST(AvroJsonEncoding, RefusesByteStringsThatAreNotUtf8) {
  const std::string_view cases[] = {
      "\xE0\x81\x81",  // "A" in three bytes
      "\xC1\x81",      // "A" in two bytes
      "a\x81",         // a stray continuation byte
      "\xC3",          // cut short
  };
  Schema s = schema(R"("bytes")");
  for (std::string_view text : cases) {
    SCOPED_TRACE(to_hex(Bytes(text.begin(), text.end())));
    EXPECT_EQ(error_text(value_from_avro_json(JsonValue::string(std::string(text)), s)),
              "JSON datum does not match schema: character U+FFFD in a string of bytes for bytes "
              "(bytes are U+0000-U+00FF)");
  }
}

// Records nested past the value depth limit are refused with a clear error, not a crash. (JSON
// text that deep is already refused by the JSON reader; a JsonValue built in code is not.)
TEST(AvroJsonEncoding, RefusesDeepNesting) {
  Schema s = schema(R"({"type":"record","name":"N","fields":[{"name":"n","type":["null","N"]}]})");
  auto nest = [](int levels) {
    JsonValue j = JsonValue::object({{"n", JsonValue::null()}});
    for (int i = 0; i < levels; ++i) {
      j = JsonValue::object({{"n", JsonValue::object({{"N", std::move(j)}})}});
    }
    return j;
  };
  EXPECT_TRUE(value_from_avro_json(nest(60), s));
  std::string err = error_text(value_from_avro_json(nest(70), s));
  EXPECT_EQ(err.substr(0, 33), "JSON datum does not match schema ");
  EXPECT_NE(err.find("nesting deeper than 128 levels"), std::string::npos) << err;
}

}  // namespace
}  // namespace vando::avro
