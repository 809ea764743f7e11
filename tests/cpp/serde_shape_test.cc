// Shapes declared once give both directions; checked through the JSON format, whose texts show
// the shapes most plainly, and through the compact binary format where it differs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "vando/format/binary_format.h"
#include "vando/serde/shape.h"

namespace shape_test {

using namespace vando::serde;

// Covers three field kinds: a required string, an optional number and a plain bool. The tests
// build it with positional braces, so member order matters to them.
struct Endpoint {
  std::string host;
  std::optional<std::uint16_t> port;
  bool secure;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
// Sits in the same namespace as Endpoint so that argument-dependent lookup can find it from the
// library. The order of the fields here is the order of the keys written, and of the elements when
// the struct is read from an array.
constexpr auto serde_shape(ShapeOf<Endpoint>) {
  return struct_shape("Endpoint", field("host", &Endpoint::host), field("port", &Endpoint::port),
                      field("secure", &Endpoint::secure));
}

enum class Privacy { Public, Client, Project };
// Names pair with enumerators by position: Project has the value 2 and takes the third name.
// Reordering one list without the other would write wrong names.
constexpr auto serde_shape(ShapeOf<Privacy>) {
  return unit_enum_shape<Privacy>("Privacy", {"Public", "Client", "Project"});
}

struct Nothing {
  friend bool operator==(const Nothing&, const Nothing&) = default;
};
constexpr auto serde_shape(ShapeOf<Nothing>) { return unit_struct_shape<Nothing>("Nothing"); }

struct Len {
  friend bool operator==(const Len&, const Len&) = default;
};
struct Get {
  std::uint64_t index;
  friend bool operator==(const Get&, const Get&) = default;
};
// The Op shape names its Get variant without listing fields, so the payload's `index` comes from
// here.
constexpr auto serde_shape(ShapeOf<Get>) {
  return struct_shape("Get", field("index", &Get::index));
}

struct Op {
  std::variant<Len, Get, std::string> value;
  friend bool operator==(const Op&, const Op&) = default;
};
// The entries follow the alternatives of the std::variant by position: Len is a bare name, Get
// carries a struct, and the std::string is wrapped under "Name", which is not a type's name.
constexpr auto serde_shape(ShapeOf<Op>) {
  return enum_shape("Op", &Op::value, unit_variant("Len"), struct_variant("Get"),
                    newtype_variant("Name"));
}

}  // namespace shape_test

namespace vando::serde {
namespace {

using namespace shape_test;
using format::JsonBinaryFormat;
using format::SerdeBinaryFormat;

// A failed write is recorded without stopping the test, and the empty string returned then also
// fails the caller's comparison. ASSERT_TRUE would not compile here, since it needs a function
// returning void.
template <class T>
std::string to_json(const T& v) {
  auto bytes = JsonBinaryFormat{false}.serialise(v);
  EXPECT_TRUE(bytes) << bytes.error().to_string();
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Reads through a byte view of the text without copying it. The deserialiser is used only inside
// the callback, which returns the finished value.
template <class T>
Result<T> from_json(std::string_view text) {
  return JsonBinaryFormat{false}.with_deserialiser(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      [](Deserializer& d) { return Deserialize<T>::deserialize(d); });
}

// Input that unexpectedly parses gives "(no error)", so the failing comparison shows what happened
// instead of reading the error of a successful result.
template <class T>
std::string error_of(std::string_view json) {
  Result<T> r = from_json<T>(json);
  return r ? std::string("(no error)") : r.error().to_string();
}

TEST(ShapeTest, StructWritesFieldsInOrderAndReadsBothForms) {
  Endpoint e{"example.org", 443, true};
  EXPECT_EQ(to_json(e), R"({"host":"example.org","port":443,"secure":true})");
  // The cases cover keys in any order, a null port, a port left out, an unknown key whose nested
  // value must be skipped whole, and an array read by position. Null and absent both give
  // std::nullopt.
  struct Case {
    std::string_view json;
    Endpoint expected;
  };
  for (const Case& c : {
           Case{R"({"host":"a","port":1,"secure":false})", {"a", 1, false}},
           Case{R"({"secure":true,"host":"a","port":null})", {"a", std::nullopt, true}},
           Case{R"({"host":"a","extra":[1,{"x":2}],"secure":true})", {"a", std::nullopt, true}},
           Case{R"(["a",8080,true])", {"a", 8080, true}},
       }) {
    SCOPED_TRACE(c.json);
    Result<Endpoint> r = from_json<Endpoint>(c.json);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(ShapeTest, StructErrors) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // A missing `host` is an error although a missing `port` is not, because only the latter is
  // optional. A repeated key is refused instead of the last one winning, and 70000 is refused
  // because a u16 ends at 65535.
  for (const Case& c : {
           Case{R"({"port":1,"secure":true})", "missing field `host`"},
           Case{R"({"host":"a","host":"b","secure":true})", "duplicate field `host`"},
           Case{R"(["a",1])", "invalid length 2, expected struct Endpoint with 3 elements"},
           Case{R"("a")", "invalid type: string \"a\", expected struct Endpoint"},
           Case{R"({"host":1,"secure":true})", "invalid type: integer `1`, expected a string"},
           Case{R"({"host":"a","port":70000,"secure":true})",
                "invalid value: integer `70000`, expected u16"},
       }) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of<Endpoint>(c.json), c.error);
  }
}

// The format type has a shape of its own with one field, so an empty array gives length 0 and the
// message must say "1 element", not "1 elements".
TEST(ShapeTest, OneFieldStructSaysElementInTheSingular) {
  EXPECT_EQ(error_of<JsonBinaryFormat>("[]"),
            "invalid length 0, expected struct JsonBinaryFormat with 1 element");
}

TEST(ShapeTest, UnitEnum) {
  EXPECT_EQ(to_json(Privacy::Project), R"("Project")");
  EXPECT_EQ(from_json<Privacy>(R"("Client")").value(), Privacy::Client);
  EXPECT_EQ(error_of<Privacy>(R"("Private")"),
            "unknown variant `Private`, expected one of `Public`, `Client`, `Project`");
}

TEST(ShapeTest, UnitStruct) {
  EXPECT_EQ(to_json(Nothing{}), "null");
  EXPECT_TRUE(from_json<Nothing>("null"));
  EXPECT_EQ(error_of<Nothing>("1"), "invalid type: integer `1`, expected unit struct Nothing");
}

// A variant without payload is a bare string; the others are an object whose single key is the
// variant name. The inner braces in each case build the Op. The last check shows that an error
// inside a payload comes from the payload's own shape.
TEST(ShapeTest, VariantEnumOfEveryVariantShape) {
  struct Case {
    Op op;
    std::string_view json;
  };
  for (const Case& c : {Case{{Len{}}, R"("Len")"}, Case{{Get{7}}, R"({"Get":{"index":7}})"},
                        Case{{std::string("x")}, R"({"Name":"x"})"}}) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(to_json(c.op), c.json);
    Result<Op> back = from_json<Op>(c.json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.op);
  }
  EXPECT_EQ(error_of<Op>(R"({"Put":1})"),
            "unknown variant `Put`, expected one of `Len`, `Get`, `Name`");
  EXPECT_EQ(error_of<Op>(R"({"Get":{}})"), "missing field `index`");
}

// Bytes are not pinned here, only that a value survives writing and reading with the same format
// object, under both values of its flag.
TEST(ShapeTest, CompactBinaryRoundTripsEveryShape) {
  for (bool le : {true, false}) {
    SCOPED_TRACE(le);
    SerdeBinaryFormat f{le};
    Endpoint e{"h", 9, true};
    auto bytes = f.serialise(e);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = f.with_deserialiser(
        *bytes, [](Deserializer& d) { return Deserialize<Endpoint>::deserialize(d); });
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, e);
    for (const Op& op : {Op{Len{}}, Op{Get{3}}, Op{std::string("n")}}) {
      auto ob = f.serialise(op);
      ASSERT_TRUE(ob) << ob.error().to_string();
      auto oback =
          f.with_deserialiser(*ob, [](Deserializer& d) { return Deserialize<Op>::deserialize(d); });
      ASSERT_TRUE(oback) << oback.error().to_string();
      EXPECT_EQ(*oback, op);
    }
  }
}

}  // namespace
}  // namespace vando::serde
