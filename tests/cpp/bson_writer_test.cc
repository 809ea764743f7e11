// The BSON writer of the data model: every kind written as the BSON reader presents it back
// (checked byte for byte against the same document built with libbson itself), and the values
// BSON cannot hold refused with their texts.
#include "vando/format/bson_writer.h"

#include <bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vando/ir/ir.h"

namespace vando::format {
namespace {

using IR = ir::IntermediateRepresentation;

// Takes the pairs by value so that keys and values can be moved into the map. Entries keep the
// order given and duplicate keys are not merged.
IR map_of(std::vector<std::pair<IR, IR>> entries) {
  IR::Map map;
  for (auto& [key, value] : entries) {
    map.entries.push_back(IR::MapEntry{std::move(key), std::move(value)});
  }
  return IR(std::move(map));
}

// Built with push_back and moves because a braced initializer list would copy its elements.
std::vector<IR> list(IR a, IR b) {
  std::vector<IR> v;
  v.push_back(std::move(a));
  v.push_back(std::move(b));
  return v;
}

// Folds both outcomes into one string, so a single EXPECT_EQ can check a refusal's exact text or,
// through "<ok>", that the tree was accepted.
std::string error_of(const IR& tree) {
  Result<std::vector<std::uint8_t>> r = write_bson(tree);
  return r ? "<ok>" : r.error().to_string();
}

TEST(BsonWriter, EveryKindAsTheReaderPresentsItBack) {
  IR::Struct inner{"Inner", {}};
  inner.fields.push_back({"kept", IR(std::int64_t{-7})});
  // A field holding nullopt is left out altogether, not written as null: the expected "struct"
  // document below has only "kept".
  inner.fields.push_back({"skipped", std::nullopt});
  IR tree = map_of({});
  // This reference points into tree, so tree must not be reassigned while add is in use.
  auto& entries = tree.get_if<IR::Map>()->entries;
  auto add = [&](const char* key, IR value) {
    entries.push_back(IR::MapEntry{IR(key), std::move(value)});
  };
  // The order of these calls must match the appends to expected, since the final comparison is on
  // raw bytes.
  add("bool", IR(true));
  add("i8", IR(std::int8_t{-3}));
  add("u16", IR(std::uint16_t{65535}));
  // 4000000000 is above the Int32 maximum of 2147483647, so Int64 is expected. The u64 below is
  // expected as Int64 too, although 5 would fit in Int32.
  add("u32", IR(std::uint32_t{4000000000u}));
  add("u64", IR(std::uint64_t{5}));
  add("f64", IR(2.5));
  add("char", IR(char32_t{0xE9}));
  // The explicit length 3 keeps the embedded NUL; without it the string would end after "t".
  add("text", IR(std::string("t\0x", 3)));
  add("bytes", IR(std::vector<std::uint8_t>{0, 255}));
  add("none", IR(IR::Option{}));
  add("unit", IR(IR::UnitStruct{"U"}));
  add("variant", IR(IR::UnitVariant{"E", 1, "Len"}));
  add("newtype", IR(IR::NewTypeVariant{"E", 0, "Stream", std::make_unique<IR>("Len")}));
  add("seq", IR(IR::Seq{list(IR(std::int32_t{1}), IR("two"))}));
  add("struct", IR(std::move(inner)));
  // Added directly because add only takes text keys. The integer key 7 is expected back as the
  // string "7".
  entries.push_back(IR::MapEntry{IR(std::uint64_t{7}), IR(IR::Unit{})});

  bson_t expected, child, grandchild;
  bson_init(&expected);
  BSON_APPEND_BOOL(&expected, "bool", true);
  BSON_APPEND_INT32(&expected, "i8", -3);
  BSON_APPEND_INT32(&expected, "u16", 65535);
  BSON_APPEND_INT64(&expected, "u32", 4000000000);
  BSON_APPEND_INT64(&expected, "u64", 5);
  BSON_APPEND_DOUBLE(&expected, "f64", 2.5);
  BSON_APPEND_UTF8(&expected, "char", "\xC3\xA9");
  // The plain function replaces the macro, which would measure the value with strlen and stop at
  // the NUL. Here -1 asks for strlen on the key only.
  bson_append_utf8(&expected, "text", -1, "t\0x", 3);
  const std::uint8_t bytes[] = {0, 255};
  BSON_APPEND_BINARY(&expected, "bytes", BSON_SUBTYPE_BINARY, bytes, 2);
  BSON_APPEND_NULL(&expected, "none");
  BSON_APPEND_NULL(&expected, "unit");
  BSON_APPEND_UTF8(&expected, "variant", "Len");
  BSON_APPEND_DOCUMENT_BEGIN(&expected, "newtype", &child);
  BSON_APPEND_UTF8(&child, "Stream", "Len");
  // The child must be closed before anything more is appended to the parent; after that the same
  // variable can serve for the array.
  bson_append_document_end(&expected, &child);
  BSON_APPEND_ARRAY_BEGIN(&expected, "seq", &child);
  // BSON arrays are stored as documents whose keys are the decimal indexes.
  BSON_APPEND_INT32(&child, "0", 1);
  BSON_APPEND_UTF8(&child, "1", "two");
  bson_append_array_end(&expected, &child);
  BSON_APPEND_DOCUMENT_BEGIN(&expected, "struct", &grandchild);
  BSON_APPEND_INT64(&grandchild, "kept", -7);
  bson_append_document_end(&expected, &grandchild);
  BSON_APPEND_NULL(&expected, "7");
  // Copied out before bson_destroy, which releases the buffer that bson_get_data points into.
  const std::vector<std::uint8_t> want(bson_get_data(&expected),
                                       bson_get_data(&expected) + expected.len);
  bson_destroy(&expected);

  Result<std::vector<std::uint8_t>> written = write_bson(tree);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, want);
  // The smallest document is a four-byte little-endian length, 5, which counts itself, plus the
  // closing zero byte.
  EXPECT_EQ(*write_bson(map_of({})), (std::vector<std::uint8_t>{5, 0, 0, 0, 0}));
}

TEST(BsonWriter, RefusesWhatBsonCannotHold) {
  IR deep = map_of({});
  // One empty map wrapped 100 times gives 101 nested maps, one past the limit named in the error.
  for (int i = 0; i < 100; ++i) {
    std::vector<std::pair<IR, IR>> one;
    one.emplace_back(IR("k"), std::move(deep));
    deep = map_of(std::move(one));
  }
  std::vector<std::pair<IR, IR>> bool_key, nul_key, big, small_enough;
  bool_key.emplace_back(IR(true), IR(1));
  nul_key.emplace_back(IR(std::string("a\0b", 3)), IR(1));
  big.emplace_back(IR("n"), IR(std::numeric_limits<std::uint64_t>::max()));
  // INT64_MAX is the largest value that fits, so it marks the accepted side of the range check
  // that the entry above fails.
  small_enough.emplace_back(IR("n"), IR(std::uint64_t{INT64_MAX}));
  EXPECT_EQ(error_of(IR(std::int32_t{1})), "a BSON document must be a map or a struct, not I32");
  EXPECT_EQ(error_of(map_of(std::move(bool_key))),
            "BSON keys must be strings or integers, not Bool");
  EXPECT_EQ(error_of(map_of(std::move(nul_key))), "BSON keys cannot hold a NUL character");
  EXPECT_EQ(error_of(map_of(std::move(big))),
            "integer 18446744073709551615 does not fit a BSON Int64");
  EXPECT_EQ(error_of(map_of(std::move(small_enough))), "<ok>");
  EXPECT_EQ(error_of(deep), "nesting deeper than 100 levels");
}

}  // namespace
}  // namespace vando::format
