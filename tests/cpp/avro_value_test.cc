// Avro values: byte-exact binary encodings, decoding back, shaping values against schemas,
// hostile binary input, single objects, the deflate codec and schema resolution.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hex.h"
#include "vando/avro/codec.h"
#include "vando/avro/decode.h"
#include "vando/avro/encode.h"
#include "vando/avro/fingerprint.h"
#include "vando/avro/parser.h"
#include "vando/avro/resolution.h"
#include "vando/avro/single_object.h"
#include "vando/avro/validate.h"
#include "vando/avro/value.h"
#include "vando/avro/value_error.h"

namespace vando::avro {
namespace {

using Bytes = std::vector<std::uint8_t>;
using V = AvroValue;
using test::from_hex;
using test::to_hex;

// Gives assertions one printable form of a Result. The success text matters where the return value
// itself is compared with an expected message: a call that wrongly succeeds then shows up as
// "<ok>" in the failure.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "<ok>" : r.error().to_string();
}

// Parses a schema literal for a test. A parse failure is recorded with EXPECT because the fatal
// ASSERT macros need a function returning void; the caller then continues with a default Schema,
// so look at the first failure reported.
Schema schema(std::string_view json) {
  Result<Schema> r = parse_schema_json(json);
  EXPECT_TRUE(r) << json << " -> " << error_text(r);
  return r ? std::move(*r) : Schema();
}

// Builds a record value in exactly the order given. Order and duplicates must survive here,
// because the tests use them: record equality depends on field order, and one mismatch case passes
// the same field name twice.
V rec(std::vector<std::pair<std::string, V>> fields) {
  V::Entries e;
  // The vector is a by-value parameter, so its values can be moved out, sparing a copy of each
  // nested tree.
  for (auto& [k, v] : fields) e.push_back({k, std::move(v)});
  return V::record(std::move(e));
}
// Same shape as rec, but yields a map value. The two are different kinds: a map prints its keys in
// quotes and encodes them as data, while a record's field names never reach the bytes.
V map(std::vector<std::pair<std::string, V>> entries) {
  V::Entries e;
  for (auto& [k, v] : entries) e.push_back({k, std::move(v)});
  return V::map(std::move(e));
}

// With a=1, b="x", c=[1.0], d={"k":2} the encoding is: 02 for a; 02 78 for the length and text of
// b; 02, eight double bytes and 00 for one block of one item and the end marker; then 02, 02 6b,
// 04, 00 for the map. Each of the two collections ends in its own zero count, so an all-empty
// record is four zero bytes.
constexpr std::string_view kRecordSchema = R"({"type":"record","name":"R","fields":[
  {"name":"a","type":"long"},{"name":"b","type":"string"},
  {"name":"c","type":{"type":"array","items":"double"}},
  {"name":"d","type":{"type":"map","values":"long"}}]})";
// An enum is written as the zigzag varint of its symbol's index, so C (index 2) is 04. With three
// symbols, 06 (index 3) is the first index past the end, which the bad-input table relies on.
constexpr std::string_view kEnumSchema = R"({"type":"enum","name":"E","symbols":["A","B","C"]})";
// Recursive by name: next is either null (branch 0, byte 00) or another Node (branch 1, byte 02).
// The list 1, 2 is therefore 02 02 04 00. The depth tests use it because it can nest without
// bound.
constexpr std::string_view kListSchema = R"({"type":"record","name":"Node","fields":[
  {"name":"v","type":"long"},{"name":"next","type":["null","Node"]}]})";
// The text has 36 characters, so as a string it is prefixed by 48 hex (zigzag of 36 is 72). Stored
// in a 16-byte fixed, the same uuid is its 16 raw bytes with no prefix.
constexpr std::string_view kUuid = "123e4567-e89b-12d3-a456-426614174000";

// ---------------------------------------------------------------- encoding

struct EncodeCase {
  // The text columns of these case tables are views, which is fine because they point at string
  // literals that live as long as the program.
  std::string_view schema;
  // May be looser than the schema: an int for a long, a bare value for a union, a string for an
  // enum, or a record with defaulted fields left out. The encoder has to shape it first.
  V value;
  // Expected encoding as spaced hex; an empty text means the datum takes no bytes, as for null.
  std::string_view bytes;
};

// Each case runs the full circle: encode and compare bytes, shape the input separately, decode and
// compare with the shaped value, then encode the decoded value again.
TEST(AvroEncode, ByteExactAndDecodesBack) {
  const std::vector<EncodeCase> cases = {
      {R"("null")", V::null(), ""},
      {R"("boolean")", V::boolean(true), "01"},
      {R"("long")", V::long_(1), "02"},
      {R"("long")", V::long_(-1), "01"},
      {R"("long")", V::long_(64), "80 01"},
      {R"("int")", V::int_(64), "80 01"},
      {R"("int")", V::int_(-65), "81 01"},
      {R"("int")", V::int_(2147483647), "fe ff ff ff 0f"},
      {R"("long")", V::long_(INT64_MIN), "ff ff ff ff ff ff ff ff ff 01"},
      {R"("long")", V::int_(3), "06"},  // widened
      {R"("float")", V::float_(1.0f), "00 00 80 3f"},
      {R"("double")", V::double_(-2.0), "00 00 00 00 00 00 00 c0"},
      {R"("double")", V::int_(1), "00 00 00 00 00 00 f0 3f"},
      {R"("bytes")", V::bytes({1, 2}), "04 01 02"},
      {R"("string")", V::string("foo"), "06 66 6f 6f"},
      {kRecordSchema,
       rec({{"a", V::long_(1)},
            {"b", V::string("x")},
            {"c", V::array({V::double_(1.0)})},
            {"d", map({{"k", V::long_(2)}})}}),
       "02 02 78 02 00 00 00 00 00 00 f0 3f 00 02 02 6b 04 00"},
      // Fields given out of order come out in schema order.
      {kRecordSchema,
       rec({{"d", map({})}, {"c", V::array({})}, {"b", V::string("")}, {"a", V::long_(0)}}),
       "00 00 00 00"},
      {R"(["null","string"])", V::string("a"), "02 02 61"},
      {R"(["null","string"])", V::null(), "00"},
      {R"(["null","long"])", V::int_(1), "02 02"},
      {R"(["long","double"])", V::union_(1, V::long_(1)), "02 00 00 00 00 00 00 f0 3f"},
      {kEnumSchema, V::enum_(0, "C"), "04"},  // the symbol decides, not the index
      {kEnumSchema, V::string("B"), "02"},
      {R"({"type":"fixed","name":"F","size":2})", V::fixed({0xab, 0xcd}), "ab cd"},
      {R"({"type":"bytes","logicalType":"decimal","precision":4,"scale":2})",
       V::decimal({0x01, 0x00}), "04 01 00"},
      {R"({"type":"fixed","name":"D","size":4,"logicalType":"decimal","precision":9})",
       V::decimal({0xff, 0x85}), "ff ff ff 85"},  // sign-extended
      {R"({"type":"string","logicalType":"uuid"})", V::uuid(std::string(kUuid)),
       "48 31 32 33 65 34 35 36 37 2d 65 38 39 62 2d 31 32 64 33 2d 61 34 35 36 2d 34 32 36 36 "
       "31 34 31 37 34 30 30 30"},
      {R"({"type":"fixed","name":"U","size":16,"logicalType":"uuid"})", V::uuid(std::string(kUuid)),
       "12 3e 45 67 e8 9b 12 d3 a4 56 42 66 14 17 40 00"},
      {R"({"type":"int","logicalType":"date"})", V::date(1), "02"},
      {R"({"type":"int","logicalType":"time-millis"})", V::int_(5), "0a"},
      {R"({"type":"long","logicalType":"timestamp-millis"})", V::timestamp_millis(1000), "d0 0f"},
      {R"({"type":"long","logicalType":"local-timestamp-micros"})", V::local_timestamp_micros(-1),
       "01"},
      {R"({"type":"fixed","name":"Dur","size":12,"logicalType":"duration"})",
       V::duration({1, 2, 0x01020304}), "01 00 00 00 02 00 00 00 04 03 02 01"},
      // A missing field takes its default; a union default is of the first branch.
      {R"({"type":"record","name":"W","fields":[{"name":"a","type":"long","default":7},
          {"name":"u","type":["null","long"],"default":null}]})",
       rec({}), "0e 00"},
      {R"({"type":"record","name":"W2","fields":[
          {"name":"b","type":"bytes","default":"\u00ffA"},
          {"name":"e","type":{"type":"enum","name":"E2","symbols":["A","B"]},"default":"B"},
          {"name":"f","type":{"type":"fixed","name":"F2","size":2},"default":"ab"},
          {"name":"r","type":{"type":"record","name":"In","fields":[
            {"name":"x","type":"int","default":3}]},"default":{}},
          {"name":"d","type":{"type":"int","logicalType":"date"},"default":5},
          {"name":"m","type":{"type":"map","values":"long"},"default":{"k":1}}]})",
       rec({}), "04 ff 41 02 61 62 06 0a 02 02 6b 02 00"},
      // A recursive type through a reference.
      {kListSchema,
       rec({{"v", V::long_(1)}, {"next", rec({{"v", V::long_(2)}, {"next", V::null()}})}}),
       "02 02 04 00"},
  };
  for (const EncodeCase& c : cases) {
    // The cases share the assertions below, so the trace is what tells a reader which schema and
    // value failed.
    SCOPED_TRACE(std::string(c.schema) + " <- " + c.value.debug_string());
    Schema s = schema(c.schema);
    Result<Bytes> bytes = encode(c.value, s);
    // Fatal, because the lines after it dereference the result. It also ends the loop, so later
    // cases don't run.
    ASSERT_TRUE(bytes) << error_text(bytes);
    // Sending the expected text through from_hex and back makes its spacing irrelevant and keeps
    // failure output in hex.
    EXPECT_EQ(to_hex(*bytes), to_hex(from_hex(c.bytes)));
    // Decoding gives the shaped value back, and the shaped value encodes the same.
    Result<V> shaped = resolve_for_schema(c.value, s);
    ASSERT_TRUE(shaped) << error_text(shaped);
    Result<V> decoded = decode(*bytes, s);
    ASSERT_TRUE(decoded) << error_text(decoded);
    // The comparison is with the shaped value, not the input, because decoding yields the schema's
    // own kinds: int 3 written as a long comes back as a long, and a bare string in a
    // ["null","string"] union comes back as branch 1 holding a string.
    EXPECT_EQ(*decoded, *shaped) << decoded->debug_string() << " vs " << shaped->debug_string();
    EXPECT_EQ(encode(*decoded, s).value_or(Bytes{}), *bytes);
  }
}

// The other tests lean on this equality being strict: it compares kind, order and branch index, so
// a round trip that quietly changed a kind would be noticed.
TEST(AvroValue, EqualityAndDebugText) {
  V a = rec({{"n", V::long_(1)}, {"t", V::array({V::string("x")})}});
  // Record field names are printed bare, while map keys and strings are quoted, which keeps the
  // two containers distinguishable in failure messages.
  EXPECT_EQ(a.debug_string(), R"(Record { n: Long(1), t: Array [String("x")] })");
  EXPECT_EQ(V::union_(1, map({{"k", V::null()}})).debug_string(), R"(Union(1, Map { "k": Null }))");
  EXPECT_EQ(V::enum_(2, "C").debug_string(), R"(Enum(2, "C"))");
  EXPECT_EQ(V::bytes({1, 255}).debug_string(), "Bytes([1, 255])");

  EXPECT_EQ(a, rec({{"n", V::long_(1)}, {"t", V::array({V::string("x")})}}));
  EXPECT_NE(a, rec({{"t", V::array({V::string("x")})}, {"n", V::long_(1)}}));  // field order
  // Equal numbers of different kinds are unequal, even where, as with int and date, both are
  // carried by the same Avro type.
  EXPECT_NE(V::int_(1), V::long_(1));
  EXPECT_NE(V::int_(1), V::date(1));
  EXPECT_NE(V::bytes({1}), V::fixed({1}));
  // The branch index is part of the value, since it is also what gets written ahead of the
  // branch's data.
  EXPECT_NE(V::union_(0, V::null()), V::union_(1, V::null()));
  // Bit-for-bit floats: a NaN equals itself, so decoded NaNs compare equal.
  EXPECT_EQ(V::double_(std::numeric_limits<double>::quiet_NaN()),
            V::double_(std::numeric_limits<double>::quiet_NaN()));
  // The two zeros are equal under the language's own floating-point comparison but differ in the
  // sign bit, and so encode to different bytes.
  EXPECT_NE(V::double_(0.0), V::double_(-0.0));
}

// ---------------------------------------------------------------- checking values

struct MismatchCase {
  std::string_view schema;
  // Breaks the schema in one respect, so that only a single message can be expected.
  V value;
  // The whole message, including the path to the offending part. A mismatch at the root has no
  // path.
  std::string_view error;
};

// Encoding checks the value itself, so the cases call encode directly. The error must say both
// what is wrong and where: a long as the second item of tags is reported at 'tags[1]'.
TEST(AvroValidate, MismatchesAreNamed) {
  constexpr std::string_view kTags = R"({"type":"record","name":"T","fields":[
    {"name":"tags","type":{"type":"array","items":"string"}}]})";
  // The record branch fits by kind and fails only at field x, after which the string branch is
  // tried. The final error must name the whole union at the root, with no leftover 'x' in the
  // path.
  constexpr std::string_view kAorS = R"([{"type":"record","name":"A","fields":[
    {"name":"x","type":"long"}]},"string"])";
  // An explicit union index is binding: null given as branch 1 of ["null","long"] is an error even
  // though branch 0 would accept it. For the text cases, c3 must be followed by a continuation
  // byte, which 28 is not, and ed a0 80 spells a surrogate, which UTF-8 forbids in both strings
  // and map keys.
  const std::vector<MismatchCase> cases = {
      {R"("long")", V::string("1"), "value does not match schema: expected long, found string"},
      {R"("int")", V::long_(1), "value does not match schema: expected int, found long"},
      {R"("float")", V::double_(1), "value does not match schema: expected float, found double"},
      {kTags, rec({{"tags", V::array({V::string("a"), V::long_(5)})}}),
       "value does not match schema at 'tags[1]': expected string, found long"},
      {kTags, rec({{"tags", V::array({})}, {"z", V::null()}}),
       "value does not match schema: unknown field 'z' in record 'T'"},
      {kTags, rec({}), "value does not match schema: missing field 'tags' of record 'T'"},
      {kTags, rec({{"tags", V::array({})}, {"tags", V::array({})}}),
       "value does not match schema: field 'tags' given twice"},
      {R"(["null","long"])", V::string("x"),
       "value does not match schema: expected union [null, long], found string"},
      {R"(["null","long"])", V::union_(2, V::null()),
       "value does not match schema: union index 2 out of range for union [null, long]"},
      {R"(["null","long"])", V::union_(1, V::null()),
       "value does not match schema: expected long, found null"},
      // A branch that fails deep inside leaves no path behind for the next one.
      {kAorS, rec({{"x", V::string("s")}}),
       "value does not match schema: expected union [A, string], found record"},
      {kEnumSchema, V::enum_(0, "D"),
       "value does not match schema: 'D' is not a symbol of enum 'E'"},
      {R"({"type":"fixed","name":"F","size":2})", V::fixed({1, 2, 3}),
       "value does not match schema: expected 2 bytes for fixed 'F', found 3"},
      {R"({"type":"fixed","name":"D","size":1,"logicalType":"decimal","precision":2})",
       V::decimal({1, 0}),
       "value does not match schema: decimal of 2 bytes does not fit fixed 'D' of 1 bytes"},
      {R"("string")", V::string("\xc3\x28"),
       "value does not match schema: invalid UTF-8 in string"},
      {R"({"type":"map","values":"long"})", map({{"\xed\xa0\x80", V::long_(1)}}),
       "value does not match schema: invalid UTF-8 in map key"},
      // User texts stay on one line.
      {R"({"type":"map","values":"long"})", map({{"a\nb", V::string("x")}}),
       "value does not match schema at 'a\\nb': expected long, found string"},
      {R"({"type":"string","logicalType":"uuid"})", V::uuid("nope"),
       "value does not match schema: invalid uuid text 'nope'"},
      {R"({"type":"long","logicalType":"timestamp-micros"})", V::timestamp_millis(1),
       "value does not match schema: expected timestamp-micros, found timestamp-millis"},
  };
  for (const MismatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + c.value.debug_string());
    Result<Bytes> r = encode(c.value, schema(c.schema));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    // Checked fatally first, because the next line dereferences the result of the downcast.
    ASSERT_TRUE(r.error().is<ValueError>());
    // The kind separates a value the caller got wrong from bad bytes, which the decode tests
    // expect as InvalidDatum.
    EXPECT_EQ(r.error().downcast<ValueError>()->kind(), ValueError::Kind::Mismatch);
  }
}

// Builds a linked list from the tail outwards: it starts from null and wraps the result so far as
// next. A depth of 3 gives nodes with v = 2, 1, 0 from the outside in, and a depth of 0 gives
// plain null.
V nested_list(int depth) {
  V v = V::null();
  for (int i = 0; i < depth; ++i) v = rec({{"v", V::long_(i)}, {"next", v}});
  return v;
}

TEST(AvroValidate, DeepValuesAreRefused) {
  Schema s = schema(kListSchema);
  // The two depths lie well to either side of the 128-level limit; they show that it exists
  // without pinning the exact level at which it bites.
  EXPECT_TRUE(encode(nested_list(60), s));
  Result<Bytes> r = encode(nested_list(200), s);
  ASSERT_FALSE(r);
  // Only the ending is compared, since the message first spells out the path down to the refused
  // level. The leading quote in the expected text is the one that closes that path.
  EXPECT_TRUE(r.error().to_string().ends_with("': value nested deeper than 128 levels"))
      << r.error().to_string();
}

// ---------------------------------------------------------------- hostile input

struct BadDatum {
  std::string_view schema;
  // Raw input as spaced hex; an empty text is an empty input.
  std::string_view bytes;
  std::string_view error;
};

// Lengths and counts come from the input, so they must be checked against the bytes that remain
// before being acted on. A string claiming 9223372036854775807 bytes has to fail on its length
// alone, not on an attempt to reserve room for it.
TEST(AvroDecode, HostileInputFailsCleanly) {
  // A tenth varint byte can supply only bit 63, so 02 there overflows. Null items take no bytes,
  // so the remaining input can't bound their count; a limit of 65536 does, summed over blocks: two
  // blocks of 65536 fail at the second. Map entries with null values still need a key, so the
  // remaining bytes bound them. A negative count is negated and followed by a byte size, which
  // rules out the lowest 64-bit value, as it has no positive counterpart.
  const std::vector<BadDatum> cases = {
      {R"("long")", "", "invalid datum: unexpected end of input in a varint"},
      {R"("long")", "ff ff ff ff ff ff ff ff ff ff 01",
       "invalid datum: varint longer than 10 bytes"},
      {R"("long")", "ff ff ff ff ff ff ff ff ff 02", "invalid datum: varint overflows 64 bits"},
      {R"("int")", "80 80 80 80 10", "invalid datum: int value 2147483648 out of range"},
      {R"("long")", "02 00", "invalid datum: 1 trailing bytes after the datum"},
      {R"("boolean")", "02", "invalid datum: invalid boolean byte 0x02"},
      {R"("double")", "00 00 00", "invalid datum: double of 8 bytes exceeds the 3 remaining bytes"},
      {R"("string")", "01", "invalid datum: negative string length -1"},
      {R"("bytes")", "0a 61", "invalid datum: bytes of 5 bytes exceeds the 1 remaining bytes"},
      {R"("string")", "fe ff ff ff ff ff ff ff ff 01",
       "invalid datum: string of 9223372036854775807 bytes exceeds the 0 remaining bytes"},
      {R"("string")", "02 ff", "invalid datum: invalid UTF-8 in string"},
      {R"("string")", "06 ed a0 80", "invalid datum: invalid UTF-8 in string"},  // surrogate
      {R"({"type":"string","logicalType":"uuid"})", "04 61 62",
       "invalid datum: invalid uuid text 'ab'"},
      {R"({"type":"array","items":"long"})", "80 80 80 80 80 80 01",
       "invalid datum: array block count 2199023255552 exceeds the 0 remaining bytes"},
      {R"({"type":"array","items":"null"})", "80 89 7a",
       "invalid datum: array block count 1000000 exceeds the limit of 65536 empty items"},
      {R"({"type":"array","items":"null"})", "80 80 08 80 80 08",
       "invalid datum: array block count 65536 exceeds the limit of 65536 empty items"},
      {R"({"type":"map","values":"null"})", "fe ff ff ff 0f",
       "invalid datum: map block count 2147483647 exceeds the 0 remaining bytes"},
      {R"({"type":"array","items":"long"})", "ff ff ff ff ff ff ff ff ff 01",
       "invalid datum: array block count -9223372036854775808 out of range"},
      {R"({"type":"array","items":"long"})", "01 0a 02 00",
       "invalid datum: array block size 5 exceeds the 2 remaining bytes"},
      {R"({"type":"array","items":"long"})", "01 00 02 00",
       "invalid datum: array block size does not match its items"},
      {R"({"type":"array","items":"long"})", "01 01 02 00",
       "invalid datum: negative array block size -1"},
      {R"({"type":"map","values":"long"})", "02 02 ff 02 00",
       "invalid datum: invalid UTF-8 in map key"},
      {R"(["null","long"])", "04",
       "invalid datum: union index 2 out of range for a union of 2 branches"},
      {R"(["null","long"])", "01",
       "invalid datum: union index -1 out of range for a union of 2 branches"},
      {kEnumSchema, "06", "invalid datum: enum index 3 out of range for enum 'E' of 3 symbols"},
      {R"({"type":"fixed","name":"F","size":4})", "01 02",
       "invalid datum: fixed of 4 bytes exceeds the 2 remaining bytes"},
  };
  for (const BadDatum& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " <- " + std::string(c.bytes));
    Result<V> r = decode(from_hex(c.bytes), schema(c.schema));
    // The streamed text is evaluated only when the assertion fails, that is when r does hold a
    // value, so the dereference is valid there.
    ASSERT_FALSE(r) << r->debug_string();
    EXPECT_EQ(r.error().to_string(), c.error);
    ASSERT_TRUE(r.error().is<ValueError>());
    EXPECT_EQ(r.error().downcast<ValueError>()->kind(), ValueError::Kind::InvalidDatum);
  }
}

// A negative count means that many items preceded by the block's size in bytes. The array reads as
// 03 (-2 items), 04 (2 bytes), 02 04 (values 1 and 2), 02 (1 item), 06 (value 3), 00 (end). The
// encode cases contain only positive counts, so this form has to be written by hand.
TEST(AvroDecode, BlocksWithByteSizesAndSeveralBlocks) {
  Schema s = schema(R"({"type":"array","items":"long"})");
  // -2 items in 2 bytes, then 1 item, then the end.
  Result<V> r = decode(from_hex("03 04 02 04 02 06 00"), s);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(*r, V::array({V::long_(1), V::long_(2), V::long_(3)}));

  Schema m = schema(R"({"type":"map","values":"int"})");
  // 03 is -2 entries and 0c is 6 bytes: 02 6b 02 for k=1 and 02 6a 04 for j=2. The final 00 ends
  // the map.
  Result<V> mr = decode(from_hex("03 0c 02 6b 02 02 6a 04 00"), m);
  ASSERT_TRUE(mr) << error_text(mr);
  EXPECT_EQ(*mr, map({{"k", V::int_(1)}, {"j", V::int_(2)}}));
}

// No proper prefix can be a complete datum here, because the record ends with the map's zero end
// marker: even dropping only the last byte leaves the map unfinished.
TEST(AvroDecode, EveryTruncatedPrefixFails) {
  Schema s = schema(kRecordSchema);
  // The values are chosen so that cuts also fall inside a varint: -300 takes two bytes (d7 04) and
  // 1 << 20 takes four (80 80 80 01).
  Result<Bytes> full = encode(rec({{"a", V::long_(-300)},
                                   {"b", V::string("hello")},
                                   {"c", V::array({V::double_(1.5), V::double_(2)})},
                                   {"d", map({{"k", V::long_(1)}, {"key2", V::long_(1 << 20)}})}}),
                              s);
  ASSERT_TRUE(full);
  for (std::size_t n = 0; n < full->size(); ++n) {
    SCOPED_TRACE(n);
    Result<V> r = decode(std::span<const std::uint8_t>(full->data(), n), s);
    ASSERT_FALSE(r);
    // The rest of the message depends on which element the cut lands in, so only the common start
    // is compared.
    EXPECT_TRUE(r.error().to_string().starts_with("invalid datum: ")) << r.error().to_string();
  }
  // The control: the uncut bytes decode, so the failures above come from the cut and nothing else.
  EXPECT_TRUE(decode(*full, s));
}

// Overwrites one byte at a time across a datum that mixes unions, recursion, an enum, nested
// collections, a fixed and a logical type, so lengths, counts, indexes and plain data all get hit.
TEST(AvroDecode, CorruptedBytesNeverCrash) {
  Schema s = schema(R"({"type":"record","name":"All","fields":[
    {"name":"u","type":["null","string",{"type":"record","name":"In","fields":[
      {"name":"d","type":"double"},{"name":"more","type":["null","In"]}]}]},
    {"name":"e","type":{"type":"enum","name":"E","symbols":["A","B"]}},
    {"name":"a","type":{"type":"array","items":{"type":"map","values":"bytes"}}},
    {"name":"f","type":{"type":"fixed","name":"F","size":3}},
    {"name":"t","type":{"type":"long","logicalType":"timestamp-micros"}},
    {"name":"n","type":{"type":"array","items":"null"}}]})");
  // The inner records are given bare; encoding picks the record branch of each surrounding union.
  V in = rec({{"d", V::double_(1)}, {"more", rec({{"d", V::double_(2)}, {"more", V::null()}})}});
  Result<Bytes> good = encode(rec({{"u", in},
                                   {"e", V::string("B")},
                                   {"a", V::array({map({{"k", V::bytes({1, 2})}}), map({})})},
                                   {"f", V::fixed({1, 2, 3})},
                                   {"t", V::timestamp_micros(-123456789)},
                                   {"n", V::array({V::null(), V::null()})}}),
                              s);
  ASSERT_TRUE(good) << error_text(good);
  // Establishes that the unmodified bytes decode before any of them are changed.
  ASSERT_TRUE(decode(*good, s));
  for (std::size_t i = 0; i < good->size(); ++i) {
    // These values sit at the edges of varint reading: 7f is the largest single-byte varint, while
    // 80, fe and ff have the continuation bit set and pull in the following byte.
    for (std::uint8_t b : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
      // A fresh copy each time keeps the damage to a single position.
      Bytes bad = *good;
      bad[i] = b;
      Result<V> r = decode(bad, s);
      // Success is allowed, because many changes still form a valid datum, for instance a
      // different byte inside a double or the fixed. A failure, however, must be reported as a
      // datum error.
      if (!r) {
        EXPECT_TRUE(r.error().to_string().starts_with("invalid datum: "))
            << i << " " << int{b} << ": " << r.error().to_string();
      }
    }
  }
}

TEST(AvroDecode, DeepNestingIsRefused) {
  Schema s = schema(kListSchema);
  // The bytes are put together by hand because the encoder refuses values this deep and so could
  // not produce them.
  Bytes deep;
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x02, 0x02});  // v = 1, next = Node
  // A last node with a null next closes the list, which leaves depth as the only thing wrong with
  // the input.
  deep.insert(deep.end(), {0x02, 0x00});
  Result<V> r = decode(deep, s);
  ASSERT_FALSE(r);
  // The message on the decoding side carries no path, unlike the one for values that are too deep
  // to encode.
  EXPECT_EQ(r.error().to_string(), "invalid datum: nested deeper than 128 levels");
}

TEST(AvroDecode, PrefixLeavesTheRest) {
  // Two longs, 1 and 3, then ff, which on its own is an unfinished varint: reading even one byte
  // too far would turn the second call into an error.
  Bytes data = from_hex("02 06 ff");
  std::span<const std::uint8_t> rest(data);
  // The span is taken by reference and moved past the datum that was read, which is how the
  // identical call below returns the next value. Leftover bytes are no error here, whereas decode
  // rejects them.
  Result<V> a = decode_prefix(rest, Schema::long_());
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, V::long_(1));
  Result<V> b = decode_prefix(rest, Schema::long_());
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, V::long_(3));
  EXPECT_EQ(rest.size(), 1u);
}

// ---------------------------------------------------------------- single objects

TEST(AvroSingleObject, HeaderThenDatum) {
  Schema s = Schema::long_();
  // Ten bytes in all: the two marker bytes c3 01 followed by the schema's eight-byte fingerprint.
  SingleObjectHeader h = single_object_header(s);
  Result<Bytes> bytes = encode_single_object(V::long_(1), s);
  ASSERT_TRUE(bytes) << error_text(bytes);
  // The expected bytes are the header for this schema plus 02, the plain encoding of the long 1.
  Bytes expected(h.begin(), h.end());
  expected.push_back(0x02);
  EXPECT_EQ(*bytes, expected);
  // The marker is also checked as literal bytes, since the expected value above takes its header
  // from the library and would follow any change made there.
  EXPECT_EQ((*bytes)[0], 0xc3);
  EXPECT_EQ((*bytes)[1], 0x01);

  Result<V> back = decode_single_object(*bytes, s);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, V::long_(1));

  // The codec object is bound to one schema and must produce the same header and bytes as the free
  // functions.
  SingleObjectCodec codec(s);
  EXPECT_EQ(codec.header(), h);
  EXPECT_EQ(codec.encode(V::long_(1)).value_or(Bytes{}), expected);
}

TEST(AvroSingleObject, BadHeadersAreRefused) {
  Schema s = Schema::long_();
  Result<Bytes> good = encode_single_object(V::long_(1), s);
  ASSERT_TRUE(good);
  // Well formed in itself but written for another schema, so only the fingerprint gives it away.
  Bytes other = encode_single_object(V::string("x"), Schema::string()).value_or(Bytes{});
  Bytes bad_marker = *good;
  bad_marker[1] = 0x02;
  // Sixteen digits with leading zeros match how the message prints a 64-bit fingerprint. Both are
  // computed here rather than written out as literals.
  const std::string fp = fmt::format("{:016x}", schema_fingerprint(Schema::string()));
  const std::string own = fmt::format("{:016x}", schema_fingerprint(s));
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {Bytes(good->begin(), good->begin() + 5),
       "single object of 5 bytes is shorter than its 10-byte header"},
      {bad_marker, "not a single object: starts with c3 02, not c3 01"},
      {other, "single object fingerprint " + fp + " does not match the schema's " + own},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(error);
    Result<V> r = decode_single_object(bytes, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), error);
    EXPECT_EQ(r.error().downcast<ValueError>()->kind(), ValueError::Kind::SingleObject);
  }
  // A good header with a broken datum reports the datum.
  Bytes truncated(good->begin(), good->end() - 1);
  EXPECT_EQ(error_text(decode_single_object(truncated, s)),
            "invalid datum: unexpected end of input in a varint");
}

// ---------------------------------------------------------------- codecs

TEST(AvroCodec, Names) {
  // The lowercase name is the one that lookup accepts. The capitalised debug name is for display,
  // and looking it up yields nothing because matching is case-sensitive.
  EXPECT_EQ(codec_name(Codec::Null), "null");
  EXPECT_EQ(codec_name(Codec::Deflate), "deflate");
  EXPECT_EQ(codec_debug_name(Codec::Deflate), "Deflate");
  EXPECT_EQ(codec_from_name("deflate"), Codec::Deflate);
  EXPECT_EQ(codec_from_name("null"), Codec::Null);
  EXPECT_EQ(codec_from_name("snappy"), std::nullopt);
  EXPECT_EQ(codec_from_name("Deflate"), std::nullopt);
}

TEST(AvroCodec, RoundTrips) {
  Bytes text(100000);
  // The pattern repeats every 13 bytes with values from 0 to 12, which makes it easy to compress
  // and gives the size check below a wide margin.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>((i * 7) % 13);
  // The inputs cover nothing at all, a single byte, and a text long enough for compression to
  // matter.
  for (const Bytes& input : {Bytes{}, from_hex("02"), text}) {
    SCOPED_TRACE(input.size());
    for (Codec c : {Codec::Null, Codec::Deflate}) {
      Result<Bytes> packed = compress(c, input);
      ASSERT_TRUE(packed);
      Result<Bytes> back = decompress(c, *packed);
      ASSERT_TRUE(back) << error_text(back);
      EXPECT_EQ(*back, input);
    }
  }
  EXPECT_EQ(compress(Codec::Null, text).value_or(Bytes{}), text);
  // The fallback is the uncompressed text on purpose: if compression failed, its full size would
  // fail the comparison, whereas an empty fallback would pass it.
  EXPECT_LT(compress(Codec::Deflate, text).value_or(text).size(), text.size() / 10);
}

// In the stored block, 01 marks a final block of stored type, 03 00 is the length, fc ff its
// complement, and the three data bytes follow. Read as raw DEFLATE, the zlib header byte 78 also
// announces a stored block, so 9c 03 is taken as its length and 00 00 as the complement; they
// don't match, hence the error about block lengths.
TEST(AvroCodec, DeflateIsRaw) {
  // No zlib header: the empty input is one empty fixed-Huffman final block.
  EXPECT_EQ(compress(Codec::Deflate, {}).value_or(Bytes{}), from_hex("03 00"));
  // A stored block written by hand reads back.
  Result<Bytes> abc = decompress(Codec::Deflate, from_hex("01 03 00 fc ff 61 62 63"));
  ASSERT_TRUE(abc) << error_text(abc);
  EXPECT_EQ(*abc, from_hex("61 62 63"));
  // A zlib-framed stream is not raw DEFLATE.
  EXPECT_EQ(error_text(decompress(Codec::Deflate, from_hex("78 9c 03 00 00 00 00 01"))),
            "corrupt deflate data: invalid stored block lengths");
}

TEST(AvroCodec, CorruptTruncatedAndOversizedStreamsFail) {
  // One mebibyte of zeros shrinks to a small stream, which then serves for the truncation,
  // trailing-byte and size-limit checks.
  Bytes zeros(1 << 20, 0);
  Bytes packed = compress(Codec::Deflate, zeros).value_or(Bytes{});
  // Has to stop the test if compression failed, because the next line steps back from the end and
  // needs at least one byte.
  ASSERT_FALSE(packed.empty());
  Bytes truncated(packed.begin(), packed.end() - 1);
  Bytes trailing = packed;
  trailing.push_back(0);
  // The low three bits of 07 mean a final block of type 3, which DEFLATE reserves. In the second
  // case the complement of length 3 should read fc ff but ends in fe. Bytes left over after the
  // final block are an error as well, not ignored.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {from_hex("07 00"), "corrupt deflate data: invalid block type"},
      {from_hex("01 03 00 fc fe 61 62 63"), "corrupt deflate data: invalid stored block lengths"},
      {truncated, "corrupt deflate data: truncated stream"},
      {Bytes{}, "corrupt deflate data: truncated stream"},
      {trailing, "corrupt deflate data: trailing bytes after the stream"},
  };
  for (const auto& [bytes, error] : cases) {
    SCOPED_TRACE(error);
    Result<Bytes> r = decompress(Codec::Deflate, bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), error);
    EXPECT_EQ(r.error().downcast<ValueError>()->kind(), ValueError::Kind::Codec);
  }
  // A small input that expands past the limit is stopped there.
  Result<Bytes> bomb = decompress(Codec::Deflate, packed, 65536);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().to_string(), "deflate data expands beyond the limit of 65536 bytes");
  // The limit is inclusive: output of exactly the permitted size still succeeds.
  EXPECT_TRUE(decompress(Codec::Deflate, packed, zeros.size()));
}

// ---------------------------------------------------------------- resolution

struct ResolveCase {
  std::string_view writer;
  std::string_view reader;
  // Given in the writer's terms and possibly loose, since it passes through the encoder first.
  V written;
  // Fully shaped for the reader, including union branch indexes and the values of defaulted
  // fields.
  V expected;
};

// Encodes `written` with the writer's schema, decodes it and resolves it to the reader's.
Result<V> read_as(const V& written, const Schema& writer, const Schema& reader) {
  Bytes bytes = VANDO_TRY(encode(written, writer));
  V decoded = VANDO_TRY(decode(bytes, writer));
  // Resolution works on the decoded value, not on the one the test supplied, so it sees the
  // writer's exact kinds and branch indexes. Both schemas are passed because matching depends on
  // names, aliases and defaults, which the value doesn't carry.
  return resolve(decoded, writer, reader);
}

// Fields are matched by name or by the reader's aliases and come out in the reader's order. Writer
// fields the reader lacks are dropped, and reader fields the writer lacks take their defaults.
TEST(AvroResolution, ReadsWriterDataAsTheReader) {
  constexpr std::string_view kWriterR = R"({"type":"record","name":"R","fields":[
    {"name":"a","type":"int"},{"name":"b","type":"string"}]})";
  // A reader's union takes its first matching branch, not the closest: int 7 read as
  // ["double","int"] becomes 7.0 in branch 0. Writer indexes are not carried over, so a long from
  // branch 1 of ["null","long"] lands in branch 2 of ["string","null","long"]. Enums go by symbol
  // too: C is index 2 for the writer and 0 for a reader with symbols C, A.
  const std::vector<ResolveCase> cases = {
      {R"("int")", R"("long")", V::int_(-5), V::long_(-5)},
      {R"("int")", R"("float")", V::int_(3), V::float_(3)},
      {R"("int")", R"("double")", V::int_(3), V::double_(3)},
      {R"("long")", R"("double")", V::long_(1LL << 40), V::double_(1099511627776.0)},
      {R"("float")", R"("double")", V::float_(0.5f), V::double_(0.5)},
      {R"("string")", R"("bytes")", V::string("hi"), V::bytes({'h', 'i'})},
      {R"("bytes")", R"("string")", V::bytes({'h', 'i'}), V::string("hi")},
      // Added field with default, dropped field, reordered fields.
      {kWriterR, R"({"type":"record","name":"R","fields":[
         {"name":"b","type":"string"},{"name":"a","type":"long"},
         {"name":"c","type":{"type":"array","items":"int"},"default":[1,2]}]})",
       rec({{"a", V::int_(1)}, {"b", V::string("x")}}),
       rec({{"b", V::string("x")}, {"a", V::long_(1)}, {"c", V::array({V::int_(1), V::int_(2)})}})},
      {kWriterR, R"({"type":"record","name":"R","fields":[{"name":"b","type":"string"}]})",
       rec({{"a", V::int_(1)}, {"b", V::string("x")}}), rec({{"b", V::string("x")}})},
      // A reader field found by its alias; records matched by unqualified name and by alias.
      {kWriterR, R"({"type":"record","name":"other.R","fields":[
         {"name":"z","aliases":["a"],"type":"int"}]})",
       rec({{"a", V::int_(4)}, {"b", V::string("x")}}), rec({{"z", V::int_(4)}})},
      {kWriterR, R"({"type":"record","name":"S","aliases":["R"],"fields":[
         {"name":"a","type":"int"}]})",
       rec({{"a", V::int_(4)}, {"b", V::string("x")}}), rec({{"a", V::int_(4)}})},
      // Unions on either side.
      {R"(["null","long"])", R"("long")", V::long_(3), V::long_(3)},
      {R"(["null","long"])", R"(["string","null","long"])", V::long_(3), V::union_(2, V::long_(3))},
      {R"(["null","long"])", R"(["string","null","long"])", V::null(), V::union_(1, V::null())},
      {R"("int")", R"(["null","string","long"])", V::int_(7), V::union_(2, V::long_(7))},
      {R"("int")", R"(["double","int"])", V::int_(7), V::union_(0, V::double_(7))},  // first match
      // Enums: by symbol, and the reader's default for an unknown symbol.
      {kEnumSchema, R"({"type":"enum","name":"E","symbols":["C","A"]})", V::string("C"),
       V::enum_(0, "C")},
      {kEnumSchema, R"({"type":"enum","name":"E","symbols":["X","A","B"],"default":"X"})",
       V::string("C"), V::enum_(0, "X")},
      {R"({"type":"fixed","name":"a.F","size":2})", R"({"type":"fixed","name":"b.F","size":2})",
       V::fixed({1, 2}), V::fixed({1, 2})},
      {R"({"type":"array","items":"int"})", R"({"type":"array","items":"long"})",
       V::array({V::int_(1)}), V::array({V::long_(1)})},
      {R"({"type":"map","values":"int"})", R"({"type":"map","values":"double"})",
       map({{"k", V::int_(2)}}), map({{"k", V::double_(2)}})},
      // Logical types match by their underlying type and take the reader's.
      {R"({"type":"long","logicalType":"timestamp-millis"})", R"("long")", V::timestamp_millis(5),
       V::long_(5)},
      {R"("int")", R"({"type":"long","logicalType":"timestamp-micros"})", V::int_(5),
       V::timestamp_micros(5)},
      {R"("string")", R"({"type":"string","logicalType":"uuid"})", V::string(std::string(kUuid)),
       V::uuid(std::string(kUuid))},
      // References on both sides.
      {kListSchema, kListSchema,
       rec({{"v", V::long_(1)}, {"next", rec({{"v", V::long_(2)}, {"next", V::null()}})}}),
       rec({{"v", V::long_(1)},
            {"next", V::union_(1, rec({{"v", V::long_(2)}, {"next", V::union_(0, V::null())}}))}})},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " -> " + std::string(c.reader));
    Result<V> r = read_as(c.written, schema(c.writer), schema(c.reader));
    ASSERT_TRUE(r) << error_text(r);
    // Comparison is strict about kinds, so a value left unpromoted, such as an int where the
    // reader has a long, fails here.
    EXPECT_EQ(*r, c.expected) << r->debug_string() << " vs " << c.expected.debug_string();
  }
}

struct ResolveError {
  std::string_view writer;
  std::string_view reader;
  // Valid for the writer's schema, so that encoding and decoding succeed and only resolution is
  // left to fail.
  V written;
  std::string_view error;
};

// Promotion only widens and is decided by the types, not the value: the long 1 is refused for an
// int although it would fit.
TEST(AvroResolution, MismatchesAreNamed) {
  constexpr std::string_view kR = R"({"type":"record","name":"R","fields":[
    {"name":"a","type":"long"}]})";
  // For a writer's union, the error names the branch this datum used: a string from
  // ["null","string"] is reported as a string, not as the union. Fixed types must agree in size as
  // well as name, and decimals in scale. Bytes can be read as a string only if they are valid
  // UTF-8, which a lone ff is not.
  const std::vector<ResolveError> cases = {
      {R"("string")", R"("long")", V::string("1"),
       "schema resolution failed: writer's string does not match reader's long"},
      {R"("long")", R"("int")", V::long_(1),
       "schema resolution failed: writer's long does not match reader's int"},
      {R"("double")", R"("float")", V::double_(1),
       "schema resolution failed: writer's double does not match reader's float"},
      {kR, R"({"type":"record","name":"S","fields":[{"name":"a","type":"long"}]})",
       rec({{"a", V::long_(1)}}),
       "schema resolution failed: writer's record 'R' does not match reader's record 'S'"},
      {kR, R"({"type":"record","name":"R","fields":[{"name":"a","type":"string"}]})",
       rec({{"a", V::long_(1)}}),
       "schema resolution failed at 'a': writer's long does not match reader's string"},
      {kR, R"({"type":"record","name":"R","fields":[{"name":"a","type":"long"},
         {"name":"b","type":"long"}]})",
       rec({{"a", V::long_(1)}}),
       "schema resolution failed at 'b': the writer's record 'R' has no field 'b' and the "
       "reader's field has no default"},
      {kEnumSchema, R"({"type":"enum","name":"E","symbols":["A","B"]})", V::string("C"),
       "schema resolution failed: symbol 'C' is not in the reader's enum 'E', which has no "
       "default"},
      {R"({"type":"fixed","name":"F","size":2})", R"({"type":"fixed","name":"F","size":3})",
       V::fixed({1, 2}),
       "schema resolution failed: writer's fixed 'F' does not match reader's fixed 'F'"},
      {R"(["null","string"])", R"("long")", V::string("x"),
       "schema resolution failed: writer's string does not match reader's long"},
      {R"("string")", R"(["null","long"])", V::string("x"),
       "schema resolution failed: no branch of the reader's union [null, long] matches writer's "
       "string"},
      {R"("bytes")", R"("string")", V::bytes({0xff}),
       "schema resolution failed: bytes read as a string are not valid UTF-8"},
      {R"({"type":"bytes","logicalType":"decimal","precision":4,"scale":2})",
       R"({"type":"bytes","logicalType":"decimal","precision":4,"scale":3})", V::decimal({1}),
       "schema resolution failed: writer's decimal does not match reader's decimal"},
  };
  for (const ResolveError& c : cases) {
    SCOPED_TRACE(std::string(c.writer) + " -> " + std::string(c.reader));
    Result<V> r = read_as(c.written, schema(c.writer), schema(c.reader));
    ASSERT_FALSE(r) << r->debug_string();
    EXPECT_EQ(r.error().to_string(), c.error);
    // read_as can also fail while encoding or decoding; the kind confirms that the error came from
    // resolution.
    EXPECT_EQ(r.error().downcast<ValueError>()->kind(), ValueError::Kind::Resolution);
  }
}

}  // namespace
}  // namespace vando::avro
