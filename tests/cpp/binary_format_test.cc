/*
 * Checks how a JSON or serde binary format is itself written to and read back from JSON, and how
 * AnyBinaryFormat passes serialise and with_deserialiser on to the format it holds. Input text is
 * viewed as bytes and given to with_deserialiser, whose callback pulls values from the
 * Deserializer; output bytes are turned back into text for comparison. The table-driven tests name
 * the current case with SCOPED_TRACE, so a failure in a loop can be told from its neighbours.
 */
#include "vando/format/binary_format.h"

#include <gtest/gtest.h>

#include <string>

#include "vando/serde/impls.h"

namespace vando::format {
namespace {

using serde::Deserialize;
using serde::Deserializer;

// The span points into the characters of `s`, so it must not be used after they are gone; the
// callers pass literals or text from a case table.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Two formats are in play: the compact JsonBinaryFormat decodes the text, and the AnyBinaryFormat
// that comes back is the value the text describes.
Result<AnyBinaryFormat> read_format(std::string_view json) {
  return JsonBinaryFormat{false}.with_deserialiser(
      as_bytes(json), [](Deserializer& d) { return Deserialize<AnyBinaryFormat>::deserialize(d); });
}

TEST(AnyBinaryFormatTest, SerialisedShapeInJson) {
  struct Case {
    AnyBinaryFormat format;
    std::string_view json;
  };
  for (const Case& c :
       {Case{AnyBinaryFormat::json(false), R"({"Json":{"pretty":false}})"},
        Case{AnyBinaryFormat::json(true), R"({"Json":{"pretty":true}})"},
        Case{AnyBinaryFormat::serde(true), R"({"Serde":{"little_endian":true}})"},
        Case{AnyBinaryFormat::serde(false), R"({"Serde":{"little_endian":false}})"}}) {
    SCOPED_TRACE(c.json);
    auto bytes = JsonBinaryFormat{false}.serialise(c.format);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(as_text(*bytes), c.json);
    auto back = read_format(c.json);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c.format);
  }
}

TEST(AnyBinaryFormatTest, ReadingErrors) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  for (const Case& c : {
           // The variant name is judged before its content, so the empty body under `Xml` gives no
           // field error.
           Case{R"({"Xml":{}})", "unknown variant `Xml`, expected `Json` or `Serde`"},
           Case{R"({"Json":{}})", "missing field `pretty`"},
           Case{R"({"Serde":{}})", "missing field `little_endian`"},
           Case{R"({"Json":[]})",
                "invalid length 0, expected struct JsonBinaryFormat with 1 element"},
           Case{R"({"Serde":[]})",
                "invalid length 0, expected struct SerdeBinaryFormat with 1 element"},
           Case{R"({"Json":"x"})", "invalid type: string \"x\", expected struct JsonBinaryFormat"},
       }) {
    SCOPED_TRACE(c.json);
    auto r = read_format(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The sequence form with exactly one element is accepted.
  auto seq = read_format(R"({"Serde":[false]})");
  ASSERT_TRUE(seq) << seq.error().to_string();
  EXPECT_EQ(*seq, AnyBinaryFormat::serde(false));
}

TEST(AnyBinaryFormatTest, ForwardsToTheFormatItHolds) {
  serde::ByteBuf value{{1, 2, 255}};
  struct Case {
    AnyBinaryFormat format;
    std::string_view bytes;
  };
  // The same three bytes as JSON numbers, as JSON indented by two spaces, and raw. The serde form
  // writes no length in front, so the output is exactly three bytes long.
  for (const Case& c : {Case{AnyBinaryFormat::json(false), "[1,2,255]"},
                        Case{AnyBinaryFormat::json(true), "[\n  1,\n  2,\n  255\n]"},
                        Case{AnyBinaryFormat::serde(true), "\x01\x02\xff"}}) {
    SCOPED_TRACE(c.bytes);
    auto bytes = c.format.serialise(value);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(as_text(*bytes), c.bytes);
    auto back = c.format.with_deserialiser(
        *bytes, [](Deserializer& d) { return Deserialize<serde::ByteBuf>::deserialize(d); });
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, value);
  }
}

TEST(AnyBinaryFormatTest, ByteStringReadsOnlyAsTheWholeInput) {
  SerdeBinaryFormat f{true};
  // A byte string followed by a u8 cannot be read: the byte string takes everything.
  auto r = f.with_deserialiser(as_bytes("\x01\x02\x03"), [](Deserializer& d) -> Result<int> {
    auto bytes = VANDO_TRY(Deserialize<serde::ByteBuf>::deserialize(d));
    EXPECT_EQ(bytes.bytes.size(), 3u);
    // All three bytes are already used, so this read for one more gives the EOF error, which
    // VANDO_TRY returns from the callback.
    auto after = VANDO_TRY(Deserialize<std::uint8_t>::deserialize(d));
    return after;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "attempt to read past EOF");
}

TEST(AnyBinaryFormatTest, WithDeserialiserReturnsWhatTheActionReturns) {
  auto r = JsonBinaryFormat{}.with_deserialiser(
      as_bytes(R"("abc")"), [](Deserializer& d) -> Result<std::size_t> {
        // The callback reads a string but returns its size, so the result type follows the
        // callback and not the value read: "abc" gives 3.
        auto s = VANDO_TRY(Deserialize<std::string>::deserialize(d));
        return s.size();
      });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  // The action's own error comes back unchanged.
  auto e = JsonBinaryFormat{}.with_deserialiser(
      as_bytes("1"), [](Deserializer& d) { return Deserialize<std::string>::deserialize(d); });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().to_string(), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace vando::format
