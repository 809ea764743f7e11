// DateTime: a UTC date-time with nanosecond precision, for converting Avro timestamps to and
// from the date-times of records.
//
// Supported range: from -262143-01-01T00:00:00Z to 262142-12-31T23:59:59.999999999Z (proleptic
// Gregorian calendar); conversions that would leave it give nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vando::storage {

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

}  // namespace vando::storage
