// Avro schemas: the published canonical-form and fingerprint vectors, parse errors, namespace
// resolution, logical types, declaration write-back through JSON and the value tree, schema
// equality, nesting limits and the single-object header.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vando/avro/canonical.h"
#include "vando/avro/declaration.h"
#include "vando/avro/default_value.h"
#include "vando/avro/fingerprint.h"
#include "vando/avro/json_value.h"
#include "vando/avro/named_types.h"
#include "vando/avro/parser.h"
#include "vando/avro/schema.h"
#include "vando/avro/schema_error.h"
#include "vando/format/json_error.h"
#include "vando/ir/ir.h"

namespace vando::avro {
namespace {

using ir::IntermediateRepresentation;

// The error text of `r`, or "<ok>".
template <class T>
std::string error_text(const Result<T>& r) {
  // Having one string for both outcomes lets a test compare it directly. A parse that unexpectedly
  // succeeds shows up as "<ok>" against the expected message, and error() is read only when there
  // is an error.
  return r ? "<ok>" : r.error().to_string();
}

// Parses a declaration that the test takes for granted. It uses EXPECT rather than ASSERT because
// a gtest ASSERT macro returns without a value, which does not compile in a function that returns
// a Schema. A failure is therefore recorded here and the caller carries on.
Schema parse_ok(std::string_view json) {
  Result<Schema> r = parse_schema_json(json);
  EXPECT_TRUE(r) << json << " -> " << error_text(r);
  // The result is dereferenced only when it holds a schema. After a failed parse the caller gets a
  // default Schema, so later mismatches in the same test may just follow from the failure recorded
  // above.
  return r ? std::move(*r) : Schema();
}

// ---------------------------------------------------------------- published vectors

struct Vector {
  // Text after "// " on the nearest such line before the vector; used to label failures.
  std::string id;
  // The one-line form is stored without a line end, while the multi-line form keeps "\n" after
  // each of its lines. Both are plain whitespace to the JSON reader.
  std::string input;
  std::string canonical;
  // Empty when the vector has no fingerprint line, in which case the fingerprint check is skipped.
  // Signed, because the file writes the 64-bit value as a signed decimal.
  std::optional<std::int64_t> fingerprint;
};

// Reads the vector file: "<<INPUT text" or "<<INPUT" then lines up to "INPUT", then
// "<<canonical text" and optionally "<<fingerprint n"; "// nnn" names the next vector.
std::vector<Vector> read_vectors(const std::string& path) {
  std::ifstream in(path);
  // If the file cannot be opened, this records a failure, the loop below ends at once and an empty
  // list is returned. The caller's check of the count then stops the test.
  EXPECT_TRUE(in) << "cannot open " << path;
  std::vector<Vector> out;
  std::string id;
  std::string line;
  while (std::getline(in, line)) {
    // The id is kept until the next such line replaces it. Lines that match no branch are skipped
    // silently, so the caller checks the number of vectors to notice input that was not
    // recognised.
    if (line.starts_with("// ")) {
      id = line.substr(3);
    } else if (line.starts_with("<<INPUT")) {
      Vector v;
      v.id = id;
      // "<<INPUT" is 7 characters and a separator makes 8, so a longer line carries its text
      // inline: `<<INPUT "null"` gives `"null"` from substr(8). A bare "<<INPUT" starts the
      // multi-line form, whose loop ends at the line "INPUT" or at the end of the file.
      if (line.size() > 8) {
        v.input = line.substr(8);
      } else {
        while (std::getline(in, line) && line != "INPUT") v.input += line + "\n";
      }
      // The vector is stored before its canonical form and fingerprint have been read. The two
      // branches below fill them in through out.back(), which is why they first check that out is
      // not empty.
      out.push_back(std::move(v));
    } else if (line.starts_with("<<canonical ") && !out.empty()) {
      // 12 is the length of "<<canonical " with its trailing space. The rest of the line is kept
      // exactly, since it is compared character by character.
      out.back().canonical = line.substr(12);
    } else if (line.starts_with("<<fingerprint ") && !out.empty()) {
      // 14 is the length of "<<fingerprint " with its trailing space. std::stoll accepts the
      // leading minus sign and throws if no number follows, which gtest reports as a failure of
      // the test.
      out.back().fingerprint = std::stoll(line.substr(14));
    }
  }
  return out;
}

// Runs each vector through the parser, the canonical form and the fingerprint, then parses the
// canonical form again to show that canonicalising a second time changes nothing.
TEST(AvroSchemaVectors, CanonicalFormAndFingerprintOfEveryVector) {
  // VANDO_FIXTURES has to expand to a string literal, because the path is formed by joining
  // adjacent literals.
  std::vector<Vector> vectors = read_vectors(VANDO_FIXTURES "/avro/schema-tests.txt");
  // Without this count, a truncated file or a marker the reader does not know would just mean
  // fewer vectors, and the test would still pass. Update it when vectors are added to the file.
  ASSERT_EQ(vectors.size(), 34u);  // 000 to 033
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.id + ": " + v.input);
    Result<Schema> schema = parse_schema_json(v.input);
    ASSERT_TRUE(schema) << error_text(schema);
    std::string canonical = canonical_form(*schema);
    EXPECT_EQ(canonical, v.canonical);
    if (v.fingerprint) {
      // The cast brings the result to the signed form used in the file. For example,
      // 0xd054e14493f41db7 has its top bit set and so reads as -3434872931120570953.
      EXPECT_EQ(static_cast<std::int64_t>(schema_fingerprint(*schema)), *v.fingerprint);
    }
    // The canonical form is itself a declaration with the same canonical form.
    Result<Schema> again = parse_schema_json(canonical);
    // Stops before *again is used. This parse also shows that full names and references, as the
    // canonical form writes them, resolve without any namespace attribute.
    ASSERT_TRUE(again) << error_text(again);
    EXPECT_EQ(canonical_form(*again), canonical);
  }
}

TEST(AvroFingerprint, EmptyInputAndSingleObjectHeader) {
  // With no bytes to process, the checksum is still its starting value, so this pins the seed
  // separately from the table and the update step.
  EXPECT_EQ(crc64_avro(std::string_view()), kCrc64AvroEmpty);
  // "long" has the fingerprint -3434872931120570953 = 0xd054e14493f41db7.
  SingleObjectHeader expected = {0xC3, 0x01, 0xB7, 0x1D, 0xF4, 0x93, 0x44, 0xE1, 0x54, 0xD0};
  // The header is the two marker bytes C3 01 followed by the fingerprint with its lowest byte
  // first: 0xd054e14493f41db7 becomes B7 1D F4 93 44 E1 54 D0. Writing it highest byte first would
  // fail here.
  EXPECT_EQ(single_object_header(Schema::long_()), expected);
  // Logical types are stripped from the canonical form, so they share their base's header.
  EXPECT_EQ(single_object_header(Schema::timestamp_millis()), expected);
}

// ---------------------------------------------------------------- parse errors

struct ErrorCase {
  std::string_view json;
  // Checked as well as the message, because callers can branch on the kind while people read the
  // text.
  SchemaError::Kind kind;
  // The complete error text, compared exactly. A change to the wording or quoting of a parser
  // message has to be made here too.
  std::string_view message;
};

// Each declaration must fail with the exact message and with the kind listed beside it. The kind
// is reached by downcasting the error, so a failure reported by the JSON reader instead of the
// schema parser does not pass.
TEST(AvroSchemaParse, RefusesInvalidDeclarations) {
  using K = SchemaError::Kind;
  const ErrorCase cases[] = {
      // Names, namespaces, symbols, aliases.
      {R"({"type":"record","name":"1abc","fields":[]})", K::InvalidName, "invalid name '1abc'"},
      {R"({"type":"enum","name":"a.1b","symbols":[]})", K::InvalidName, "invalid name 'a.1b'"},
      {R"({"type":"fixed","name":"F","namespace":"a..b","size":1})", K::InvalidName,
       "invalid namespace 'a..b'"},
      {R"({"type":"record","name":".R","fields":[]})", K::InvalidName, "invalid name '.R'"},
      {R"({"type":"record","name":"int","fields":[]})", K::InvalidName,
       "invalid name 'int': a primitive type name cannot name a record"},
      {R"({"type":"record","name":"R","fields":[{"name":"a-b","type":"int"}]})", K::InvalidName,
       "invalid field name 'a-b' in record 'R'"},
      {R"({"type":"enum","name":"E","symbols":["A","1B"]})", K::InvalidName,
       "invalid symbol '1B' in enum 'E'"},
      {R"({"type":"record","name":"R","aliases":["x-y"],"fields":[]})", K::InvalidName,
       "invalid alias 'x-y' of record 'R'"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","aliases":["9"]}]})",
       K::InvalidName, "invalid alias '9' of field 'a' of record 'R'"},
      {R"("foo bar")", K::InvalidName, "invalid type name 'foo bar'"},
      // References and definitions.
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"S"}]})", K::UndefinedName,
       "undefined name 'S'"},
      {R"({"type":"record","name":"R","namespace":"n","fields":[{"name":"a","type":"S"}]})",
       K::UndefinedName, "undefined name 'n.S'"},
      {R"(["Foo",{"type":"fixed","name":"Foo","size":1}])", K::UndefinedName,
       "undefined name 'Foo'"},
      {R"({"type":"array","items":{"type":"Foo"}})", K::UndefinedName, "undefined name 'Foo'"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"fixed","name":"R","size":1}}]})",
       K::Redefinition, "name 'R' is already defined"},
      {R"([{"type":"fixed","name":"a.F","size":1},{"type":"enum","name":"F","namespace":"a","symbols":[]}])",
       K::Redefinition, "name 'a.F' is already defined"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"},{"name":"a","type":"long"}]})",
       K::Duplicate, "duplicate field 'a' in record 'R'"},
      {R"({"type":"enum","name":"E","symbols":["A","B","A"]})", K::Duplicate,
       "duplicate symbol 'A' in enum 'E'"},
      // Unions.
      {R"(["int","string","int"])", K::DuplicateUnionBranch, "duplicate type 'int' in union"},
      {R"(["int",{"type":"int","logicalType":"date"}])", K::DuplicateUnionBranch,
       "duplicate type 'int' in union"},
      {R"([{"type":"array","items":"int"},{"type":"array","items":"long"}])",
       K::DuplicateUnionBranch, "duplicate type 'array' in union"},
      {R"([{"type":"fixed","name":"F","size":1},"F"])", K::DuplicateUnionBranch,
       "duplicate type 'F' in union"},
      {R"(["null",["int"]])", K::NestedUnion, "a union may not directly contain another union"},
      // Missing attributes.
      {R"({"name":"R"})", K::MissingAttribute, "missing attribute 'type' in schema object"},
      {R"({"type":"record","fields":[]})", K::MissingAttribute,
       "missing attribute 'name' in record"},
      {R"({"type":"record","name":"R"})", K::MissingAttribute,
       "missing attribute 'fields' in record 'R'"},
      {R"({"type":"record","name":"R","fields":[{"type":"int"}]})", K::MissingAttribute,
       "missing attribute 'name' in a field of record 'R'"},
      {R"({"type":"record","name":"R","fields":[{"name":"a"}]})", K::MissingAttribute,
       "missing attribute 'type' in field 'a' of record 'R'"},
      {R"({"type":"enum","name":"E"})", K::MissingAttribute,
       "missing attribute 'symbols' in enum 'E'"},
      {R"({"type":"fixed","name":"F"})", K::MissingAttribute,
       "missing attribute 'size' in fixed 'F'"},
      {R"({"type":"array"})", K::MissingAttribute, "missing attribute 'items' in array"},
      {R"({"type":"map"})", K::MissingAttribute, "missing attribute 'values' in map"},
      // Attributes of the wrong kind or value.
      {"5", K::InvalidSchema,
       "invalid schema: expected a type name, an object or an array, found integer `5`"},
      {R"({"type":["int"]})", K::InvalidAttribute,
       "attribute 'type' must be a type name, found array"},
      {R"({"type":"fixed","name":"F","size":-1})", K::InvalidAttribute,
       "invalid size of fixed 'F': expected a non-negative integer, found integer `-1`"},
      {R"({"type":"fixed","name":"F","size":"15"})", K::InvalidAttribute,
       "invalid size of fixed 'F': expected a non-negative integer, found string \"15\""},
      {R"({"type":"record","name":"R","fields":{}})", K::InvalidAttribute,
       "attribute 'fields' of record 'R' must be an array, found object"},
      {R"({"type":"record","name":"R","doc":5,"fields":[]})", K::InvalidAttribute,
       "attribute 'doc' of record 'R' must be a string, found integer `5`"},
      {R"({"type":"enum","name":"E","symbols":["A",1]})", K::InvalidAttribute,
       "attribute 'symbols' of enum 'E' must be an array of strings, found integer `1` in it"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","order":"up"}]})",
       K::InvalidAttribute,
       "invalid order 'up' of field 'a' of record 'R': expected 'ascending', 'descending' or "
       "'ignore'"},
      // Defaults.
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","default":"x"}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected an int, found string \"x\""},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","default":2147483648}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected an int, found integer `2147483648`"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"long","default":1.5}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected a long, found floating point `1.5`"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":["null","int"],"default":1}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected null, found integer `1`"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"bytes","default":"\u20ac"}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected a string of code points 0-255, "
       "found string \"\xe2\x82\xac\""},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"fixed","name":"F","size":2},"default":"abc"}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected a string of 2 code points 0-255, "
       "found string \"abc\""},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"array","items":"string"},"default":["x",null]}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected a string, found null"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"enum","name":"E","symbols":["A"]},"default":"B"}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected a symbol of enum 'E', found "
       "string \"B\""},
      {R"({"type":"record","name":"R","fields":[{"name":"s","type":{"type":"record","name":"S","fields":[{"name":"x","type":"int"}]},"default":{}}]})",
       K::InvalidDefault,
       "invalid default for field 's' of record 'R': missing field 'x' of record 'S'"},
      {R"({"type":"record","name":"L","fields":[{"name":"next","type":["L","null"],"default":{"next":null}}]})",
       K::InvalidDefault,
       "invalid default for field 'next' of record 'L': expected an object, found null"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":[],"default":null}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': an empty union has no values"},
      // Defaults that every reader of the field would refuse: a uuid text must be well formed,
      // and a default that leaves out the field it belongs to (here: self, which takes a value
      // of L in a default) has no end.
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"string","logicalType":"uuid"},"default":"nope"}]})",
       K::InvalidDefault,
       "invalid default for field 'a' of record 'R': expected a uuid string, found string "
       "\"nope\""},
      {R"({"type":"record","name":"L","fields":[{"name":"v","type":"int","default":0},{"name":"self","type":["L","null"],"default":{"v":1}}]})",
       K::InvalidDefault,
       "invalid default for field 'self' of record 'L': the default of field 'self' of record "
       "'L' contains itself"},
      {R"({"type":"enum","name":"E","symbols":["A","B"],"default":"C"})", K::InvalidDefault,
       "invalid default of enum 'E': expected one of its symbols, found string \"C\""},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Schema> r = parse_schema_json(c.json);
    // Fatal, because the checks below call error(), which needs a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    // downcast gives a null pointer when the error is of another type, so the pointer is checked
    // before kind() is called and the debug text then shows what arrived instead.
    const SchemaError* e = r.error().downcast<SchemaError>();
    ASSERT_NE(e, nullptr) << r.error().debug_string();
    EXPECT_EQ(e->kind(), c.kind) << r.error().debug_string();
  }
}

// Failures found while reading the JSON reach the caller as they are, not reworded as schema
// errors. Callers can thus tell malformed text from a well-formed but invalid declaration.
TEST(AvroSchemaParse, ReaderErrorsPassThrough) {
  // The closing brace is missing from this text: the final parenthesis and quote belong to the raw
  // literal.
  Result<Schema> truncated = parse_schema_json(R"({"type":"int")");
  ASSERT_FALSE(truncated);
  // Checks the type rather than the wording, which belongs to the JSON reader.
  EXPECT_TRUE(truncated.error().is<format::JsonError>()) << truncated.error().debug_string();

  // A repeated key is refused rather than letting the first or last one win, as either choice
  // would silently decide between int and long.
  Result<Schema> repeated = parse_schema_json(R"({"type":"int","type":"long"})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().to_string(), "duplicate field `type`");
}

// The value of every field default in `schema` (of every record it defines), as a reader of the
// field takes it; the first failure's text, or "<ok>".
std::string convert_every_default(const Schema& schema) {
  // The map from full names to definitions has two uses: it lists the records to visit, and it
  // lets value_from_default resolve field types that are references.
  NamedTypes types = collect_named_types(schema);
  // Going through the collected definitions rather than descending through field types reaches
  // nested records without following references, so a record that refers to itself causes no
  // endless loop.
  for (const auto& [name, def] : types) {
    // Enums and fixed types are named too, but they have no fields to look at.
    const RecordSchema* r = def->get_if<RecordSchema>();
    if (r == nullptr) continue;
    for (const RecordField& f : r->fields) {
      if (!f.default_value) continue;
      // The types are passed along because a default such as {"x":7} for a field of type "S" can
      // be converted only once S has been looked up.
      Result<AvroValue> v = value_from_default(*f.default_value, f.type, types);
      // Prefixes the record and field, as in "R.a: ...", since one schema may hold many defaults
      // and the conversion error need not say which one it concerns.
      if (!v) return name + "." + f.name + ": " + v.error().to_string();
    }
  }
  return "<ok>";
}

// Defaults that are values of their field's type, including through references and unions; each
// one the parser accepts converts as every reader of the field converts it.
TEST(AvroSchemaParse, AcceptsValidDefaults) {
  // A default as deep as a declaration can hold: kids of kids, 50 levels down.
  std::string deep = "[]";
  // Each round wraps the text in one array and one object: "[]" becomes [{"kids":[]}] and so on.
  // After 50 rounds that is 101 levels, and the record, its fields array and the field object
  // bring the declaration to 104, below the depth at which nesting is refused.
  for (int i = 0; i < 50; ++i) deep = R"([{"kids":)" + deep + "}]";
  // These are std::string and not string_view because one entry is concatenated with `deep`; a
  // view of that temporary would dangle once the array is built.
  const std::string cases[] = {
      R"({"type":"record","name":"R","fields":[{"name":"a","type":["null","int"],"default":null}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":["int","null"],"default":-2147483648}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":"long","default":-9223372036854775808}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":"float","default":1}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":"double","default":-1.5e300}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":"bytes","default":"\u0000\u00ff"}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"fixed","name":"F","size":2},"default":"\u00e9x"}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"map","values":"boolean"},"default":{"k":true}}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"int","logicalType":"date"},"default":19000}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"bytes","logicalType":"decimal","precision":3},"default":"\u0001"}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"string","logicalType":"uuid"},"default":"01234567-89ab-cdef-0123-456789abcdef"}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"fixed","name":"U","size":16,"logicalType":"uuid"},"default":"0123456789abcdef"}]})",
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"fixed","name":"D","size":12,"logicalType":"duration"},"default":"\u0001\u0000\u0000\u0000\u0002\u0000\u0000\u0000\u00e8\u0003\u0000\u0000"}]})",
      // A record default may leave out fields that have their own default; unknown keys are
      // ignored.
      R"({"type":"record","name":"R","fields":[{"name":"s","type":{"type":"record","name":"S","fields":[{"name":"x","type":"int"},{"name":"y","type":"int","default":0}]},"default":{"x":1,"z":2}}]})",
      // Through a reference to a record defined by an earlier field.
      R"({"type":"record","name":"R","fields":[{"name":"a","type":{"type":"record","name":"S","fields":[{"name":"x","type":"int"}]}},{"name":"b","type":"S","default":{"x":7}}]})",
      // Through a reference to the record being defined: an L left out of a default takes its
      // own default, which gives its kids explicitly.
      R"({"type":"record","name":"L","fields":[{"name":"v","type":"int","default":0},
          {"name":"next","type":["null","L"],"default":null},
          {"name":"kids","type":{"type":"array","items":"L"},"default":[{"v":1,"kids":[]}]}]})",
      R"({"type":"record","name":"T","fields":[{"name":"kids","type":{"type":"array","items":"T"},"default":)" +
          deep + "}]}",
      R"({"type":"enum","name":"E","symbols":["A","B"],"default":"B"})",
  };
  for (const std::string& json : cases) {
    SCOPED_TRACE(json);
    // Parsing alone already checks the defaults, so a declaration that fails here was refused by
    // the parser, while a failure further down means that parser and conversion disagree.
    Result<Schema> r = parse_schema_json(json);
    ASSERT_TRUE(r) << error_text(r);
    // Guards the agreement between the two checks: whatever the parser accepts as a default must
    // also convert, or the error would surface only later, when a reader fills in the field.
    EXPECT_EQ(convert_every_default(*r), "<ok>");
  }
}

// Records of records whose fields take {} as their default: filling in what each default leaves
// out doubles with every level, so past a bound the parser refuses the default rather than let
// every reader build it.
TEST(AvroSchemaParse, BoundsWhatADefaultFillsIn) {
  // T0 holds 2 values; Tn holds itself and Tn-1 twice: 3 * 2^n - 1 values, all but the outermost
  // filled in.
  auto chain = [](int levels) {
    // T0 counts as 2 values, the record itself and its int x.
    std::string t =
        R"({"type":"record","name":"T0","fields":[{"name":"x","type":"int","default":0}]})";
    // Each round puts the previous definition inside a new record, so the innermost type in the
    // text is T0 and the outermost is the one with the highest number.
    for (int i = 1; i <= levels; ++i) {
      // Field a holds the full definition of the previous record and field b just names it,
      // because defining it twice would be a redefinition. The text therefore grows by a fixed
      // amount per level while the values double: T1 has 1 + 2 * 2 = 5, T2 has 1 + 2 * 5 = 11.
      t = R"({"type":"record","name":"T)" + std::to_string(i) +
          R"(","fields":[{"name":"a","type":)" + t + R"(,"default":{}},)" +
          R"({"name":"b","type":"T)" + std::to_string(i - 1) + R"(","default":{}}]})";
    }
    // Top supplies the outermost default {}. That object is written in the declaration, so it is
    // not counted as filled in: for 11 levels, 3 * 2048 - 1 = 6143 values less one gives 6142.
    return R"({"type":"record","name":"Top","fields":[{"name":"t","type":)" + t +
           R"(,"default":{}}]})";
  };
  Result<Schema> fits = parse_schema_json(chain(11));  // 6142 values filled in
  ASSERT_TRUE(fits) << error_text(fits);
  // A default close to the bound must still convert for readers, not just pass the parser.
  EXPECT_EQ(convert_every_default(*fits), "<ok>");

  // One more level gives 3 * 4096 - 1 = 12287 values, 12286 of them filled in, which passes the
  // bound of 10000.
  Result<Schema> grows = parse_schema_json(chain(12));  // 12286
  ASSERT_FALSE(grows);
  // The error names field 't' of 'Top' because that is the first default over the bound. The
  // defaults inside T12 have type T11 and fill in 6142 values each, which is still allowed.
  EXPECT_EQ(grows.error().to_string(),
            "invalid default for field 't' of record 'Top': the fields left out of the default "
            "add more than 10000 values");
}

// ---------------------------------------------------------------- names

TEST(AvroSchemaParse, ResolvesNamesAndNamespaces) {
  // The fields cover the ways a name gets its namespace. F inherits a.b; x.E is already a full
  // name, so its namespace attribute has no effect; S sets c, which G inside it inherits; N has ""
  // and so lies in the null namespace. The references then find F in a.b, G by its full name, and
  // N in the null namespace, as a.b has no N of its own.
  Schema s = parse_ok(R"({"type":"record","name":"R","namespace":"a.b","aliases":["Old","z.Older"],
    "fields":[
      {"name":"f1","type":{"type":"fixed","name":"F","size":1}},
      {"name":"f2","type":{"type":"enum","name":"x.E","namespace":"ignored","symbols":["A"]}},
      {"name":"f3","type":{"type":"record","name":"S","namespace":"c","fields":[
        {"name":"g","type":{"type":"fixed","name":"G","size":1}},
        {"name":"h","type":"G"}]}},
      {"name":"f4","type":{"type":"fixed","name":"N","namespace":"","size":1}},
      {"name":"f5","type":"F"},
      {"name":"f6","type":"c.G"},
      {"name":"f7","type":"N"}]})");
  // The canonical form makes the resolution visible: names are written in full, and the namespace
  // and alias attributes are gone. Aliases therefore have to be checked on the parsed record
  // below.
  EXPECT_EQ(
      canonical_form(s),
      R"({"name":"a.b.R","type":"record","fields":[)"
      R"({"name":"f1","type":{"name":"a.b.F","type":"fixed","size":1}},)"
      R"({"name":"f2","type":{"name":"x.E","type":"enum","symbols":["A"]}},)"
      R"({"name":"f3","type":{"name":"c.S","type":"record","fields":[)"
      R"({"name":"g","type":{"name":"c.G","type":"fixed","size":1}},{"name":"h","type":"c.G"}]}},)"
      R"({"name":"f4","type":{"name":"N","type":"fixed","size":1}},)"
      R"({"name":"f5","type":"a.b.F"},{"name":"f6","type":"c.G"},{"name":"f7","type":"N"}]})");
  // get_if gives a null pointer for a schema of another kind, so the pointer is checked before the
  // record is used.
  const RecordSchema* r = s.get_if<RecordSchema>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name.name(), "R");
  EXPECT_EQ(r->name.space(), "a.b");
  // Fatal, because the next two lines index into the list.
  ASSERT_EQ(r->aliases.size(), 2u);
  // A simple alias takes the namespace of the record it belongs to, whereas a dotted one, like
  // z.Older on the next line, stands as written.
  EXPECT_EQ(r->aliases[0].fullname(), "a.b.Old");
  EXPECT_EQ(r->aliases[1].fullname(), "z.Older");
  // Index 4 is f5, declared as "F". A later use stays a reference and is not replaced by a copy of
  // the definition, which is also what allows a record to refer to itself.
  EXPECT_EQ(r->fields[4].type.kind(), SchemaKind::Ref);

  // A simple name is looked up in the enclosing namespace, not in sibling ones.
  EXPECT_EQ(error_text(parse_schema_json(R"({"type":"record","name":"R","namespace":"a",
      "fields":[{"name":"f","type":{"type":"fixed","name":"c.G","size":1}},{"name":"g","type":"G"}]})")),
            "undefined name 'a.G'");
}

// A record named "int" without a namespace is refused, because its full name would be the
// primitive's own. With a namespace the full name contains a dot, so the two cannot be confused.
TEST(AvroSchemaParse, APrimitiveNameCanNameATypeInsideANamespace) {
  // The Python int record; inside its namespace a bare "int" still means the primitive.
  Schema s = parse_ok(R"({"type":"record","name":"int","namespace":"VANDO.Python","fields":[
      {"name":"bytes","type":"bytes"},{"name":"small","type":"int"},
      {"name":"again","type":["null","VANDO.Python.int"]}]})");
  // Field small comes out as the primitive and field again as the record. A lookup that tried the
  // enclosing namespace before the primitives would turn small into a reference to the record.
  EXPECT_EQ(
      canonical_form(s),
      R"({"name":"VANDO.Python.int","type":"record","fields":[{"name":"bytes","type":"bytes"},)"
      R"({"name":"small","type":"int"},{"name":"again","type":["null","VANDO.Python.int"]}]})");
}

// ---------------------------------------------------------------- logical types

TEST(AvroSchemaParse, LogicalTypesAndTheirFallbacks) {
  struct Case {
    std::string_view json;
    // The kind after parsing: the logical type where the annotation is valid, otherwise the
    // underlying type.
    SchemaKind kind;
    // Shows the underlying type in both cases, since annotations are not part of the canonical
    // form.
    std::string_view canonical;
  };
  // An annotation that does not apply falls back to the underlying type and is not an error. For
  // decimals, the precision must be at least 1, the scale must lie between 0 and the precision,
  // and a fixed must be able to hold every number of that many digits: 2 signed bytes reach 32767,
  // which covers 9999 but not 99999, so precision 4 is kept and 5 falls back to fixed.
  const Case cases[] = {
      {R"({"type":"int","logicalType":"date"})", SchemaKind::Date, R"("int")"},
      {R"({"type":"int","logicalType":"time-millis"})", SchemaKind::TimeMillis, R"("int")"},
      {R"({"type":"long","logicalType":"time-micros"})", SchemaKind::TimeMicros, R"("long")"},
      {R"({"type":"long","logicalType":"timestamp-millis"})", SchemaKind::TimestampMillis,
       R"("long")"},
      {R"({"type":"long","logicalType":"timestamp-micros"})", SchemaKind::TimestampMicros,
       R"("long")"},
      {R"({"type":"long","logicalType":"local-timestamp-millis"})",
       SchemaKind::LocalTimestampMillis, R"("long")"},
      {R"({"type":"long","logicalType":"local-timestamp-micros"})",
       SchemaKind::LocalTimestampMicros, R"("long")"},
      {R"({"type":"string","logicalType":"uuid"})", SchemaKind::Uuid, R"("string")"},
      {R"({"type":"fixed","name":"U","size":16,"logicalType":"uuid"})", SchemaKind::Uuid,
       R"({"name":"U","type":"fixed","size":16})"},
      {R"({"type":"bytes","logicalType":"decimal","precision":4,"scale":2})", SchemaKind::Decimal,
       R"("bytes")"},
      // Two bytes hold at most 4 digits.
      {R"({"type":"fixed","name":"D","size":2,"logicalType":"decimal","precision":4})",
       SchemaKind::Decimal, R"({"name":"D","type":"fixed","size":2})"},
      {R"({"type":"fixed","name":"T","size":12,"logicalType":"duration"})", SchemaKind::Duration,
       R"({"name":"T","type":"fixed","size":12})"},
      // On another type, unknown, or invalid: the underlying type.
      {R"({"type":"int","logicalType":"timestamp-millis"})", SchemaKind::Int, R"("int")"},
      {R"({"type":"long","logicalType":"date"})", SchemaKind::Long, R"("long")"},
      {R"({"type":"string","logicalType":"zoned-time"})", SchemaKind::String, R"("string")"},
      {R"({"type":"int","logicalType":5})", SchemaKind::Int, R"("int")"},
      {R"({"type":"bytes","logicalType":"decimal"})", SchemaKind::Bytes, R"("bytes")"},
      {R"({"type":"bytes","logicalType":"decimal","precision":0})", SchemaKind::Bytes,
       R"("bytes")"},
      {R"({"type":"bytes","logicalType":"decimal","precision":2,"scale":3})", SchemaKind::Bytes,
       R"("bytes")"},
      {R"({"type":"bytes","logicalType":"decimal","precision":2,"scale":-1})", SchemaKind::Bytes,
       R"("bytes")"},
      {R"({"type":"fixed","name":"D","size":2,"logicalType":"decimal","precision":5})",
       SchemaKind::Fixed, R"({"name":"D","type":"fixed","size":2})"},
      {R"({"type":"fixed","name":"U","size":15,"logicalType":"uuid"})", SchemaKind::Fixed,
       R"({"name":"U","type":"fixed","size":15})"},
      {R"({"type":"fixed","name":"T","size":11,"logicalType":"duration"})", SchemaKind::Fixed,
       R"({"name":"T","type":"fixed","size":11})"},
      {R"({"type":"record","name":"R","logicalType":"date","fields":[]})", SchemaKind::Record,
       R"({"name":"R","type":"record","fields":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Schema s = parse_ok(c.json);
    // The kind's name is added to the message so that a mismatch can be read without looking up
    // enum values.
    EXPECT_EQ(s.kind(), c.kind) << s.kind_name();
    EXPECT_EQ(canonical_form(s), c.canonical);
  }

  // 18 is the largest precision that 8 bytes allow: the signed maximum is about 9.22 * 10^18, so
  // all 18-digit numbers fit but not all 19-digit ones.
  Schema d = parse_ok(R"({"type":"fixed","name":"n.D","size":8,"logicalType":"decimal",
                          "precision":18,"scale":3})");
  const DecimalSchema* decimal = d.get_if<DecimalSchema>();
  ASSERT_NE(decimal, nullptr);
  EXPECT_EQ(decimal->precision, 18u);
  EXPECT_EQ(decimal->scale, 3u);
  // The decimal keeps the fixed type it is stored in, including its size. The check is fatal
  // because the next line reads through it.
  ASSERT_TRUE(decimal->fixed);
  EXPECT_EQ(decimal->fixed->size, 8u);
  // A decimal over a fixed is still a named type, so the name has to be reachable from the schema
  // itself for references to it to work.
  ASSERT_NE(d.name(), nullptr);
  EXPECT_EQ(d.name()->fullname(), "n.D");
}

TEST(AvroSchema, KindNames) {
  // The order matters as well as the names, because the whole list is compared. A new kind has to
  // be added here at the position it has in the library's list.
  const std::vector<std::string_view> expected = {"Null",
                                                  "Boolean",
                                                  "Int",
                                                  "Long",
                                                  "Float",
                                                  "Double",
                                                  "Bytes",
                                                  "String",
                                                  "Array",
                                                  "Map",
                                                  "Union",
                                                  "Record",
                                                  "Enum",
                                                  "Fixed",
                                                  "Decimal",
                                                  "Uuid",
                                                  "Date",
                                                  "TimeMillis",
                                                  "TimeMicros",
                                                  "TimestampMillis",
                                                  "TimestampMicros",
                                                  "LocalTimestampMillis",
                                                  "LocalTimestampMicros",
                                                  "Duration",
                                                  "Ref"};
  std::span<const std::string_view> names = schema_kind_names();
  // std::span has no equality operator, so the names are copied into a vector for the comparison.
  EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
  // Looks a name up by kind, near the end of the list, where a missing or extra entry earlier on
  // would show as a shifted name.
  EXPECT_EQ(kind_name(SchemaKind::LocalTimestampMicros), "LocalTimestampMicros");
  EXPECT_EQ(parse_ok(R"(["null","string"])").kind_name(), "Union");
}

// ---------------------------------------------------------------- write-back

// Declarations that together use every kind and every attribute the model keeps.
const std::string_view kRoundTripSchemas[] = {
    R"("string")",
    R"([])",
    R"(["null",{"type":"map","values":{"type":"array","items":"double"}}])",
    R"({"type":"record","name":"R","namespace":"a.b","aliases":["Old","z.Older"],
       "doc":"a record","fields":[
      {"name":"f1","type":{"type":"fixed","name":"F","size":1,"doc":"one byte","aliases":["G"]}},
      {"name":"f2","type":{"type":"enum","name":"x.E","symbols":["A","B"],"default":"B",
                           "doc":"letters","aliases":["Letters"]}},
      {"name":"f3","type":{"type":"record","name":"S","namespace":"c","fields":[
        {"name":"g","type":{"type":"fixed","name":"G","size":1}}]}},
      {"name":"f4","type":{"type":"fixed","name":"N","namespace":"","size":1}},
      {"name":"f5","type":"F","order":"descending","doc":"again","aliases":["five","v"]},
      {"name":"f6","type":"c.G","order":"ignore"},
      {"name":"f7","type":"N"},
      {"name":"f8","type":["null","R"],"default":null}]})",
    R"({"type":"record","name":"Defaults","fields":[
      {"name":"b","type":"boolean","default":true},
      {"name":"i","type":"int","default":-3},
      {"name":"l","type":"long","default":9223372036854775807},
      {"name":"f","type":"float","default":1.25},
      {"name":"d","type":"double","default":2},
      {"name":"y","type":"bytes","default":"\u00ff\u0000"},
      {"name":"s","type":"string","default":"h\u00e9\"llo"},
      {"name":"a","type":{"type":"array","items":"int"},"default":[1,2]},
      {"name":"m","type":{"type":"map","values":"string"},"default":{"k":"v","j":"w"}},
      {"name":"u","type":["string","null"],"default":"x"}]})",
    R"({"type":"record","name":"Logical","fields":[
      {"name":"d1","type":{"type":"int","logicalType":"date"}},
      {"name":"d2","type":{"type":"int","logicalType":"time-millis"}},
      {"name":"d3","type":{"type":"long","logicalType":"time-micros"}},
      {"name":"d4","type":{"type":"long","logicalType":"timestamp-millis"}},
      {"name":"d5","type":{"type":"long","logicalType":"timestamp-micros"}},
      {"name":"d6","type":{"type":"long","logicalType":"local-timestamp-millis"}},
      {"name":"d7","type":{"type":"long","logicalType":"local-timestamp-micros"}},
      {"name":"u1","type":{"type":"string","logicalType":"uuid"}},
      {"name":"u2","type":{"type":"fixed","name":"U","size":16,"logicalType":"uuid"}},
      {"name":"n1","type":{"type":"bytes","logicalType":"decimal","precision":10,"scale":2}},
      {"name":"n2","type":{"type":"fixed","name":"q.D","size":4,"logicalType":"decimal",
                           "precision":9,"doc":"money"}},
      {"name":"n3","type":"q.D"},
      {"name":"t","type":{"type":"fixed","name":"T","size":12,"logicalType":"duration"}}]})",
};

// Parses each declaration, writes it out and parses it again. The schemas are compared rather than
// the texts, as the written form may differ in spacing, key order and where namespaces appear.
TEST(AvroSchemaDeclaration, RoundTripsThroughJson) {
  for (std::string_view json : kRoundTripSchemas) {
    SCOPED_TRACE(json);
    Schema s = parse_ok(json);
    Result<std::string> written = declaration_json(s);
    ASSERT_TRUE(written) << error_text(written);
    Result<Schema> back = parse_schema_json(*written);
    ASSERT_TRUE(back) << *written << " -> " << error_text(back);
    // Schema equality covers docs, aliases, field order and defaults, so an attribute lost in
    // writing fails here even if the canonical form would hide the loss. The written text is shown
    // on failure.
    EXPECT_TRUE(*back == s) << *written;
  }
}

// Makes the same round trip through the serialization hooks of Schema, with no JSON text in
// between. This catches a form that works only because the JSON writer and reader happen to agree
// with each other.
TEST(AvroSchemaDeclaration, RoundTripsThroughTheValueTree) {
  for (std::string_view json : kRoundTripSchemas) {
    SCOPED_TRACE(json);
    Schema s = parse_ok(json);
    // Builds the tree from the schema itself, so its shape is the one other formats would be
    // given.
    Result<IntermediateRepresentation> tree = ir::to_ir(s);
    ASSERT_TRUE(tree) << error_text(tree);
    ir::IrDeserializer reader(*tree);
    // Uses the generic Deserialize entry point instead of a parse function, which covers the path
    // taken when a schema is a member of a larger deserialized value.
    Result<Schema> back = serde::Deserialize<Schema>::deserialize(reader);
    ASSERT_TRUE(back) << tree->debug_string() << " -> " << error_text(back);
    EXPECT_TRUE(*back == s) << tree->debug_string();
  }
}

// Fixes the exact text of the output, which the round-trip tests above leave open.
TEST(AvroSchemaDeclaration, WritesTheDeclarationForm) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The rows show what the writer normalises: a bare type loses its object, keys get a fixed order
  // whatever the input had, and a scale left out is written as 0. A dotted name such as a.R is
  // split into name and namespace, and M, which inherits that namespace, is written without one.
  const Case cases[] = {
      {R"({"type":"string"})", R"("string")"},
      {R"({"fields":[{"type":"long","name":"count"}],"name":"State","type":"record"})",
       R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})"},
      // The namespace is written where it changes, "" where it returns to the null namespace;
      // references as full names.
      {R"({"type":"record","name":"a.R","fields":[
          {"name":"f","type":{"type":"fixed","name":"N","namespace":"","size":1}},
          {"name":"g","type":{"type":"enum","name":"M","symbols":["X"],"default":"X"}},
          {"name":"h","type":"M","default":"X","order":"ignore"}]})",
       R"({"type":"record","name":"R","namespace":"a","fields":[)"
       R"({"name":"f","type":{"type":"fixed","name":"N","namespace":"","size":1}},)"
       R"({"name":"g","type":{"type":"enum","name":"M","symbols":["X"],"default":"X"}},)"
       R"({"name":"h","type":"a.M","default":"X","order":"ignore"}]})"},
      {R"({"type":"bytes","logicalType":"decimal","precision":5})",
       R"({"type":"bytes","logicalType":"decimal","precision":5,"scale":0})"},
      {R"(["null",{"type":"long","logicalType":"timestamp-micros"}])",
       R"(["null",{"type":"long","logicalType":"timestamp-micros"}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> written = declaration_json(parse_ok(c.in));
    ASSERT_TRUE(written) << error_text(written);
    EXPECT_EQ(*written, c.out);
  }
}

// Equality sees every kept attribute, also those the canonical form drops.
TEST(AvroSchema, EqualityIsStructural) {
  // The two sides of each pair differ in a single attribute that the canonical form leaves out:
  // doc, presence or value of a default, order, aliases, logical type or scale.
  const std::pair<std::string_view, std::string_view> different[] = {
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"}]})",
       R"({"type":"record","name":"R","doc":"d","fields":[{"name":"a","type":"int"}]})"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"}]})",
       R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","default":1}]})"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","default":1}]})",
       R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","default":2}]})"},
      {R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"}]})",
       R"({"type":"record","name":"R","fields":[{"name":"a","type":"int","order":"ignore"}]})"},
      {R"({"type":"enum","name":"E","symbols":["A"]})",
       R"({"type":"enum","name":"E","symbols":["A"],"aliases":["F"]})"},
      {R"({"type":"long"})", R"({"type":"long","logicalType":"timestamp-millis"})"},
      {R"({"type":"bytes","logicalType":"decimal","precision":4})",
       R"({"type":"bytes","logicalType":"decimal","precision":4,"scale":1})"},
  };
  for (const auto& [a, b] : different) {
    // The views are turned into strings first because string_view has no operator+ to join them.
    SCOPED_TRACE(std::string(a) + " / " + std::string(b));
    Schema sa = parse_ok(a);
    Schema sb = parse_ok(b);
    EXPECT_FALSE(sa == sb);
    // Both checks are needed. Equal canonical forms show that the pair differs only in what that
    // form drops, so the inequality above must come from comparing those attributes.
    EXPECT_EQ(canonical_form(sa), canonical_form(sb));
  }
  // An attribute the model does not know is ignored rather than kept, so the parsed schema equals
  // one built directly in code.
  EXPECT_TRUE(parse_ok(R"({"type":"array","items":"int","extra":1})") ==
              Schema(ArraySchema(Schema::int_())));
}

// ---------------------------------------------------------------- nesting limits

std::string nested_arrays(int depth) {
  // Repeats the opening text `depth` times, then adds the innermost type and the same number of
  // closing braces. Depth 1 gives {"type":"array","items":"int"}. The depth must not be negative,
  // as append would take it for a huge count.
  std::string json;
  for (int i = 0; i < depth; ++i) json += R"({"type":"array","items":)";
  json += R"("int")";
  json.append(depth, '}');
  return json;
}

// Nesting is bounded on three separate paths, each needing its own check: JSON text, a value tree
// read through a deserializer, and a JsonValue handed straight to the parser. Without a bound,
// recursion on such input could exhaust the stack.
TEST(AvroSchemaParse, RefusesDeepNesting) {
  EXPECT_TRUE(parse_schema_json(nested_arrays(100)));

  // Here the text itself is nested 200 objects deep, so the JSON reader gives up first and the
  // error has its type, not that of a schema error.
  Result<Schema> deep_json = parse_schema_json(nested_arrays(200));
  ASSERT_FALSE(deep_json);
  EXPECT_TRUE(deep_json.error().is<format::JsonError>()) << deep_json.error().debug_string();

  // The value tree has no depth limit of its own; the declaration reader has.
  IntermediateRepresentation tree("int");
  // Wraps the tree in a one-element sequence 200 times. A sequence stands for a union, and a union
  // directly inside another is itself an error, but the expected text shows that the depth limit
  // is reported first.
  for (int i = 0; i < 200; ++i) {
    std::vector<IntermediateRepresentation> one;
    // Moving the tree built so far avoids copying all the inner levels in each round. The variable
    // is assigned again right after, so its moved-from state is not read.
    one.push_back(std::move(tree));
    tree = IntermediateRepresentation(IntermediateRepresentation::Seq{std::move(one)});
  }
  ir::IrDeserializer reader(tree);
  std::string text = error_text(parse_schema(reader));
  // Only the end of the message is compared, because the reader puts other text in front of it.
  EXPECT_TRUE(text.ends_with(": nesting deeper than 128 levels")) << text;

  // A declaration built in memory is bounded by the parser itself.
  JsonValue value = JsonValue::string("int");
  // Builds the array declaration of nested_arrays as values instead of text, so neither the JSON
  // reader nor a deserializer gets a chance to stop it.
  for (int i = 0; i < 200; ++i) {
    JsonValue::Object o;
    o.push_back({"type", JsonValue::string("array")});
    // Moves the inner declaration into the object; `value` is given the new, one level deeper
    // declaration at the end of the round.
    o.push_back({"items", std::move(value)});
    value = JsonValue::object(std::move(o));
  }
  // The wording differs from the reader's message above, so this shows that the parser's own limit
  // was the one that applied.
  EXPECT_EQ(error_text(parse_schema_value(value)), "schema nested deeper than 128 levels");
}

}  // namespace
}  // namespace vando::avro
