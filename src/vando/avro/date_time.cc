/*
 * Converts between seconds or milliseconds since the epoch, calendar parts and RFC 3339 text. The
 * three factories meet in from_timestamp, which holds the range check, so a value made here has
 * its seconds in range and its nanos below one second. The calendar parts are not stored: the
 * accessors work them out from seconds_ by floor division, and to_string builds its text from
 * them.
 */
#include "vando/avro/date_time.h"

#include <fmt/format.h>

#include <cstdlib>

namespace vando::avro {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t kMinSeconds = days_from_civil(DateTime::kMinYear, 1, 1) * kSecondsPerDay;
constexpr std::int64_t kMaxSeconds =
    days_from_civil(DateTime::kMaxYear, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1;

// C++ division truncates toward zero, which would put times before 1970 in the wrong day or
// second. When the signs differ and a remainder is left, one is taken off: -1 / 1000 gives 0,
// corrected to -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

constexpr bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

constexpr std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
  constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<DateTime> DateTime::from_timestamp(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= 1'000'000'000u || seconds < kMinSeconds || seconds > kMaxSeconds) {
    return std::nullopt;
  }
  return DateTime(seconds, nanos);
}

std::optional<DateTime> DateTime::from_millis(std::int64_t millis) {
  const std::int64_t seconds = floor_div(millis, 1000);
  // Flooring keeps the remainder in 0-999 for negative input too: -1 ms gives seconds -1 and sub
  // 999, so 999'000'000 nanos, which fits in 32 bits.
  const auto sub = static_cast<std::uint32_t>(millis - seconds * 1000);
  return from_timestamp(seconds, sub * 1'000'000u);
}

std::optional<DateTime> DateTime::from_civil(std::int32_t year, std::uint32_t month,
                                             std::uint32_t day, std::uint32_t hour,
                                             std::uint32_t minute, std::uint32_t second,
                                             std::uint32_t nanos) {
  // The month is tested before days_in_month runs, since that uses month - 1 as an array index.
  // Nanos are left to from_timestamp.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::int64_t s =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  return from_timestamp(s, nanos);
}

std::int64_t DateTime::as_millis() const noexcept { return seconds_ * 1000 + nanos_ / 1'000'000; }

std::int32_t DateTime::year() const noexcept {
  return static_cast<std::int32_t>(civil_from_days(floor_div(seconds_, kSecondsPerDay)).year);
}
std::uint32_t DateTime::month() const noexcept {
  return civil_from_days(floor_div(seconds_, kSecondsPerDay)).month;
}
std::uint32_t DateTime::day() const noexcept {
  return civil_from_days(floor_div(seconds_, kSecondsPerDay)).day;
}
std::uint32_t DateTime::hour() const noexcept {
  // For seconds_ = -1 the floored day is -1, leaving 86399 seconds into that day and so hour 23.
  return static_cast<std::uint32_t>(seconds_ -
                                    floor_div(seconds_, kSecondsPerDay) * kSecondsPerDay) /
         3600;
}
std::uint32_t DateTime::minute() const noexcept {
  return static_cast<std::uint32_t>((seconds_ - floor_div(seconds_, 3600) * 3600) / 60);
}
std::uint32_t DateTime::second() const noexcept {
  return static_cast<std::uint32_t>(seconds_ - floor_div(seconds_, 60) * 60);
}

std::string DateTime::to_string() const {
  const std::int32_t y = year();
  std::string out = (y >= 0 && y <= 9999) ? fmt::format("{:04}", y)
                                          : fmt::format("{}{:06}", y < 0 ? '-' : '+', std::abs(y));
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02}T{:02}:{:02}:{:02}", month(), day(), hour(),
                 minute(), second());
  // Picks the shortest of the three widths that loses no digits: 5'000'000 gives .005, 5'000 gives
  // .000005 and 5 gives .000000005.
  if (nanos_ % 1'000'000 == 0) {
    if (nanos_ != 0) fmt::format_to(std::back_inserter(out), ".{:03}", nanos_ / 1'000'000);
  } else if (nanos_ % 1000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos_ / 1000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos_);
  }
  out.push_back('Z');
  return out;
}

}  // namespace vando::avro
