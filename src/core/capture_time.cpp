/*
 * Turns a capture-time text into seconds since 1970 by trying the form with an offset first and
 * the one without second. Both share parse_date_time, which walks a Cursor over the text, checks
 * the fields and converts the date to a day count. Each attempt starts a new Cursor at the first
 * character, because a failed read does not rewind.
 */
#include "core/capture_time.h"

#include <cstdint>

namespace vorpix {
namespace {

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;

  bool at_end() const { return pos == s.size(); }
  bool peek(char c) const { return pos < s.size() && s[pos] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  // Exactly `count` ASCII digits.
  bool digits(int count, int& out) {
    int v = 0;
    for (int i = 0; i < count; ++i) {
      if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') return false;
      v = v * 10 + (s[pos] - '0');
      ++pos;
    }
    out = v;
    return true;
  }
};

bool is_leap(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Needs m from 1 to 12, as m - 1 indexes the table.
int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts a leap day at the end of its year; January and
  // February belong to the year before.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // The fraction gives the days before month mp, counted from March: 0 for March, 31 for April, 61
  // for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 moves day 0 from 0000-03-01 to 1970-01-01: that date
  // gives 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct DateTime {
  std::int64_t seconds = 0;  // whole seconds of the wall-clock reading, as if UTC
  std::int64_t micros = 0;   // fraction, truncated
};

// "YYYY-MM-DD" sep "HH:MM:SS" [".digits"]; the separators allowed differ
// between the two forms.
bool parse_date_time(Cursor& c, bool rfc3339, DateTime& out) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!c.digits(4, year) || !c.eat('-') || !c.digits(2, month) || !c.eat('-') ||
      !c.digits(2, day)) {
    return false;
  }
  if (!(c.eat('T') || (rfc3339 && (c.eat('t') || c.eat(' '))))) return false;
  if (!c.digits(2, hour) || !c.eat(':') || !c.digits(2, minute) || !c.eat(':') ||
      !c.digits(2, second)) {
    return false;
  }
  // The month is tested before days_in_month uses it as an index. A leap second, :60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  std::int64_t micros = 0;
  if (c.eat('.')) {
    int count = 0;
    while (c.pos < c.s.size() && c.s[c.pos] >= '0' && c.s[c.pos] <= '9') {
      // Digits after the sixth are consumed but dropped, which truncates the fraction.
      if (count < 6) micros = micros * 10 + (c.s[c.pos] - '0');
      ++count;
      ++c.pos;
    }
    if (count == 0) return false;
    // Scales a short fraction up to micros: ".25" reads as 25 and becomes 250000.
    for (int i = count; i < 6; ++i) micros *= 10;
  }
  out.seconds = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  out.micros = micros;
  return true;
}

std::optional<DateTime> parse_rfc3339(std::string_view text) {
  Cursor c{text};
  DateTime dt;
  if (!parse_date_time(c, true, dt)) return std::nullopt;
  if (c.eat('Z') || c.eat('z')) {
    return c.at_end() ? std::optional(dt) : std::nullopt;
  }
  int sign = 0;
  if (c.eat('+')) {
    sign = 1;
  } else if (c.eat('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int oh = 0, om = 0;
  if (!c.digits(2, oh) || !c.eat(':') || !c.digits(2, om) || !c.at_end() || oh > 23 || om > 59) {
    return std::nullopt;
  }
  // A positive offset is ahead of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
  dt.seconds -= sign * (oh * 3600 + om * 60);
  return dt;
}

std::optional<DateTime> parse_naive(std::string_view text) {
  Cursor c{text};
  DateTime dt;
  if (!parse_date_time(c, false, dt) || !c.at_end()) return std::nullopt;
  return dt;
}

}  // namespace

std::optional<double> parse_capture_datetime(std::string_view text) {
  std::optional<DateTime> dt = parse_rfc3339(text);
  if (!dt) dt = parse_naive(text);
  if (!dt) return std::nullopt;
  // The fraction is added before 1970 too: 1969-12-31T23:59:59.5 is -1 + 0.5 = -0.5.
  return static_cast<double>(dt->seconds) + static_cast<double>(dt->micros) / 1000000.0;
}

}  // namespace vorpix
