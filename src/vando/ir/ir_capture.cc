// Capture: a tree made from whatever a reader holds (Deserialize<IntermediateRepresentation>).
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "vando/ir/ir.h"

namespace vando::ir {

using IR = IntermediateRepresentation;

namespace {

// Capturing from a reader refuses items nested deeper than this.
constexpr int kMaxCaptureDepth = 128;

// Declared ahead because it and CaptureVisitor call each other: capture() makes a visitor, and the
// visitor's nested visits call capture() again.
Result<IR> capture(serde::Deserializer& d, int depth);

// Holds the result for a single item. Nested items are captured by visitors of their own, so a
// tree is built from the inside out and each finished part is moved into its parent.
class CaptureVisitor final : public serde::Visitor {
 public:
  explicit CaptureVisitor(int depth) : depth_(depth) {}

  // Empty until a visit succeeds; an error in a nested capture returns before keep() and leaves it
  // empty.
  std::optional<IR> tree;

  std::string expecting() const override { return "any value"; }

  Result<void> visit_bool(bool v) override { return keep(v); }
  Result<void> visit_i8(std::int8_t v) override { return keep(v); }
  Result<void> visit_i16(std::int16_t v) override { return keep(v); }
  Result<void> visit_i32(std::int32_t v) override { return keep(v); }
  Result<void> visit_i64(std::int64_t v) override { return keep(v); }
  Result<void> visit_i128(serde::i128 v) override { return keep(v); }
  Result<void> visit_u8(std::uint8_t v) override { return keep(v); }
  Result<void> visit_u16(std::uint16_t v) override { return keep(v); }
  Result<void> visit_u32(std::uint32_t v) override { return keep(v); }
  Result<void> visit_u64(std::uint64_t v) override { return keep(v); }
  Result<void> visit_u128(serde::u128 v) override { return keep(v); }
  Result<void> visit_f32(float v) override { return keep(v); }
  Result<void> visit_f64(double v) override { return keep(v); }
  Result<void> visit_char(char32_t v) override { return keep(v); }
  Result<void> visit_str(std::string_view v) override { return keep(std::string(v)); }
  Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
    return keep(std::vector<std::uint8_t>(v.begin(), v.end()));
  }
  Result<void> visit_none() override { return keep(IR::Option{}); }
  Result<void> visit_some(serde::Deserializer& d) override {
    IR inner = VANDO_TRY(capture(d, depth_ + 1));
    return keep(IR::Option{std::make_unique<IR>(std::move(inner))});
  }
  Result<void> visit_unit() override { return keep(IR::Unit{}); }
  Result<void> visit_newtype_struct(serde::Deserializer& d) override {
    IR inner = VANDO_TRY(capture(d, depth_ + 1));
    return keep(IR::NewTypeStruct{"", std::make_unique<IR>(std::move(inner))});
  }
  Result<void> visit_seq(serde::SeqAccess& seq) override {
    std::vector<IR> elements;
    // The hint only presizes the vector and is capped, so a hint of 1000000 reserves room for 4096
    // elements; a longer sequence still grows through push_back.
    if (auto hint = seq.size_hint()) elements.reserve(std::min<std::size_t>(*hint, 4096));
    for (;;) {
      bool more = VANDO_TRY(seq.next_element([&](serde::Deserializer& d) -> Result<void> {
        // A failure here returns from the lambda only, so it reaches visit_seq through the result
        // of next_element.
        elements.push_back(VANDO_TRY(capture(d, depth_ + 1)));
        return {};
      }));
      if (!more) break;
    }
    return keep(IR::Seq{std::move(elements)});
  }
  Result<void> visit_map(serde::MapAccess& map) override {
    std::vector<IR::MapEntry> entries;
    if (auto hint = map.size_hint()) entries.reserve(std::min<std::size_t>(*hint, 4096));
    for (;;) {
      // Both holders are new in each round, and an entry is stored only once its key and then its
      // value have been captured.
      std::optional<IR> key;
      bool more = VANDO_TRY(map.next_key([&](serde::Deserializer& d) -> Result<void> {
        key.emplace(VANDO_TRY(capture(d, depth_ + 1)));
        return {};
      }));
      if (!more) break;
      std::optional<IR> value;
      VANDO_TRY(map.next_value([&](serde::Deserializer& d) -> Result<void> {
        value.emplace(VANDO_TRY(capture(d, depth_ + 1)));
        return {};
      }));
      entries.push_back(IR::MapEntry{std::move(*key), std::move(*value)});
    }
    return keep(IR::Map{std::move(entries)});
  }

 private:
  template <class T>
  Result<void> keep(T&& value) {
    // The exact type of the argument picks the kind, with no widening: a std::int8_t becomes I8,
    // not I32.
    tree.emplace(std::forward<T>(value));
    return {};
  }

  int depth_;
};

// The tree check comes before the depth check, so a subtree held by an IrDeserializer is cloned
// whole at whatever depth it is met.
Result<IR> capture(serde::Deserializer& d, int depth) {
  // A tree captures itself exactly, names and all.
  if (auto* tree_reader = dynamic_cast<IrDeserializer*>(&d)) return tree_reader->tree().clone();
  // The outermost item has depth 0 and each nesting step adds one, so an item at depth 128 is
  // still accepted and one at 129 is refused.
  if (depth > kMaxCaptureDepth) {
    return fail(serde::DeError::custom(
        fmt::format("recursion limit exceeded: nesting deeper than {} levels", kMaxCaptureDepth)));
  }
  CaptureVisitor visitor(depth);
  VANDO_TRY(d.deserialize_any(visitor));
  // Catches a reader that reports success without calling a visit method, which would leave an
  // empty optional to be dereferenced below.
  if (!visitor.tree) return fail(serde::DeError::custom("the reader visited nothing"));
  return std::move(*visitor.tree);
}

}  // namespace

}  // namespace vando::ir

vando::Result<vando::ir::IntermediateRepresentation> vando::serde::Deserialize<
    vando::ir::IntermediateRepresentation>::deserialize(serde::Deserializer& d) {
  return ir::capture(d, 0);
}
