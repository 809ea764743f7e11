// Errors of the in-memory value tree (ir.h).
//
// Writer side: every failure of the Serialiser and its builders is one SerialisationError, which
// says which builder failed and why (a length requirement, a map's key/value pairing, an element
// that could not be written, or a type's own message).
//
// Reader side: a tree read by reference reports one DeserialisationError per failed request; it
// wraps the error of the accessor or shape that failed (sequence, map, struct, variants,
// newtype struct) or, for a visitor's own failure on a scalar, the visitor's error.
//
// Each error type is a tagged union (KindError, error/kind_error.h): the alternatives are the
// structs listed in its Kind, named as members of the error (SeqAccessError::VisitorError), and the
// debug text names the alternative. Inner errors are exposed as source(). Everything an error
// carries is owned, so an error outlives the tree it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/kind_error.h"

namespace vando::ir {

// ---------------------------------------------------------------- writer errors

struct RequiredSizeErrorAlternatives {
  // end() came after fewer than `expected` elements.
  struct TooFewElements {
    std::size_t expected;
    std::size_t actual;
  };
  // More elements than allowed. A builder refusing an extra element reports no `expected` and
  // its required count as `actual` ("expected more, but received 2").
  struct TooManyElements {
    std::optional<std::size_t> expected;
    std::size_t actual;
  };
  using Kind = std::variant<TooFewElements, TooManyElements>;
};

// A builder's required count (of elements, entries or fields) was not met.
class RequiredSizeError final : public KindError<RequiredSizeError, RequiredSizeErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::ser::RequiredSizeError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
};

class SerialisationError;

// The alternatives below that hold a SerialisationError box it: it is not complete here. The
// errors holding them define their constructors and destructor where it is (ir_error.cc).

struct SeqBuilderErrorAlternatives {
  struct RequiredSizeError {
    ::vando::ir::RequiredSizeError error;
  };
  // The element at `index` (0-based) failed to write itself.
  struct ElementSerialisationError {
    std::unique_ptr<SerialisationError> error;  // never null
    std::size_t index;
  };
  using Kind = std::variant<RequiredSizeError, ElementSerialisationError>;
};

// Failure of a sequence, tuple, tuple struct or tuple variant builder.
class SeqBuilderError final : public KindError<SeqBuilderError, SeqBuilderErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::ser::SeqBuilderError";

  explicit SeqBuilderError(Kind v) noexcept;
  SeqBuilderError(SeqBuilderError&&) noexcept;
  SeqBuilderError& operator=(SeqBuilderError&&) noexcept;
  ~SeqBuilderError() override;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct StructBuilderErrorAlternatives {
  struct RequiredSizeError {
    ::vando::ir::RequiredSizeError error;
  };
  // The value of field `field` failed to write itself.
  struct FieldSerialisationError {
    std::unique_ptr<SerialisationError> error;  // never null
    std::string field;
  };
  using Kind = std::variant<RequiredSizeError, FieldSerialisationError>;
};

// Failure of a struct or struct variant builder.
class StructBuilderError final
    : public KindError<StructBuilderError, StructBuilderErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::ser::StructBuilderError";

  explicit StructBuilderError(Kind v) noexcept;
  StructBuilderError(StructBuilderError&&) noexcept;
  StructBuilderError& operator=(StructBuilderError&&) noexcept;
  ~StructBuilderError() override;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct MapBuilderErrorAlternatives {
  // The announced length is above MapBuilderError::kMaximumSize.
  struct ExceedsMaximumPossibleSize {
    std::size_t size;
  };
  struct RequiredSizeError {
    ::vando::ir::RequiredSizeError error;
  };
  struct KeySerialisationError {
    std::unique_ptr<SerialisationError> error;  // never null
  };
  struct ValueSerialisationError {
    std::unique_ptr<SerialisationError> error;  // never null
  };
  // The key of the pair at `position` (0-based) got no value before the next key or end().
  struct KeyWithNoValue {
    std::size_t position;
  };
  // A value came while no key was waiting for one.
  struct ValueBeforeKey {};
  using Kind = std::variant<ExceedsMaximumPossibleSize, RequiredSizeError, KeySerialisationError,
                            ValueSerialisationError, KeyWithNoValue, ValueBeforeKey>;
};

// Failure of a map builder.
class MapBuilderError final : public KindError<MapBuilderError, MapBuilderErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::ser::MapBuilderError";
  // The largest number of entries a map may announce.
  static constexpr std::uint64_t kMaximumSize = 9223372036854775807ULL;

  explicit MapBuilderError(Kind v) noexcept;
  MapBuilderError(MapBuilderError&&) noexcept;
  MapBuilderError& operator=(MapBuilderError&&) noexcept;
  ~MapBuilderError() override;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct SerialisationErrorAlternatives {
  struct SeqError {
    SeqBuilderError error;
  };
  struct MapError {
    MapBuilderError error;
  };
  struct StructError {
    StructBuilderError error;
  };
  // A type's own message, shown alone.
  struct Custom {
    std::string message;
  };
  using Kind = std::variant<SeqError, MapError, StructError, Custom>;
};

// Every failure of the Serialiser, one per write.
class SerialisationError final
    : public KindError<SerialisationError, SerialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::ser::SerialisationError";
  using KindError::KindError;

  static SerialisationError custom(std::string message) {
    return SerialisationError(Custom{std::move(message)});
  }
  // Any error a Serialize implementation returned, as a SerialisationError: one is taken as it
  // is, a SerCustomError becomes Custom with the same message, any other error becomes Custom
  // with its display text.
  static SerialisationError from_error(VANDOError error);

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

// ---------------------------------------------------------------- reader errors

struct SeqAccessErrorAlternatives {
  // The visitor failed by itself.
  struct VisitorError {
    VANDOError error;
  };
  // Reading the element at `index` failed.
  struct ElementError {
    VANDOError error;
    std::size_t index;
  };
  // The visitor took `expected` elements of the `actual` the tree holds.
  struct InvalidLength {
    std::size_t expected;
    std::size_t actual;
  };
  using Kind = std::variant<VisitorError, ElementError, InvalidLength>;
};

// Failure while a visitor read a sequence, tuple or tuple struct.
class SeqAccessError final : public KindError<SeqAccessError, SeqAccessErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::SeqAccessError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct MapAccessErrorAlternatives {
  struct VisitorError {
    VANDOError error;
  };
  // A value was asked for while the key of pair `position` was not read yet.
  struct ValueBeforeKey {
    std::size_t position;
  };
  // A key was asked for while the value of pair `position` was not read yet.
  struct KeyBeforeValue {
    std::size_t position;
  };
  struct KeyError {
    VANDOError error;
  };
  // A value was asked for after the last pair.
  struct ValuePastEnd {};
  using Kind = std::variant<VisitorError, ValueBeforeKey, KeyBeforeValue, KeyError, ValuePastEnd>;
};

// Failure while a visitor read a map.
class MapAccessError final : public KindError<MapAccessError, MapAccessErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::MapAccessError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct StructAccessErrorAlternatives {
  struct VisitorError {
    VANDOError error;
  };
  struct FieldNameError {
    std::string field;
    std::size_t position;
    VANDOError error;
  };
  struct FieldValueError {
    std::string field;
    std::size_t position;
    VANDOError error;
  };
  // The routine expects `expected` fields; the tree has `actual`.
  struct FieldCountMismatch {
    std::size_t expected;
    std::size_t actual;
  };
  struct FieldNameMismatch {
    std::string expected;
    std::size_t position;
    std::string found;
  };
  struct ValuePastEnd {};
  using Kind = std::variant<VisitorError, FieldNameError, FieldValueError, FieldCountMismatch,
                            FieldNameMismatch, ValuePastEnd>;
};

// Failure while a visitor read a struct or struct variant. Positions count every field slot of
// the tree, skipped ones included.
class StructAccessError final : public KindError<StructAccessError, StructAccessErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::StructAccessError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct VariantErrorAlternatives {
  struct EnumNameMismatch {
    std::string expected;
    std::string found;
  };
  struct IndexOutOfBounds {
    std::uint32_t index;
    std::size_t variants;
  };
  struct VariantNameMismatch {
    std::string expected;
    std::string found;
  };
  using Kind = std::variant<EnumNameMismatch, IndexOutOfBounds, VariantNameMismatch>;
};

// A variant tree does not match the enum a routine asked for.
class VariantError final : public KindError<VariantError, VariantErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::VariantError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
};

struct NewTypeStructDeserialisationErrorAlternatives {
  // The tree is newtype struct `found`; the routine asked for `expected`.
  struct NameMismatch {
    std::string expected;
    std::string found;
  };
  struct VisitorError {
    VANDOError error;
  };
  // Reading the nested value failed.
  struct InnerError {
    VANDOError error;
  };
  using Kind = std::variant<NameMismatch, VisitorError, InnerError>;
};

// Failure while reading a newtype struct tree.
class NewTypeStructDeserialisationError final
    : public KindError<NewTypeStructDeserialisationError,
                       NewTypeStructDeserialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::NewTypeStructDeserialisationError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct UnitVariantDeserialisationErrorAlternatives {
  // The enum check failed (a VariantError) or the routine failed to read the variant's name.
  struct VariantError {
    VANDOError error;
  };
  struct VisitorError {
    VANDOError error;
  };
  struct NotNewType {};
  struct NotTuple {};
  struct NotStruct {};
  using Kind = std::variant<VariantError, VisitorError, NotNewType, NotTuple, NotStruct>;
};

// Failure while reading a unit variant tree.
class UnitVariantDeserialisationError final
    : public KindError<UnitVariantDeserialisationError,
                       UnitVariantDeserialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::UnitVariantDeserialisationError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct NewTypeVariantDeserialisationErrorAlternatives {
  struct VariantError {
    VANDOError error;
  };
  struct InnerError {
    VANDOError error;
  };
  struct VisitorError {
    VANDOError error;
  };
  struct NotUnit {};
  struct NotTuple {};
  struct NotStruct {};
  using Kind = std::variant<VariantError, InnerError, VisitorError, NotUnit, NotTuple, NotStruct>;
};

// Failure while reading a newtype variant tree.
class NewTypeVariantDeserialisationError final
    : public KindError<NewTypeVariantDeserialisationError,
                       NewTypeVariantDeserialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::NewTypeVariantDeserialisationError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct TupleVariantDeserialisationErrorAlternatives {
  struct VariantError {
    VANDOError error;
  };
  struct SeqAccessError {
    ::vando::ir::SeqAccessError error;
  };
  struct VisitorError {
    VANDOError error;
  };
  struct AsUnit {};
  struct AsNewType {};
  struct AsStruct {};
  using Kind =
      std::variant<VariantError, SeqAccessError, VisitorError, AsUnit, AsNewType, AsStruct>;
};

// Failure while reading a tuple variant tree.
class TupleVariantDeserialisationError final
    : public KindError<TupleVariantDeserialisationError,
                       TupleVariantDeserialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::TupleVariantDeserialisationError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct StructVariantDeserialisationErrorAlternatives {
  struct VariantError {
    VANDOError error;
  };
  struct StructAccessError {
    ::vando::ir::StructAccessError error;
  };
  struct VisitorError {
    VANDOError error;
  };
  struct NotUnit {};
  struct NotNewType {};
  struct NotTuple {};
  using Kind =
      std::variant<VariantError, StructAccessError, VisitorError, NotUnit, NotNewType, NotTuple>;
};

// Failure while reading a struct variant tree.
class StructVariantDeserialisationError final
    : public KindError<StructVariantDeserialisationError,
                       StructVariantDeserialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::StructVariantDeserialisationError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

struct DeserialisationErrorAlternatives {
  struct VisitorError {
    VANDOError error;
  };
  struct SeqError {
    SeqAccessError error;
  };
  struct TupleError {
    SeqAccessError error;
  };
  struct TupleStructError {
    SeqAccessError error;
  };
  struct TupleVariantError {
    TupleVariantDeserialisationError error;
  };
  struct MapError {
    MapAccessError error;
  };
  struct StructError {
    StructAccessError error;
  };
  struct StructVariantError {
    StructVariantDeserialisationError error;
  };
  struct NewTypeStructError {
    NewTypeStructDeserialisationError error;
  };
  struct NewTypeVariantError {
    NewTypeVariantDeserialisationError error;
  };
  struct UnitVariantError {
    UnitVariantDeserialisationError error;
  };
  using Kind = std::variant<VisitorError, SeqError, TupleError, TupleStructError, TupleVariantError,
                            MapError, StructError, StructVariantError, NewTypeStructError,
                            NewTypeVariantError, UnitVariantError>;
};

// Every failure of a tree read by reference: the error of the kind that was being read. The
// visitor alternative ("visitor error: ...") is a visitor's own failure on a scalar, option or
// unit; the others show the wrapped error's text unchanged.
class DeserialisationError final
    : public KindError<DeserialisationError, DeserialisationErrorAlternatives> {
 public:
  static constexpr std::string_view kTypeName = "value_ir::de::DeserialisationError";
  using KindError::KindError;

  void display(std::string& out) const override;
  void debug(std::string& out) const override;
  const StdError* source() const noexcept override;
};

}  // namespace vando::ir
