/*
 * Turns the errors of building and reading trees into text and links them to their causes. Each
 * error class keeps one alternative of a variant in kind_, and its methods visit that variant with
 * one lambda per case. display() writes a sentence for people, debug() writes the case name with
 * its fields, and source(), where defined here, returns the nested error or null. Text is appended
 * to the caller's string, so an outer error writes its prefix and then lets the inner one continue
 * in the same string. DeserialisationError sits on top of the reading errors and
 * SerialisationError on top of the builder errors.
 */
#include "vando/ir/ir_error.h"

#include <fmt/format.h>

#include <iterator>
#include <utility>

#include "vando/error/overload.h"
#include "vando/serde/ser.h"

namespace vando::ir {

namespace {

// "Name(<inner debug>)"
void debug_tuple(std::string& out, std::string_view name, const StdError& inner) {
  // The inner error writes into the same string between the parentheses, so wrappers nest to any
  // depth. A SeqBuilderError around a TooFewElements of 3 and 1 gives
  // RequiredSizeError(TooFewElements { expected: 3, actual: 1 }).
  out.append(name).push_back('(');
  inner.debug(out);
  out.push_back(')');
}
// Unwraps the box and hands over to the overload above, so a boxed error and one stored in place
// print in the same form, with no trace of the box.
void debug_tuple(std::string& out, std::string_view name, const VANDOError& inner) {
  debug_tuple(out, name, inner.get());
}

// Not a template, so the formatting call exists once while appendf is instantiated per argument
// list. The back inserter adds to the end of out and leaves the text already there alone.
void append_fmt(std::string& out, fmt::string_view format, fmt::format_args args) {
  fmt::vformat_to(std::back_inserter(out), format, args);
}
template <class... Args>
void appendf(std::string& out, fmt::format_string<Args...> format, Args&&... args) {
  // The arguments are passed as named lvalues rather than forwarded, because the argument store
  // may refer to them; they live until append_fmt has returned, which is long enough.
  append_fmt(out, format, fmt::make_format_args(args...));
}

// `name: "text"` inside a debug struct.
void debug_str_field(std::string& out, std::string_view name, std::string_view text) {
  // Writes neither braces nor a separator, so callers with several fields must append ", " between
  // them.
  out.append(name).append(": ");
  debug_quoted(out, text);
}

}  // namespace

// ---------------------------------------------------------------- RequiredSizeError

void RequiredSizeError::display(std::string& out) const {
  std::visit(Overload{
                 [&](const TooFewElements& e) {
                   // With 3 expected and 1 received this gives "expected 3, but received only 1".
                   // The expected count is a plain number here, while TooManyElements holds an
                   // optional one.
                   appendf(out, "expected {}, but received only {}", e.expected, e.actual);
                 },
                 [&](const TooManyElements& e) {
                   if (e.expected) {
                     // Dereferenced only after the test above has found a count: 2 expected and 3
                     // received gives "expected 2, but received 3".
                     appendf(out, "expected {}, but received {}", *e.expected, e.actual);
                   } else {
                     appendf(out, "expected more, but received {}", e.actual);
                   }
                 },
             },
             kind_);
}

void RequiredSizeError::debug(std::string& out) const {
  std::visit(Overload{
                 [&](const TooFewElements& e) {
                   // Doubled braces are how an fmt format writes one literal brace, so 3 and 1
                   // give TooFewElements { expected: 3, actual: 1 }.
                   appendf(out, "TooFewElements {{ expected: {}, actual: {} }}", e.expected,
                           e.actual);
                 },
                 [&](const TooManyElements& e) {
                   // append() copies its text as it is, so the brace is single here, whereas the
                   // closing one goes through fmt and is doubled. With 2 and 3 the result is
                   // TooManyElements { expected: Some(2), actual: 3 }.
                   out.append("TooManyElements { expected: ");
                   if (e.expected) {
                     appendf(out, "Some({})", *e.expected);
                   } else {
                     out.append("None");
                   }
                   appendf(out, ", actual: {} }}", e.actual);
                 },
             },
             kind_);
}

// ---------------------------------------------------------------- SeqBuilderError

SeqBuilderError::SeqBuilderError(Kind v) noexcept : KindError(std::move(v)) {}
// Defaulted out of line, at a point where the type behind the element error's pointer is complete.
// The methods below call that type and convert it to StdError, which an incomplete type would not
// allow.
SeqBuilderError::SeqBuilderError(SeqBuilderError&&) noexcept = default;
SeqBuilderError& SeqBuilderError::operator=(SeqBuilderError&&) noexcept = default;
SeqBuilderError::~SeqBuilderError() = default;

void SeqBuilderError::display(std::string& out) const {
  // Inside this class RequiredSizeError names the alternative of Kind, a wrapper with an error
  // field, and not the class of the same name defined above. The same holds for other alternatives
  // that share a name with an error class.
  std::visit(Overload{
                 [&](const RequiredSizeError& e) {
                   display_cause(out, "length requirement not met: ", e.error);
                 },
                 [&](const ElementSerialisationError& e) {
                   // The nested error does not know its place in the sequence, so the index is
                   // written first and the element's own message follows. Index 2 gives "error
                   // serialising element #2: " and then that message.
                   appendf(out, "error serialising element #{}: ", e.index);
                   e.error->display(out);
                 },
             },
             kind_);
}

void SeqBuilderError::debug(std::string& out) const {
  std::visit(
      Overload{
          [&](const RequiredSizeError& e) { debug_tuple(out, "RequiredSizeError", e.error); },
          [&](const ElementSerialisationError& e) {
            // This case has two fields, so debug_tuple does not fit and the text is put together
            // by hand. The nested debug text lands in the middle: ElementSerialisationError {
            // error: ..., index: 2 }.
            out.append("ElementSerialisationError { error: ");
            e.error->debug(out);
            appendf(out, ", index: {} }}", e.index);
          },
      },
      kind_);
}

const StdError* SeqBuilderError::source() const noexcept {
  // The lambdas spell out their return type because std::visit needs the same type from each, and
  // the two cases hold different error types. The pointer refers to an error owned through this
  // object, so it must not be used after this object is gone. Both cases have a cause, so there is
  // no null branch.
  return std::visit(
      Overload{
          [](const RequiredSizeError& e) -> const StdError* { return &e.error; },
          [](const ElementSerialisationError& e) -> const StdError* { return e.error.get(); },
      },
      kind_);
}

// ---------------------------------------------------------------- StructBuilderError

StructBuilderError::StructBuilderError(Kind v) noexcept : KindError(std::move(v)) {}
// Out of line for the same reason as in SeqBuilderError: a field's error is also held through a
// pointer.
StructBuilderError::StructBuilderError(StructBuilderError&&) noexcept = default;
StructBuilderError& StructBuilderError::operator=(StructBuilderError&&) noexcept = default;
StructBuilderError::~StructBuilderError() = default;

void StructBuilderError::display(std::string& out) const {
  std::visit(Overload{
                 [&](const RequiredSizeError& e) {
                   display_cause(out, "size requirement not met: ", e.error);
                 },
                 [&](const FieldSerialisationError& e) {
                   // A failed field is identified by name, where a sequence uses an index: field
                   // "age" gives "error serialising field 'age': " followed by the nested message.
                   appendf(out, "error serialising field '{}': ", e.field);
                   e.error->display(out);
                 },
             },
             kind_);
}

void StructBuilderError::debug(std::string& out) const {
  std::visit(
      Overload{
          [&](const RequiredSizeError& e) { debug_tuple(out, "RequiredSizeError", e.error); },
          [&](const FieldSerialisationError& e) {
            // The error comes before the field name, as in FieldSerialisationError { error: ...,
            // field: "age" }. The separator is appended by hand because debug_str_field writes
            // none.
            out.append("FieldSerialisationError { error: ");
            e.error->debug(out);
            out.append(", ");
            debug_str_field(out, "field", e.field);
            out.append(" }");
          },
      },
      kind_);
}

const StdError* StructBuilderError::source() const noexcept {
  // Callers can follow the chain one step at a time: a failed field leads to the error that its
  // value produced, and from there to that error's own source().
  return std::visit(
      Overload{
          [](const RequiredSizeError& e) -> const StdError* { return &e.error; },
          [](const FieldSerialisationError& e) -> const StdError* { return e.error.get(); },
      },
      kind_);
}

// ---------------------------------------------------------------- MapBuilderError

MapBuilderError::MapBuilderError(Kind v) noexcept : KindError(std::move(v)) {}
// Out of line as with the other two builder errors, since the key and value errors are held
// through pointers.
MapBuilderError::MapBuilderError(MapBuilderError&&) noexcept = default;
MapBuilderError& MapBuilderError::operator=(MapBuilderError&&) noexcept = default;
MapBuilderError::~MapBuilderError() = default;

void MapBuilderError::display(std::string& out) const {
  std::visit(
      Overload{
          [&](const ExceedsMaximumPossibleSize& e) {
            // Only the offending size travels in the error; the limit is read from kMaximumSize
            // when the text is made. The debug form therefore shows the size alone.
            appendf(out, "size ({}) exceeds maximum possible size ({}) for a map", e.size,
                    kMaximumSize);
          },
          [&](const RequiredSizeError& e) {
            display_cause(out, "map does not meet size requirement: ", e.error);
          },
          [&](const KeySerialisationError& e) {
            // The key's error is held through a pointer and must be dereferenced, while the size
            // error just above is stored in place.
            display_cause(out, "error serialising key: ", *e.error);
          },
          [&](const ValueSerialisationError& e) {
            display_cause(out, "error serialising value: ", *e.error);
          },
          [&](const KeyWithNoValue& e) {
            // The position is the only clue to which key was left open, as the key itself is not
            // part of the error.
            appendf(out, "key at position {} was not given a value", e.position);
          },
          [&](const ValueBeforeKey&) { out.append("value given before its corresponding key"); },
      },
      kind_);
}

void MapBuilderError::debug(std::string& out) const {
  std::visit(
      Overload{
          [&](const ExceedsMaximumPossibleSize& e) {
            // A size of 10 gives ExceedsMaximumPossibleSize { size: 10 }, without the limit that
            // display() adds.
            appendf(out, "ExceedsMaximumPossibleSize {{ size: {} }}", e.size);
          },
          [&](const RequiredSizeError& e) { debug_tuple(out, "RequiredSizeError", e.error); },
          [&](const KeySerialisationError& e) {
            debug_tuple(out, "KeySerialisationError", *e.error);
          },
          [&](const ValueSerialisationError& e) {
            debug_tuple(out, "ValueSerialisationError", *e.error);
          },
          [&](const KeyWithNoValue& e) {
            // The position prints as a named field, for example KeyWithNoValue { position: 2 },
            // whereas ValueBeforeKey has no data and prints as its bare name.
            appendf(out, "KeyWithNoValue {{ position: {} }}", e.position);
          },
          [&](const ValueBeforeKey&) { out.append("ValueBeforeKey"); },
      },
      kind_);
}

const StdError* MapBuilderError::source() const noexcept {
  // The generic lambda takes the cases without a nested error, because overload resolution prefers
  // the exact non-template lambdas. The price is that a new alternative holding a cause would
  // compile and report null here until it gets a lambda of its own, whereas display() and debug()
  // would fail to compile without one.
  return std::visit(
      Overload{
          [](const RequiredSizeError& e) -> const StdError* { return &e.error; },
          [](const KeySerialisationError& e) -> const StdError* { return e.error.get(); },
          [](const ValueSerialisationError& e) -> const StdError* { return e.error.get(); },
          [](const auto&) -> const StdError* { return nullptr; },
      },
      kind_);
}

// ---------------------------------------------------------------- SerialisationError

SerialisationError SerialisationError::from_error(VANDOError error) {
  // An error that already is a SerialisationError is moved out of its box unchanged, so its
  // structure and source() survive. This test has to come first: the fallback below would reduce
  // such an error to plain text.
  if (auto* own = error.downcast<SerialisationError>()) return std::move(*own);
  // A Serialize implementation's own error keeps its message, but becomes a Custom without a
  // cause.
  if (auto* custom = error.downcast<serde::SerCustomError>())
    return SerialisationError::custom(custom->message());
  // An error of any other type is flattened into its display text. The wording is kept, but its
  // type and its chain of causes are lost.
  return SerialisationError::custom(error.to_string());
}

void SerialisationError::display(std::string& out) const {
  // The three wrapper cases put the kind of builder in front of its message, so prefixes pile up
  // from the outside in: a sequence that misses its length requirement starts with the sequence
  // prefix and then the length prefix. Custom adds nothing to its message.
  std::visit(Overload{
                 [&](const SeqError& e) { display_cause(out, "sequence error: ", e.error); },
                 [&](const MapError& e) { display_cause(out, "map error: ", e.error); },
                 [&](const StructError& e) { display_cause(out, "struct error: ", e.error); },
                 [&](const Custom& e) { out.append(e.message); },
             },
             kind_);
}

void SerialisationError::debug(std::string& out) const {
  std::visit(Overload{
                 [&](const SeqError& e) { debug_tuple(out, "SeqError", e.error); },
                 [&](const MapError& e) { debug_tuple(out, "MapError", e.error); },
                 [&](const StructError& e) { debug_tuple(out, "StructError", e.error); },
                 [&](const Custom& e) {
                   // Custom holds text rather than an error, so it prints in field form, as Custom
                   // { message: "..." }, and not in the parenthesised form of its neighbours.
                   out.append("Custom { ");
                   debug_str_field(out, "message", e.message);
                   out.append(" }");
                 },
             },
             kind_);
}

const StdError* SerialisationError::source() const noexcept {
  // The three builder errors are stored in place, so the address of the member is returned. Custom
  // ends the chain with null, even when from_error() made it out of an error that had a cause.
  return std::visit(Overload{
                        [](const SeqError& e) -> const StdError* { return &e.error; },
                        [](const MapError& e) -> const StdError* { return &e.error; },
                        [](const StructError& e) -> const StdError* { return &e.error; },
                        [](const Custom&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

// ---------------------------------------------------------------- SeqAccessError

void SeqAccessError::display(std::string& out) const {
  std::visit(Overload{
                 [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
                 [&](const ElementError& e) {
                   // The index precedes the element's own message, in the same layout that
                   // SeqBuilderError uses on the writing side.
                   appendf(out, "error deserialising element #{}: ", e.index);
                   e.error.display(out);
                 },
                 [&](const InvalidLength& e) {
                   // Both counts are shown: 3 expected and 2 present gives "expected sequence of 3
                   // elements but there were 2".
                   appendf(out, "expected sequence of {} elements but there were {}", e.expected,
                           e.actual);
                 },
             },
             kind_);
}

void SeqAccessError::debug(std::string& out) const {
  std::visit(Overload{
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const ElementError& e) {
                   // Built by hand because of the second field, with the nested text first:
                   // ElementError { error: ..., index: 2 }.
                   out.append("ElementError { error: ");
                   e.error.debug(out);
                   appendf(out, ", index: {} }}", e.index);
                 },
                 [&](const InvalidLength& e) {
                   appendf(out, "InvalidLength {{ expected: {}, actual: {} }}", e.expected,
                           e.actual);
                 },
             },
             kind_);
}

const StdError* SeqAccessError::source() const noexcept {
  // Here get() yields a reference to the boxed error, so its address is taken, while the smart
  // pointers of the builder errors yield a pointer directly. The chain thus goes on at the boxed
  // error and not at its box. A wrong length has no deeper cause.
  return std::visit(Overload{
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const ElementError& e) -> const StdError* { return &e.error.get(); },
                        [](const InvalidLength&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

// ---------------------------------------------------------------- MapAccessError

void MapAccessError::display(std::string& out) const {
  // Keys and values have to be fetched in turn. ValueBeforeKey and KeyBeforeValue report the two
  // ways of breaking that order, and each gives the position at which it happened.
  std::visit(
      Overload{
          [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
          [&](const ValueBeforeKey& e) {
            appendf(out, "attempted to get value before getting key at position {}", e.position);
          },
          [&](const KeyBeforeValue& e) {
            appendf(out, "attempted to get key before getting value at position {}", e.position);
          },
          [&](const KeyError& e) { display_cause(out, "error deserialising key: ", e.error); },
          [&](const ValuePastEnd&) {
            // Carries no position, unlike the two order errors above.
            out.append("attempted to get value past the end of the map");
          },
      },
      kind_);
}

void MapAccessError::debug(std::string& out) const {
  std::visit(Overload{
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const ValueBeforeKey& e) {
                   // The two order errors print alike apart from the name, for example
                   // ValueBeforeKey { position: 0 }, so the name is what tells them apart in a
                   // log.
                   appendf(out, "ValueBeforeKey {{ position: {} }}", e.position);
                 },
                 [&](const KeyBeforeValue& e) {
                   appendf(out, "KeyBeforeValue {{ position: {} }}", e.position);
                 },
                 [&](const KeyError& e) { debug_tuple(out, "KeyError", e.error); },
                 [&](const ValuePastEnd&) { out.append("ValuePastEnd"); },
             },
             kind_);
}

const StdError* MapAccessError::source() const noexcept {
  // Only the visitor and key cases hold an error. The order errors and ValuePastEnd fall to the
  // generic lambda and end the chain.
  return std::visit(Overload{
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const KeyError& e) -> const StdError* { return &e.error.get(); },
                        [](const auto&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

// ---------------------------------------------------------------- StructAccessError

void StructAccessError::display(std::string& out) const {
  std::visit(Overload{
                 [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
                 [&](const FieldNameError& e) {
                   // A field is located by name and position together, and the nested message
                   // follows. Field "age" at position 1 gives "error deserialising field name
                   // 'age' at position 1: ".
                   appendf(out, "error deserialising field name '{}' at position {}: ", e.field,
                           e.position);
                   e.error.display(out);
                 },
                 [&](const FieldValueError& e) {
                   // Differs from the case above only in the wording, which tells whether reading
                   // the name or reading the value of the field failed.
                   appendf(out, "error deserialising value of field '{}' at position {}: ", e.field,
                           e.position);
                   e.error.display(out);
                 },
                 [&](const FieldCountMismatch& e) {
                   // expected is the number of fields asked for and actual the number present: 3
                   // and 2 give "asked for 3 fields but there are 2".
                   appendf(out, "asked for {} fields but there are {}", e.expected, e.actual);
                 },
                 [&](const FieldNameMismatch& e) {
                   // The position stands between the two names, so the arguments must stay in the
                   // order expected, position, found. Swapping the names would still compile and
                   // would reverse the meaning.
                   appendf(out, "expected field named '{}' at position {}, but encountered '{}'",
                           e.expected, e.position, e.found);
                 },
                 [&](const ValuePastEnd&) { out.append("value requested past end of struct"); },
             },
             kind_);
}

void StructAccessError::debug(std::string& out) const {
  // Shared by the name and value cases, which have the same three fields and differ only in the
  // case name passed in.
  auto field_error = [&](std::string_view name, const std::string& field, std::size_t position,
                         const VANDOError& error) {
    out.append(name).append(" { ");
    debug_str_field(out, "field", field);
    // The leading comma closes the field entry and the trailing label introduces the nested text,
    // giving FieldNameError { field: "age", position: 1, error: ... }.
    appendf(out, ", position: {}, error: ", position);
    error.debug(out);
    out.append(" }");
  };
  std::visit(Overload{
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const FieldNameError& e) {
                   field_error("FieldNameError", e.field, e.position, e.error);
                 },
                 [&](const FieldValueError& e) {
                   field_error("FieldValueError", e.field, e.position, e.error);
                 },
                 [&](const FieldCountMismatch& e) {
                   appendf(out, "FieldCountMismatch {{ expected: {}, actual: {} }}", e.expected,
                           e.actual);
                 },
                 [&](const FieldNameMismatch& e) {
                   // Put together in pieces because the two names go through debug_str_field and
                   // the position through fmt. The result is FieldNameMismatch { expected: "a",
                   // position: 0, found: "b" }.
                   out.append("FieldNameMismatch { ");
                   debug_str_field(out, "expected", e.expected);
                   appendf(out, ", position: {}, ", e.position);
                   debug_str_field(out, "found", e.found);
                   out.append(" }");
                 },
                 [&](const ValuePastEnd&) { out.append("ValuePastEnd"); },
             },
             kind_);
}

const StdError* StructAccessError::source() const noexcept {
  // A failed name and a failed value both lead to the error underneath. The mismatches and
  // ValuePastEnd are detected at this level and have no cause.
  return std::visit(Overload{
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const FieldNameError& e) -> const StdError* { return &e.error.get(); },
                        [](const FieldValueError& e) -> const StdError* { return &e.error.get(); },
                        [](const auto&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

// ---------------------------------------------------------------- VariantError

void VariantError::display(std::string& out) const {
  std::visit(Overload{
                 [&](const EnumNameMismatch& e) {
                   appendf(out, "expected enum '{}' but was '{}'", e.expected, e.found);
                 },
                 [&](const IndexOutOfBounds& e) {
                   // variants is the number of variants, not a list of them: index 5 with 3
                   // variants gives "variant index 5 is out-of-bounds for enum with 3 variants".
                   appendf(out, "variant index {} is out-of-bounds for enum with {} variants",
                           e.index, e.variants);
                 },
                 [&](const VariantNameMismatch& e) {
                   appendf(out, "expected variant '{}' but was '{}'", e.expected, e.found);
                 },
             },
             kind_);
}

void VariantError::debug(std::string& out) const {
  // The enum name and variant name mismatches have the same two fields, so one helper prints both,
  // for example EnumNameMismatch { expected: "A", found: "B" }.
  auto mismatch = [&](std::string_view name, const std::string& expected,
                      const std::string& found) {
    out.append(name).append(" { ");
    debug_str_field(out, "expected", expected);
    out.append(", ");
    debug_str_field(out, "found", found);
    out.append(" }");
  };
  std::visit(
      Overload{
          [&](const EnumNameMismatch& e) { mismatch("EnumNameMismatch", e.expected, e.found); },
          [&](const IndexOutOfBounds& e) {
            // Kept apart from the helper above because its fields are numbers, which are printed
            // without quotes.
            appendf(out, "IndexOutOfBounds {{ index: {}, variants: {} }}", e.index, e.variants);
          },
          [&](const VariantNameMismatch& e) {
            mismatch("VariantNameMismatch", e.expected, e.found);
          },
      },
      kind_);
}

// ----------------------------------------------------------------
// NewTypeStructDeserialisationError

void NewTypeStructDeserialisationError::display(std::string& out) const {
  std::visit(Overload{
                 [&](const NameMismatch& e) {
                   // The found name is passed first, the reverse of the other mismatch messages:
                   // expecting "Feet" and finding "Metres" gives "tried to deserialise a 'Metres'
                   // as a 'Feet'".
                   appendf(out, "tried to deserialise a '{}' as a '{}'", e.found, e.expected);
                 },
                 [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
                 [&](const InnerError& e) {
                   // Separate from the visitor case so that the text shows whether the wrapped
                   // value or the visitor failed.
                   display_cause(out, "error deserialising inner type: ", e.error);
                 },
             },
             kind_);
}

void NewTypeStructDeserialisationError::debug(std::string& out) const {
  std::visit(Overload{
                 [&](const NameMismatch& e) {
                   // The fields come in the order expected, found, so this form and the display
                   // text name the two in opposite order.
                   out.append("NameMismatch { ");
                   debug_str_field(out, "expected", e.expected);
                   out.append(", ");
                   debug_str_field(out, "found", e.found);
                   out.append(" }");
                 },
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const InnerError& e) { debug_tuple(out, "InnerError", e.error); },
             },
             kind_);
}

const StdError* NewTypeStructDeserialisationError::source() const noexcept {
  // Each case is listed without a generic lambda, so a new alternative would not compile until
  // someone decides here whether it has a cause.
  return std::visit(Overload{
                        [](const NameMismatch&) -> const StdError* { return nullptr; },
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const InnerError& e) -> const StdError* { return &e.error.get(); },
                    },
                    kind_);
}

// ---------------------------------------------------------------- the four variant shapes

void UnitVariantDeserialisationError::display(std::string& out) const {
  // The first two cases wrap another error and add a prefix. The other three hold no data the text
  // uses: each names the shape that this variant is not.
  std::visit(Overload{
                 [&](const VariantError& e) { display_cause(out, "variant error: ", e.error); },
                 [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
                 [&](const NotNewType&) { out.append("not a new-type variant"); },
                 [&](const NotTuple&) { out.append("not a tuple variant"); },
                 [&](const NotStruct&) { out.append("not a struct variant"); },
             },
             kind_);
}

void UnitVariantDeserialisationError::debug(std::string& out) const {
  // The wrapping cases print their inner error in parentheses, for example
  // VariantError(IndexOutOfBounds { index: 5, variants: 3 }), and the shape cases print as bare
  // names.
  std::visit(Overload{
                 [&](const VariantError& e) { debug_tuple(out, "VariantError", e.error); },
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const NotNewType&) { out.append("NotNewType"); },
                 [&](const NotTuple&) { out.append("NotTuple"); },
                 [&](const NotStruct&) { out.append("NotStruct"); },
             },
             kind_);
}

const StdError* UnitVariantDeserialisationError::source() const noexcept {
  // A shape mismatch is itself the root of the problem, so all three such cases share the null
  // branch.
  return std::visit(Overload{
                        [](const VariantError& e) -> const StdError* { return &e.error.get(); },
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const auto&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

void NewTypeVariantDeserialisationError::display(std::string& out) const {
  // Has the cases of the unit variant error, with NotUnit in place of NotNewType, plus InnerError
  // for the single value that this shape carries.
  std::visit(Overload{
                 [&](const VariantError& e) { display_cause(out, "variant error: ", e.error); },
                 [&](const InnerError& e) {
                   display_cause(out, "error deserialising inner type: ", e.error);
                 },
                 [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
                 [&](const NotUnit&) { out.append("not a unit variant"); },
                 [&](const NotTuple&) { out.append("not a tuple variant"); },
                 [&](const NotStruct&) { out.append("not a struct variant"); },
             },
             kind_);
}

void NewTypeVariantDeserialisationError::debug(std::string& out) const {
  // InnerError and VisitorError both hold boxed errors and go through the unboxing overload of
  // debug_tuple, so only the case name shows which side failed.
  std::visit(Overload{
                 [&](const VariantError& e) { debug_tuple(out, "VariantError", e.error); },
                 [&](const InnerError& e) { debug_tuple(out, "InnerError", e.error); },
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const NotUnit&) { out.append("NotUnit"); },
                 [&](const NotTuple&) { out.append("NotTuple"); },
                 [&](const NotStruct&) { out.append("NotStruct"); },
             },
             kind_);
}

const StdError* NewTypeVariantDeserialisationError::source() const noexcept {
  // The three cases with a box each return the error inside it; the generic lambda answers for the
  // shape mismatches.
  return std::visit(Overload{
                        [](const VariantError& e) -> const StdError* { return &e.error.get(); },
                        [](const InnerError& e) -> const StdError* { return &e.error.get(); },
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const auto&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

void TupleVariantDeserialisationError::display(std::string& out) const {
  // A sequence access error already names the failing element or count, so it is only prefixed
  // here. The shape cases say what was attempted, while the other variant errors say what the
  // variant is not.
  std::visit(
      Overload{
          [&](const VariantError& e) { display_cause(out, "variant error: ", e.error); },
          [&](const SeqAccessError& e) { display_cause(out, "sequence access error: ", e.error); },
          [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
          [&](const AsUnit&) {
            out.append("tried to deserialise tuple variant as a unit variant");
          },
          [&](const AsNewType&) {
            out.append("tried to deserialise tuple variant as a new-type variant");
          },
          [&](const AsStruct&) {
            out.append("tried to deserialise tuple variant as a struct variant");
          },
      },
      kind_);
}

void TupleVariantDeserialisationError::debug(std::string& out) const {
  // A failed element shows the full nesting: SeqAccessError(ElementError { error: ..., index: 2
  // }).
  std::visit(Overload{
                 [&](const VariantError& e) { debug_tuple(out, "VariantError", e.error); },
                 [&](const SeqAccessError& e) { debug_tuple(out, "SeqAccessError", e.error); },
                 [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
                 [&](const AsUnit&) { out.append("AsUnit"); },
                 [&](const AsNewType&) { out.append("AsNewType"); },
                 [&](const AsStruct&) { out.append("AsStruct"); },
             },
             kind_);
}

const StdError* TupleVariantDeserialisationError::source() const noexcept {
  // The sequence access error is stored in place, so the member's own address is returned. The
  // variant and visitor errors are boxed and need get() first.
  return std::visit(Overload{
                        [](const VariantError& e) -> const StdError* { return &e.error.get(); },
                        [](const SeqAccessError& e) -> const StdError* { return &e.error; },
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const auto&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

void StructVariantDeserialisationError::display(std::string& out) const {
  // Parallels the tuple variant, with struct access errors in place of sequence ones, so the
  // failing field's name and position come from the nested message.
  std::visit(
      Overload{
          [&](const VariantError& e) { display_cause(out, "variant error: ", e.error); },
          [&](const StructAccessError& e) { display_cause(out, "struct access error: ", e.error); },
          [&](const VisitorError& e) { display_cause(out, "visitor error: ", e.error); },
          [&](const NotUnit&) { out.append("not a unit variant"); },
          [&](const NotNewType&) { out.append("not a new-type variant"); },
          [&](const NotTuple&) { out.append("not a tuple variant"); },
      },
      kind_);
}

void StructVariantDeserialisationError::debug(std::string& out) const {
  // For a missing field the nesting reads StructAccessError(FieldCountMismatch { expected: 3,
  // actual: 2 }).
  std::visit(
      Overload{
          [&](const VariantError& e) { debug_tuple(out, "VariantError", e.error); },
          [&](const StructAccessError& e) { debug_tuple(out, "StructAccessError", e.error); },
          [&](const VisitorError& e) { debug_tuple(out, "VisitorError", e.error); },
          [&](const NotUnit&) { out.append("NotUnit"); },
          [&](const NotNewType&) { out.append("NotNewType"); },
          [&](const NotTuple&) { out.append("NotTuple"); },
      },
      kind_);
}

const StdError* StructVariantDeserialisationError::source() const noexcept {
  // As in the tuple variant, the access error lies in place and the other two are boxed, hence the
  // two ways of taking the address.
  return std::visit(Overload{
                        [](const VariantError& e) -> const StdError* { return &e.error.get(); },
                        [](const StructAccessError& e) -> const StdError* { return &e.error; },
                        [](const VisitorError& e) -> const StdError* { return &e.error.get(); },
                        [](const auto&) -> const StdError* { return nullptr; },
                    },
                    kind_);
}

// ---------------------------------------------------------------- DeserialisationError

namespace {

// The wrapped error of every alternative; the visitor's error for VisitorError.
const StdError& wrapped(const DeserialisationError::Kind& v) {
  // Relies on every alternative having an error field that is a StdError in place, except
  // VisitorError, whose field is a box and gets its own lambda. The explicit reference return
  // types matter: a plain deduced return would yield a copy rather than the stored error. The
  // reference is good only as long as v is.
  return std::visit(Overload{
                        [](const DeserialisationError::VisitorError& e) -> const StdError& {
                          return e.error.get();
                        },
                        [](const auto& e) -> const StdError& { return e.error; },
                    },
                    v);
}

// Indexed by the variant's index(), so the names must stand in the same order as the alternatives
// of Kind.
constexpr std::string_view kDeserialisationErrorNames[] = {
    "VisitorError",        "SeqError",           "TupleError",
    "TupleStructError",    "TupleVariantError",  "MapError",
    "StructError",         "StructVariantError", "NewTypeStructError",
    "NewTypeVariantError", "UnitVariantError",
};
// Compares the counts only. Adding an alternative without a name stops the build, but two names in
// the wrong order would pass and mislabel the debug text.
static_assert(std::size(kDeserialisationErrorNames) ==
              std::variant_size_v<DeserialisationError::Kind>);

}  // namespace

void DeserialisationError::display(std::string& out) const {
  // Only the visitor case gets a prefix. The other cases show the wrapped message alone, so the
  // kind of value being read appears in debug() but not here.
  if (std::holds_alternative<VisitorError>(kind_)) out.append("visitor error: ");
  wrapped(kind_).display(out);
}

void DeserialisationError::debug(std::string& out) const {
  // Every case prints as its table name around the wrapped error, for example
  // TupleVariantError(AsUnit), so no visit is needed here.
  debug_tuple(out, kDeserialisationErrorNames[kind_.index()], wrapped(kind_));
}

// Never null, since each alternative wraps an error. Because display() already includes that
// error's message, code that prints the whole chain will show the text again.
const StdError* DeserialisationError::source() const noexcept { return &wrapped(kind_); }

}  // namespace vando::ir
