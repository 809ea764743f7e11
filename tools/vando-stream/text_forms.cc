/*
 * Turns numbers, bytes, strings and times into text at the end of the caller's string, with no
 * state kept between calls. Big integers pass from bytes to 32-bit limbs, then to base 10^9 chunks
 * and digits, before append_decimal adds the sign and the point. Timestamps are split by floor
 * division into a day and a count within it, which go to the date and time writers.
 */
#include "text_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "vando/avro/date_time.h"

namespace vando::stream_tool {

namespace {

constexpr std::uint32_t kChunk = 1'000'000'000;  // nine decimal digits per limb of the quotient
// Bounds the zero padding that a scale can cause; 4096 itself is still written out in full.
constexpr std::uint32_t kMaxPlainScale = 4096;

// The magnitude of a two's-complement integer as 32-bit limbs, most significant first, without
// leading zero limbs (empty for zero).
std::vector<std::uint32_t> magnitude_limbs(std::span<const std::uint8_t> bytes, bool negative) {
  std::vector<std::uint8_t> mag(bytes.begin(), bytes.end());
  if (negative) {
    // Negate: invert every bit, then add one from the least significant byte up.
    for (std::uint8_t& b : mag) b = static_cast<std::uint8_t>(~b);
    for (std::size_t i = mag.size(); i-- > 0;) {
      // The carry moves on only while a byte wraps to zero. For -256, bytes FF 00, inversion gives
      // 00 FF and adding one gives 01 00, which is 256.
      if (++mag[i] != 0) break;
    }
  }
  std::size_t first = 0;
  while (first < mag.size() && mag[first] == 0) ++first;
  const std::size_t n = mag.size() - first;
  // Rounds up to whole limbs: five bytes need two limbs, the top one holding a single byte.
  std::vector<std::uint32_t> limbs((n + 3) / 4, 0);
  // Fill from the least significant end so that the top limb takes the odd bytes.
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t b = mag[mag.size() - 1 - k];
    limbs[limbs.size() - 1 - k / 4] |= static_cast<std::uint32_t>(b) << (8 * (k % 4));
  }
  return limbs;
}

// The decimal digits of the magnitude `limbs` (consumed), "0" for zero.
std::string decimal_digits(std::vector<std::uint32_t> limbs) {
  std::vector<std::uint32_t> chunks;  // base 10^9, least significant first
  std::size_t top = 0;
  // Each pass divides the whole number by 10^9 in place and keeps the remainder as the next chunk.
  // For 2^32, limbs {1, 0}, the first pass leaves {0, 4} with remainder 294967296 and the second
  // yields 4, giving "4294967296".
  while (top < limbs.size()) {
    std::uint64_t rem = 0;
    for (std::size_t i = top; i < limbs.size(); ++i) {
      // The remainder is below 10^9, so the shifted value fits in 64 bits and the quotient fits
      // back into a 32-bit limb.
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = static_cast<std::uint32_t>(cur / kChunk);
      rem = cur % kChunk;
    }
    chunks.push_back(static_cast<std::uint32_t>(rem));
    while (top < limbs.size() && limbs[top] == 0) ++top;
  }
  if (chunks.empty()) return "0";
  std::string out = fmt::format("{}", chunks.back());
  for (std::size_t i = chunks.size() - 1; i-- > 0;) {
    // Lower chunks keep their leading zeros: 10^9 has the chunks 0 and 1, and without the padding
    // it would read "10".
    fmt::format_to(std::back_inserter(out), "{:09}", chunks[i]);
  }
  return out;
}

// Floor division and its non-negative remainder.
void floor_div(std::int64_t a, std::int64_t b, std::int64_t& q, std::int64_t& r) {
  q = a / b;
  r = a % b;
  // C++ division rounds toward zero, so a negative remainder is moved up by one divisor, which
  // must be positive. For -1 and 86400000, q goes from 0 to -1 and r from -1 to 86399999.
  if (r < 0) {
    q -= 1;
    r += b;
  }
}

// Expects a count from 0 up to less than one day. At 1000 units per second, 3661001 splits into
// 3661 seconds and fraction 1, giving "01:01:01.001".
void append_time_parts(std::string& out, std::int64_t count_in_day, std::int64_t units_per_second) {
  const std::int64_t seconds = count_in_day / units_per_second;
  const std::int64_t fraction = count_in_day % units_per_second;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:02}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  if (units_per_second == 1000) {
    fmt::format_to(it, ".{:03}", fraction);
  } else {
    fmt::format_to(it, ".{:06}", fraction);
  }
}

void append_number_text(std::string& out, std::string text) {
  // fmt writes integral values without a fraction ("1"); keep the number visibly a float.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
        // and be escaped as a control character.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
    const std::uint32_t v =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // The missing low bytes count as zero bits. One leftover byte gives two characters and "==", so
  // "M" becomes "TQ=="; two leftover bytes give three characters and one "=".
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  out.push_back(kAlphabet[(v >> 18) & 63]);
  out.push_back(kAlphabet[(v >> 12) & 63]);
  out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
  out.push_back('=');
}

bool append_decimal(std::string& out, std::span<const std::uint8_t> bytes, std::uint32_t scale) {
  if (bytes.size() > kMaxDecimalBytes) return false;
  const bool negative = !bytes.empty() && (bytes[0] & 0x80) != 0;
  std::string digits = decimal_digits(magnitude_limbs(bytes, negative));
  if (negative) out.push_back('-');
  if (scale == 0) {
    out += digits;
  } else if (scale > kMaxPlainScale) {
    fmt::format_to(std::back_inserter(out), "{}E-{}", digits, scale);
  } else {
    // Pads so that at least one digit stands before the point: 5 at scale 3 becomes "0005", then
    // "0.005". The sign is already in out, so it does not disturb the count.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    out.append(digits, 0, digits.size() - scale);
    out.push_back('.');
    out.append(digits, digits.size() - scale);
  }
  return true;
}

void append_json_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    append_number_text(out, fmt::format("{}", d));
  }
}

void append_json_float(std::string& out, float f) {
  if (std::isnan(f) || std::isinf(f)) {
    append_json_double(out, static_cast<double>(f));
  } else {
    // Formatted as a float, not widened: 0.1f as a double would print as 0.10000000149011612.
    append_number_text(out, fmt::format("{}", f));
  }
}

void append_date(std::string& out, std::int64_t days) {
  const avro::CivilDate c = avro::civil_from_days(days);
  auto it = std::back_inserter(out);
  if (c.year >= 0 && c.year <= 9999) {
    fmt::format_to(it, "{:04}", c.year);
  } else {
    // ISO 8601 expanded years: a sign, then at least four digits. The magnitude of any year
    // reachable here is far below the int64 limit, so negating cannot overflow.
    fmt::format_to(it, "{}{:04}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year);
  }
  fmt::format_to(it, "-{:02}-{:02}", c.month, c.day);
}

void append_date_time(std::string& out, std::int64_t count, std::int64_t units_per_second,
                      bool utc) {
  std::int64_t days = 0;
  std::int64_t in_day = 0;
  floor_div(count, units_per_second * 86400, days, in_day);
  append_date(out, days);
  out.push_back('T');
  append_time_parts(out, in_day, units_per_second);
  if (utc) out.push_back('Z');
}

bool append_time_of_day(std::string& out, std::int64_t count, std::int64_t units_per_second) {
  // Exactly 24:00 is refused too: at 1000 units per second the last accepted count is 86399999.
  if (count < 0 || count >= units_per_second * 86400) return false;
  append_time_parts(out, count, units_per_second);
  return true;
}

}  // namespace vando::stream_tool
