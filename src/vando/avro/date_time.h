// DateTime: a UTC date-time with nanosecond precision, for converting Avro timestamps to and
// from the date-times of records.
//
// Supported range: from -262143-01-01T00:00:00Z to 262142-12-31T23:59:59.999999999Z (proleptic
// Gregorian calendar); conversions that would leave it give nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vando::avro {

// A day of the proleptic Gregorian calendar (month 1-12, day 1-31).
struct CivilDate {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's days_from_civil
// and civil_from_days): exact for any date whose day count fits in 62 bits.
constexpr std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

class DateTime {
 public:
  static constexpr std::int32_t kMinYear = -262143;
  static constexpr std::int32_t kMaxYear = 262142;

  // Signed milliseconds since 1970-01-01T00:00:00Z: seconds by floor division, the remainder as
  // the sub-second part (so -1 ms is 1969-12-31T23:59:59.999Z). Nothing when out of range.
  static std::optional<DateTime> from_millis(std::int64_t millis);
  // Seconds since the epoch and 0 <= nanos < 1'000'000'000. Nothing when out of range.
  static std::optional<DateTime> from_timestamp(std::int64_t seconds, std::uint32_t nanos);
  // A calendar date-time (month 1-12, day 1-31, hour 0-23, minute 0-59, second 0-59); nothing
  // when a part is out of its range or the date does not exist.
  static std::optional<DateTime> from_civil(std::int32_t year, std::uint32_t month,
                                            std::uint32_t day, std::uint32_t hour,
                                            std::uint32_t minute, std::uint32_t second,
                                            std::uint32_t nanos = 0);

  // Milliseconds since the epoch, sub-millisecond digits dropped (rounded toward the past).
  std::int64_t as_millis() const noexcept;
  std::int64_t timestamp() const noexcept { return seconds_; }
  std::uint32_t nanos() const noexcept { return nanos_; }

  std::int32_t year() const noexcept;
  std::uint32_t month() const noexcept;
  std::uint32_t day() const noexcept;
  std::uint32_t hour() const noexcept;
  std::uint32_t minute() const noexcept;
  std::uint32_t second() const noexcept;

  // RFC 3339 text, e.g. "1969-12-31T23:59:59.999Z"; the fraction shows 3, 6 or 9 digits as
  // needed, none when zero; years outside 0000-9999 carry a sign.
  std::string to_string() const;

  friend auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  DateTime(std::int64_t seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_;  // since the epoch
  std::uint32_t nanos_;   // 0 <= nanos_ < 1e9
};

}  // namespace vando::avro
