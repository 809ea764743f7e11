/*
 * Turns rule-set text into a normalised RuleSet, and renders parse errors and periodicities. The
 * text is checked line by line and wrapped in a VEVENT for libical to parse; the resulting
 * properties are then grouped, counted and printed back one per line. libical is requested only
 * after the line checks pass, so a bad line is reported even where the library cannot be loaded.
 * The properties belong to the parsed component, which has to live until the output is built.
 */
#include "vando/types/periodicity.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "vando/types/ascii.h"
#include "vando/types/ical_library.h"

namespace vando::types {

namespace {

// Owners of what libical hands out.
struct ComponentFree {
  // The deleter carries the function table because libical's functions are reachable only through
  // it; unique_ptr does not call the deleter for a null pointer.
  const IcalLibrary* ical;
  void operator()(icalcomponent* c) const noexcept { ical->component_free(c); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentFree>;

struct BufferFree {
  const IcalLibrary* ical;
  void operator()(char* p) const noexcept { ical->memory_free_buffer(p); }
};
using BufferPtr = std::unique_ptr<char, BufferFree>;

constexpr std::string_view kAllowedNames[] = {"dtstart", "rrule", "rdate", "exdate"};

constexpr bool is_control(char c) noexcept {
  auto b = static_cast<unsigned char>(c);
  // Tab passes because trim treats it as a blank, and bytes from 0x80 up pass so that UTF-8 text
  // is accepted.
  return (b < 0x20 && c != '\t') || b == 0x7F;
}

std::string_view trim(std::string_view s) noexcept {
  std::size_t begin = s.find_first_not_of(" \t");
  // An all-blank string has to leave here, as there is no first or last character to cut at.
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// libical formats its messages into fixed buffers, so a long one can end inside a UTF-8
// sequence: drop such an incomplete tail so that the text stays valid UTF-8.
std::string without_incomplete_utf8_tail(std::string s) {
  std::size_t n = s.size();
  std::size_t lead = n;
  // Step back over at most three continuation bytes to the sequence's first byte.
  for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
    --lead;
    if ((static_cast<unsigned char>(s[lead]) & 0xC0) != 0x80) break;
  }
  // Only an empty string leaves lead at n, and it has no byte to inspect.
  if (lead == n) return s;
  auto first = static_cast<unsigned char>(s[lead]);
  // Stays 1 for ASCII and for a byte that starts no sequence, so neither is cut.
  std::size_t need = 1;
  if ((first & 0xE0) == 0xC0) {
    need = 2;
  } else if ((first & 0xF0) == 0xE0) {
    need = 3;
  } else if ((first & 0xF8) == 0xF0) {
    need = 4;
  }
  // A text ending in E2 82 has two bytes from lead on but needs three, so both are dropped; ending
  // in E2 82 AC it is left whole.
  if (n - lead < need) s.resize(lead);
  return s;
}

// The property's RFC 5545 text as one line: libical folds long lines ("\r\n" and one space or
// tab) and ends every line with "\r\n"; both are taken out.
std::string property_line(const IcalLibrary& ical, icalproperty* p) {
  BufferPtr folded(ical.property_as_ical_string_r(p), BufferFree{&ical});
  std::string out;
  if (!folded) return out;
  std::string_view s(folded.get());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      i += 1;
      // Takes one blank only, as a second one is content: "AB\r\n CD" becomes "ABCD", and a final
      // "\r\n" simply disappears.
      if (i + 1 < s.size() && (s[i + 1] == ' ' || s[i + 1] == '\t')) i += 1;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

RuleSetParseError error(RuleSetParseError::Kind kind, std::string detail = {}) {
  return RuleSetParseError(kind, std::move(detail));
}

}  // namespace

void RuleSetParseError::display(std::string& out) const {
  switch (kind_) {
    case Kind::Syntax:
      // For this kind detail_ is the whole message; for UnexpectedLine it is just the property
      // name.
      out.append(detail_);
      return;
    case Kind::ControlCharacter:
      out.append("rule set text contains a control character");
      return;
    case Kind::UnexpectedLine:
      out.append("unexpected '")
          .append(detail_)
          .append("' line in rule set; expected DTSTART, RRULE, RDATE or EXDATE");
      return;
    case Kind::MissingStart:
      out.append("rule set has no DTSTART");
      return;
    case Kind::DuplicateStart:
      out.append("rule set has more than one DTSTART");
      return;
    case Kind::NoRecurrence:
      out.append("rule set has neither an RRULE nor an RDATE");
      return;
  }
}

void RuleSetParseError::debug(std::string& out) const {
  switch (kind_) {
    case Kind::Syntax:
      out.append("Syntax(");
      debug_quoted(out, detail_);
      out.push_back(')');
      return;
    case Kind::ControlCharacter:
      out.append("ControlCharacter");
      return;
    case Kind::UnexpectedLine:
      out.append("UnexpectedLine(");
      debug_quoted(out, detail_);
      out.push_back(')');
      return;
    case Kind::MissingStart:
      out.append("MissingStart");
      return;
    case Kind::DuplicateStart:
      out.append("DuplicateStart");
      return;
    case Kind::NoRecurrence:
      out.append("NoRecurrence");
      return;
  }
}

Result<RuleSet, RuleSetParseError> RuleSet::from_str(std::string_view text) {
  // Split and check the lines first: only the four rule-set properties reach libical, so the
  // text cannot open components or smuggle in other properties.
  std::string wrapped = "BEGIN:VEVENT\r\n";
  // The wrapper lines take 26 bytes. Input with bare "\n" endings gains a byte per line and may
  // outgrow this, which costs only a reallocation.
  wrapped.reserve(text.size() + 32);
  std::size_t pos = 0;
  // With <=, an empty text or the piece after a final newline is still handled as an empty line;
  // pos then becomes size + 1 and ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Has to precede the control check, which would refuse every "\r\n" ending; a '\r' elsewhere
    // in the line is still refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (char c : line) {
      if (is_control(c)) return std::unexpected(error(RuleSetParseError::Kind::ControlCharacter));
    }
    // A leading blank would make libical read the line as a folded continuation of the one before.
    // Folded input is therefore not joined: each continuation needs an allowed name of its own.
    line = trim(line);
    if (line.empty()) continue;
    // "RRULE:FREQ=DAILY" gives "RRULE"; with neither separator, npos makes the whole line the
    // name.
    std::string_view name = line.substr(0, line.find_first_of(";:"));
    bool allowed = false;
    for (std::string_view a : kAllowedNames) {
      allowed = allowed || detail::equals_ignoring_ascii_case(name, a);
    }
    if (!allowed) {
      return std::unexpected(error(RuleSetParseError::Kind::UnexpectedLine, std::string(name)));
    }
    wrapped.append(line).append("\r\n");
  }
  wrapped.append("END:VEVENT\r\n");

  std::string why;
  const IcalLibrary* loaded = ical_library(why);
  if (loaded == nullptr) {
    return std::unexpected(error(RuleSetParseError::Kind::Syntax, "couldn't load libical: " + why));
  }
  const IcalLibrary& ical = *loaded;
  ComponentPtr component(ical.parser_parse_string(wrapped.c_str()), ComponentFree{&ical});
  // Anything but a single VEVENT with no nested components counts as a failed parse.
  if (!component || ical.component_isa(component.get()) != ICAL_VEVENT_COMPONENT ||
      ical.component_count_components(component.get(), ICAL_ANY_COMPONENT) != 0) {
    return std::unexpected(error(RuleSetParseError::Kind::Syntax, "couldn't parse rule set"));
  }

  // These pointers are borrowed from component and are freed with it.
  std::vector<icalproperty*> starts, rules, dates, exdates;
  icalcomponent* c = component.get();
  for (icalproperty* p = ical.component_get_first_property(c, ICAL_ANY_PROPERTY); p != nullptr;
       p = ical.component_get_next_property(c, ICAL_ANY_PROPERTY)) {
    switch (ical.property_isa(p)) {
      // libical records a value it cannot parse as an X-LIC-ERROR property rather than failing the
      // whole parse, so the first one met becomes the error.
      case ICAL_XLICERROR_PROPERTY: {
        const char* message = ical.property_get_xlicerror(p);
        return std::unexpected(
            error(RuleSetParseError::Kind::Syntax,
                  without_incomplete_utf8_tail(message ? message : "couldn't parse rule set")));
      }
      case ICAL_DTSTART_PROPERTY:
        starts.push_back(p);
        break;
      case ICAL_RRULE_PROPERTY:
        rules.push_back(p);
        break;
      case ICAL_RDATE_PROPERTY:
        dates.push_back(p);
        break;
      case ICAL_EXDATE_PROPERTY:
        exdates.push_back(p);
        break;
      default: {
        const char* name = ical.property_get_property_name(p);
        return std::unexpected(
            error(RuleSetParseError::Kind::UnexpectedLine, name ? name : "(unnamed)"));
      }
    }
  }
  if (starts.empty()) return std::unexpected(error(RuleSetParseError::Kind::MissingStart));
  if (starts.size() > 1) return std::unexpected(error(RuleSetParseError::Kind::DuplicateStart));
  // EXDATE lines do not count here, since they only take dates away.
  if (rules.empty() && dates.empty()) {
    return std::unexpected(error(RuleSetParseError::Kind::NoRecurrence));
  }

  std::string out;
  // The fixed group order normalises the text: an RRULE given before DTSTART comes out after it.
  // Within a group, the order libical lists the properties in is kept.
  for (const auto* group : {&starts, &rules, &dates, &exdates}) {
    for (icalproperty* p : *group) {
      if (!out.empty()) out.push_back('\n');
      out.append(property_line(ical, p));
    }
  }
  return RuleSet(std::move(out));
}

const RuleSet* Periodicity::rules() const noexcept {
  // Selects by index: alternatives 1 and 2 carry rules, and for any other the result is null.
  if (const RuleSet* r = std::get_if<1>(&value_)) return r;
  return std::get_if<2>(&value_);
}

void Periodicity::display(std::string& out) const {
  switch (kind()) {
    case Kind::Continuous:
      out.append("continuous");
      return;
    case Kind::PeriodicWithGPU:
      // rules() is dereferenced without a check, so both periodic kinds must go with an
      // alternative that carries rules.
      out.append("with GPU, ").append(rules()->text());
      return;
    case Kind::PeriodicWithoutGPU:
      out.append("without GPU, ").append(rules()->text());
      return;
  }
}

}  // namespace vando::types
