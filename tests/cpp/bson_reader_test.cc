// The BSON reader: documents written by libbson read through the data model (every readable
// element type, structs, options, enums, integer keys, the stored schema envelope), the document
// view (size, find, iteration, as_int64, document_bytes), and the refusal of malformed, truncated,
// deep and unreadable input with exact texts.
#include "vando/format/bson_reader.h"

#include <bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "hex.h"
#include "vando/avro/parser.h"
#include "vando/ir/ir.h"
#include "vando/schema/avro_schema.h"
#include "vando/schema/dyn_schema.h"
#include "vando/schema/never_schema.h"
#include "vando/schema/schema_kind_of.h"
#include "vando/serde/impls.h"
#include "vando/serde/shape.h"

namespace bson_reader_test {

using namespace vando::serde;

// A reply with one field per readable element type.
struct Reply {
  std::int64_t len;
  // Filled from a DateTime, which the reader hands over as a signed 64-bit count of milliseconds.
  std::int64_t at;
  std::optional<std::string> name;
  // Left out of the test document on purpose: an absent optional field reads as nullopt, where an
  // absent plain field is a `missing field` error.
  std::optional<std::string> missing;
  ByteBuf data;
  std::vector<std::int32_t> list;
  double ratio;
  bool ok;
  friend bool operator==(const Reply&, const Reply&) = default;
};
constexpr auto serde_shape(ShapeOf<Reply>) {
  return struct_shape("Reply", field("len", &Reply::len), field("at", &Reply::at),
                      field("name", &Reply::name), field("missing", &Reply::missing),
                      field("data", &Reply::data), field("list", &Reply::list),
                      field("ratio", &Reply::ratio), field("ok", &Reply::ok));
}

struct Pair {
  std::int32_t x;
  std::string y;
  friend bool operator==(const Pair&, const Pair&) = default;
};
constexpr auto serde_shape(ShapeOf<Pair>) {
  return struct_shape("Pair", field("x", &Pair::x), field("y", &Pair::y));
}

// Has no members, so two values are equal whenever they exist. The operator is still needed,
// because comparing the variant in Shape requires each alternative to be comparable.
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Shape {
  std::variant<Stop, std::int32_t, Pair> value;
  friend bool operator==(const Shape&, const Shape&) = default;
};
// The variant names pair with the alternatives of `value` by position: Stop with the empty struct,
// Go with the integer, Pair with the struct. Reordering one list without the other would attach a
// name to the wrong payload.
constexpr auto serde_shape(ShapeOf<Shape>) {
  return enum_shape("Shape", &Shape::value, unit_variant("Stop"), newtype_variant("Go"),
                    struct_variant("Pair"));
}

}  // namespace bson_reader_test

namespace vando::format {
namespace {

using namespace bson_reader_test;
using Bytes = std::vector<std::uint8_t>;
using ir::IntermediateRepresentation;
using serde::Deserializer;
using serde::MapAccess;
using serde::SeqAccess;
using serde::Visitor;
using test::from_hex;

// ---------------------------------------------------------------- fixtures

// The bytes of a document built by libbson; takes ownership of `b`.
Bytes build(bson_t* b) {
  const std::uint8_t* data = bson_get_data(b);
  // The data pointer refers to memory that belongs to `b`, so the bytes are copied out before the
  // document is destroyed.
  Bytes out(data, data + b->len);
  bson_destroy(b);
  return out;
}

// The bytes of a document built by `fill(bson_t*)` on an empty libbson document.
template <class F>
Bytes build_with(F&& fill) {
  bson_t* b = bson_new();
  // `fill` must end each child document or array it begins, since the bytes are taken as soon as
  // it returns.
  fill(b);
  return build(b);
}

// A libbson document being written, for tables of appending functions (bson_t itself carries an
// alignment attribute that template arguments drop).
struct Writer {
  bson_t* b;
};

// Works for any Result whose error has to_string(). A success gives a marker text, so comparing it
// with an expected error fails with a readable message instead of asking a successful result for
// its error.
template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<no error>") : r.error().to_string();
}

BsonDocument parsed(const Bytes& body) {
  Result<BsonDocument, BsonError> doc = BsonDocument::parse(body);
  if (!doc) {
    // A non-fatal failure, because a function that returns a value cannot use ASSERT. The test is
    // marked failed and goes on with an empty document.
    ADD_FAILURE() << "parse failed: " << doc.error().to_string();
    // The smallest document there is: its own length, 5, as four little-endian bytes, then the
    // closing zero.
    static const Bytes kEmpty = {5, 0, 0, 0, 0};
    return *BsonDocument::parse(kEmpty);
  }
  return *doc;
}

template <class T>
Result<T> read(const Bytes& body) {
  Result<BsonDocument, BsonError> doc = BsonDocument::parse(body);
  // Turns the parser's BsonError into the general error of Result<T>, so callers handle parse and
  // read failures alike. The original can still be recovered with downcast<BsonError>().
  if (!doc) return fail(std::move(doc).error());
  return doc->deserialize<T>();
}

// The element `key` of the document `body`, read as T.
template <class T>
Result<T> read_entry(const Bytes& body, std::string_view key) {
  // The whole document is validated before the lookup. If that fails, parsed() has recorded a
  // failure and returned an empty document, so the lookup then ends in the `no entry` error too.
  std::optional<BsonElement> e = parsed(body).find(key);
  if (!e) return fail(serde::DeError::custom("no entry " + std::string(key)));
  return e->deserialize<T>();
}

// The value tree's debug text of the whole document, or the error.
std::string tree(const Bytes& body) {
  Result<ir::IntermediateRepresentation> r = read<ir::IntermediateRepresentation>(body);
  return r ? r->debug_string() : "error: " + r.error().to_string();
}

// Reads at most `limit` entries of each document or elements of each array through
// deserialize_any, logging keys; stops early to show the reader's check for what is left.
class Partial final : public Visitor {
 public:
  explicit Partial(std::size_t limit) : limit_(limit) {}
  std::string log;
  std::string expecting() const override { return "anything"; }
  // The Int32 values of the tests arrive here as well, widened to 64 bits. Strings, booleans and
  // the other scalars have no override in this visitor, so its inputs are built from integers,
  // arrays and documents.
  Result<void> visit_i64(std::int64_t v) override { return add(std::to_string(v)); }
  Result<void> visit_seq(SeqAccess& seq) override {
    // Stops after `limit_` elements without asking whether more follow. An array of exactly that
    // size is therefore left with its end unseen, which the reader accepts because no element
    // remains.
    for (std::size_t i = 0; i < limit_; ++i) {
      // A fresh visitor for each element keeps the nested log apart and applies the same limit
      // again one level down.
      Partial inner(limit_);
      bool more =
          VANDO_TRY(seq.next_element([&](Deserializer& d) { return d.deserialize_any(inner); }));
      if (!more) break;
      VANDO_TRY(add(inner.log + ";"));
    }
    return {};
  }
  Result<void> visit_map(MapAccess& map) override {
    for (std::size_t i = 0; i < limit_; ++i) {
      std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
      // No key means the document ended before the limit was reached, which is a normal finish.
      if (!key) break;
      Partial inner(limit_);
      VANDO_TRY(map.next_value([&](Deserializer& d) { return d.deserialize_any(inner); }));
      VANDO_TRY(add(*key + "=" + inner.log + ";"));
    }
    return {};
  }

 private:
  // Returns a Result though it cannot fail, so that visit_i64 can return it directly and the other
  // visits can wrap it in VANDO_TRY.
  Result<void> add(std::string s) {
    log += s;
    return {};
  }
  std::size_t limit_;
};

std::string partial(const Bytes& body, std::size_t limit) {
  Partial v(limit);
  Result<void> r =
      parsed(body).run_deserializer([&](Deserializer& d) { return d.deserialize_any(v); });
  // The log is given up on failure: the callers compare either the full log or the error text.
  return r ? v.log : "error: " + r.error().to_string();
}

// A map with integer keys, read through next_key<std::int32_t>.
struct IntKeys {
  // A vector of pairs keeps the entries in document order, which a sorted map would lose.
  std::vector<std::pair<std::int32_t, std::string>> entries;
};

Result<IntKeys> read_int_keys(const Bytes& body) {
  struct V final : serde::ValueVisitor<IntKeys> {
    std::string expecting() const override { return "a map with integer keys"; }
    Result<void> visit_map(MapAccess& map) override {
      IntKeys out;
      for (;;) {
        std::optional<std::int32_t> k = VANDO_TRY(map.next_key<std::int32_t>());
        if (!k) break;
        out.entries.emplace_back(*k, VANDO_TRY(map.next_value<std::string>()));
      }
      // Set only once all entries have been read. A bad key or value returns earlier through
      // VANDO_TRY and leaves `value` unset.
      value = std::move(out);
      return {};
    }
  };
  V v;
  // Returns on any error, so the dereference of `v.value` below is reached only after visit_map
  // has run to its end and filled it.
  VANDO_TRY(parsed(body).run_deserializer([&](Deserializer& d) { return d.deserialize_map(v); }));
  return std::move(*v.value);
}

// `levels` documents nested in each other ({"a": {"a": ... {}}}), built by hand so that any
// depth is cheap; level i starts at byte 7 * i.
Bytes nested(std::size_t levels) {
  // Each level except the innermost costs 8 bytes: 7 in front of its child (four of length, the
  // type, the key letter, the key's zero) and one closing zero after it. The innermost is an empty
  // document of 5. Two levels give 7 + 5 + 1 = 13. `levels` must be at least 1, or the subtraction
  // wraps around.
  const std::size_t n = 7 * (levels - 1) + 5 + (levels - 1);
  // Filling with zeros already supplies the zero after each key and all the closing zeros, so the
  // loop writes only lengths, type bytes and key letters.
  Bytes out(n, 0);
  for (std::size_t i = 0; i < levels; ++i) {
    const std::size_t start = 7 * i;
    // Going one level in drops 7 bytes at the front and 1 at the back. With two levels the outer
    // length is 13 and the inner one 13 - 8 = 5.
    const std::uint32_t length = static_cast<std::uint32_t>(n - 8 * i);
    std::memcpy(out.data() + start, &length, 4);  // little-endian host
    // The innermost document gets no element and stays empty.
    if (i + 1 < levels) {
      out[start + 4] = 0x03;
      out[start + 5] = 'a';
    }
  }
  return out;
}

// ---------------------------------------------------------------- reading values

TEST(BsonReader, EveryReadableTypeAsTheValueTreeSeesIt) {
  const std::uint8_t data[] = {0, 1, 255};
  Bytes body = build_with([&](bson_t* b) {
    BSON_APPEND_DOUBLE(b, "double", -2.5);
    BSON_APPEND_UTF8(b, "string", "caf\xC3\xA9");
    // The length of 3 is passed by hand because the macro measures the value with strlen and would
    // stop at the inner zero. The -1 lets libbson measure the key, which has no such zero.
    bson_append_utf8(b, "nul", -1, "a\0b", 3);
    bson_t child;
    BSON_APPEND_DOCUMENT_BEGIN(b, "doc", &child);
    BSON_APPEND_INT32(&child, "x", 1);
    // A child must be ended before its parent is appended to again. Afterwards the same `child`
    // variable can be used for the array.
    bson_append_document_end(b, &child);
    BSON_APPEND_ARRAY_BEGIN(b, "array", &child);
    // BSON stores an array as a document whose keys are the decimal indexes. This way of writing
    // does not number the elements, so the keys are given by hand.
    BSON_APPEND_INT32(&child, "0", 1);
    BSON_APPEND_UTF8(&child, "1", "two");
    bson_t empty;
    BSON_APPEND_ARRAY_BEGIN(&child, "2", &empty);
    bson_append_array_end(&child, &empty);
    bson_append_array_end(b, &child);
    BSON_APPEND_BINARY(b, "bin", BSON_SUBTYPE_BINARY, data, 3);
    BSON_APPEND_BINARY(b, "user", BSON_SUBTYPE_USER, data, 2);
    // This old subtype stores a second length inside its payload. The expected Bytes([1, 255])
    // shows that the reader strips it and returns the two data bytes alone.
    BSON_APPEND_BINARY(b, "old", BSON_SUBTYPE_BINARY_DEPRECATED, data + 1, 2);
    BSON_APPEND_BOOL(b, "bool", true);
    // A negative value is a moment before 1970. In the tree it becomes a plain I64, with nothing
    // left to tell it from an Int64.
    BSON_APPEND_DATE_TIME(b, "date", -1500);
    BSON_APPEND_NULL(b, "null");
    BSON_APPEND_INT32(b, "i32", -7);
    BSON_APPEND_INT64(b, "i64", INT64_MIN);
  });
  // Int32 and Int64 keep their widths as I32 and I64, null becomes Unit, and the binary subtypes
  // are dropped. The entries stand in the order they were written.
  EXPECT_EQ(tree(body),
            "Map([(String(\"double\"), F64(-2.5)), (String(\"string\"), String(\"caf\xC3\xA9\")), "
            "(String(\"nul\"), String(\"a\\0b\")), "
            "(String(\"doc\"), Map([(String(\"x\"), I32(1))])), "
            "(String(\"array\"), Seq([I32(1), String(\"two\"), Seq([])])), "
            "(String(\"bin\"), Bytes([0, 1, 255])), (String(\"user\"), Bytes([0, 1])), "
            "(String(\"old\"), Bytes([1, 255])), (String(\"bool\"), Bool(true)), "
            "(String(\"date\"), I64(-1500)), (String(\"null\"), Unit), "
            "(String(\"i32\"), I32(-7)), (String(\"i64\"), I64(-9223372036854775808))])");

  // The same elements through the document view, in order.
  std::vector<std::string> seen;
  BsonDocument doc = parsed(body);
  // The walk stays on the top level: the `x` inside `doc` and the elements of `array` do not show
  // up, which leaves 13 entries, the number size() must agree with.
  for (BsonElement e : doc) {
    seen.push_back(std::string(e.key()) + ":" + std::string(bson_type_name(e.type())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "double:Double", "string:String", "nul:String", "doc:EmbeddedDocument",
                      "array:Array", "bin:Binary", "user:Binary", "old:Binary", "bool:Boolean",
                      "date:DateTime", "null:Null", "i32:Int32", "i64:Int64"}));
  EXPECT_EQ(doc.size(), seen.size());
}

TEST(BsonReader, StructsOptionsAndBytes) {
  const std::uint8_t data[] = {9, 8, 7};
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  // Any order; an unknown field of a type the reader cannot show (the ObjectId) is skipped.
  Bytes body = build(BCON_NEW("ok", BCON_BOOL(false), "_id", BCON_OID(&oid), "ratio",
                              BCON_DOUBLE(0.25), "list", "[", BCON_INT32(3), BCON_INT32(-4), "]",
                              "data", BCON_BIN(BSON_SUBTYPE_BINARY, data, 3), "name", BCON_NULL,
                              "at", BCON_DATE_TIME(1700000000123), "len", BCON_INT32(5)));
  Result<Reply> r = read<Reply>(body);
  ASSERT_TRUE(r) << error_of(r);
  // `len` was written as an Int32 and widens to 64 bits. `name` is present but null and `missing`
  // is absent, and both end up as nullopt.
  EXPECT_EQ(
      *r,
      (Reply{
          5, 1700000000123, std::nullopt, std::nullopt, ByteBuf{{9, 8, 7}}, {3, -4}, 0.25, false}));

  // Null empties an option and a present value fills it; the line for std::monostate shows that
  // null also reads as a unit.
  EXPECT_EQ(read_entry<std::optional<std::int32_t>>(body, "name"), std::nullopt);
  EXPECT_EQ(read_entry<std::optional<std::int32_t>>(body, "len"), 5);
  EXPECT_EQ(read_entry<std::monostate>(body, "name"), std::monostate{});
  // A String is readable as bytes too, as from the JSON reader.
  Bytes text = build(BCON_NEW("s", BCON_UTF8("hi")));
  EXPECT_EQ(read_entry<ByteBuf>(text, "s"), (ByteBuf{{'h', 'i'}}));

  struct Case {
    std::string got;
    std::string error;
  };
  // `invalid value` means the right kind but out of range, as with 300 for a u8, while `invalid
  // type` means the wrong kind. The repeated `x` is refused although both fields of Pair were
  // already filled when it came.
  const Case errors[] = {
      {error_of(read_entry<std::uint8_t>(build(BCON_NEW("v", BCON_INT64(300))), "v")),
       "invalid value: integer `300`, expected u8"},
      {error_of(read_entry<std::int32_t>(text, "s")), "invalid type: string \"hi\", expected i32"},
      {error_of(read_entry<std::string>(body, "list")),
       "invalid type: sequence, expected a string"},
      {error_of(read_entry<std::vector<int>>(body, "ok")),
       "invalid type: boolean `false`, expected a sequence"},
      {error_of(read<Pair>(build(BCON_NEW("x", BCON_INT32(1))))), "missing field `y`"},
      {error_of(read<Pair>(
           build(BCON_NEW("x", BCON_INT32(1), "y", BCON_UTF8("a"), "x", BCON_INT32(2))))),
       "duplicate field `x`"},
  };
  for (const Case& c : errors) EXPECT_EQ(c.got, c.error);
}

TEST(BsonReader, OtherElementTypesAreValidButNotReadable) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_decimal128_t dec;
  bson_decimal128_from_string("1.5", &dec);
  struct Case {
    BsonType type;
    std::string_view name;
    // A std::function because some of the lambdas capture `oid` or `dec` by reference. Those are
    // locals of this test, so the table must not outlive it.
    std::function<void(Writer)> append;
  };
  const Case cases[] = {
      {BsonType::Undefined, "Undefined", [](Writer w) { BSON_APPEND_UNDEFINED(w.b, "v"); }},
      {BsonType::ObjectId, "ObjectId", [&](Writer w) { BSON_APPEND_OID(w.b, "v", &oid); }},
      {BsonType::RegularExpression, "RegularExpression",
       [](Writer w) { BSON_APPEND_REGEX(w.b, "v", "^a.*", "i"); }},
      {BsonType::DbPointer, "DbPointer",
       [&](Writer w) { BSON_APPEND_DBPOINTER(w.b, "v", "db.coll", &oid); }},
      {BsonType::JavaScriptCode, "JavaScriptCode",
       [](Writer w) { BSON_APPEND_CODE(w.b, "v", "f()"); }},
      {BsonType::Symbol, "Symbol", [](Writer w) { BSON_APPEND_SYMBOL(w.b, "v", "s"); }},
      {BsonType::JavaScriptCodeWithScope, "JavaScriptCodeWithScope",
       [](Writer w) {
         bson_t* scope = BCON_NEW("x", BCON_INT32(1));
         BSON_APPEND_CODE_WITH_SCOPE(w.b, "v", "f(x)", scope);
         // libbson copies the scope into the document being written, so the scope built here still
         // has to be destroyed here.
         bson_destroy(scope);
       }},
      {BsonType::Timestamp, "Timestamp", [](Writer w) { BSON_APPEND_TIMESTAMP(w.b, "v", 1, 2); }},
      {BsonType::Decimal128, "Decimal128",
       [&](Writer w) { BSON_APPEND_DECIMAL128(w.b, "v", &dec); }},
      {BsonType::MaxKey, "MaxKey", [](Writer w) { BSON_APPEND_MAXKEY(w.b, "v"); }},
      {BsonType::MinKey, "MinKey", [](Writer w) { BSON_APPEND_MINKEY(w.b, "v"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = build_with([&](bson_t* b) {
      // The entries on both sides show that the parser knows how long the value in between is:
      // `after` is found with its value 2 only if `v` was stepped over by the right number of
      // bytes.
      BSON_APPEND_INT32(b, "before", 1);
      c.append(Writer{b});
      BSON_APPEND_INT32(b, "after", 2);
    });
    BsonDocument doc = parsed(body);
    std::optional<BsonElement> v = doc.find("v");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(bson_type_name(v->type()), c.name);
    EXPECT_EQ(doc.find("after")->as_int64(), 2);

    const std::string text =
        "unsupported BSON element type " + std::string(c.name) + " for key \"v\"";
    // The tree reads `before` without trouble and fails on reaching `v`; the message names the
    // type and the key but gives no byte position.
    EXPECT_EQ(tree(body), "error: " + text);
    // Reads the element as an enum, to check that this way in gives the same unsupported-type
    // error and not the `expected enum Shape` text that readable types of the wrong kind get.
    Result<std::string> as_enum = v->with_deserializer([](Deserializer& d) -> Result<std::string> {
      Result<Shape> s = serde::Deserialize<Shape>::deserialize(d);
      // Passed on as it is, so that the downcast below still finds the BsonError inside.
      if (!s) return fail(std::move(s).error());
      return std::string("read");
    });
    EXPECT_EQ(error_of(as_enum), text);
    ASSERT_FALSE(as_enum);
    const BsonError* e = as_enum.error().downcast<BsonError>();
    // A downcast to the wrong type gives null, so the pointer is checked before kind() is called
    // on it.
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind(), BsonError::Kind::UnsupportedType);
    // Skipping it is fine.
    EXPECT_TRUE(read<serde::IgnoredAny>(body));
  }
  // The key is quoted with its control characters escaped.
  Bytes odd = build_with([](bson_t* b) { BSON_APPEND_MINKEY(b, "a\"\n"); });
  EXPECT_EQ(tree(odd), "error: unsupported BSON element type MinKey for key \"a\\\"\\n\"");
}

TEST(BsonReader, Enums) {
  struct Good {
    Bytes body;
    Shape shape;
  };
  // A unit variant may be a bare String or a single key with a null value. A struct payload may be
  // a document with its fields in any order, here `y` before `x`, or an array in the order of
  // declaration. The Int64 3 is accepted for a 32-bit field because it fits.
  const Good good[] = {
      {build(BCON_NEW("v", BCON_UTF8("Stop"))), {Stop{}}},
      {build(BCON_NEW("v", "{", "Stop", BCON_NULL, "}")), {Stop{}}},
      {build(BCON_NEW("v", "{", "Go", BCON_INT32(9), "}")), {std::int32_t{9}}},
      {build(BCON_NEW("v", "{", "Pair", "{", "y", BCON_UTF8("b"), "x", BCON_INT64(3), "}", "}")),
       {Pair{3, "b"}}},
      {build(BCON_NEW("v", "{", "Pair", "[", BCON_INT32(4), BCON_UTF8("c"), "]", "}")),
       {Pair{4, "c"}}},
  };
  for (const Good& c : good) {
    SCOPED_TRACE(tree(c.body));
    Result<Shape> r = read_entry<Shape>(c.body, "v");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, c.shape);
  }
  const std::uint8_t data[] = {1};
  // An enum written as a document needs exactly one entry, so an empty one and one with two
  // entries give the same `map` error. A bare String can name a unit variant only, which is why
  // `Go` on its own is refused.
  struct Bad {
    Bytes body;
    std::string error;
  };
  // Byte 37 is where the third array element begins. `v` starts at 4 and its document at 7; `Pair`
  // starts at 11 and, after a type byte and a five-byte key, its array at 17. The elements begin
  // at 21, the Int32 takes 7 bytes up to 28, and the one-letter String takes 9 up to 37.
  const Bad bad[] = {
      {build(BCON_NEW("v", BCON_INT32(5))), "invalid type: integer `5`, expected enum Shape"},
      {build(BCON_NEW("v", BCON_DATE_TIME(-5))), "invalid type: integer `-5`, expected enum Shape"},
      {build(BCON_NEW("v", BCON_DOUBLE(1.5))),
       "invalid type: floating point `1.5`, expected enum Shape"},
      {build(BCON_NEW("v", BCON_BOOL(true))), "invalid type: boolean `true`, expected enum Shape"},
      {build(BCON_NEW("v", BCON_NULL)), "invalid type: unit value, expected enum Shape"},
      {build(BCON_NEW("v", BCON_BIN(BSON_SUBTYPE_BINARY, data, 1))),
       "invalid type: byte array, expected enum Shape"},
      {build(BCON_NEW("v", "[", "]")), "invalid type: sequence, expected enum Shape"},
      {build(BCON_NEW("v", "{", "}")), "invalid type: map, expected enum Shape"},
      {build(BCON_NEW("v", "{", "Stop", BCON_NULL, "Go", BCON_INT32(1), "}")),
       "invalid type: map, expected enum Shape"},
      {build(BCON_NEW("v", BCON_UTF8("Go"))),
       "invalid type: unit variant, expected newtype variant"},
      {build(BCON_NEW("v", "{", "Stop", BCON_INT32(1), "}")),
       "invalid type: integer `1`, expected unit"},
      {build(
           BCON_NEW("v", "{", "Pair", "[", BCON_INT32(4), BCON_UTF8("c"), BCON_INT32(5), "]", "}")),
       "trailing elements in array at byte 37"},
      {build(BCON_NEW("v", BCON_UTF8("Fly"))),
       "unknown variant `Fly`, expected one of `Stop`, `Go`, `Pair`"},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(tree(c.body));
    EXPECT_EQ(error_of(read_entry<Shape>(c.body, "v")), c.error);
  }
  // The top-level document is an enum as any document is.
  EXPECT_EQ(read<Shape>(build(BCON_NEW("Go", BCON_INT32(2)))), (Shape{std::int32_t{2}}));
}

TEST(BsonReader, IntegerKeysReadFromTheirText) {
  // BSON keys are text, so an integer key has to be parsed from its characters. The three keys
  // cover a negative number, zero and the largest 32-bit value.
  Result<IntKeys> r = read_int_keys(build(
      BCON_NEW("-1", BCON_UTF8("neg"), "0", BCON_UTF8("zero"), "2147483647", BCON_UTF8("max"))));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->entries, (std::vector<std::pair<std::int32_t, std::string>>{
                            {-1, "neg"}, {0, "zero"}, {2147483647, "max"}}));
  // `01` and `-0` are not the usual spelling of a number, so they stay strings and fail by type.
  // 2147483648 is a proper integer but one above the 32-bit maximum, so it fails by value.
  const std::pair<const char*, std::string> errors[] = {
      {"x", "invalid type: string \"x\", expected i32"},
      {"01", "invalid type: string \"01\", expected i32"},
      {"-0", "invalid type: string \"-0\", expected i32"},
      {"2147483648", "invalid value: integer `2147483648`, expected i32"},
  };
  for (const auto& [key, error] : errors) {
    SCOPED_TRACE(key);
    EXPECT_EQ(error_of(read_int_keys(build(BCON_NEW(key, BCON_UTF8("v"))))), error);
  }
}

// Entries and elements the visitor leaves unread are errors, placed at the first one left.
TEST(BsonReader, VisitorMustTakeEverything) {
  Bytes body = build(BCON_NEW("a", "[", BCON_INT32(1), BCON_INT32(2), "]", "b", BCON_INT32(3)));
  // The array logs `1;2;` and the outer entry adds one more semicolon after it, hence the double
  // one. Both levels hold exactly two items, so a limit of 2 leaves nothing unread.
  EXPECT_EQ(partial(body, 2), "a=1;2;;b=3;");
  // "a" is at 4, its array at 7, the array's second element at 7 + 4 + 7.
  EXPECT_EQ(partial(body, 1), "error: trailing elements in array at byte 18");
  // With a limit of 0 nothing is read, and the first entry left begins at byte 4, straight after
  // the length. With a limit of 1 the entry `b` is left over as well, but the array is finished
  // first, so its error is the one returned.
  EXPECT_EQ(partial(body, 0), "error: trailing entries in document at byte 4");
  Bytes flat = build(BCON_NEW("a", BCON_INT32(1), "b", BCON_INT32(2)));
  // `a` begins at 4 and takes 7 bytes (type, two for the key, four for the value), so `b` begins
  // at 11.
  EXPECT_EQ(partial(flat, 1), "error: trailing entries in document at byte 11");
  // A struct read from an array with an element too many.
  EXPECT_EQ(error_of(read_entry<Pair>(
                build(BCON_NEW("p", "[", BCON_INT32(1), BCON_UTF8("y"), BCON_NULL, "]")), "p")),
            "trailing elements in array at byte 27");
}

// ---------------------------------------------------------------- the document view

TEST(BsonDocumentView, SizeFindIterationInt64AndDocumentBytes) {
  Bytes body = build(BCON_NEW("a", BCON_INT64(1), "ab", BCON_INT32(-2), "a", BCON_INT64(3), "t",
                              BCON_DATE_TIME(4), "d", BCON_DOUBLE(5.0), "s", BCON_UTF8("6"), "max",
                              BCON_INT64(INT64_MAX)));
  BsonDocument doc = parsed(body);
  EXPECT_EQ(doc.size(), 7u);
  EXPECT_FALSE(doc.empty());
  std::size_t counted = 0;
  // Counts by stepping the iterator, which checks size() against the iteration itself.
  for (auto it = doc.begin(); it != doc.end(); ++it) ++counted;
  EXPECT_EQ(counted, doc.size());

  // The first of duplicate keys; keys compare whole.
  std::optional<BsonElement> a = doc.find("a");
  ASSERT_TRUE(a);
  // An element's offset is the position of its type byte, so the first one sits just behind the
  // four length bytes.
  EXPECT_EQ(a->offset(), 4u);
  EXPECT_EQ(a->as_int64(), 1);
  EXPECT_FALSE(doc.find("b"));
  EXPECT_FALSE(doc.find(""));
  // A two-character key, the letter and a zero. A comparison that stopped at the zero would
  // wrongly match `a`.
  EXPECT_FALSE(doc.find(std::string_view("a\0", 2)));

  // as_int64 takes Int32 and Int64 alone. The Double 5.0 and the String "6" give nullopt although
  // they look like whole numbers, and so does the DateTime.
  const std::pair<std::string_view, std::optional<std::int64_t>> ints[] = {{"ab", -2},
                                                                           {"max", INT64_MAX},
                                                                           {"t", std::nullopt},
                                                                           {"d", std::nullopt},
                                                                           {"s", std::nullopt}};
  for (const auto& [key, value] : ints) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(doc.find(key));
    EXPECT_EQ(doc.find(key)->as_int64(), value);
  }
  // The data model is looser than as_int64: the DateTime that gave nullopt above reads as the
  // integer 4 here.
  EXPECT_EQ(doc.find("t")->deserialize<std::int64_t>(), 4);

  // An embedded document's bytes are a document of their own; other types, arrays included,
  // have none.
  Bytes outer = build(BCON_NEW("x", BCON_INT32(1), "inner", "{", "k", BCON_UTF8("v"), "}", "list",
                               "[", BCON_INT32(1), "]"));
  // Built on its own, so the comparison below proves that the embedded bytes include their own
  // length field and closing zero.
  Bytes inner = build(BCON_NEW("k", BCON_UTF8("v")));
  BsonDocument with_inner = parsed(outer);
  std::optional<std::span<const std::uint8_t>> bytes = with_inner.find("inner")->document_bytes();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), inner);
  EXPECT_FALSE(with_inner.find("x")->document_bytes());
  EXPECT_FALSE(with_inner.find("list")->document_bytes());

  BsonDocument empty = parsed(build(bson_new()));
  EXPECT_EQ(empty.size(), 0u);
  // An empty document must give equal iterators at once, or a loop over it would try to read the
  // closing zero as an element.
  EXPECT_TRUE(empty.begin() == empty.end());
  EXPECT_EQ(tree(build(bson_new())), "Map([])");
}

// The stored schema envelope, as the platform sends it, read by the schema's own reader.
TEST(BsonReader, StoredSchemaEnvelope) {
  using schema::AvroSchema;
  using schema::DynSchema;
  Result<avro::Schema> union_schema = avro::parse_schema_json(R"(["null","long"])");
  Result<avro::Schema> record_schema = avro::parse_schema_json(
      R"({"type":"record","name":"State","fields":[{"name":"count","type":"long"}]})");
  // Both results are dereferenced further down, so the test stops here if either schema text does
  // not parse.
  ASSERT_TRUE(union_schema && record_schema);

  // The outer `schema` key holds the envelope: a document with one entry, whose key `avro` names
  // the kind of schema and whose value holds the schema, the codec and the fingerprint flag.
  Bytes body = build(BCON_NEW("schema", "{", "avro", "{", "schema", "{", "Union", "[",
                              BCON_UTF8("null"), BCON_UTF8("long"), "]", "}", "codec",
                              BCON_UTF8("deflate"), "fingerprint", BCON_BOOL(false), "}", "}"));
  Result<DynSchema> dyn = read_entry<DynSchema>(body, "schema");
  ASSERT_TRUE(dyn) << error_of(dyn);
  EXPECT_EQ(*dyn, schema::make_dyn_schema(AvroSchema(*union_schema, avro::Codec::Deflate, false)));

  // Here the envelope is the top-level document and its fields come in another order. The codec is
  // the String "null", which names a codec and is not a BSON null.
  Bytes record = build(BCON_NEW(
      "avro", "{", "fingerprint", BCON_BOOL(true), "codec", BCON_UTF8("null"), "schema", "{",
      "Record", "{", "type", BCON_UTF8("record"), "name", BCON_UTF8("State"), "fields", "[", "{",
      "name", BCON_UTF8("count"), "type", BCON_UTF8("long"), "}", "]", "}", "}", "}"));
  Result<DynSchema> top = read<DynSchema>(record);
  ASSERT_TRUE(top) << error_of(top);
  // The one-argument constructor must equal what was read, which fixes its defaults as the `null`
  // codec and a fingerprint flag of true.
  EXPECT_EQ(*top, schema::make_dyn_schema(AvroSchema(*record_schema)));

  // The number of entries is what gets reported, although the Int32 under `avro` would not be a
  // valid schema either.
  EXPECT_EQ(error_of(read<DynSchema>(build(BCON_NEW("never", BCON_NULL, "avro", BCON_INT32(1))))),
            "invalid length 2, expected a map with one entry, the key being the schema-type and "
            "the value being the serialised schema");
  EXPECT_EQ(read<DynSchema>(build(BCON_NEW("never", BCON_NULL))),
            schema::make_dyn_schema(schema::NeverSchema{}));
}

// ---------------------------------------------------------------- refusing input

TEST(BsonParse, MalformedInputIsRefusedWithItsPlace) {
  using Kind = BsonError::Kind;
  // The kind is stored beside the text so that both are checked: two refusals can share a kind and
  // differ in message or place.
  struct Case {
    std::string_view hex;
    Kind kind;
    std::string error;
  };
  // Most cases hold one element with a one-letter key: type at byte 4, key at 5, its zero at 6,
  // value at 7. A bad length or value is therefore placed at 7, and for a String bad content at
  // 11, behind its four length bytes. Lengths are signed and little-endian, so FF FF FF FF reads
  // as -1. The two kinds about the size of the whole input, TooShort and LengthMismatch, carry no
  // byte position.
  const Case cases[] = {
      {"", Kind::TooShort, "input of 0 bytes is shorter than the 5 bytes of an empty document"},
      {"05 00 00 00", Kind::TooShort,
       "input of 4 bytes is shorter than the 5 bytes of an empty document"},
      // Lengths that lie, trailing bytes, a huge declared size.
      {"0C 00 00 00 0A 61 00 00", Kind::LengthMismatch,
       "document length 12 does not match the input's 8 bytes"},
      {"06 00 00 00 0A 61 00 00", Kind::LengthMismatch,
       "document length 6 does not match the input's 8 bytes"},
      {"05 00 00 00 00 00", Kind::LengthMismatch,
       "document length 5 does not match the input's 6 bytes"},
      {"FF FF FF 7F 00", Kind::LengthMismatch,
       "document length 2147483647 does not match the input's 5 bytes"},
      {"FF FF FF FF 00", Kind::LengthMismatch,
       "document length -1 does not match the input's 5 bytes"},
      {"05 00 00 00 01", Kind::Malformed, "document does not end with a zero byte at byte 4"},
      {"0A 00 00 00 0A 61 00 00 00 00", Kind::Malformed,
       "the elements end 2 bytes before the end of their document at byte 7"},
      {"07 00 00 00 0A 61 00", Kind::Malformed, "key runs past the end of its document at byte 5"},
      {"08 00 00 00 14 61 00 00", Kind::UnknownType, "unknown BSON element type 0x14 at byte 4"},
      {"09 00 00 00 08 61 00 02 00", Kind::Malformed,
       "Boolean value 2 is neither 0 nor 1 at byte 7"},
      {"0A 00 00 00 10 61 00 01 00 00", Kind::Malformed,
       "Int32 value runs past the end of its document at byte 7"},
      // Strings.
      {"0E 00 00 00 02 61 00 00 00 00 00 78 00 00", Kind::Malformed,
       "String length 0 leaves no room for its zero byte at byte 7"},
      {"0E 00 00 00 02 61 00 FF FF FF 7F 78 00 00", Kind::Malformed,
       "String length 2147483647 runs past the end of its document at byte 7"},
      {"0E 00 00 00 02 61 00 03 00 00 00 78 00 00", Kind::Malformed,
       "String length 3 runs past the end of its document at byte 7"},
      {"0E 00 00 00 02 61 00 01 00 00 00 78 00 00", Kind::Malformed,
       "String does not end with a zero byte at byte 11"},
      {"0E 00 00 00 02 61 00 02 00 00 00 FF 00 00", Kind::InvalidUtf8,
       "invalid UTF-8 in a string at byte 11"},
      // An overlong encoding of NUL, which libbson accepts when NUL is allowed in strings.
      {"0F 00 00 00 02 61 00 03 00 00 00 C0 80 00 00", Kind::InvalidUtf8,
       "invalid UTF-8 in a string at byte 11"},
      {"08 00 00 00 0A FF 00 00", Kind::InvalidUtf8, "invalid UTF-8 in a key at byte 5"},
      {"0A 00 00 00 0B 72 00 61 62 00", Kind::Malformed,
       "RegularExpression pattern runs past the end of its document at byte 7"},
      // Nested documents.
      {"0D 00 00 00 03 64 00 06 00 00 00 00 00", Kind::Malformed,
       "EmbeddedDocument length 6 runs past the end of its document at byte 7"},
      {"0D 00 00 00 03 64 00 04 00 00 00 00 00", Kind::Malformed,
       "EmbeddedDocument length 4 is shorter than an empty document at byte 7"},
      {"0E 00 00 00 03 64 00 06 00 00 00 00 00 00", Kind::Malformed,
       "the elements end 1 byte before the end of their document at byte 11"},
      {"0D 00 00 00 04 64 00 05 00 00 00 01 00", Kind::Malformed,
       "Array does not end with a zero byte at byte 11"},
      {"18 00 00 00 0F 63 00 10 00 00 00 02 00 00 00 78 00 05 00 00 00 00 00 00", Kind::Malformed,
       "JavaScriptCodeWithScope length 16 does not match its code and scope of 15 bytes at byte 7"},
      // Binary.
      {"0D 00 00 00 05 62 00 FF FF FF FF 00 00", Kind::Malformed,
       "Binary length -1 is negative at byte 7"},
      {"0E 00 00 00 05 62 00 02 00 00 00 00 78 00", Kind::Malformed,
       "Binary length 2 runs past the end of its document at byte 7"},
      {"13 00 00 00 05 62 00 06 00 00 00 02 01 00 00 00 78 79 00", Kind::Malformed,
       "Binary of subtype 2 has inner length 1 where 2 was expected at byte 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Result<BsonDocument, BsonError> r = BsonDocument::parse(from_hex(c.hex));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind);
  }

  Result<BsonDocument, BsonError> r = BsonDocument::parse(from_hex("09 00 00 00 08 61 00 02 00"));
  ASSERT_FALSE(r);
  // The message and the offset are kept apart in the error; to_string() joins them into `... at
  // byte 7`, as in the table above.
  EXPECT_EQ(r.error().debug_string(),
            R"(Malformed { message: "Boolean value 2 is neither 0 nor 1", offset: Some(7) })");
  EXPECT_EQ(r.error().offset(), 7u);
  // Boxed, it keeps its type for the caller to recover.
  Result<int> boxed = read<int>(from_hex("05 00 00 00"));
  ASSERT_FALSE(boxed);
  EXPECT_EQ(boxed.error().type_name(), "vando_format::bson::BsonError");
  ASSERT_NE(boxed.error().downcast<BsonError>(), nullptr);
  EXPECT_EQ(boxed.error().downcast<BsonError>()->kind(), BsonError::Kind::TooShort);
}

// Every prefix of a document fails: as it is (the length field then lies), and with the length
// field set to the prefix's size (a nested length or the last element then lies).
TEST(BsonParse, EveryTruncationFails) {
  const std::uint8_t data[] = {1, 2, 3, 4};
  Bytes body = build(BCON_NEW("s", BCON_UTF8("text"), "d", "{", "n", BCON_INT64(7), "a", "[",
                              BCON_BOOL(true), BCON_NULL, BCON_DOUBLE(1.0), "]", "}", "b",
                              BCON_BIN(BSON_SUBTYPE_BINARY, data, 4), "i", BCON_INT32(9)));
  // The complete document has to parse first; otherwise the truncated ones could fail for a reason
  // that has nothing to do with their length.
  ASSERT_TRUE(BsonDocument::parse(body));
  // Stops one short of the full size, because the full document is valid.
  for (std::size_t n = 0; n < body.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes prefix(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    Result<BsonDocument, BsonError> plain = BsonDocument::parse(prefix);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(),
              n < 5 ? BsonError::Kind::TooShort : BsonError::Kind::LengthMismatch);
    // Keeps the memcpy below within the buffer, which needs at least four bytes, and skips n = 4,
    // which would still be too short with any length field.
    if (n < 5) continue;
    const std::uint32_t length = static_cast<std::uint32_t>(n);
    // Makes the outer length true for the prefix, so the parser gets past that check and has to
    // find the cut among the elements. Like nested(), it relies on a little-endian host.
    std::memcpy(prefix.data(), &length, 4);
    Result<BsonDocument, BsonError> patched = BsonDocument::parse(prefix);
    ASSERT_FALSE(patched);
    // No longer LengthMismatch: the outer length is right now, so the fault lies inside the
    // document.
    EXPECT_EQ(patched.error().kind(), BsonError::Kind::Malformed) << patched.error().to_string();
  }
}

TEST(BsonParse, NestingIsBounded) {
  // 100 levels read; 101 do not, nor far more (which would exhaust a recursive validator's
  // stack), refused at the first level too many.
  Bytes deepest = nested(100);
  EXPECT_TRUE(read<ir::IntermediateRepresentation>(deepest));
  // Level i, counted from 0, starts at byte 7 * i, so the 101st starts at 700 however many follow.
  // The same place for 101 and for 200000 levels shows that the parser stops there.
  for (std::size_t levels : {101, 200000}) {
    SCOPED_TRACE(levels);
    Result<BsonDocument, BsonError> r = BsonDocument::parse(nested(levels));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "nesting deeper than 100 levels at byte 700");
    EXPECT_EQ(r.error().kind(), BsonError::Kind::TooDeep);
  }
  // The same through libbson's writer, with arrays.
  Bytes arrays = build_with([](bson_t* b) {
    // The top document is level 1, so levels[i] is level i + 2, and the 101st level is levels[99].
    // All keys have one letter, which makes each step 7 bytes again: levels[99] starts at 7 * 100
    // = 700.
    bson_t levels[101];
    BSON_APPEND_ARRAY_BEGIN(b, "a", &levels[0]);
    for (std::size_t i = 1; i < std::size(levels); ++i) {
      BSON_APPEND_ARRAY_BEGIN(&levels[i - 1], "0", &levels[i]);
    }
    // Children are ended from the innermost outwards, since each end completes that child inside
    // its parent. The loop stops before index 0 because the parent of levels[0] is `b` and not
    // another array.
    for (std::size_t i = std::size(levels) - 1; i > 0; --i) {
      bson_append_array_end(&levels[i - 1], &levels[i]);
    }
    bson_append_array_end(b, &levels[0]);
  });
  EXPECT_EQ(error_of(BsonDocument::parse(arrays)), "nesting deeper than 100 levels at byte 700");
}

}  // namespace
}  // namespace vando::format
