// The tree's writer: Serialiser, its builders and to_ir.
#include "vando/ir/ir_writer.h"

#include <algorithm>
#include <utility>

namespace vando::ir {

using IR = IntermediateRepresentation;
using Kind = IR::Kind;

namespace {

// Builders reserve the announced length up front, but never more than this many elements: a
// wrong announcement must not allocate without bound (the vector still grows as needed).
constexpr std::size_t kMaxReserve = std::size_t{1} << 16;

// Wraps from the inside out: the builder's error kind goes into a SeqBuilderError, then into the
// SeqError alternative of SerialisationError. map_error and struct_error do the same for their
// builders.
SerialisationError seq_error(SeqBuilderError::Kind v) {
  return SerialisationError(SerialisationError::SeqError{SeqBuilderError(std::move(v))});
}
SerialisationError map_error(MapBuilderError::Kind v) {
  return SerialisationError(SerialisationError::MapError{MapBuilderError(std::move(v))});
}
SerialisationError struct_error(StructBuilderError::Kind v) {
  return SerialisationError(SerialisationError::StructError{StructBuilderError(std::move(v))});
}

// The first field stays empty because the builders refuse at the first excess element, when the
// final count is not yet known. Mind the field order: required comes second here but first in
// TooFewElements.
RequiredSizeError too_many(std::size_t required) {
  return RequiredSizeError(RequiredSizeError::TooManyElements{std::nullopt, required});
}
RequiredSizeError too_few(std::size_t required, std::size_t actual) {
  return RequiredSizeError(RequiredSizeError::TooFewElements{required, actual});
}

SerialisationError used_after_end() { return SerialisationError::custom("builder used after end"); }

// Writes one nested value (element, key, value, field, some, newtype) with a fresh Serialiser.
std::expected<IR, SerialisationError> write_nested(serde::SerRef value) {
  // A Serialiser takes one value, so each nested value needs its own. Values nested in this one
  // come back through here, so stack use grows with the nesting depth.
  Serialiser s;
  if (auto r = value.serialize(s); !r) {
    // Turns the general error back into a SerialisationError, which the builders can then box
    // inside their own errors.
    return std::unexpected(SerialisationError::from_error(std::move(r).error()));
  }
  // Success from serialize() does not prove that a tree exists: the object may have written
  // nothing, or opened a builder and not called end(). Both cases leave take() empty and become
  // the error below.
  if (std::optional<IR> tree = s.take()) return std::move(*tree);
  return std::unexpected(SerialisationError::custom("no complete value was written"));
}

// A SerialisationError can hold a builder error that in turn holds a SerialisationError, so the
// inner one has to sit behind a pointer.
std::unique_ptr<SerialisationError> boxed(SerialisationError e) {
  return std::make_unique<SerialisationError>(std::move(e));
}

}  // namespace

// The name and variant are kept as views and read again in end(), so their characters must stay
// valid at least until then.
SeqBuilder::SeqBuilder(Serialiser& owner, Kind kind, std::string_view name,
                       std::uint32_t variant_index, std::string_view variant,
                       std::optional<std::size_t> required)
    : owner_(&owner),
      kind_(kind),
      variant_index_(variant_index),
      name_(name),
      variant_(variant),
      required_(required) {
  // An announced length of 3 reserves 3 elements, while 1,000,000 reserves 65,536. The full
  // announced length still applies as the limit in serialize_element and end().
  if (required_) elements_.reserve(std::min(*required_, kMaxReserve));
}

Result<void> SeqBuilder::serialize_element(serde::SerRef value) {
  if (ended_) return fail(used_after_end());
  // Tested before the value is written, so an excess element costs no work. With a required length
  // of 2, the third call fails with TooManyElements and the two kept elements stay.
  if (required_ && elements_.size() >= *required_) {
    return fail(seq_error(SeqBuilderError::RequiredSizeError{too_many(*required_)}));
  }
  auto tree = write_nested(value);
  if (!tree) {
    // The failed element was not added, so the current size is its zero-based index: a failure
    // after two kept elements reports 2.
    return fail(seq_error(SeqBuilderError::ElementSerialisationError{boxed(std::move(tree.error())),
                                                                     elements_.size()}));
  }
  elements_.push_back(std::move(*tree));
  return {};
}

// Moves the elements into the tree variant chosen by kind_ and stores it in the owner, where
// take() finds it.
Result<void> SeqBuilder::end() {
  if (ended_) return fail(used_after_end());
  // ended_ is still false on this path, so the builder remains usable: with 2 of 3 elements this
  // fails with TooFewElements{3, 2}, and after one more element end() can succeed.
  if (required_ && elements_.size() < *required_) {
    return fail(
        seq_error(SeqBuilderError::RequiredSizeError{too_few(*required_, elements_.size())}));
  }
  // From here on the elements are given away, so both methods must refuse further calls.
  ended_ = true;
  switch (kind_) {
    case Kind::Tuple:
      owner_->tree_.emplace(IR::Tuple{std::move(elements_)});
      break;
    case Kind::TupleStruct:
      owner_->tree_.emplace(IR::TupleStruct{name_, std::move(elements_)});
      break;
    case Kind::TupleVariant:
      owner_->tree_.emplace(
          IR::TupleVariant{name_, variant_index_, variant_, std::move(elements_)});
      break;
    // Covers Kind::Seq, and would also turn an unexpected kind into a plain sequence. A new
    // sequence-like kind therefore needs its own case.
    default:
      owner_->tree_.emplace(IR::Seq{std::move(elements_)});
      break;
  }
  return {};
}

MapBuilder::MapBuilder(Serialiser& owner, std::optional<std::size_t> required)
    : owner_(&owner), required_(required) {
  if (required_) entries_.reserve(std::min(*required_, kMaxReserve));
}

// Holds the key in pending_key_ until serialize_value completes the entry. Keys are not compared
// with earlier ones, so duplicates become separate entries in the order written.
Result<void> MapBuilder::serialize_key(serde::SerRef key) {
  if (ended_) return fail(used_after_end());
  // The number of complete entries is also the index of the entry still waiting for its value.
  if (pending_key_) return fail(map_error(MapBuilderError::KeyWithNoValue{entries_.size()}));
  // The limit is tested for keys alone: a value completes an entry whose key was already admitted,
  // so it cannot exceed the limit.
  if (required_ && entries_.size() >= *required_) {
    return fail(map_error(MapBuilderError::RequiredSizeError{too_many(*required_)}));
  }
  auto tree = write_nested(key);
  if (!tree) {
    return fail(map_error(MapBuilderError::KeySerialisationError{boxed(std::move(tree.error()))}));
  }
  pending_key_.emplace(std::move(*tree));
  return {};
}

// If writing the value fails, the pending key stays, so the next call must again be a value and
// not a key.
Result<void> MapBuilder::serialize_value(serde::SerRef value) {
  if (ended_) return fail(used_after_end());
  if (!pending_key_) return fail(map_error(MapBuilderError::ValueBeforeKey{}));
  auto tree = write_nested(value);
  if (!tree) {
    return fail(
        map_error(MapBuilderError::ValueSerialisationError{boxed(std::move(tree.error()))}));
  }
  entries_.push_back(IR::MapEntry{std::move(*pending_key_), std::move(*tree)});
  // Moving from the optional's content leaves the optional engaged. Without this reset the next
  // key would be refused with KeyWithNoValue.
  pending_key_.reset();
  return {};
}

Result<void> MapBuilder::end() {
  if (ended_) return fail(used_after_end());
  // A key without a value is reported ahead of a short count: with 2 entries required, one
  // complete and one key pending, the error is KeyWithNoValue{1}, not TooFewElements.
  if (pending_key_) return fail(map_error(MapBuilderError::KeyWithNoValue{entries_.size()}));
  if (required_ && entries_.size() < *required_) {
    return fail(
        map_error(MapBuilderError::RequiredSizeError{too_few(*required_, entries_.size())}));
  }
  ended_ = true;
  owner_->tree_.emplace(IR::Map{std::move(entries_)});
  return {};
}

StructBuilder::StructBuilder(Serialiser& owner, Kind kind, std::string_view name,
                             std::uint32_t variant_index, std::string_view variant,
                             std::size_t required)
    : owner_(&owner),
      kind_(kind),
      variant_index_(variant_index),
      name_(name),
      variant_(variant),
      required_(required) {
  fields_.reserve(std::min(required_, kMaxReserve));
}

// Shared by serialize_field and skip_field, so both draw on the same slots. With 2 required, one
// written and one skipped field fill the struct, and a third call of either sort is refused.
Result<void> StructBuilder::check_room() const {
  if (ended_) return fail(used_after_end());
  if (fields_.size() >= required_) {
    return fail(struct_error(StructBuilderError::RequiredSizeError{too_many(required_)}));
  }
  return {};
}

Result<void> StructBuilder::serialize_field(std::string_view name, serde::SerRef value) {
  VANDO_TRY(check_room());
  auto tree = write_nested(value);
  if (!tree) {
    // The field name is copied into the error, which can outlive the characters the caller passed.
    return fail(struct_error(StructBuilderError::FieldSerialisationError{
        boxed(std::move(tree.error())), std::string(name)}));
  }
  fields_.push_back(IR::StructField{name, std::move(*tree)});
  return {};
}

Result<void> StructBuilder::skip_field(std::string_view name) {
  VANDO_TRY(check_room());
  // The empty value marks the slot as skipped while keeping its name and its position among the
  // fields.
  fields_.push_back(IR::StructField{name, std::nullopt});
  return {};
}

Result<void> StructBuilder::end() {
  if (ended_) return fail(used_after_end());
  // Skipped slots count here too: with 3 required, two written fields and one skipped one are
  // enough.
  if (fields_.size() < required_) {
    return fail(
        struct_error(StructBuilderError::RequiredSizeError{too_few(required_, fields_.size())}));
  }
  ended_ = true;
  // open_struct is called with Struct or StructVariant, so the other branch stands for a plain
  // struct.
  if (kind_ == Kind::StructVariant) {
    owner_->tree_.emplace(IR::StructVariant{name_, variant_index_, variant_, std::move(fields_)});
  } else {
    owner_->tree_.emplace(IR::Struct{name_, std::move(fields_)});
  }
  return {};
}

std::optional<IR> Serialiser::take() noexcept {
  // Moving out of an optional leaves it engaged with a moved-from tree, so the reset is what makes
  // a second take() return nothing.
  std::optional<IR> out = std::move(tree_);
  tree_.reset();
  return out;
}

Result<void> Serialiser::check_unused() const {
  // Index 0 is the monostate, meaning that no builder was opened. An opened builder stays in the
  // variant even after end(), and refusing further values also keeps a later emplace from
  // destroying a builder the caller still points to.
  if (tree_ || builder_.index() != 0) {
    return fail(SerialisationError::custom("a serialiser takes exactly one value"));
  }
  return {};
}

// Common last step of all values that need no builder: the tree is complete as soon as it is
// stored, without an end().
Result<void> Serialiser::put(IR tree) {
  VANDO_TRY(check_unused());
  tree_.emplace(std::move(tree));
  return {};
}

Result<void> Serialiser::serialize_bool(bool v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i8(std::int8_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i16(std::int16_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i32(std::int32_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i64(std::int64_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_i128(serde::i128 v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u8(std::uint8_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u16(std::uint16_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u32(std::uint32_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u64(std::uint64_t v) { return put(IR(v)); }
Result<void> Serialiser::serialize_u128(serde::u128 v) { return put(IR(v)); }
Result<void> Serialiser::serialize_f32(float v) { return put(IR(v)); }
Result<void> Serialiser::serialize_f64(double v) { return put(IR(v)); }
Result<void> Serialiser::serialize_char(char32_t v) { return put(IR(v)); }
// Copies the text, so the tree does not depend on the caller's buffer; serialize_bytes does the
// same for bytes.
Result<void> Serialiser::serialize_str(std::string_view v) { return put(IR(std::string(v))); }

Result<void> Serialiser::serialize_bytes(std::span<const std::uint8_t> v) {
  return put(IR(std::vector<std::uint8_t>(v.begin(), v.end())));
}

Result<void> Serialiser::serialize_none() { return put(IR(IR::Option{})); }

Result<void> Serialiser::serialize_some(serde::SerRef value) {
  // Tested before the nested write so that a used Serialiser does not run the inner object's
  // serialisation for nothing; put() tests again when storing. The newtype methods follow the same
  // order.
  VANDO_TRY(check_unused());
  auto tree = write_nested(value);
  // The inner error is passed on without a layer for the option, unlike the builders, which add
  // the element index or field name.
  if (!tree) return fail(std::move(tree.error()));
  return put(IR(IR::Option{std::make_unique<IR>(std::move(*tree))}));
}

Result<void> Serialiser::serialize_unit() { return put(IR(IR::Unit{})); }

Result<void> Serialiser::serialize_unit_struct(std::string_view name) {
  return put(IR(IR::UnitStruct{name}));
}

Result<void> Serialiser::serialize_unit_variant(std::string_view name, std::uint32_t index,
                                                std::string_view variant) {
  return put(IR(IR::UnitVariant{name, index, variant}));
}

Result<void> Serialiser::serialize_newtype_struct(std::string_view name, serde::SerRef value) {
  VANDO_TRY(check_unused());
  auto tree = write_nested(value);
  if (!tree) return fail(std::move(tree.error()));
  return put(IR(IR::NewTypeStruct{name, std::make_unique<IR>(std::move(*tree))}));
}

Result<void> Serialiser::serialize_newtype_variant(std::string_view name, std::uint32_t index,
                                                   std::string_view variant, serde::SerRef value) {
  VANDO_TRY(check_unused());
  auto tree = write_nested(value);
  if (!tree) return fail(std::move(tree.error()));
  return put(IR(IR::NewTypeVariant{name, index, variant, std::make_unique<IR>(std::move(*tree))}));
}

Result<serde::SerializeSeq*> Serialiser::open_seq(Kind kind, std::string_view name,
                                                  std::uint32_t index, std::string_view variant,
                                                  std::optional<std::size_t> length) {
  VANDO_TRY(check_unused());
  // The builder lives inside this Serialiser and points back to it. The caller gets a borrowed
  // pointer, valid no longer than the Serialiser, and must call end() through it for a tree to
  // appear.
  SeqBuilder& b = builder_.emplace<SeqBuilder>(*this, kind, name, index, variant, length);
  return static_cast<serde::SerializeSeq*>(&b);
}

Result<serde::SerializeSeq*> Serialiser::serialize_seq(std::optional<std::size_t> length) {
  // Without a length the builder accepts any number of elements, and end() has no count to check.
  return open_seq(Kind::Seq, {}, 0, {}, length);
}

Result<serde::SerializeSeq*> Serialiser::serialize_tuple(std::size_t length) {
  // A tuple's length is always present, so it is enforced even when 0: the first element is then
  // refused and end() succeeds at once.
  return open_seq(Kind::Tuple, {}, 0, {}, length);
}

Result<serde::SerializeSeq*> Serialiser::serialize_tuple_struct(std::string_view name,
                                                                std::size_t length) {
  return open_seq(Kind::TupleStruct, name, 0, {}, length);
}

Result<serde::SerializeSeq*> Serialiser::serialize_tuple_variant(std::string_view name,
                                                                 std::uint32_t index,
                                                                 std::string_view variant,
                                                                 std::size_t length) {
  return open_seq(Kind::TupleVariant, name, index, variant, length);
}

Result<serde::SerializeMap*> Serialiser::serialize_map(std::optional<std::size_t> length) {
  VANDO_TRY(check_unused());
  // Tested before the builder is created, so a refused length leaves this Serialiser unused and
  // another value can still be written. A length equal to the maximum passes.
  if (length && *length > MapBuilderError::kMaximumSize) {
    return fail(map_error(MapBuilderError::ExceedsMaximumPossibleSize{*length}));
  }
  MapBuilder& b = builder_.emplace<MapBuilder>(*this, length);
  return static_cast<serde::SerializeMap*>(&b);
}

Result<serde::SerializeStruct*> Serialiser::open_struct(Kind kind, std::string_view name,
                                                        std::uint32_t index,
                                                        std::string_view variant,
                                                        std::size_t length) {
  VANDO_TRY(check_unused());
  StructBuilder& b = builder_.emplace<StructBuilder>(*this, kind, name, index, variant, length);
  return static_cast<serde::SerializeStruct*>(&b);
}

Result<serde::SerializeStruct*> Serialiser::serialize_struct(std::string_view name,
                                                             std::size_t length) {
  return open_struct(Kind::Struct, name, 0, {}, length);
}

Result<serde::SerializeStruct*> Serialiser::serialize_struct_variant(std::string_view name,
                                                                     std::uint32_t index,
                                                                     std::string_view variant,
                                                                     std::size_t length) {
  return open_struct(Kind::StructVariant, name, index, variant, length);
}

// The root value takes the same path as a nested one, so an object that reports success without
// completing a value fails here too.
Result<IR> to_ir(serde::SerRef value) {
  auto tree = write_nested(value);
  if (!tree) return fail(std::move(tree.error()));
  return std::move(*tree);
}

}  // namespace vando::ir
