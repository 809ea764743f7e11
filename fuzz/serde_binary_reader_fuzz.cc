// libFuzzer target for the compact binary reader.
//
// The first input byte picks the byte order (bit 0) and the shape to read (the other bits);
// the rest is read as that shape. Reading must never crash; a value that was read must write
// back, and what it writes must read back to a value that writes the same bytes again.
#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vando/format/serde_binary_reader.h"
#include "vando/format/serde_binary_writer.h"
#include "vando/serde/impls.h"

namespace {

using vando::Result;
using namespace vando::serde;  // NOLINT(google-build-using-namespace)

// A struct: { id: u32, name: string, tags: [optional string] }.
struct Record {
  std::uint32_t id = 0;
  std::string name;
  std::vector<std::optional<std::string>> tags;
  friend bool operator==(const Record&, const Record&) = default;
};

// An enum: Stop (unit), Wait(u32) (newtype), Move(i16, i16) (tuple),
// Set { key: string, value: optional f64 } (struct).
struct Command {
  // The enumerators keep the same order as kCommandVariants and as the indices 0 to 3 passed in
  // Serialize<Command>, so a new variant must be added in the same position in all three. Members
  // that the chosen kind does not use keep their defaults, which lets equality compare every
  // member whatever the kind.
  enum Kind { Stop, Wait, Move, Set } kind = Stop;
  std::uint32_t wait = 0;
  std::int16_t dx = 0, dy = 0;
  std::string key;
  std::optional<double> value;

  // Floats compare by their bits, so a NaN read back equals itself.
  friend bool operator==(const Command& a, const Command& b) {
    // An empty optional maps to nullopt and so equals only another empty one. Comparing bits also
    // tells 0.0 from -0.0, which a plain double comparison would not.
    auto bits = [](const std::optional<double>& v) {
      return v ? std::optional<std::uint64_t>(std::bit_cast<std::uint64_t>(*v)) : std::nullopt;
    };
    return a.kind == b.kind && a.wait == b.wait && a.dx == b.dx && a.dy == b.dy && a.key == b.key &&
           bits(a.value) == bits(b.value);
  }
};

// Same names, in the same order, as the serialize_field calls of Serialize<Record>.
constexpr std::string_view kRecordFields[] = {"id", "name", "tags"};
constexpr std::string_view kCommandVariants[] = {"Stop", "Wait", "Move", "Set"};
constexpr std::string_view kSetFields[] = {"key", "value"};

}  // namespace

template <>
struct vando::serde::Serialize<Record> {
  static Result<void> serialize(const Record& r, Serializer& s) {
    // The 3 announces the field count before any field is written, so it must match the
    // serialize_field calls below.
    SerializeStruct* st = VANDO_TRY(s.serialize_struct("Record", 3));
    VANDO_TRY(st->serialize_field("id", r.id));
    VANDO_TRY(st->serialize_field("name", r.name));
    VANDO_TRY(st->serialize_field("tags", r.tags));
    return st->end();
  }
};

// Reads a Record as a map keyed by field name, so fields are accepted in whatever order the map
// yields them. A repeated key overwrites the earlier value; a missing one is an error.
template <>
struct vando::serde::Deserialize<Record> {
  static Result<Record> deserialize(Deserializer& d) {
    struct V final : ValueVisitor<Record> {
      std::string expecting() const override { return "struct Record"; }
      Result<void> visit_map(MapAccess& map) override {
        Record r;
        // Presence is tracked apart from the values because 0, an empty name and an empty tag list
        // are all legitimate contents.
        bool id = false, name = false, tags = false;
        for (;;) {
          std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
          if (!key) break;
          if (*key == "id") {
            r.id = VANDO_TRY(map.next_value<std::uint32_t>());
            id = true;
          } else if (*key == "name") {
            r.name = VANDO_TRY(map.next_value<std::string>());
            name = true;
          } else if (*key == "tags") {
            r.tags = VANDO_TRY(map.next_value<std::vector<std::optional<std::string>>>());
            tags = true;
          } else {
            // The value of an unknown key still has to be consumed before the next key can be
            // asked for. If it cannot be skipped, that error ends the whole read.
            VANDO_TRY(map.next_value<IgnoredAny>());
          }
        }
        if (!id) return fail(DeError::missing_field("id"));
        if (!name) return fail(DeError::missing_field("name"));
        if (!tags) return fail(DeError::missing_field("tags"));
        // The visitor's result is set only after all three fields were seen, so a partly filled
        // Record never gets out.
        value = std::move(r);
        return {};
      }
    };
    return visit_with<Record>(
        V{}, [&](Visitor& v) { return d.deserialize_struct("Record", kRecordFields, v); });
  }
};

template <>
struct vando::serde::Serialize<Command> {
  static Result<void> serialize(const Command& c, Serializer& s) {
    switch (c.kind) {
      case Command::Stop:
        return s.serialize_unit_variant("Command", 0, "Stop");
      case Command::Wait:
        return s.serialize_newtype_variant("Command", 1, "Wait", c.wait);
      case Command::Move: {
        // The last argument is the element count: dx and dy, written in the order the Move visitor
        // reads them.
        SerializeSeq* seq = VANDO_TRY(s.serialize_tuple_variant("Command", 2, "Move", 2));
        VANDO_TRY(seq->serialize_element(c.dx));
        VANDO_TRY(seq->serialize_element(c.dy));
        return seq->end();
      }
      case Command::Set: {
        SerializeStruct* st = VANDO_TRY(s.serialize_struct_variant("Command", 3, "Set", 2));
        VANDO_TRY(st->serialize_field("key", c.key));
        VANDO_TRY(st->serialize_field("value", c.value));
        return st->end();
      }
    }
    // Reached only when kind holds none of the four enumerators, which Deserialize<Command> never
    // produces.
    return {};
  }
};

// Reads the variant name first, then picks the matching payload read. The Move and Set visitors do
// not return a value of their own; they write through `out` into the Command that visit_enum is
// building.
template <>
struct vando::serde::Deserialize<Command> {
  static Result<Command> deserialize(Deserializer& d) {
    struct Move final : Visitor {
      Command* out = nullptr;
      std::string expecting() const override { return "tuple variant Command::Move"; }
      Result<void> visit_seq(SeqAccess& seq) override {
        std::optional<std::int16_t> dx = VANDO_TRY(seq.next<std::int16_t>());
        // The argument is the number of elements found: 0 here, 1 when only dx was present, and 3
        // when something follows dy.
        if (!dx) return fail(invalid_length(0));
        std::optional<std::int16_t> dy = VANDO_TRY(seq.next<std::int16_t>());
        if (!dy) return fail(invalid_length(1));
        // Probes for a third element: only a sequence that ends after dy is accepted. A probe that
        // fails to read is returned as an error as well.
        std::optional<IgnoredAny> extra = VANDO_TRY(seq.next<IgnoredAny>());
        if (extra) return fail(invalid_length(3));
        out->dx = *dx;
        out->dy = *dy;
        return {};
      }
    };
    struct Set final : Visitor {
      Command* out = nullptr;
      std::string expecting() const override { return "struct variant Command::Set"; }
      Result<void> visit_map(MapAccess& map) override {
        bool key_seen = false;
        for (;;) {
          std::optional<std::string> key = VANDO_TRY(map.next_key<std::string>());
          if (!key) break;
          if (*key == "key") {
            out->key = VANDO_TRY(map.next_value<std::string>());
            key_seen = true;
          } else if (*key == "value") {
            // This field may be absent: the optional then stays empty and no error is raised,
            // whereas a missing key is rejected below.
            out->value = VANDO_TRY(map.next_value<std::optional<double>>());
          } else {
            // Stricter than Record, which tries to skip fields it does not know.
            return fail(DeError::unknown_field(*key, kSetFields));
          }
        }
        if (!key_seen) return fail(DeError::missing_field("key"));
        return {};
      }
    };
    struct V final : ValueVisitor<Command> {
      std::string expecting() const override { return "enum Command"; }
      Result<void> visit_enum(EnumAccess& data) override {
        std::string name;
        // The callback fills `name` while variant() runs, so the name is ready once the access to
        // the payload is returned.
        VariantAccess* access = VANDO_TRY(data.variant([&](Deserializer& id) -> Result<void> {
          name = VANDO_TRY(Deserialize<std::string>::deserialize(id));
          return {};
        }));
        Command c;
        if (name == "Stop") {
          // The kind is already Stop by default; the call checks that the variant carries no
          // payload.
          VANDO_TRY(access->unit_variant());
        } else if (name == "Wait") {
          c.kind = Command::Wait;
          VANDO_TRY(access->newtype_variant([&](Deserializer& inner) -> Result<void> {
            c.wait = VANDO_TRY(Deserialize<std::uint32_t>::deserialize(inner));
            return {};
          }));
        } else if (name == "Move") {
          c.kind = Command::Move;
          Move m;
          // The visitor points at the local `c`, so its read has to finish before `c` is moved
          // into the result.
          m.out = &c;
          VANDO_TRY(access->tuple_variant(2, m));
        } else if (name == "Set") {
          c.kind = Command::Set;
          Set s;
          s.out = &c;
          VANDO_TRY(access->struct_variant(kSetFields, s));
        } else {
          return fail(DeError::unknown_variant(name, kCommandVariants));
        }
        value = std::move(c);
        return {};
      }
    };
    return visit_with<Command>(
        V{}, [&](Visitor& v) { return d.deserialize_enum("Command", kCommandVariants, v); });
  }
};

namespace {

// Aborting is what makes the fuzzer record the input as a failure; the text on stderr tells which
// check was broken.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "serde_binary_reader_fuzz: %s\n", what);
  std::abort();
}

template <Deserializable T>
std::optional<T> read(std::span<const std::uint8_t> bytes, bool le) {
  // Stays empty unless the callback ran to its end, which lets a reported success without a value
  // be caught below.
  std::optional<T> out;
  Result<void> r = vando::format::with_serde_binary_deserializer(
      bytes, le, [&](Deserializer& d) -> Result<void> {
        out.emplace(VANDO_TRY(Deserialize<T>::deserialize(d)));
        return {};
      });
  if (!r) {
    // Every failure must carry a display text.
    if (r.error().to_string().empty()) die("error without text");
    return std::nullopt;
  }
  if (!out) die("read succeeded without a value");
  return out;
}

// Reads `input` as T; when that succeeds, checks that the value writes, that the bytes it
// writes read back, and that the value read back writes the same bytes.
template <class T>
void check(std::span<const std::uint8_t> input, bool le) {
  std::optional<T> value = read<T>(input, le);
  // Rejected input is a normal outcome; the round trip applies only to values that were read.
  if (!value) return;
  std::vector<std::uint8_t> first;
  if (!vando::format::write_serde_binary(*value, le, first)) die("a value read does not write");
  std::optional<T> again = read<T>(first, le);
  if (!again) die("written bytes do not read back");
  // Types without an equality operator are judged by their written bytes alone.
  if constexpr (std::equality_comparable<T>) {
    if (!(*again == *value)) die("round trip changed the value");
  }
  std::vector<std::uint8_t> second;
  if (!vando::format::write_serde_binary(*again, le, second)) die("second write failed");
  // The two writes are compared with each other and not with the input, so input in a form the
  // writer would not itself produce is still accepted.
  if (first != second) die("round trip changed the bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no byte order or shape to choose.
  if (size == 0) return 0;
  const bool le = (data[0] & 1) != 0;
  // A one-byte input leaves an empty span, which is still read as the chosen shape.
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  // For a first byte of 13, bit 0 is set, so `le` is true, and 13 >> 1 is 6, which selects the
  // Command list. For 21 the shift gives 10, which wraps to case 0. A new case needs the modulus
  // raised too, or it is never reached.
  switch ((data[0] >> 1) % 10) {
    case 0:
      check<std::string>(input, le);
      break;
    case 1:
      check<std::vector<std::optional<std::string>>>(input, le);
      break;
    case 2:
      check<std::vector<std::uint16_t>>(input, le);
      break;
    case 3: {
      // A byte string is the whole input, byte for byte.
      std::optional<ByteBuf> b = read<ByteBuf>(input, le);
      // Unlike check, which returns quietly when a read fails, this demands success for every
      // input, the empty one included.
      if (!b || b->bytes.size() != input.size() ||
          !std::equal(input.begin(), input.end(), b->bytes.begin())) {
        die("a byte string is not the whole input");
      }
      check<ByteBuf>(input, le);
      break;
    }
    case 4:
      check<std::optional<std::vector<char32_t>>>(input, le);
      break;
    case 5:
      check<Record>(input, le);
      break;
    case 6:
      // A list of commands lets one input mix variants, so an error in how much one payload
      // consumes shows up in the elements after it.
      check<std::vector<Command>>(input, le);
      break;
    case 7:
      check<std::vector<std::vector<std::int64_t>>>(input, le);
      break;
    case 8:
      check<std::vector<ByteBuf>>(input, le);
      break;
    case 9:
      // The format cannot skip what it does not know.
      if (read<IgnoredAny>(input, le)) die("a generic read succeeded");
      break;
  }
  return 0;
}
