// The read-schema cache on its own: what the stream tests do not reach, as they meet a few
// schemas only. Replacement in order of addition once full (a key added again takes no slot),
// decoder classes kept apart, and the size bound of byte keys.
#include "vando/storage/read_schema_cache.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vando::storage {
namespace {

struct Schema : ValueAndSchemaDeserialiseSeed::ReadSchema {};
struct DecoderA {};
struct DecoderB {};

TEST(ReadSchemaCache, KeepsTheLatestAdditionsUpToItsCapacity) {
  // A key is a row id and the decoder's class: 'a' or 'b'.
  using Key = std::pair<std::int64_t, char>;
  struct Case {
    std::string name;
    std::vector<Key> adds;
    std::vector<Key> kept;
    std::vector<Key> gone;
  };
  const std::vector<Case> cases = {
      {"up to capacity", {{1, 'a'}, {2, 'a'}, {3, 'a'}}, {{1, 'a'}, {2, 'a'}, {3, 'a'}}, {}},
      {"the first added goes first",
       {{1, 'a'}, {2, 'a'}, {3, 'a'}, {4, 'a'}},
       {{2, 'a'}, {3, 'a'}, {4, 'a'}},
       {{1, 'a'}}},
      {"round and round",
       {{1, 'a'}, {2, 'a'}, {3, 'a'}, {4, 'a'}, {5, 'a'}, {6, 'a'}, {7, 'a'}},
       {{5, 'a'}, {6, 'a'}, {7, 'a'}},
       {{1, 'a'}, {2, 'a'}, {3, 'a'}, {4, 'a'}}},
      {"a key added again takes no slot and keeps its first schema",
       {{1, 'a'}, {2, 'a'}, {1, 'a'}, {3, 'a'}, {1, 'a'}, {4, 'a'}},
       {{2, 'a'}, {3, 'a'}, {4, 'a'}},
       {{1, 'a'}}},
      {"decoder classes kept apart",
       {{1, 'a'}, {1, 'b'}, {2, 'b'}},
       {{1, 'a'}, {1, 'b'}, {2, 'b'}},
       {{2, 'a'}, {3, 'b'}}},
  };
  auto decoder = [](char c) -> const std::type_info& {
    return c == 'a' ? typeid(DecoderA) : typeid(DecoderB);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadSchemaCache<std::int64_t, 3> cache;
    std::map<Key, ReadSchemaCache<std::int64_t, 3>::ReadSchemaPtr> first;
    for (const Key& k : c.adds) {
      auto schema = std::make_shared<const Schema>();
      first.try_emplace(k, schema);
      cache.add(k.first, decoder(k.second), schema);
    }
    for (const Key& k : c.kept) {
      SCOPED_TRACE(std::to_string(k.first) + k.second);
      EXPECT_EQ(cache.find(k.first, decoder(k.second)), first.at(k));
    }
    for (const Key& k : c.gone) {
      SCOPED_TRACE(std::to_string(k.first) + k.second);
      EXPECT_EQ(cache.find(k.first, decoder(k.second)), nullptr);
    }
  }
}

TEST(ReadSchemaCache, ByteKeysAreComparedByContentAndBounded) {
  using Cache = ReadSchemaCache<std::vector<std::uint8_t>, 8>;
  constexpr std::size_t kMax = ReadSchemaKey<std::vector<std::uint8_t>>::kMaxBytes;
  struct Case {
    std::size_t size;
    bool kept;
  };
  for (const Case& c : {Case{0, true}, Case{5, true}, Case{kMax, true}, Case{kMax + 1, false}}) {
    SCOPED_TRACE(c.size);
    Cache cache;
    std::vector<std::uint8_t> bytes(c.size);
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto schema = std::make_shared<const Schema>();
    cache.add(bytes, typeid(DecoderA), schema);
    // Looked up through another buffer with the same bytes.
    const std::vector<std::uint8_t> copy = bytes;
    EXPECT_EQ(cache.find(copy, typeid(DecoderA)), c.kept ? schema : nullptr);
    EXPECT_EQ(cache.find(copy, typeid(DecoderB)), nullptr);
    if (c.size > 0) {
      std::vector<std::uint8_t> changed = bytes;
      changed.back() ^= 1;
      EXPECT_EQ(cache.find(changed, typeid(DecoderA)), nullptr);
      EXPECT_EQ(cache.find(std::span(bytes).first(c.size - 1), typeid(DecoderA)), nullptr);
    }
  }
}

}  // namespace
}  // namespace vando::storage
