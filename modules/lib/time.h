// Instants with their zone offset, and the system's time and duration texts.
//
//   lib::Time t = lib::SystemClock().Now();          // local time
//   lib::FormatRFC3339Nano(t)   -> "2025-01-31T14:05:09.1234+01:00"
//   lib::FormatRFC3339(t)       -> "2025-01-31T14:05:09+01:00"
//   lib::FormatLayout(t, "2006-01-02_15-04-05")      -> "2025-01-31_14-05-09"
//   lib::FormatDuration(std::chrono::seconds(62))    -> "1m2s"
//
// A default-constructed Time is the zero time, 0001-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::lib {

using Duration = std::chrono::nanoseconds;

class Time {
 public:
  enum class Zone : std::uint8_t { kUTC, kLocal, kFixed };

  struct Civil {
    int year, month, day;         // month 1-12, day 1-31
    int hour, minute, second;
    int nanosecond;
    int year_day;                 // 1-366
    int weekday;                  // 0 = Sunday
  };

  Time() = default;

  // The instant `sec` seconds and `nsec` nanoseconds after 1970-01-01 UTC.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixNano(std::int64_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Civil date and time in UTC; fields out of range are normalised.
  static Time DateUTC(int year, int month, int day, int hour = 0, int minute = 0,
                      int second = 0, int nanosecond = 0);
  // Civil date and time in the local zone (through mktime, so DST applies).
  static Time DateLocal(int year, int month, int day, int hour = 0, int minute = 0,
                        int second = 0, int nanosecond = 0);
  // Civil date and time at a fixed offset east of UTC, in seconds.
  static Time DateFixed(int year, int month, int day, int hour, int minute, int second,
                        int nanosecond, int offset_seconds);

  Time UTC() const;
  Time Local() const;
  Time InOffset(int offset_seconds) const;

  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  int OffsetSeconds() const { return offset_; }
  Zone zone() const { return zone_; }
  // The zone's abbreviation ("CET", "UTC"), or "" for a fixed offset.
  std::string ZoneName() const;

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  Civil civil() const;  // in the time's own zone
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& earlier) const;
  // Calendar arithmetic in the time's own zone (local times through mktime).
  Time AddDate(int years, int months, int days) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }
  // Same instant, same offset.
  bool Identical(const Time& o) const { return *this == o && offset_ == o.offset_; }

  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

 private:
  std::int64_t sec_ = kZeroUnix;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
  Zone zone_ = Zone::kUTC;
};

// Appends the RFC 3339 text: no fraction when `fraction` is false, else up to
// nine digits with trailing zeros dropped (and none when it is zero).
void AppendRFC3339(std::string& out, const Time& t, bool fraction);
std::string FormatRFC3339(const Time& t);      // without fraction
std::string FormatRFC3339Nano(const Time& t);  // fraction up to nine digits
// RFC 3339 with a fraction of any length, "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);
// A calendar date "YYYY-MM-DD", strictly: four-digit year, two-digit month
// and day, a day that exists; 00:00 UTC of that day.
Result<Time> ParseDate(std::string_view text);

// Formats with a reference layout built from the instant
// Mon Jan 2 15:04:05 MST 2006: 2006 06 01 1 Jan January 02 2 _2 002 15 03 3
// 04 4 05 5 PM pm Mon Monday MST -0700 -07:00 -07 Z0700 Z07:00 and .000/.999
// (fixed or trimmed fractions); other characters are copied.
std::string FormatLayout(const Time& t, std::string_view layout);
// The natural text of a time: "2006-01-02 15:04:05.999999999 -0700 MST".
std::string FormatTimeDefault(const Time& t);

// "1h2m3.5s", "5m0s", "1.5s", "250ms", "850µs", "2ns", "0s".
std::string FormatDuration(Duration d);

// Days from 1970-01-01 for a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d);
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d);
bool IsLeapYear(std::int64_t y);
int DaysInMonth(std::int64_t y, int m);

class Context;

// The source of the current time, injectable for tests.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;  // local time
  // Blocks until Now() reaches `deadline` or `ctx` ends; true when the
  // deadline was reached. The system clock follows changes of the wall
  // clock while it waits.
  virtual bool SleepUntil(const Time& deadline, const Context& ctx) const = 0;
  bool SleepFor(Duration d, const Context& ctx) const { return SleepUntil(Now().Add(d), ctx); }
};

const Clock& SystemClock();

// A clock that stands still until it is set or advanced; sleepers wake when
// it reaches their deadline.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time now) : now_(now) {}
  Time Now() const override;
  bool SleepUntil(const Time& deadline, const Context& ctx) const override;
  void Set(Time t);
  void Advance(Duration d);
  // Number of threads currently sleeping on this clock (for tests that
  // advance the clock only once a worker waits).
  int Sleepers() const;
  // Waits (in real time, up to `timeout`) until at least `n` threads sleep.
  bool WaitForSleepers(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // From now on, time moves to whatever deadline anybody waits for: every
  // sleeper, present and future, wakes at once. For the end of a test, when
  // workers still pausing on this clock must finish while nobody moves it.
  void RunFree();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Time now_;          // guarded by mu_
  mutable int sleepers_ = 0;  // guarded by mu_
  bool free_ = false;         // guarded by mu_
};

}  // namespace kestova::lib
