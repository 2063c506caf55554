/*
 * Converts between instants and calendar fields, formats and parses time texts, and provides a
 * real and a settable clock. A Time holds a UTC second and nanosecond count plus an offset and
 * zone kind that decide how it reads as a date; FromUnix keeps the nanoseconds within one second.
 * Reading goes through civil(), which adds the offset and splits the result with CivilFromDays;
 * building goes back through DaysFromCivil, or through mktime for local time. FakeClock keeps its
 * time, sleeper count and free-running flag under mu_ and wakes waiting threads through cv_.
 */
#include "lib/time.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "lib/context.h"
#include "lib/format.h"

namespace kestova::lib {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Rounds towards minus infinity, where plain division rounds towards zero: FloorDiv(-1, 86400) is
// -1, not 0. Times before 1970 depend on it, since the remainder then stays between 0 and b - 1
// for a positive b.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct LocalInfo {
  int offset = 0;
  std::string name;
};

// Asks the C library for the zone rules at that instant, so offset and name follow daylight saving
// time. If the conversion fails, the offset is 0 and the name empty.
LocalInfo LocalAt(std::int64_t sec) {
  std::time_t t = static_cast<std::time_t>(sec);
  struct tm tm {};
  LocalInfo info;
  if (localtime_r(&t, &tm) != nullptr) {
    info.offset = static_cast<int>(tm.tm_gmtoff);
    if (tm.tm_zone != nullptr) info.name = tm.tm_zone;
  }
  return info;
}

// Collects the digits backwards in buf, pads with zeros up to width and then writes them in
// reverse. A minus sign does not count towards width and a longer number is not cut; 7 at width 4
// gives 0007.
void AppendDigits(std::string& out, std::int64_t v, int width) {
  char buf[24];
  bool neg = v < 0;
  // Adding 1 before the negation keeps the smallest 64-bit value from overflowing.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (neg) out.push_back('-');
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Writes the sign, then works from the magnitude: -12600 with a colon gives -03:30. Parts not
// asked for are dropped, not rounded.
void AppendOffset(std::string& out, int offset, bool colon, bool z_for_utc, bool seconds,
                  bool hours_only) {
  // Goes by the offset alone, so a local or fixed zone at offset 0 is written as Z too.
  if (z_for_utc && offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  int a = offset < 0 ? -offset : offset;
  AppendDigits(out, a / 3600, 2);
  if (hours_only) return;
  if (colon) out.push_back(':');
  AppendDigits(out, (a / 60) % 60, 2);
  if (seconds) {
    if (colon) out.push_back(':');
    AppendDigits(out, a % 60, 2);
  }
}

constexpr const char* kMonthNames[] = {"January", "February", "March",     "April",
                                       "May",     "June",     "July",      "August",
                                       "September", "October", "November", "December"};
constexpr const char* kDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// Takes exactly n digits, with no sign or blank, and sets out only on success.
bool ParseFixedDigits(std::string_view s, std::size_t pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

bool IsLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeapYear(y)) return 29;
  // Needs m from 1 to 12 to stay within the table, so the parsers test the month before the day.
  return kDays[m - 1];
}

// Howard Hinnant's days_from_civil / civil_from_days.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that the leap day is the last day of its year. January and
  // February therefore belong to the year before.
  y -= m <= 2;
  // An era is 400 years or 146097 days, after which the calendar repeats. The - 399 makes the
  // division round down for negative years.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself era is 4, yoe 369, doy 306
  // and doe 135080, so 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil over the same March-based years. Day 0 gives doe 135080, yoe 369 and
// doy 306, hence mp 10 and January 1; the last step then moves the year from 1969 to 1970.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365. The last term keeps the final
  // day of an era in year 399 instead of 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Carries whole seconds out of nsec in either direction, so nsec_ ends up in 0 to 999999999:
// FromUnix(0, -1) is second -1 with 999999999 nanoseconds.
Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  Time t;
  // Must come before the next line, which reduces nsec and would lose the seconds to carry.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  t.sec_ = sec;
  t.nsec_ = static_cast<std::int32_t>(nsec);
  t.offset_ = 0;
  t.zone_ = Zone::kUTC;
  return t;
}

Time Time::FromUnixNano(std::int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::DateUTC(int year, int month, int day, int hour, int minute, int second,
                   int nanosecond) {
  return DateFixed(year, month, day, hour, minute, second, nanosecond, 0).UTC();
}

// Out-of-range fields carry over instead of failing: month 14 of 2023 is February 2024, month 0 is
// the previous December, and day 0 is the last day of the month before.
Time Time::DateFixed(int year, int month, int day, int hour, int minute, int second,
                     int nanosecond, int offset_seconds) {
  // Normalise the month first, then let the day count absorb the rest.
  std::int64_t y = year;
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  std::int64_t days = DaysFromCivil(y, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  // The fields are wall time at the given offset, so subtracting the offset yields the UTC second.
  std::int64_t sec = days * 86400 + static_cast<std::int64_t>(hour) * 3600 +
                     static_cast<std::int64_t>(minute) * 60 + second - offset_seconds;
  Time t = FromUnix(sec, nanosecond);
  t.offset_ = offset_seconds;
  t.zone_ = Zone::kFixed;
  return t;
}

// mktime carries out-of-range fields over as DateFixed does, which AddDate relies on for local
// times.
Time Time::DateLocal(int year, int month, int day, int hour, int minute, int second,
                     int nanosecond) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Minus 1 lets mktime work out whether daylight saving time applies; 0 would claim standard time
  // and shift summer results.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return FromUnix(static_cast<std::int64_t>(t), nanosecond).Local();
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  t.zone_ = Zone::kUTC;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  // The stored offset holds for this instant only, so code that moves sec_ must look it up again,
  // as Add does.
  t.offset_ = LocalAt(sec_).offset;
  t.zone_ = Zone::kLocal;
  return t;
}

Time Time::InOffset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  t.zone_ = Zone::kFixed;
  return t;
}

// A fixed offset has no name; on the empty result the formatters write the numeric offset instead.
std::string Time::ZoneName() const {
  switch (zone_) {
    case Zone::kUTC:
      return "UTC";
    case Zone::kLocal:
      return LocalAt(sec_).name;
    case Zone::kFixed:
      break;
  }
  return "";
}

// As nsec_ counts forward from sec_, times before 1970 round down: second -1 with 999999999
// nanoseconds gives -1000 + 999 = -1.
std::int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1'000'000; }
// The result fits 64 bits only for years from about 1678 to 2262.
std::int64_t Time::UnixNano() const { return sec_ * kNanosPerSecond + nsec_; }

Time::Civil Time::civil() const {
  // The offset goes in before the split into days, so the date is that of the zone's wall clock.
  // FloorDiv keeps rem in 0 to 86399: at offset 0, second -1 is day -1 at 23:59:59.
  std::int64_t local = sec_ + offset_;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t rem = local - days * 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  Civil c{};
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>((rem / 60) % 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  c.year_day = static_cast<int>(days - DaysFromCivil(y, 1, 1)) + 1;
  // 1970-01-01 was a Thursday.
  std::int64_t wd = (days + 4) % 7;
  // The remainder of a negative sum is negative: day -5 gives -1 and then 6, a Saturday.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

// Moves the instant by exactly d. In the local zone a step across a daylight saving change
// therefore shifts the hour shown, while AddDate with one day asks for the same hour again.
Time Time::Add(Duration d) const {
  Time t = FromUnix(sec_, static_cast<std::int64_t>(nsec_) + d.count());
  t.offset_ = offset_;
  t.zone_ = zone_;
  if (zone_ == Zone::kLocal) t.offset_ = LocalAt(t.sec_).offset;
  return t;
}

Duration Time::Sub(const Time& earlier) const {
  // The nanosecond difference may be negative and evens out in the sum: 5.1 s minus 3.9 s is 2 s -
  // 0.8 s = 1.2 s.
  return std::chrono::seconds(sec_ - earlier.sec_) + Duration(nsec_ - earlier.nsec_);
}

// Adds to the calendar fields and rebuilds the time in the same kind of zone, so the excess
// carries over: January 31, 2023 plus one month is February 31, which becomes March 3.
Time Time::AddDate(int years, int months, int days) const {
  Civil c = civil();
  switch (zone_) {
    case Zone::kLocal:
      return DateLocal(c.year + years, c.month + months, c.day + days, c.hour, c.minute,
                       c.second, c.nanosecond);
    case Zone::kUTC:
      return DateUTC(c.year + years, c.month + months, c.day + days, c.hour, c.minute,
                     c.second, c.nanosecond);
    case Zone::kFixed:
      break;
  }
  return DateFixed(c.year + years, c.month + months, c.day + days, c.hour, c.minute, c.second,
                   c.nanosecond, offset_);
}

void AppendRFC3339(std::string& out, const Time& t, bool fraction) {
  Time::Civil c = t.civil();
  AppendDigits(out, c.year, 4);
  out.push_back('-');
  AppendDigits(out, c.month, 2);
  out.push_back('-');
  AppendDigits(out, c.day, 2);
  out.push_back('T');
  AppendDigits(out, c.hour, 2);
  out.push_back(':');
  AppendDigits(out, c.minute, 2);
  out.push_back(':');
  AppendDigits(out, c.second, 2);
  // Fills nine digits from the right and then cuts trailing zeros: 120000000 gives .12. A zero
  // fraction is left out together with its point.
  if (fraction && c.nanosecond != 0) {
    char digits[9];
    int ns = c.nanosecond;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  AppendOffset(out, t.OffsetSeconds(), true, true, false, false);
}

std::string FormatRFC3339(const Time& t) {
  std::string s;
  AppendRFC3339(s, t, false);
  return s;
}

std::string FormatRFC3339Nano(const Time& t) {
  std::string s;
  AppendRFC3339(s, t, true);
  return s;
}

// Checks the first 19 characters by position, then reads an optional fraction and a required
// offset up to the end of the text. Z yields a UTC time, a numeric offset a fixed zone, even for
// +00:00.
Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) -> Error {
    return Errorf("parsing time %q: %s", s, why);
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !ParseFixedDigits(s, 0, 4, y) || s[4] != '-' ||
      !ParseFixedDigits(s, 5, 2, mo) || s[7] != '-' || !ParseFixedDigits(s, 8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !ParseFixedDigits(s, 11, 2, h) || s[13] != ':' ||
      !ParseFixedDigits(s, 14, 2, mi) || s[16] != ':' || !ParseFixedDigits(s, 17, 2, se)) {
    return bad("not in RFC 3339 form");
  }
  if (mo < 1 || mo > 12) return bad("month out of range");
  if (d < 1 || d > DaysInMonth(y, mo)) return bad("day out of range");
  if (h > 23) return bad("hour out of range");
  if (mi > 59) return bad("minute out of range");
  if (se > 59) return bad("second out of range");
  std::size_t pos = 19;
  int nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, so the value is cut, not rounded, and nanos
      // cannot overflow.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // The loop after this test scales short fractions: .25 leaves 25 with two digits, and seven
    // more steps make it 250000000.
    if (digits == 0) return bad("missing fraction digits");
    while (digits++ < 9) nanos *= 10;
  }
  if (pos >= s.size()) return bad("missing time zone offset");
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
    if (pos != s.size()) return bad("extra text after time zone");
    return Time::DateUTC(y, mo, d, h, mi, se, nanos);
  }
  if (s[pos] != '+' && s[pos] != '-') return bad("invalid time zone offset");
  int oh, om;
  // The exact length both rejects trailing text and keeps the index accesses after it within the
  // string.
  if (s.size() != pos + 6 || !ParseFixedDigits(s, pos + 1, 2, oh) || s[pos + 3] != ':' ||
      !ParseFixedDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
    return bad("invalid time zone offset");
  }
  offset = oh * 3600 + om * 60;
  if (s[pos] == '-') offset = -offset;
  return Time::DateFixed(y, mo, d, h, mi, se, nanos, offset);
}

// Yields midnight UTC. February 30 is an error here, whereas DateUTC would carry it into March.
Result<Time> ParseDate(std::string_view s) {
  int y, m, d;
  if (s.size() != 10 || !ParseFixedDigits(s, 0, 4, y) || s[4] != '-' ||
      !ParseFixedDigits(s, 5, 2, m) || s[7] != '-' || !ParseFixedDigits(s, 8, 2, d)) {
    return Errorf("parsing time %q as \"2006-01-02\": not a date of the form YYYY-MM-DD", s);
  }
  if (m < 1 || m > 12) return Errorf("parsing time %q: month out of range", s);
  if (d < 1 || d > DaysInMonth(y, m)) return Errorf("parsing time %q: day out of range", s);
  return Time::DateUTC(y, m, d);
}

// Walks layout from left to right and replaces pieces of the reference time 2006-01-02 15:04:05
// with the fields of t. A match advances i and continues; a break leads to the end of the loop,
// which copies the character as it is. Longer patterns must be tried before their prefixes, such
// as January before Jan.
std::string FormatLayout(const Time& t, std::string_view layout) {
  Time::Civil c = t.civil();
  std::string out;
  out.reserve(layout.size() + 8);
  auto starts = [&](std::size_t i, std::string_view p) { return layout.substr(i, p.size()) == p; };
  std::size_t i = 0;
  while (i < layout.size()) {
    char ch = layout[i];
    switch (ch) {
      case 'J':
        if (starts(i, "January")) { out += kMonthNames[c.month - 1]; i += 7; continue; }
        if (starts(i, "Jan")) { out.append(kMonthNames[c.month - 1], 3); i += 3; continue; }
        break;
      case 'M':
        if (starts(i, "Monday")) { out += kDayNames[c.weekday]; i += 6; continue; }
        if (starts(i, "Mon")) { out.append(kDayNames[c.weekday], 3); i += 3; continue; }
        if (starts(i, "MST")) {
          std::string name = t.ZoneName();
          if (name.empty()) AppendOffset(out, t.OffsetSeconds(), false, false, false, false);
          else out += name;
          i += 3;
          continue;
        }
        break;
      case '0':
        if (starts(i, "002")) { AppendDigits(out, c.year_day, 3); i += 3; continue; }
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          switch (layout[i + 1]) {
            case '1': AppendDigits(out, c.month, 2); break;
            case '2': AppendDigits(out, c.day, 2); break;
            // Hours 0 and 12 both show as 12, and 15 shows as 03.
            case '3': AppendDigits(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
            case '4': AppendDigits(out, c.minute, 2); break;
            case '5': AppendDigits(out, c.second, 2); break;
            case '6': AppendDigits(out, c.year % 100, 2); break;
          }
          i += 2;
          continue;
        }
        break;
      case '1':
        // Tested before the lone 1, which would otherwise read the first digit of 15 as the month.
        if (starts(i, "15")) { AppendDigits(out, c.hour, 2); i += 2; continue; }
        AppendDigits(out, c.month, 1);
        ++i;
        continue;
      case '2':
        if (starts(i, "2006")) { AppendDigits(out, c.year, 4); i += 4; continue; }
        AppendDigits(out, c.day, 1);
        ++i;
        continue;
      case '_':
        if (starts(i, "_2")) {
          if (c.day < 10) out.push_back(' ');
          AppendDigits(out, c.day, 1);
          i += 2;
          continue;
        }
        break;
      case '3': AppendDigits(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 1); ++i; continue;
      case '4': AppendDigits(out, c.minute, 1); ++i; continue;
      case '5': AppendDigits(out, c.second, 1); ++i; continue;
      case 'P':
        if (starts(i, "PM")) { out += c.hour >= 12 ? "PM" : "AM"; i += 2; continue; }
        break;
      case 'p':
        if (starts(i, "pm")) { out += c.hour >= 12 ? "pm" : "am"; i += 2; continue; }
        break;
      case '-':
      case 'Z': {
        // With Z an offset of 0 is written as Z, with a minus as +0000 or a similar form. The
        // minus in the layout stands for the real sign, which may be a plus.
        bool z = ch == 'Z';
        std::string_view rest = layout.substr(i + 1);
        struct Form { std::string_view text; bool colon, seconds, hours_only; };
        // Order matters: 07 is a prefix of the other forms and would match too early if it came
        // first.
        static constexpr Form kForms[] = {{"07:00:00", true, true, false}, {"070000", false, true, false},
                                          {"07:00", true, false, false},   {"0700", false, false, false},
                                          {"07", false, false, true}};
        bool matched = false;
        for (const Form& f : kForms) {
          if (rest.substr(0, f.text.size()) == f.text) {
            AppendOffset(out, t.OffsetSeconds(), f.colon, z, f.seconds, f.hours_only);
            i += 1 + f.text.size();
            matched = true;
            break;
          }
        }
        if (matched) continue;
        break;
      }
      case '.':
      case ',':
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          char digit = layout[i + 1];
          // j ends after the run of equal digits. With 120000000 nanoseconds .000 gives .120 and
          // .999 gives .12; for a zero fraction the nines write nothing, not even the separator.
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == digit) ++j;
          // Only a fraction when not followed by another digit.
          if (j >= layout.size() || layout[j] < '0' || layout[j] > '9') {
            int n = static_cast<int>(j - i - 1);
            if (n > 9) n = 9;
            char digits[9];
            int ns = c.nanosecond;
            for (int k = 8; k >= 0; --k) {
              digits[k] = static_cast<char>('0' + ns % 10);
              ns /= 10;
            }
            if (digit == '0') {
              out.push_back(ch);
              out.append(digits, n);
            } else {
              int m = n;
              while (m > 0 && digits[m - 1] == '0') --m;
              if (m > 0) {
                out.push_back(ch);
                out.append(digits, m);
              }
            }
            i = j;
            continue;
          }
        }
        break;
      default:
        break;
    }
    out.push_back(ch);
    ++i;
  }
  return out;
}

// A fixed zone has no name, so its offset appears twice, as in 2024-05-01 10:00:00 +0200 +0200.
std::string FormatTimeDefault(const Time& t) {
  std::string s = FormatLayout(t, "2006-01-02 15:04:05.999999999 -0700");
  std::string name = t.ZoneName();
  s.push_back(' ');
  if (name.empty()) AppendOffset(s, t.OffsetSeconds(), false, false, false, false);
  else s += name;
  return s;
}

namespace {
// Writes the fraction of v/10^prec into the tail of buf, trailing zeros
// dropped, without the point when the fraction is zero.
int FmtFrac(char* buf, int w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    // After prec steps v holds the integer part, which the caller passes on to FmtInt.
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FmtInt(char* buf, int w, std::uint64_t v) {
  // The loop below writes nothing for zero, yet a text such as 1h0m0s needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}
}  // namespace

// Fills buf from the end, so units and digits go in backwards. Below one second a single unit is
// used, 1500000 giving 1.5ms. From one second on the leading units that are zero are left out, so
// 90 seconds give 1m30s.
std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof(buf);
  std::int64_t n = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(n);
  bool neg = n < 0;
  // Negating as unsigned also works for the smallest value, whose magnitude has no signed form.
  if (neg) u = ~u + 1;
  if (u < 1'000'000'000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof(buf) - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN as UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {
class RealClock final : public Clock {
 public:
  Time Now() const override {
    return Time::FromSystem(std::chrono::system_clock::now()).Local();
  }
  // With 2.5 seconds left it waits 1, 1 and 0.5 seconds, reading the clock before each slice. An
  // ended context gives false, even when the deadline has passed as well.
  bool SleepUntil(const Time& deadline, const Context& ctx) const override {
    // Wait in slices so that a change of the wall clock is noticed within
    // a second.
    for (;;) {
      Duration left = deadline.Sub(Now());
      if (left <= Duration::zero()) return !ctx.Done();
      Duration slice = std::min<Duration>(left, std::chrono::seconds(1));
      if (ctx.WaitFor(slice)) return false;
    }
  }
};
}  // namespace

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  cv_.notify_all();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ = now_.Add(d);
  }
  cv_.notify_all();
}

void FakeClock::RunFree() {
  {
    std::lock_guard lock(mu_);
    // From now on a sleeper moves the clock to its own deadline instead of waiting for Set or
    // Advance.
    free_ = true;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

// Returns false on timeout. It waits on the same cv_ as the sleepers, and SleepUntil signals it
// after raising the count.
bool FakeClock::WaitForSleepers(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return sleepers_ >= n; });
}

// Counts itself as a sleeper and waits for the deadline, free running or the end of the context.
// The result is true only if the deadline was reached while the context was still live.
bool FakeClock::SleepUntil(const Time& deadline, const Context& ctx) const {
  // Wake when the context ends, too.
  std::uint64_t hook = ctx.OnDone([this] {
    // Done() does not depend on mu_. Taking the lock means a sleeper is either still before its
    // check or already waiting, so the wake-up cannot fall in between and be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool reached;
  {
    std::unique_lock lock(mu_);
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline || free_ || ctx.Done(); });
    // The clock jumps only forward: if another sleeper has already moved it past this deadline, it
    // stays where it is.
    if (free_ && !ctx.Done() && now_ < deadline) {
      now_ = deadline;
      cv_.notify_all();  // the clock moved: other sleepers may be due
    }
    --sleepers_;
    reached = now_ >= deadline && !ctx.Done();
  }
  // Runs with mu_ released, because the hook takes that lock itself.
  ctx.RemoveOnDone(hook);
  return reached;
}

const Clock& SystemClock() {
  // Built once on first use, even when several threads call at the same time, and shared by all
  // callers.
  static const RealClock clock;
  return clock;
}

}  // namespace kestova::lib
