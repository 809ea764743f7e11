// Stored schemas: the schema envelope and registry, NeverSchema, AvroSchema's stored form and
// stored values in every format, de-duplication of named Avro types, and DateTime.
#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vando/avro/date_time.h"
#include "vando/avro/declaration.h"
#include "vando/avro/deduplicate.h"
#include "vando/avro/fingerprint.h"
#include "vando/avro/parser.h"
#include "vando/format/binary_format.h"
#include "vando/ir/ir.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/dyn_schema.h"
#include "vando/schema/never_schema.h"
#include "vando/schema/schema_kind_of.h"
#include "vando/schema/schema_registry.h"
#include "vando/serde/de_error.h"
#include "vando/serde/impls.h"

namespace vando::schema {
namespace {

using avro::AvroValue;
using avro::Codec;
using Bytes = std::vector<std::uint8_t>;
using format::JsonBinaryFormat;
using format::SerdeBinaryFormat;

// Gives "<ok>" for a success, so a case that should fail but does not shows up as a text mismatch
// instead of reading an error that is not there.
template <class T>
std::string error_text(const Result<T>& r) {
  return r ? "<ok>" : r.error().to_string();
}

// A schema that does not parse is reported and replaced with a default one, so the test continues
// and its later checks may fail as a consequence.
avro::Schema schema(std::string_view json) {
  Result<avro::Schema> r = avro::parse_schema_json(json);
  EXPECT_TRUE(r) << json << " -> " << error_text(r);
  return r ? std::move(*r) : avro::Schema();
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes JSON without whitespace, which lets the tests compare whole documents as exact strings.
std::string to_json(serde::SerRef value) {
  Result<Bytes> r = JsonBinaryFormat{false}.serialise(value);
  EXPECT_TRUE(r) << error_text(r);
  return r ? text_of(*r) : "";
}

template <class F>
auto from_json(std::string_view json, F&& action) {
  // The bytes are a temporary that lives until this call ends, so `action` must return a result
  // that owns its data and keeps no view into the input.
  return JsonBinaryFormat{false}.with_deserialiser(bytes_of(json), action);
}

// Without `expected` a schema of any kind is read; with it, another kind is an error.
Result<DynSchemaOrUnknown> read_envelope(std::string_view json,
                                         std::optional<std::string_view> expected = {}) {
  return from_json(json, [&](serde::Deserializer& d) { return read_dyn_schema(d, expected); });
}

Result<AvroSchema> read_avro_schema(std::string_view json) {
  return from_json(
      json, [](serde::Deserializer& d) { return serde::Deserialize<AvroSchema>::deserialize(d); });
}

// ---------------------------------------------------------------- envelope and registry

TEST(SchemaEnvelope, NeverSchemaRoundTrip) {
  // The envelope is a map with one entry from the kind's name to the schema. A never schema has no
  // content, so its value is null.
  DynSchema never = make_dyn_schema(NeverSchema{});
  EXPECT_EQ(to_json(never), R"({"never":null})");
  EXPECT_EQ(never.debug_string(), "DynSchema { inner: NeverSchema }");

  Result<DynSchemaOrUnknown> back = read_envelope(R"({"never":null})");
  ASSERT_TRUE(back) << error_text(back);
  // The result is a variant of a known schema and an unknown kind, so the test first makes sure
  // that it holds the former.
  const DynSchema* dyn = std::get_if<DynSchema>(&*back);
  ASSERT_NE(dyn, nullptr);
  EXPECT_EQ(dyn->kind_name(), "never");
  EXPECT_NE(dyn->get_if<NeverSchema>(), nullptr);
  EXPECT_EQ(*dyn, never);
}

TEST(SchemaEnvelope, AvroSchemaRoundTripThroughJsonAndValueTree) {
  // Deflate and false both differ from the defaults, which are the null codec and true. An option
  // lost on the way would therefore make the comparisons below fail.
  DynSchema dyn = make_dyn_schema(AvroSchema(schema(R"(["null","long"])"), Codec::Deflate, false));
  const std::string json = to_json(dyn);
  EXPECT_EQ(
      json,
      R"({"avro":{"schema":{"Union":["null","long"]},"codec":"deflate","fingerprint":false}})");
  Result<DynSchema> from_text = from_json(
      json, [](serde::Deserializer& d) { return serde::Deserialize<DynSchema>::deserialize(d); });
  ASSERT_TRUE(from_text) << error_text(from_text);
  EXPECT_EQ(*from_text, dyn);

  // The same schema goes through the value tree, which has a serialiser and a reader of its own,
  // and must come back equal to the one read from text.
  Result<ir::IntermediateRepresentation> tree = ir::to_ir(dyn);
  ASSERT_TRUE(tree) << error_text(tree);
  ir::IrDeserializer reader(*tree);
  Result<DynSchema> from_tree = serde::Deserialize<DynSchema>::deserialize(reader);
  ASSERT_TRUE(from_tree) << error_text(from_tree);
  EXPECT_EQ(*from_tree, dyn);
  // The inner Avro schema is the same here and only the options differ, so this proves that
  // equality takes codec and fingerprint into account.
  EXPECT_NE(*from_tree, make_dyn_schema(AvroSchema(schema(R"(["null","long"])"))));
  EXPECT_NE(*from_tree, make_dyn_schema(NeverSchema{}));
}

TEST(SchemaEnvelope, ReadingFailures) {
  // The wording used when no kind was asked for. When one was, the message names it instead, as
  // the case with three entries shows.
  const std::string kAny =
      "a map with one entry, the key being the schema-type and the value being the serialised "
      "schema";
  struct Case {
    std::string_view json;
    std::optional<std::string_view> expected;
    std::string error;
  };
  // The length in the message counts all the entries, also those past the second: "never", "x" and
  // "y" give 3. A kind that is known but not the expected one is reported as an invalid value.
  const Case cases[] = {
      {R"({"never":null})", "avro", R"(invalid value: string "never", expected avro)"},
      {R"({"never":null,"avro":1})", std::nullopt, "invalid length 2, expected " + kAny},
      {R"({"never":null,"x":1,"y":2})", "never",
       "invalid length 3, expected a map with one entry, the key being 'never' and the value "
       "being the serialised schema"},
      {R"({})", std::nullopt, "missing field `schema-type`"},
      {R"([1])", std::nullopt, "invalid type: sequence, expected " + kAny},
      // The kind's own reader error, with its text.
      {R"({"never":1})", std::nullopt,
       "invalid type: integer `1`, expected unit struct NeverSchema"},
      {R"({"avro":{"codec":"null"}})", "avro", "missing field `schema`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<DynSchemaOrUnknown> r = read_envelope(c.json, c.expected);
    EXPECT_EQ(error_text(r), c.error);
  }
}

TEST(SchemaEnvelope, AnnouncedSizeOtherThanOneIsInvalidLength) {
  // The expected error concerns the number of entries alone, so default nodes are enough as
  // values.
  ir::IntermediateRepresentation::Map map;
  map.entries.push_back({ir::IntermediateRepresentation("never"), {}});
  map.entries.push_back({ir::IntermediateRepresentation("avro"), {}});
  ir::IntermediateRepresentation tree(std::move(map));
  ir::IrDeserializer reader(tree);
  Result<DynSchemaOrUnknown> r = read_dyn_schema(reader);
  ASSERT_FALSE(r);
  // The value-tree reader prefixes the errors of decoding routines.
  EXPECT_EQ(r.error().to_string(),
            "visitor error: invalid length 2, expected a map with one entry, the key being the "
            "schema-type and "
            "the value being the serialised schema");
}

TEST(SchemaEnvelope, UnknownKind) {
  // To read_dyn_schema an unknown kind is a successful result that carries the key, so a caller
  // can decide what to do with it. The DynSchema reader at the end of this test turns the same
  // situation into an error.
  Result<DynSchemaOrUnknown> r = read_envelope(R"({"unknown": 1})");
  ASSERT_TRUE(r) << error_text(r);
  ASSERT_TRUE(std::holds_alternative<UnknownSchemaKind>(*r));
  EXPECT_EQ(std::get<UnknownSchemaKind>(*r).key, "unknown");

  // The same outcome from the compact binary format, which cannot skip the unknown kind's value:
  // a map of one entry "zzz" -> unit.
  const Bytes binary = {0x01, 0, 0, 0, 0x03, 0, 0, 0, 'z', 'z', 'z', 0x00};
  Result<DynSchemaOrUnknown> compact = format::SerdeBinaryFormat{true}.with_deserialiser(
      binary, [](serde::Deserializer& d) { return read_dyn_schema(d, std::nullopt); });
  ASSERT_TRUE(compact) << error_text(compact);
  ASSERT_TRUE(std::holds_alternative<UnknownSchemaKind>(*compact));
  EXPECT_EQ(std::get<UnknownSchemaKind>(*compact).key, "zzz");

  // The unknown kind's value is a nested map here, and the error is still about the kind, not
  // about the value.
  Result<DynSchema> as_schema = from_json(R"({"unknown": {"a": [1]}})", [](serde::Deserializer& d) {
    return serde::Deserialize<DynSchema>::deserialize(d);
  });
  EXPECT_EQ(error_text(as_schema), "unknown variant `unknown`, expected `avro` or `never`");
}

TEST(SchemaRegistry, LookupAndDuplicates) {
  EXPECT_EQ(SchemaRegistry::kDisplayName, "Schema Registry");
  ASSERT_NE(SchemaRegistry::lookup("avro"), nullptr);
  EXPECT_EQ(*SchemaRegistry::lookup("avro")->schema_type, typeid(AvroSchema));
  ASSERT_NE(SchemaRegistry::lookup("never"), nullptr);
  EXPECT_EQ(*SchemaRegistry::lookup("never")->schema_type, typeid(NeverSchema));
  // Names are matched with regard to case.
  EXPECT_EQ(SchemaRegistry::lookup("Avro"), nullptr);
  EXPECT_EQ(find_duplicate_schema_type(SchemaRegistry::registrations()), std::nullopt);

  // The real table has no duplicates, as checked just above, so the test works on a copy and
  // repeats its first entry, which the expected message shows to be "avro".
  std::vector<SchemaRegistration> table(SchemaRegistry::registrations().begin(),
                                        SchemaRegistry::registrations().end());
  table.push_back(table.front());
  std::optional<std::string_view> duplicate = find_duplicate_schema_type(table);
  ASSERT_TRUE(duplicate);
  EXPECT_EQ(duplicate_schema_types_message(*duplicate), "Duplicate schema types named 'avro'");
}

// ---------------------------------------------------------------- pairing records with schemas

struct OtherRecord {};

// A record and a schema are matched by the record's C++ type before anything is written. A type
// that belongs to another kind is named in the error, while one that belongs to no kind is called
// unregistered.
TEST(SchemaKinds, PairingChecksTheRecordType) {
  const AvroValue one = AvroValue::long_(1);
  const OtherRecord other;
  DynSchema avro = make_dyn_schema(AvroSchema(avro::Schema::long_(), Codec::Null, false));
  DynSchema never = make_dyn_schema(NeverSchema{});

  Result<StoredRecord> paired = avro.pair(RecordRef::of(one));
  ASSERT_TRUE(paired) << error_text(paired);
  // Avro writes a long in zigzag form, so 1 becomes the single byte 2. There is no header, as the
  // fingerprint option is off, and JSON shows bytes as an array of numbers.
  EXPECT_EQ(to_json(*paired), "[2]");

  EXPECT_EQ(error_text(never.pair(RecordRef::of(one))),
            "invalid type: vando_avro::value::AvroValue, expected never");
  EXPECT_EQ(error_text(avro.pair(RecordRef::of(other))),
            "invalid type: an unregistered record type, expected avro");
}

TEST(SchemaKinds, NeverSchemaDecodesNothing) {
  DynSchema never = make_dyn_schema(NeverSchema{});
  // A never schema has no values, so a well-formed number is refused too, and the error tells what
  // was found.
  Result<AnyRecord> r =
      from_json("1", [&](serde::Deserializer& d) { return never.deserialize_value(d, never); });
  EXPECT_EQ(error_text(r), "invalid type: integer `1`, expected nothing");
}

TEST(SchemaKinds, DynDecodeYieldsTheKindsRecordAndRefusesAnotherKind) {
  DynSchema avro = make_dyn_schema(AvroSchema(avro::Schema::long_(), Codec::Null, false));
  // The schema that is called does the reading, and the one passed in is the schema the value was
  // stored under. Here they are the same, and the byte 2 decodes to the long 1.
  Result<AnyRecord> r =
      from_json("[2]", [&](serde::Deserializer& d) { return avro.deserialize_value(d, avro); });
  ASSERT_TRUE(r) << error_text(r);
  const AvroValue* v = r->get_if<AvroValue>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(*v, AvroValue::long_(1));

  // The input is the one that was just read successfully, so the failure comes from the kind of
  // the stored schema alone.
  Result<AnyRecord> mixed = from_json("[2]", [&](serde::Deserializer& d) {
    return avro.deserialize_value(d, make_dyn_schema(NeverSchema{}));
  });
  EXPECT_EQ(error_text(mixed),
            R"(invalid value: string "never", expected a value stored under a 'avro' schema)");
}

// ---------------------------------------------------------------- AvroSchema stored form

constexpr std::string_view kStateJson =
    R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})";

std::string debug_of(const AvroSchema& s) {
  std::string out;
  s.debug(out);
  return out;
}

TEST(AvroSchemaStoredForm, WritesTheDocumentedLayoutAndReadsItBack) {
  // Codec and fingerprint are left out here, so the two texts below also pin the defaults: the
  // null codec, and the fingerprint on.
  AvroSchema state(schema(kStateJson));
  EXPECT_EQ(
      to_json(state),
      R"({"schema":{"Record":{"type":"record","name":"State","fields":[{"name":"count","type":"long"}]}},"codec":"null","fingerprint":true})");
  EXPECT_EQ(
      debug_of(state),
      R"(AvroSchema { inner: {"type":"record","name":"State","fields":[{"name":"count","type":"long"}]}, codec: Null, fingerprint: true })");

  // Any key order; each option survives the round trip.
  Result<AvroSchema> back = read_avro_schema(
      R"({"fingerprint":false,"codec":"deflate","schema":{"Record":{"fields":[{"type":"long","name":"count"}],"name":"State","type":"record"}}})");
  ASSERT_TRUE(back) << error_text(back);
  // The document lists the record's keys in another order, which must not matter for equality.
  EXPECT_EQ(back->inner(), state.inner());
  EXPECT_EQ(back->codec(), Codec::Deflate);
  EXPECT_FALSE(back->fingerprint());
  // The text compared has 36 characters, so the number must change along with it.
  EXPECT_EQ(debug_of(*back).substr(debug_of(*back).size() - 36),
            "codec: Deflate, fingerprint: false }");

  // A copy is an equal schema (with its own writer cache).
  AvroSchema copy = *back;
  EXPECT_EQ(copy, *back);
  // The header depends on the inner schema alone: this copy uses Deflate and has its fingerprint
  // option off, yet gives the header computed from the first schema.
  EXPECT_EQ(copy.header(), avro::single_object_header(state.inner()));
}

TEST(AvroSchemaStoredForm, ReadingFailures) {
  // Puts a schema map in front of the remaining fields, which are valid unless a case replaces
  // them, so a case can break one part at a time.
  auto doc = [](std::string_view schema_map,
                std::string_view rest = R"("codec":"null","fingerprint":true)") {
    return std::string(R"({"schema":)") + std::string(schema_map) + "," + std::string(rest) + "}";
  };
  // The list of kinds in the message is built from the same table the code offers, in its order,
  // so a new kind needs no change here.
  std::string kinds;
  for (std::string_view k : avro::schema_kind_names()) {
    kinds += (kinds.empty() ? "`" : ", `") + std::string(k) + "`";
  }
  struct Case {
    std::string json;
    std::string error;
  };
  // A repeated field is refused even when both values are equal, as with the two "null" codecs.
  // The unknown kind "Struct" is reported by its name, although the value next to it would be a
  // valid type.
  const Case cases[] = {
      {doc("{}"), "missing field `[KIND]`"},
      {doc(R"({"Struct":"long"})"), "unknown variant `Struct`, expected one of " + kinds},
      {doc(R"({"Long":"long"})", R"("codec":"snappy","fingerprint":true)"),
       "unknown variant `snappy`, expected `null` or `deflate`"},
      {R"({"codec":"null","fingerprint":true})", "missing field `schema`"},
      {doc(R"({"Long":"long"})", R"("fingerprint":true)"), "missing field `codec`"},
      {doc(R"({"Long":"long"})", R"("codec":"null")"), "missing field `fingerprint`"},
      {doc(R"({"Long":"long"})", R"("codec":"null","codec":"null","fingerprint":true)"),
       "duplicate field `codec`"},
      {doc(R"({"Long":"long"})", R"("schema":{"Long":"long"},"codec":"null","fingerprint":true)"),
       "duplicate field `schema`"},
      {doc(R"({"Long":"long"})", R"("codec":"null","fingerprint":true,"fingerprint":false)"),
       "duplicate field `fingerprint`"},
      {doc(R"({"Long":"long"})", R"("codec":"null","fingerprint":true,"x":1)"),
       "unknown field `x`, expected one of `schema`, `codec`, `fingerprint`"},
      {doc(R"({"Record":{"type":"record","name":"1st","fields":[]}})"), "invalid name '1st'"},
      {doc(R"({"Long":"long","Int":"int"})"), "invalid length 2, expected enum Schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<AvroSchema> r = read_avro_schema(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r), c.error);
    // Whatever went wrong, the caller sees a decoding error. This includes the bad record name,
    // which is a rule of Avro names and not of the document's layout.
    EXPECT_TRUE(r.error().is<serde::DeError>()) << r.error().type_name();
  }
}

// ---------------------------------------------------------------- AvroSchema stored values

std::string hex(std::span<const std::uint8_t> b) {
  // Two digits for each byte, the high half first: 0xc3 gives 12 and 3, thus "c3". Small values
  // keep their leading zero, so 2 gives "02" and offsets into the text stay at two per byte.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t x : b) {
    out.push_back(kHex[x >> 4]);
    out.push_back(kHex[x & 15]);
  }
  return out;
}

// Writes `value` in stored form through the compact binary format (where a byte string is its
// raw bytes), so the stored bytes are visible as they are.
Bytes stored_bytes(const AvroSchema& s, const AvroValue& value) {
  // SerRef takes one pointer and a function without captures, so schema and value travel together
  // in this local struct. It stays alive until serialise has returned.
  struct Paired {
    const AvroSchema* s;
    const AvroValue* v;
  } p{&s, &value};
  Result<Bytes> r =
      SerdeBinaryFormat{}.serialise(serde::SerRef(&p, [](const void* o, serde::Serializer& w) {
        const auto* q = static_cast<const Paired*>(o);
        return q->s->serialise_value(*q->v, w);
      }));
  EXPECT_TRUE(r) << error_text(r);
  return r ? *r : Bytes{};
}

// `reader` decides how the bytes are unpacked and which shape the result has; `writer` tells under
// which schema they were stored.
Result<AvroValue> read_stored(const AvroSchema& reader, const AvroSchema& writer,
                              const Bytes& stored) {
  return SerdeBinaryFormat{}.with_deserialiser(
      stored, [&](serde::Deserializer& d) { return reader.deserialize_value(d, writer); });
}

TEST(AvroStoredValue, LongOneWithAndWithoutHeader) {
  const AvroSchema bare(avro::Schema::long_(), Codec::Null, false);
  const AvroSchema headed(avro::Schema::long_(), Codec::Null, true);
  // The zigzag form of 1 is 2, which fits in one byte.
  EXPECT_EQ(hex(stored_bytes(bare, AvroValue::long_(1))), "02");
  const Bytes with_header = stored_bytes(headed, AvroValue::long_(1));
  // The header has ten bytes, or twenty hex digits. Its first two bytes are spelled out here and
  // the rest is taken from single_object_header after its first four digits, so the marker is
  // checked independently of that function.
  EXPECT_EQ(hex(with_header),
            "c301" + hex(avro::single_object_header(avro::Schema::long_())).substr(4) + "02");
  EXPECT_EQ(hex(headed.header()), hex(avro::single_object_header(avro::Schema::long_())));

  Result<AvroValue> back = read_stored(headed, headed, with_header);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, AvroValue::long_(1));
}

TEST(AvroStoredValue, ThroughJsonAndTheValueTree) {
  const AvroSchema s(schema(kStateJson), Codec::Null, false);
  const AvroValue value = AvroValue::record({{"count", AvroValue::long_(-3)}});
  // The function gets both pointers without their types, so its casts must match the schema and
  // value given beside it. Both objects have to outlive the record.
  StoredRecord paired{&s, &value, [](const void* sp, const void* vp, serde::Serializer& w) {
                        return static_cast<const AvroSchema*>(sp)->serialise_value(
                            *static_cast<const AvroValue*>(vp), w);
                      }};
  // JSON writes the byte string as an array of numbers.
  EXPECT_EQ(to_json(paired), "[5]");
  // The zigzag form of -3 is 5, and a record adds no bytes of its own around its fields, so this
  // one byte is the whole value.
  Result<AvroValue> from_text =
      from_json("[5]", [&](serde::Deserializer& d) { return s.deserialize_value(d, s); });
  ASSERT_TRUE(from_text) << error_text(from_text);
  EXPECT_EQ(*from_text, value);

  Result<ir::IntermediateRepresentation> tree = ir::to_ir(paired);
  ASSERT_TRUE(tree) << error_text(tree);
  // Unlike JSON, the tree keeps a byte string as bytes. The reader therefore has to accept both
  // forms, an array of numbers and real bytes.
  EXPECT_EQ(tree->kind(), ir::IntermediateRepresentation::Kind::Bytes);
  ir::IrDeserializer reader(*tree);
  Result<AvroValue> from_tree = s.deserialize_value(reader, s);
  ASSERT_TRUE(from_tree) << error_text(from_tree);
  EXPECT_EQ(*from_tree, value);

  struct Bad {
    std::string_view json;
    std::string_view error;
  };
  // Three stages of failure: an element that does not fit in a byte, a value that is no byte
  // string at all, and an empty byte string, which is read but holds too little for the long.
  const Bad bad[] = {
      {"[256]", "invalid value: integer `256`, expected u8"},
      {R"({"a":1})", "invalid type: map, expected bytes"},
      {"[]", "invalid datum"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.json);
    Result<AvroValue> r =
        from_json(b.json, [&](serde::Deserializer& d) { return s.deserialize_value(d, s); });
    ASSERT_FALSE(r);
    // Only the start is compared, so a message may go on with further detail.
    EXPECT_EQ(r.error().to_string().substr(0, b.error.size()), b.error);
  }
}

TEST(AvroStoredValue, ReaderAddsAFieldWithDefault) {
  const AvroSchema writer(schema(
      R"({"type":"record","name":"S","fields":[{"name":"a","type":"long"},{"name":"b","type":"string"}]})"));
  const AvroSchema reader(
      schema(
          R"({"type":"record","name":"S","fields":[{"name":"a","type":"long"},{"name":"b","type":"string"},{"name":"c","type":"int","default":7}]})"),
      Codec::Null, false);
  // The value is written without a header, although `writer` has the fingerprint option on. This
  // is fine because the reader's options decide whether a header is expected, and the reader has
  // it off.
  const Bytes stored =
      stored_bytes(AvroSchema(writer.inner(), Codec::Null, false),
                   AvroValue::record({{"b", AvroValue::string("x")}, {"a", AvroValue::long_(4)}}));
  Result<AvroValue> back = read_stored(reader, writer, stored);
  ASSERT_TRUE(back) << error_text(back);
  // The fields were given as b, a, but are stored in the order of the schema. The stored bytes
  // hold nothing for c, which gets its default, 7.
  EXPECT_EQ(*back, AvroValue::record({{"a", AvroValue::long_(4)},
                                      {"b", AvroValue::string("x")},
                                      {"c", AvroValue::int_(7)}}));
}

TEST(AvroStoredValue, HeaderCheckAndCodecFollowTheReadingSchema) {
  const avro::Schema long_schema = avro::Schema::long_();
  const avro::Schema int_schema = avro::Schema::int_();
  const AvroSchema headed_long(long_schema, Codec::Null, true);
  const AvroSchema headed_int(int_schema, Codec::Null, true);
  const AvroSchema deflate_headed(long_schema, Codec::Deflate, true);
  const AvroSchema deflate_bare(long_schema, Codec::Deflate, false);
  const AvroSchema null_bare(long_schema, Codec::Null, false);
  const std::string long_header = hex(avro::single_object_header(long_schema));
  // Long enough to be a value, but far shorter than the ten bytes a header takes.
  const Bytes short_value{0x02};

  // Ten bytes of header and the byte 02.
  const Bytes plain = stored_bytes(headed_long, AvroValue::long_(1));
  const Bytes deflated = stored_bytes(deflate_headed, AvroValue::long_(1));
  // Makes sure that the codec really changed the bytes; otherwise the cases that mix codecs below
  // would prove nothing.
  EXPECT_NE(deflated, plain);
  Result<AvroValue> round = read_stored(deflate_headed, deflate_headed, deflated);
  ASSERT_TRUE(round) << error_text(round);
  EXPECT_EQ(*round, AvroValue::long_(1));

  struct Case {
    std::string_view name;
    const AvroSchema* reader;
    const AvroSchema* writer;
    const Bytes* stored;
    std::string error;
  };
  // Avro encodes int and long alike, so without the header the first case would quietly decode to
  // 1. For the compressed bytes the expected header is that of long, since this is the schema
  // inside the Deflate writer.
  const Case cases[] = {
      // The stored schema's header differs: the writer's header is the expectation.
      {"header mismatch", &headed_long, &headed_int, &plain,
       "invalid value: byte array, expected " + hex(headed_int.header())},
      // Deflated bytes read by a Null reader are not decompressed, so the header is not there.
      {"compressed seen raw", &headed_long, &deflate_headed, &deflated,
       "invalid value: byte array, expected " + long_header},
      // Plain bytes read by a Deflate reader are decompressed and fail.
      {"raw seen compressed", &deflate_headed, &headed_long, &plain, "corrupt deflate data"},
      {"too short for the header", &headed_long, &headed_long, &short_value,
       "stored value of 1 bytes is shorter than the 10-byte single-object header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<AvroValue> r = read_stored(*c.reader, *c.writer, *c.stored);
    ASSERT_FALSE(r);
    // The start alone is compared, which leaves room for details such as the bytes that were
    // found.
    EXPECT_EQ(r.error().to_string().substr(0, c.error.size()), c.error);
  }

  // A Deflate round trip without the header, read back by an equal schema.
  Result<AvroValue> bare_round =
      read_stored(deflate_bare, deflate_bare, stored_bytes(deflate_bare, AvroValue::long_(-70000)));
  // The zigzag form of -70000 is 139999, which takes three bytes, so this also covers a number
  // that does not fit in one.
  ASSERT_TRUE(bare_round) << error_text(bare_round);
  EXPECT_EQ(*bare_round, AvroValue::long_(-70000));
  // The stored schema is only the writer: a Null reader of a header-less value decodes as is.
  Result<AvroValue> promoted = read_stored(AvroSchema(avro::Schema::double_(), Codec::Null, false),
                                           null_bare, stored_bytes(null_bare, AvroValue::long_(3)));
  ASSERT_TRUE(promoted) << error_text(promoted);
  // The byte 06 is decoded as a long under the writer's schema and then promoted to the reader's
  // double. Read directly as a double it would be too short, since that takes eight bytes.
  EXPECT_EQ(*promoted, AvroValue::double_(3.0));
}

TEST(AvroStoredValue, ValueNotFittingTheSchemaFailsToSerialise) {
  const AvroValue text = AvroValue::string("x");
  Result<Bytes> r =
      SerdeBinaryFormat{}.serialise(serde::SerRef(&text, [](const void* v, serde::Serializer& w) {
        // The function cannot capture a schema, as SerRef carries a single pointer and that is the
        // value, so the schema is a static made on the first call.
        static const AvroSchema kLong(avro::Schema::long_());
        return kLong.serialise_value(*static_cast<const AvroValue*>(v), w);
      }));
  EXPECT_EQ(error_text(r), "value does not match schema: expected long, found string");
  // The mismatch appears while writing and is therefore a serialiser's error, not a decoding one.
  EXPECT_TRUE(r.error().is<serde::SerCustomError>()) << r.error().type_name();
}

// ---------------------------------------------------------------- de-duplication

avro::Schema record_of(std::string_view name,
                       std::vector<std::pair<std::string, avro::Schema>> fields) {
  // Assembles the record in memory rather than from JSON, because Avro allows a name to be defined
  // just once in a declaration, and the tests need the same type in full several times. The name
  // must be valid, as it is dereferenced unchecked.
  avro::RecordSchema r{
      .name = *avro::Name::resolve(name, ""), .doc = {}, .aliases = {}, .fields = {}};
  for (auto& [n, t] : fields)
    r.fields.push_back(avro::RecordField{.name = n, .type = std::move(t)});
  return avro::Schema(std::move(r));
}

avro::Schema union_of(std::vector<avro::Schema> branches) {
  // Making a union can fail, so a bad list of branches is reported and gives a default schema.
  Result<avro::UnionSchema> u = avro::UnionSchema::make(std::move(branches));
  EXPECT_TRUE(u) << error_text(u);
  return u ? avro::Schema(std::move(*u)) : avro::Schema();
}

// Returns the error's text when no declaration can be written, so that the comparison in a test
// shows the reason.
std::string declaration(const avro::Schema& s) {
  Result<std::string> r = avro::declaration_json(s);
  return r ? *r : error_text(r);
}

TEST(Deduplicate, LaterOccurrencesBecomeReferences) {
  const avro::Schema point = schema(
      R"({"type":"record","name":"Point","namespace":"geo","fields":[{"name":"x","type":"long"}]})");
  const avro::Schema color = schema(R"({"type":"enum","name":"Color","symbols":["R","G"]})");
  // The full definition, expected at the first place where the type occurs. Later places have its
  // full name "geo.Point", as the record around them is in no namespace; Color has none either, so
  // its reference is the bare name.
  const std::string kPoint =
      R"({"type":"record","name":"Point","namespace":"geo","fields":[{"name":"x","type":"long"}]})";
  struct Case {
    std::string_view name;
    avro::Schema input;
    std::string expected;
  };
  // First means first in the order of the fields: the array in "pts" gets the definition and the
  // map in "named" the reference. In the union case the second union lists the types the other way
  // round, and both turn into references.
  const Case cases[] = {
      {"two fields", record_of("Line", {{"a", point}, {"b", point}}),
       R"({"type":"record","name":"Line","fields":[{"name":"a","type":)" + kPoint +
           R"(},{"name":"b","type":"geo.Point"}]})"},
      {"array items then map values",
       record_of("Shape", {{"pts", avro::Schema(avro::ArraySchema(point))},
                           {"named", avro::Schema(avro::MapSchema(point))}}),
       R"({"type":"record","name":"Shape","fields":[{"name":"pts","type":{"type":"array","items":)" +
           kPoint + R"(}},{"name":"named","type":{"type":"map","values":"geo.Point"}}]})"},
      {"union branches and enums",
       record_of("U", {{"a", union_of({avro::Schema::null(), point, color})},
                       {"b", union_of({color, point})}}),
       R"({"type":"record","name":"U","fields":[{"name":"a","type":["null",)" + kPoint +
           R"(,{"type":"enum","name":"Color","symbols":["R","G"]}]},{"name":"b","type":["Color","geo.Point"]}]})"},
      {"nothing repeated", point, kPoint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<avro::Schema> r = avro::deduplicate(c.input);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(declaration(*r), c.expected);
    // The result is a valid declaration that reads back as the same schema.
    Result<avro::Schema> reparsed = avro::parse_schema_json(declaration(*r));
    ASSERT_TRUE(reparsed) << error_text(reparsed);
    // Reading the declaration again must give an equal schema, so the references have to resolve
    // to the definitions kept before them.
    EXPECT_EQ(*reparsed, *r);
  }
}

// Both records are called R, but x is a long in one and a string in the other. Making the second a
// reference to the first would change its meaning, so this is an error. The second one sits inside
// an array, which shows that nested types are compared too.
TEST(Deduplicate, TwoDefinitionsOfOneNameFail) {
  const avro::Schema a = record_of("R", {{"x", avro::Schema::long_()}});
  const avro::Schema b = record_of("R", {{"x", avro::Schema::string()}});
  Result<avro::Schema> r =
      avro::deduplicate(record_of("Outer", {{"a", a}, {"b", avro::Schema(avro::ArraySchema(b))}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "multiply-defined schema");
  EXPECT_EQ(
      r.error().type_name(),
      "vando_storage::record::schema::impls::avro::util::deduplicate::DeduplicateSchemaError");
}

// ---------------------------------------------------------------- DateTime

TEST(DateTime, FromMillisFloorsAndRoundTrips) {
  struct Case {
    std::int64_t millis;
    std::string_view text;
  };
  // Negative times round down to the earlier second and keep a positive fraction: -1001 is second
  // -2 plus 999 milliseconds, hence 23:59:58.999. A fraction is printed when it is not zero, so
  // -1000 ends in a plain second.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {951782400123, "2000-02-29T00:00:00.123Z"},
      {-62135596800000, "0001-01-01T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.millis);
    std::optional<avro::DateTime> t = avro::DateTime::from_millis(c.millis);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->to_string(), c.text);
    // The way back must give the same number, which also checks the negative cases against
    // rounding toward zero.
    EXPECT_EQ(t->as_millis(), c.millis);
  }
  // Sub-millisecond digits are dropped toward the past.
  EXPECT_EQ(avro::DateTime::from_timestamp(-1, 999'999'999)->as_millis(), -1);
  // One second is 1000 milliseconds, and 1,999,999 nanoseconds add 1 to it, not 2, as the
  // remainder is cut off and not rounded.
  EXPECT_EQ(avro::DateTime::from_timestamp(1, 1'999'999)->as_millis(), 1001);
}

TEST(DateTime, RangeEnds) {
  const std::optional<avro::DateTime> first =
      avro::DateTime::from_civil(avro::DateTime::kMinYear, 1, 1, 0, 0, 0);
  // The last instant is given in whole milliseconds, so converting it to milliseconds and back
  // loses nothing and the equality below can hold.
  const std::optional<avro::DateTime> last =
      avro::DateTime::from_civil(avro::DateTime::kMaxYear, 12, 31, 23, 59, 59, 999'000'000);
  ASSERT_TRUE(first && last);
  // Years that do not fit in four digits are printed with a sign, also the positive ones; 0001 and
  // 9999 in the test above have none.
  EXPECT_EQ(first->to_string(), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(last->to_string(), "+262142-12-31T23:59:59.999Z");
  EXPECT_EQ(avro::DateTime::from_millis(first->as_millis()), first);
  EXPECT_EQ(avro::DateTime::from_millis(last->as_millis()), last);
  // One millisecond beyond either end gives no value instead of wrapping round or stopping at the
  // end.
  EXPECT_EQ(avro::DateTime::from_millis(first->as_millis() - 1), std::nullopt);
  EXPECT_EQ(avro::DateTime::from_millis(last->as_millis() + 1), std::nullopt);
  // The extremes of the integer type must be refused as well, without overflowing in the
  // conversion.
  EXPECT_EQ(avro::DateTime::from_millis(INT64_MIN), std::nullopt);
  EXPECT_EQ(avro::DateTime::from_millis(INT64_MAX), std::nullopt);
  // 2023 is no leap year, so this day does not exist and is not moved on to 1 March.
  EXPECT_EQ(avro::DateTime::from_civil(2023, 2, 29, 0, 0, 0), std::nullopt);
}

}  // namespace
}  // namespace vando::schema
