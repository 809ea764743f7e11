// The text forms in which vando-stream shows stored values to people: JSON strings and numbers,
// base64, arbitrary-length two's-complement integers and decimals, and ISO 8601 dates and times.
//
// Every function appends to `out` and never fails unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vando::stream_tool {

// The longest two's-complement integer (in bytes) that is written as decimal digits: about
// 158,000 digits. Converting is quadratic in the length, so longer ones are refused.
inline constexpr std::size_t kMaxDecimalBytes = 64 * 1024;

// `s` as a JSON string: quotes, with \" \\ \b \f \n \r \t and \u00XX for the other control
// characters; every other byte is copied (the caller passes UTF-8).
void append_json_string(std::string& out, std::string_view s);

// Standard base64 (RFC 4648 alphabet, with '=' padding), without quotes.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

// The decimal text of the big-endian two's-complement integer `bytes` (no bytes is 0) divided by
// 10^scale: "-123.45" for -12345 at scale 2, "0.005" for 5 at scale 3, "0" for 0 at scale 0.
// A scale above 4096 is written with an exponent instead of leading zeros ("5E-5000").
// Returns false, appending nothing, when `bytes` is longer than kMaxDecimalBytes.
bool append_decimal(std::string& out, std::span<const std::uint8_t> bytes, std::uint32_t scale = 0);

// A double as a JSON number in its shortest round-trip form, always with a fraction or exponent
// ("1.0", "0.1", "1e+20"); NaN and the infinities as the JSON strings "NaN", "Infinity",
// "-Infinity".
void append_json_double(std::string& out, double d);
// The same for a float (the shortest form that reads back as the same float).
void append_json_float(std::string& out, float f);

// The proleptic Gregorian date `days` after 1970-01-01: "YYYY-MM-DD"; years outside 0000-9999
// carry a sign and at least four digits ("-0001-12-31", "+10000-01-01").
void append_date(std::string& out, std::int64_t days);

// The date and time `count` units after 1970-01-01T00:00:00 (units_per_second 1000 or
// 1000000): "1970-01-01T00:00:00.000" with 3 or 6 fraction digits, then "Z" when `utc`.
// Times before the epoch count back (-1 ms is 1969-12-31T23:59:59.999).
void append_date_time(std::string& out, std::int64_t count, std::int64_t units_per_second,
                      bool utc);

// The time of day `count` units after midnight: "HH:MM:SS.fff" (3 or 6 fraction digits).
// Returns false, appending nothing, when `count` is not within one day.
bool append_time_of_day(std::string& out, std::int64_t count, std::int64_t units_per_second);

}  // namespace vando::stream_tool
