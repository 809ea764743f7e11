/*
 * Produces the message, the debug form and the underlying cause of the seek and value-decoding
 * errors. Each text function appends to the caller's string and chooses its wording by the
 * alternative held in `kind_`. Those choices go through std::visit, so a new alternative without a
 * handler does not compile. The source functions test alternatives by hand, so a new one that
 * carries a cause yields null until it is added there.
 */
#include "vando/storage/stream_errors.h"

#include <fmt/format.h>

#include "vando/error/overload.h"

namespace vando::storage {

void StreamSeekError::display(std::string& out) const {
  std::visit(Overload{[&](const IndexOutOfRange& e) {
                        out.append("index out-of-range");
                        // Tests whether a length is present, not its value: a length of 0 still
                        // prints "[0, 0]". The upper bound is inclusive because a cursor may stand
                        // at the end.
                        if (e.length)
                          fmt::format_to(std::back_inserter(out), ": must be in [0, {}]",
                                         *e.length);
                      },
                      [&](const Inner& e) { e.error.display(out); }},
             kind_);
}

void StreamSeekError::debug(std::string& out) const {
  std::visit(Overload{[&](const IndexOutOfRange& e) {
                        if (e.length) {
                          fmt::format_to(std::back_inserter(out), "IndexOutOfRange(Some({}))",
                                         *e.length);
                        } else {
                          out.append("IndexOutOfRange(None)");
                        }
                      },
                      [&](const Inner& e) {
                        // Unlike display, which passes the inner text through without a prefix,
                        // debug keeps the wrapper visible.
                        out.append("Inner(");
                        e.error.debug(out);
                        out.push_back(')');
                      }},
             kind_);
}

const StdError* StreamSeekError::source() const noexcept {
  // The pointer refers to the error held here and hands over no ownership; an out-of-range seek
  // has no cause beneath it.
  if (const auto* inner = std::get_if<Inner>(&kind_)) return &inner->error.get();
  return nullptr;
}

void ValueDeserialiseError::display(std::string& out) const {
  std::visit(Overload{[&](const DeserialiseSchema& e) {
                        display_cause(out, "failed to deserialise schema: ", e.error);
                      },
                      [&](const DeserialiseValue& e) {
                        display_cause(out, "failed to deserialise value: ", e.error);
                      },
                      [&](const UnexpectedSchemaType& e) {
                        // The found type comes first here, while the debug form starts with the
                        // expected one; for found "A" and expected "B" this reads "schema type 'A'
                        // does not match expected type 'B'".
                        fmt::format_to(std::back_inserter(out),
                                       "schema type '{}' does not match expected type '{}'",
                                       e.found, e.expected);
                      }},
             kind_);
}

void ValueDeserialiseError::debug(std::string& out) const {
  std::visit(Overload{[&](const DeserialiseSchema& e) {
                        out.append("DeserialiseSchema(");
                        e.error.debug(out);
                        out.push_back(')');
                      },
                      [&](const DeserialiseValue& e) {
                        out.append("DeserialiseValue(");
                        e.error.debug(out);
                        out.push_back(')');
                      },
                      [&](const UnexpectedSchemaType& e) {
                        out.append("UnexpectedSchemaType { expected: ");
                        debug_quoted(out, e.expected);
                        out.append(", found: ");
                        debug_quoted(out, e.found);
                        out.append(" }");
                      }},
             kind_);
}

const StdError* ValueDeserialiseError::source() const noexcept {
  if (const auto* e = std::get_if<DeserialiseSchema>(&kind_)) return &e->error.get();
  if (const auto* e = std::get_if<DeserialiseValue>(&kind_)) return &e->error.get();
  // Only a schema type mismatch gets here, as it holds two names and no nested error.
  return nullptr;
}

}  // namespace vando::storage
