// Periodicity: how often a service should be scheduled, and the recurrence rule set that says
// when a periodic service runs.
//
// A RuleSet is RFC 5545 text: one DTSTART line, at least one RRULE or RDATE line and any number
// of EXDATE lines. libical parses it and prints it back in a canonical form (DTSTART, then the
// RRULE, RDATE and EXDATE lines, each group in input order, joined by "\n"); the value keeps that
// canonical text, so copying and comparing are those of a string. Occurrences are never
// computed here.
//
// Periodicity is Continuous, PeriodicWithGPU(rules) or PeriodicWithoutGPU(rules); GPU use
// requires a periodic service, so there is no continuous-with-GPU case. Serialised as the unit
// variant "Continuous" or a newtype variant whose value is the rule set's text as a string.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vando/error/error.h"
#include "vando/error/result.h"
#include "vando/serde/shape.h"

namespace vando::types {

// Why a text is not a rule set.
class RuleSetParseError final : public ErrorType<RuleSetParseError> {
 public:
  static constexpr std::string_view kTypeName = "vando_types::periodicity::RuleSetParseError";

  enum class Kind : std::uint8_t {
    // libical could not parse a line; the detail is libical's own message, shown as is.
    Syntax,
    // The text holds a control character other than a tab or a line break.
    ControlCharacter,
    // A line is not one of DTSTART, RRULE, RDATE or EXDATE; the detail is its name.
    UnexpectedLine,
    MissingStart,
    DuplicateStart,
    // Neither an RRULE nor an RDATE.
    NoRecurrence,
  };

  RuleSetParseError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

  void display(std::string& out) const override;
  void debug(std::string& out) const override;

 private:
  Kind kind_;
  std::string detail_;
};

class RuleSet {
 public:
  // Parses RFC 5545 rule-set text. Lines are separated by "\n" (a "\r" before it is dropped);
  // each line is trimmed of surrounding spaces and tabs and blank lines are skipped, so the
  // text may be indented; folded lines are not supported. Property names are case-insensitive.
  static Result<RuleSet, RuleSetParseError> from_str(std::string_view text);

  // The canonical text: lines joined by "\n", no trailing line feed, no "\r".
  const std::string& text() const noexcept { return text_; }

  void display(std::string& out) const { out.append(text_); }
  const std::string& to_string() const noexcept { return text_; }

  friend bool operator==(const RuleSet&, const RuleSet&) = default;

 private:
  explicit RuleSet(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

class Periodicity {
 public:
  enum class Kind : std::uint8_t {
    Continuous = 0,
    PeriodicWithGPU = 1,
    PeriodicWithoutGPU = 2,
  };

  static Periodicity continuous() { return Periodicity(); }
  static Periodicity periodic_with_gpu(RuleSet rules) {
    return Periodicity(std::in_place_index<1>, std::move(rules));
  }
  static Periodicity periodic_without_gpu(RuleSet rules) {
    return Periodicity(std::in_place_index<2>, std::move(rules));
  }

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  // The rule set of a periodic service; null for a continuous one.
  const RuleSet* rules() const noexcept;

  // "continuous", "with GPU, " + rules or "without GPU, " + rules.
  void display(std::string& out) const;
  std::string to_string() const {
    std::string out;
    display(out);
    return out;
  }

  friend bool operator==(const Periodicity&, const Periodicity&) = default;

  friend constexpr auto serde_shape(serde::ShapeOf<Periodicity>) {
    return serde::enum_shape("Periodicity", &Periodicity::value_, serde::unit_variant("Continuous"),
                             serde::newtype_variant("PeriodicWithGPU"),
                             serde::newtype_variant("PeriodicWithoutGPU"));
  }

 private:
  Periodicity() = default;
  template <std::size_t I>
  Periodicity(std::in_place_index_t<I> index, RuleSet rules) : value_(index, std::move(rules)) {}

  // In the order of Kind.
  std::variant<std::monostate, RuleSet, RuleSet> value_;
};

}  // namespace vando::types

namespace vando::serde {

// A rule set is written as its text.
template <>
struct Serialize<types::RuleSet> {
  static Result<void> serialize(const types::RuleSet& v, Serializer& s) {
    return s.serialize_str(v.text());
  }
};

}  // namespace vando::serde

// fmt support: the display texts (width and fill are honoured).
template <>
struct fmt::formatter<vando::types::RuleSet> : fmt::formatter<std::string_view> {
  auto format(const vando::types::RuleSet& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.text(), ctx);
  }
};
template <>
struct fmt::formatter<vando::types::Periodicity> : fmt::formatter<std::string_view> {
  auto format(const vando::types::Periodicity& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
