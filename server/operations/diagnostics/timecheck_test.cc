// The server time check against SNTP answerers of our own on loopback ports
// (each with a set offset from the test's clock, silent, or with a crafted
// answer) and against a real chronyd; the SNTP client's answer checks.
#include "server/operations/diagnostics/timecheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>

#include "lib/format.h"
#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/operations/diagnostics/sntp_test_util.h"
#include "testutil/port.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server::diagnostics {
namespace {

using ::testing::HasSubstr;
using testing::SNTPAnswerer;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 10:00 in the test zone (CEST).
const lib::Time kNow = lib::Time::DateUTC(2025, 6, 2, 8, 0, 0);

// Answerers with these offsets from the test's clock; the local clock
// stands still, so every offset is measured exactly.
class TimeCheckTest : public ::testing::Test {
 protected:
  // Appends the answering servers first and the silent ones after them, so name(i) follows the
  // order of the offsets. The options list everything in answerers_, including what an earlier
  // call left there. They point to the fixture's clock and logger and must not outlive it.
  TimeCheckOptions Options(const std::vector<lib::Duration>& offsets, int silent = 0) {
    for (lib::Duration d : offsets) answerers_.push_back(std::make_unique<SNTPAnswerer>(clock_, d));
    for (int i = 0; i < silent; ++i) answerers_.push_back(std::make_unique<SNTPAnswerer>(clock_, seconds(0), true));
    TimeCheckOptions o;
    for (auto& a : answerers_) o.servers.push_back(a->server());
    // Short, because a test with silent servers waits this long; the error text of the silent case
    // repeats the value.
    o.timeout = milliseconds(300);
    o.clock = &clock_;
    o.logger = log_.logger.get();
    return o;
  }
  std::string name(std::size_t i) const { return answerers_[i]->address(); }

  lib::FakeClock clock_{kNow};
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // Declared last and so destroyed first, while the clock the answerers were built with still
  // exists.
  std::vector<std::unique_ptr<SNTPAnswerer>> answerers_;
};

// Within a nanosecond: time stamps carry 2^-32 s.
void ExpectNear(lib::Duration got, lib::Duration want) {
  // The counts are nanoseconds, and a gap of up to 2 passes. One step of a time stamp is about
  // 0.23 ns, so converting there and back can miss the exact value.
  EXPECT_LE(std::abs((got - want).count()), 2) << lib::FormatDuration(got) << " vs " << lib::FormatDuration(want);
}

TEST_F(TimeCheckTest, TheExtremesAreLeftOut) {
  // Sorted, the offsets are -20 ms, 5 ms and 3 s; only 5 ms remains. The difference is its
  // negative, -5 ms, which is under a second and reads as synchronized.
  TimeCheck t = getWorldTimeAndDiff(Options({milliseconds(-20), milliseconds(5), seconds(3)}));
  EXPECT_EQ(t.timeDiff, "0 s (synchronized)");
  EXPECT_EQ(t.worldTimeError, "");
  EXPECT_EQ(t.timeDiffError, "");
  // The 5 ms added to 10:00:00 do not show, as the text carries whole seconds.
  EXPECT_EQ(t.worldTime, "2025-06-02T10:00:00+02:00");
  ASSERT_TRUE(t.difference.has_value());
  ExpectNear(*t.difference, milliseconds(-5));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr(lib::Sprintf("Excluded extremes: lowest=%s (-20ms), highest=%s (3s)", name(0), name(2))));
  // The count is that of the answers before the exclusion, while the names after the colon are
  // those that were averaged.
  EXPECT_THAT(log, HasSubstr("Average time calculated from 3 NTP servers (after excluding extremes): " + name(1)));
  EXPECT_THAT(log, HasSubstr("Time successfully retrieved from NTP server: " + name(1) + " (offset: 5ms)"));
}

TEST_F(TimeCheckTest, HowManyAnswersEnterTheAverage) {
  struct Case {
    std::vector<lib::Duration> offsets;
    int silent;
    lib::Duration average;
    std::string text;
  };
  // The average is a server offset, so its sign is opposite to the difference: -90 s means the
  // local clock is ahead by 1.5 min. In the fourth case -50 s and 10 s drop out, and (1 + 2 + 6) /
  // 3 gives 3 s. The last case stays just under the one-second limit.
  const Case cases[] = {
      {{seconds(4)}, 4, seconds(4), "4.00 s (server behind)"},                          // one: itself
      {{seconds(2), seconds(7)}, 3, milliseconds(4500), "4.50 s (server behind)"},       // two: their mean
      {{seconds(1), seconds(7), seconds(40)}, 2, seconds(7), "7.00 s (server behind)"},  // three: the median
      {{seconds(-50), seconds(1), seconds(2), seconds(6), seconds(10)}, 0, seconds(3), "3.00 s (server behind)"},
      {{seconds(-90), seconds(-90), seconds(-90), seconds(-90), seconds(-90)}, 0, seconds(-90),
       "1.50 min (server ahead)"},
      {{hours(2), hours(2), hours(2), hours(2), hours(2)}, 0, hours(2), "2.00 h (server behind)"},
      {{milliseconds(-999), milliseconds(-999), milliseconds(-999)}, 0, milliseconds(-999), "0 s (synchronized)"},
  };
  for (const Case& c : cases) {
    // Options appends to the list, so without this the servers of the previous case would answer
    // too.
    answerers_.clear();
    TimeCheck t = getWorldTimeAndDiff(Options(c.offsets, c.silent));
    EXPECT_EQ(t.timeDiff, c.text) << c.text;
    EXPECT_EQ(t.worldTimeError, "") << c.text;
    ASSERT_TRUE(t.difference.has_value()) << c.text;
    ExpectNear(*t.difference, -c.average);
    // Taking the difference away from local time must give the world time. Both sides can be
    // compared exactly because the fake clock does not move.
    EXPECT_EQ(t.worldTime, lib::FormatRFC3339(kNow.Add(*t.difference * -1).Local())) << c.text;
  }
}

TEST_F(TimeCheckTest, AllSilentGivesErrorWithEveryServersText) {
  TimeCheck t = getWorldTimeAndDiff(Options({}, 5));
  EXPECT_EQ(t.worldTime, "Error");
  EXPECT_EQ(t.timeDiff, "Error");
  EXPECT_FALSE(t.difference.has_value());
  ASSERT_TRUE(lib::StartsWith(t.worldTimeError, "All NTP servers failed: ")) << t.worldTimeError;
  EXPECT_EQ(t.timeDiffError, t.worldTimeError);
  // 24 is the length of the prefix checked above, its trailing blank included.
  std::vector<std::string> texts = lib::Split(t.worldTimeError.substr(24), "; ");
  std::vector<std::string> want;
  for (std::size_t i = 0; i < 5; ++i) {
    want.push_back(lib::Sprintf("%s: read udp %s: no answer within 300ms", name(i), name(i)));
  }
  // The errors are joined in order of arrival, which varies between runs, so both lists are sorted
  // before they are compared.
  std::sort(texts.begin(), texts.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(texts, want);
  // One query each shows that a time-out is not followed by a second try.
  for (auto& a : answerers_) EXPECT_EQ(a->queries(), 1);
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("Cannot get time from any NTP server. Errors: [" + name(0).substr(0, 10)));
  EXPECT_THAT(log, HasSubstr("Error getting time from NTP server " + name(4) + ": read udp"));
}

TEST_F(TimeCheckTest, AFailedServerOnlyCostsItsShare) {
  // Two silent, one refused (nothing listens), one unsynchronized, one
  // kiss of death, and two that answer.
  TimeCheckOptions o = Options({seconds(10), seconds(20)}, 2);
  // The port is free at this moment and nothing is bound to it afterwards, so the query is refused
  // at once instead of running into the time-out.
  const int closed = kestova::testutil::FreePort();
  o.servers.push_back(NTPServer{"closed", "127.0.0.1", closed, ""});
  // Starts from a proper answer to the query and overwrites the header bytes alone, so the time
  // stamps still match and the refusal comes from the field under test.
  auto bad = [this](int li, int stratum) {
    return std::make_unique<SNTPAnswerer>(clock_, seconds(0), false, [this, li, stratum](std::string_view q) {
      std::string p = SNTPAnswerer::Answer(q, ToNTPTime(clock_.Now()));
      // The first byte packs the leap indicator (2 bits), the version (3 bits, here 4) and the
      // mode (3 bits, 4 for a server). With li 3 it becomes 0xE4, with li 0 it becomes 0x24.
      p[0] = static_cast<char>(li << 6 | 4 << 3 | 4);
      p[1] = static_cast<char>(stratum);
      // With stratum 0 the four bytes from 12 on carry the kiss code instead of a reference.
      if (stratum == 0) p.replace(12, 4, "RATE");
      return p;
    });
  };
  // Options has already filled places 0 to 3, so these two become 4 and 5; the log checks below
  // rely on that.
  answerers_.push_back(bad(3, 2));
  answerers_.push_back(bad(0, 0));
  o.servers.push_back(answerers_[4]->server());
  o.servers.push_back(answerers_[5]->server());
  // An entry as the list parser leaves it after a bad port; its error text must come out as the
  // query's error.
  o.servers.push_back(NTPServer{"bad:x", "bad", 0, "invalid port \"x\""});
  TimeCheck t = getWorldTimeAndDiff(o);
  // Two of the eight servers answer. With two answers nothing is excluded, so the mean is (10 +
  // 20) / 2 = 15 s.
  EXPECT_EQ(t.timeDiff, "15.00 s (server behind)");
  EXPECT_EQ(t.worldTimeError, "");
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("Error getting time from NTP server closed: read udp 127.0.0.1:" + std::to_string(closed) +
                             ": connection refused"));
  EXPECT_THAT(log, HasSubstr("Error getting time from NTP server " + name(4) + ": server clock not synchronized"));
  EXPECT_THAT(log, HasSubstr("Error getting time from NTP server " + name(5) + ": kiss of death: RATE"));
  EXPECT_THAT(log, HasSubstr("Error getting time from NTP server bad:x: invalid port \"x\""));
  // The text ends before the names because their order depends on which answer arrives first.
  EXPECT_THAT(log, HasSubstr("Average time calculated from 2 NTP servers (after excluding extremes): "));
}

TEST(NTPServerListTest, Entries) {
  struct Case {
    std::string entry;
    std::string host;
    int port;
    std::string error;
  };
  // A malformed entry still gives one server, with the reason in its error field, so that it can
  // be reported instead of vanishing. Port 123 stands wherever no valid port was given. The bare
  // "::1" is taken whole as an address, not split at a colon; a port after an IPv6 address needs
  // the brackets.
  const Case cases[] = {
      {"time.example.org", "time.example.org", 123, ""},
      {" 127.0.0.1:12300 ", "127.0.0.1", 12300, ""},
      {"[::1]:4123", "::1", 4123, ""},
      {"[::1]", "::1", 123, ""},
      {"::1", "::1", 123, ""},
      {"host:0", "host", 123, "invalid port \"0\""},
      {"host:65536", "host", 123, "invalid port \"65536\""},
      {"host:", "host", 123, "invalid port \"\""},
      {":123", "", 123, "missing host"},
      {"[::1", "", 123, "missing ']' in address"},
      {"[::1]x", "", 123, "unexpected text after address"},
  };
  for (const Case& c : cases) {
    auto list = ParseNTPServers(c.entry);
    ASSERT_EQ(list.size(), 1u) << c.entry;
    EXPECT_EQ(list[0].name, std::string(lib::TrimSpace(c.entry)));
    EXPECT_EQ(list[0].host, c.host) << c.entry;
    EXPECT_EQ(list[0].port, c.port) << c.entry;
    EXPECT_EQ(list[0].error, c.error) << c.entry;
  }
  // Splitting at the commas gives five parts, three of them blank; blank parts are dropped without
  // an error.
  EXPECT_EQ(ParseNTPServers(" , a,,b ,").size(), 2u);
  auto shipped = ParseNTPServers(kDefaultNTPServers);
  ASSERT_EQ(shipped.size(), 5u);
  for (const NTPServer& s : shipped) {
    EXPECT_EQ(s.name, s.host);
    EXPECT_EQ(s.port, 123);
  }
}

TEST(NTPServerListTest, TheSettingAndTheTimeout) {
  testutil::TempDir dir;
  tConfig cfg;
  cfg.env = kestova::testing::TestConfigEnvironment(dir.path());
  testutil::WriteFile(dir.Path("config.json"), R"({"timeouts": {"httpClientDefaultSeconds": 7}})");
  ASSERT_TRUE(cfg.Load().ok());
  TimeCheckOptions o = TimeCheckOptionsFor(cfg, nullptr);
  EXPECT_EQ(o.servers.size(), 5u);
  EXPECT_EQ(o.servers[3].host, "time.google.com");
  EXPECT_EQ(o.timeout, seconds(7));
  // The environment is changed after Load and still takes effect, since the options are built from
  // it on every call.
  cfg.env->ntp_servers = "127.0.0.1:1234, ntp.example.org";
  o = TimeCheckOptionsFor(cfg, nullptr);
  ASSERT_EQ(o.servers.size(), 2u);
  EXPECT_EQ(o.servers[0].port, 1234);
  EXPECT_EQ(o.servers[1].host, "ntp.example.org");
}

TEST(DifferenceTextTest, Units) {
  struct Case {
    lib::Duration d;
    std::string text;
  };
  // The unit is chosen from the exact value and the rounding comes after, so 59.999 s reads "60.00
  // s" and not "1.00 min", and 3599 s reads "59.98 min". Zero counts as ahead but shows no
  // direction, being under a second.
  const Case cases[] = {
      {seconds(0), "0 s (synchronized)"},
      {milliseconds(999), "0 s (synchronized)"},
      {milliseconds(-999), "0 s (synchronized)"},
      {seconds(1), "1.00 s (server ahead)"},
      {milliseconds(-1250), "1.25 s (server behind)"},
      {milliseconds(59999), "60.00 s (server ahead)"},
      {seconds(60), "1.00 min (server ahead)"},
      {seconds(90), "1.50 min (server ahead)"},
      {std::chrono::minutes(-15), "15.00 min (server behind)"},
      {seconds(3599), "59.98 min (server ahead)"},
      {seconds(3600), "1.00 h (server ahead)"},
      {hours(-2), "2.00 h (server behind)"},
  };
  for (const Case& c : cases) EXPECT_EQ(timeDifferenceText(c.d), c.text) << lib::FormatDuration(c.d);
}

// The compact duration text that the log lines carry.
TEST(DifferenceTextTest, CompactDurations) {
  struct Case {
    lib::Duration d;
    std::string text;
  };
  // A bare lib::Duration counts nanoseconds. Below a second the largest fitting unit is used with
  // a decimal fraction; above it, a zero between two units is kept, as in "1h0m3.5s".
  const Case cases[] = {
      {lib::Duration(0), "0s"},
      {lib::Duration(999), "999ns"},
      {lib::Duration(1500), "1.5µs"},
      {lib::Duration(1234567), "1.234567ms"},
      {milliseconds(-20), "-20ms"},
      {seconds(3), "3s"},
      {milliseconds(90500), "1m30.5s"},
      {hours(1) + seconds(3) + lib::Duration(500000000), "1h0m3.5s"},
  };
  for (const Case& c : cases) EXPECT_EQ(lib::Sprintf("%v", c.d), c.text);
}

TEST(SNTPAnswerTest, TheChecksOfAnAnswer) {
  const std::uint64_t sent = ToNTPTime(kNow);
  // NTP time has whole seconds in the upper 32 bits and the fraction in the lower 32, so bit 31 is
  // half a second.
  const std::uint64_t received = sent + (std::uint64_t{1} << 31);  // half a second later
  // Builds a valid answer from a server 10 s ahead and lets the caller change bytes in it before
  // it is parsed.
  auto make = [&](auto edit) {
    std::string p = SNTPAnswerer::Answer(SNTPQuery(sent), sent + (std::uint64_t{10} << 32));
    edit(p);
    return p;
  };
  auto ok = ParseSNTPAnswer(make([](std::string&) {}), sent, received);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // The server's stamp is 10 s after sending and 9.5 s after receiving; the offset is the mean of
  // both, 9.75 s. The delay is the half second between sending and receiving.
  ExpectNear(ok->offset, milliseconds(9750));
  ExpectNear(ok->delay, milliseconds(500));
  EXPECT_EQ(ok->stratum, 2);
  struct Case {
    std::function<void(std::string&)> edit;
    std::string error;
  };
  // Each edit spoils one property of a valid answer, so the message tells which check refused it.
  // 47 bytes is one short of the 48-byte header. Bytes 24 to 31 return the query's own stamp, 32
  // to 39 hold the receive time and 40 to 47 the transmit time. Byte 9 is the low byte of the
  // whole seconds in the root dispersion, hence 17 s.
  const Case cases[] = {
      {[](std::string& p) { p.resize(47); }, "answer too short: 47 bytes"},
      {[](std::string& p) { p[0] = static_cast<char>(4 << 3 | 3); }, "not a server answer (mode 3)"},
      {[](std::string& p) { p[0] = static_cast<char>(0 << 3 | 4); }, "invalid protocol version 0"},
      {[](std::string& p) { p[1] = 0, p.replace(12, 4, "DENY"); }, "kiss of death: DENY"},
      {[](std::string& p) { p[1] = 16; }, "invalid stratum 16"},
      {[](std::string& p) { p[0] = static_cast<char>(3 << 6 | 4 << 3 | 4); }, "server clock not synchronized"},
      {[](std::string& p) { p[31] ^= 1; }, "answer does not match the query"},
      {[](std::string& p) { std::fill(p.begin() + 40, p.end(), '\0'); }, "invalid transmit time"},
      {[](std::string& p) { std::fill(p.begin() + 32, p.begin() + 40, '\0'); }, "invalid receive time"},
      {[](std::string& p) { p[9] = 17; }, "root distance too large: 17s"},
  };
  for (const Case& c : cases) {
    auto r = ParseSNTPAnswer(make(c.edit), sent, received);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Across the 2036 era boundary the differences wrap.
  const std::uint64_t late = 0xFFFFFFFF00000000ull;
  // Three seconds past 0xFFFFFFFF the seconds field wraps to 2. The offset comes out as 3 s only
  // if the subtraction wraps as well and its result is read as signed.
  std::string p = SNTPAnswerer::Answer(SNTPQuery(late), late + (std::uint64_t{3} << 32));
  auto wrapped = ParseSNTPAnswer(p, late, late);
  ASSERT_TRUE(wrapped.ok());
  ExpectNear(wrapped->offset, seconds(3));
}

// A real NTP server: chronyd serving its own clock on a loopback port,
// leaving the system clock alone (-x).
TEST(ChronydTest, ARealServerAgreesWithTheSystemClock) {
  testutil::TempDir dir;
  const int port = kestova::testutil::FreePort();
  ASSERT_NE(port, 0);
  // "local stratum 8" lets chronyd serve its own clock without an upstream source, and "cmdport 0"
  // keeps it from opening a command port. The pid and drift files go to the test's own directory.
  testutil::WriteFile(dir.Path("chrony.conf"),
                      lib::Sprintf("port %d\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                                   "pidfile %s\ndriftfile %s\n",
                                   port, dir.Path("chronyd.pid"), dir.Path("drift")));
  testutil::Process chronyd({"/usr/sbin/chronyd", "-x", "-d", "-u", "root", "-f", dir.Path("chrony.conf")}, {},
                            dir.Path("chronyd"));
  ASSERT_TRUE(chronyd.ok());
  const NTPServer server{"chronyd", "127.0.0.1", port, ""};
  // It answers once it has bound its port and taken its local reference.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    // Checking that the process runs keeps another program on that port from passing for it. The
    // query in the message below is made only if the assertion fails.
    return chronyd.Running() && QuerySNTP(server, milliseconds(200), lib::SystemClock()).ok();
  })) << chronyd.err() << QuerySNTP(server, milliseconds(200), lib::SystemClock()).error().message();

  // No clock is set, so the check uses the system clock, the same one that chronyd serves.
  TimeCheckOptions o;
  o.servers = {server};
  o.timeout = seconds(5);
  auto log = testutil::CapturedLogger::New();
  o.logger = log.logger.get();
  TimeCheck t = getWorldTimeAndDiff(o);
  EXPECT_EQ(t.timeDiff, "0 s (synchronized)") << log.text();
  EXPECT_EQ(t.worldTimeError, "");
  ASSERT_TRUE(t.difference.has_value());
  // The same one-second limit decides the text "synchronized", so this agrees with the check of
  // timeDiff above.
  EXPECT_LT(std::abs(t.difference->count()), lib::Duration(seconds(1)).count());
  EXPECT_THAT(log.text(), HasSubstr("Time successfully retrieved from NTP server: chronyd (offset: "));
  // Ending the daemon here and waiting for it lets its exit status be checked while the test
  // directory still exists.
  chronyd.Signal(SIGTERM);
  EXPECT_EQ(chronyd.Wait(), 0) << chronyd.err();
}

}  // namespace
}  // namespace kestova::server::diagnostics
