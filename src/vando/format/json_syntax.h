// The syntax scanner of the JSON reader (json_reader.cc), and the places of its errors.
//
// The reader's parser reports *that* a text is malformed but not precisely where or how; the
// scanner reads the text once more and names its first fault and the place of it, which
// error_at turns into a JsonError ("expected value at line 1 column 1", "EOF while parsing a
// list at line 1 column 6").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vando/format/json_error.h"

namespace vando::format::json_syntax {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A fault of a text: its kind and words, and the byte offset it is at.
struct SyntaxProblem {
  JsonError::Category category;
  const char* message;
  std::size_t offset;
};

// Scans `text` as one JSON document and returns its first fault, or nothing when it is valid.
// Any nesting is safe: the scan keeps its own stack of open brackets.
std::optional<SyntaxProblem> first_syntax_problem(std::string_view text);

// The JsonError for `message` at byte `offset` of `text`. At the end of the input the column is
// the length of the last line (the place after its last character).
JsonError error_at(std::string_view text, JsonError::Category category, std::string message,
                   std::size_t offset);

}  // namespace vando::format::json_syntax
