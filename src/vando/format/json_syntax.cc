/*
 * Checks a text against the JSON grammar and turns byte offsets into line and column positions.
 * The scan walks one cursor forward through the text; each helper either moves the cursor past the
 * piece it accepts or returns a problem, which is passed straight up and ends the scan. No values
 * are built, so a number's size and duplicate keys go unnoticed here. Positions stay plain byte
 * offsets during the scan, and lines are counted only when an error is built from one.
 */
#include "vando/format/json_syntax.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace vando::format::json_syntax {

namespace {

using Category = JsonError::Category;

// Gives 0 to 15 for a hex digit of either case, so 'b' is 'b' - 'a' + 10 = 11, and -1 for anything
// else, which hex4() takes as the end of the digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at s[p] (p < s.size(), s[p] >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t p) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = b(p);
  std::size_t len;
  char32_t c;
  // Smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to 0,
  // below 0x80.
  char32_t min;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, c = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read; p < s.size() keeps the subtraction from
  // wrapping.
  if (s.size() - p < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(p + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b(p + k) & 0x3F);
  }
  // Lead bytes F5 to F7 pass the mask above and are caught here by the upper limit. Surrogates are
  // not valid in UTF-8 even when their bytes are well formed.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

// Scans `s` as one JSON document and returns its first fault, or nothing when it is valid.
// Iterative (an explicit stack of open brackets), so any nesting is safe.
class SyntaxScan {
 public:
  explicit SyntaxScan(std::string_view s) : s_(s) {}

  // Works once per object, since the cursor is not reset. The outer loop reads the start of a
  // value; the inner loop runs after a finished value and closes containers or moves on to the
  // next one.
  std::optional<SyntaxProblem> run() {
    std::vector<char> open;  // '[' or '{' per open container
    for (;;) {
      // A value is expected at p_.
      ws();
      if (at_end()) return eof("EOF while parsing a value");
      char c = s_[p_];
      bool complete = true;
      if (c == '[') {
        ++p_;
        ws();
        if (at_end()) return eof("EOF while parsing a list");
        if (s_[p_] == ']') {
          ++p_;
        } else {
          // The cursor stays on the first element, which the next round reads as a value. That is
          // why "[,1]" gives "expected value" at offset 1.
          open.push_back('[');
          complete = false;
        }
      } else if (c == '{') {
        ++p_;
        ws();
        if (at_end()) return eof("EOF while parsing an object");
        if (s_[p_] == '}') {
          ++p_;
        } else {
          if (auto e = key()) return e;
          open.push_back('{');
          complete = false;
        }
      } else if (c == '"') {
        if (auto e = string()) return e;
      } else if (c == 't') {
        if (auto e = literal("true")) return e;
      } else if (c == 'f') {
        if (auto e = literal("false")) return e;
      } else if (c == 'n') {
        if (auto e = literal("null")) return e;
      } else if (c == '-' || is_digit(c)) {
        if (auto e = number()) return e;
      } else {
        return problem("expected value", p_);
      }
      if (!complete) continue;

      // After a complete value: close containers until one continues.
      for (;;) {
        ws();
        // With no container open, the finished value was the whole document, so only whitespace
        // may follow.
        if (open.empty()) {
          if (!at_end()) return problem("trailing characters", p_);
          return std::nullopt;
        }
        const bool list = open.back() == '[';
        if (at_end()) return eof(list ? "EOF while parsing a list" : "EOF while parsing an object");
        char d = s_[p_];
        if (d == (list ? ']' : '}')) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (d != ',') return problem(list ? "expected `,` or `]`" : "expected `,` or `}`", p_);
        ++p_;
        ws();
        // At the end of the text this test is skipped: "[1," then fails in the outer loop as a
        // missing value, while an object fails in key().
        if (!at_end() && s_[p_] == (list ? ']' : '}')) return problem("trailing comma", p_);
        if (!list) {
          if (auto e = key()) return e;
        }
        break;  // the next value
      }
    }
  }

 private:
  bool at_end() const { return p_ >= s_.size(); }
  void ws() {
    while (!at_end() && is_ws(s_[p_])) ++p_;
  }
  std::optional<SyntaxProblem> problem(const char* message, std::size_t at) const {
    return SyntaxProblem{Category::Syntax, message, at};
  }
  // Places the problem one past the last byte, which error_at() treats specially.
  std::optional<SyntaxProblem> eof(const char* message) const {
    return SyntaxProblem{Category::Eof, message, s_.size()};
  }

  // A member's key and colon; p_ is at the key (whitespace skipped).
  std::optional<SyntaxProblem> key() {
    if (at_end()) return eof("EOF while parsing an object");
    if (s_[p_] != '"') return problem("key must be a string", p_);
    if (auto e = string()) return e;
    ws();
    if (at_end()) return eof("EOF while parsing an object");
    if (s_[p_] != ':') return problem("expected `:`", p_);
    ++p_;
    return std::nullopt;
  }

  // Checks only the word itself: "trux" fails at offset 3, but "truex" passes here and its "x" is
  // refused by run().
  std::optional<SyntaxProblem> literal(std::string_view word) {
    for (char expected : word) {
      if (at_end()) return eof("EOF while parsing a value");
      if (s_[p_] != expected) return problem("invalid literal", p_);
      ++p_;
    }
    return std::nullopt;
  }

  // Requires at least one digit, so "1." and "1e" are refused as unfinished.
  std::optional<SyntaxProblem> digits() {
    if (at_end()) return eof("EOF while parsing a value");
    if (!is_digit(s_[p_])) return problem("invalid number", p_);
    while (!at_end() && is_digit(s_[p_])) ++p_;
    return std::nullopt;
  }

  std::optional<SyntaxProblem> number() {
    if (s_[p_] == '-') ++p_;
    if (at_end()) return eof("EOF while parsing a value");
    if (s_[p_] == '0') {
      ++p_;
      // A leading zero must stand alone: "01" fails at offset 1, while "0.1" goes on to the
      // fraction.
      if (!at_end() && is_digit(s_[p_])) return problem("invalid number", p_);
    } else if (auto e = digits()) {
      return e;
    }
    if (!at_end() && s_[p_] == '.') {
      ++p_;
      if (auto e = digits()) return e;
    }
    if (!at_end() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (!at_end() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (auto e = digits()) return e;
    }
    return std::nullopt;
  }

  // On failure the cursor stays where the digits stopped; bad_hex() relies on that to tell the end
  // of the text from a wrong character.
  std::optional<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::nullopt;
      int h = hex_value(s_[p_]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++p_;
    }
    return v;
  }

  // A \u escape whose hex digits stop early.
  std::optional<SyntaxProblem> bad_hex() const {
    return at_end() ? eof("EOF while parsing a string") : problem("invalid escape", p_);
  }

  // A string; p_ is at the opening quote.
  std::optional<SyntaxProblem> string() {
    ++p_;
    for (;;) {
      if (at_end()) return eof("EOF while parsing a string");
      // Unsigned, because bytes from 0x80 up could be negative as plain char and would then be
      // taken for control characters below.
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        ++p_;
        return std::nullopt;
      }
      if (c == '\\') {
        // Surrogate errors point at this backslash, not at the place where the scan noticed them.
        std::size_t escape = p_;
        ++p_;
        if (at_end()) return eof("EOF while parsing a string");
        char e = s_[p_];
        if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
            e == 't') {
          ++p_;
          continue;
        }
        if (e != 'u') return problem("invalid escape", p_);
        ++p_;
        std::optional<std::uint32_t> unit = hex4();
        if (!unit) return bad_hex();
        // A low surrogate may only come second in a pair.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          return problem("invalid unicode code point", escape);
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (at_end()) return eof("EOF while parsing a string");
          if (s_[p_] != '\\') return problem("lone leading surrogate in hex escape", escape);
          if (p_ + 1 >= s_.size()) return eof("EOF while parsing a string");
          if (s_[p_ + 1] != 'u') return problem("lone leading surrogate in hex escape", escape);
          p_ += 2;
          std::optional<std::uint32_t> low = hex4();
          if (!low) return bad_hex();
          if (*low < 0xDC00 || *low > 0xDFFF) return problem("invalid unicode code point", escape);
        }
        continue;
      }
      if (c < 0x20) {
        return problem("control character (\\u0000-\\u001F) found while parsing a string", p_);
      }
      if (c >= 0x80) {
        std::size_t len = utf8_sequence(s_, p_);
        if (len == 0) return problem("invalid UTF-8 in string", p_);
        p_ += len;
        continue;
      }
      ++p_;
    }
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

std::optional<SyntaxProblem> first_syntax_problem(std::string_view text) {
  return SyntaxScan(text).run();
}

JsonError error_at(std::string_view text, Category category, std::string message,
                   std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // At the end of the text there is no byte to point at, so the column is that of the last byte:
  // offset 5 in "ab\ncd" also gives column 2. It is 0 for empty text or after a final newline.
  std::size_t column = offset - line_start + (offset < text.size() ? 1 : 0);
  return JsonError::at(category, std::move(message), line, column);
}

}  // namespace vando::format::json_syntax
