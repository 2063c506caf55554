/*
 * Pins down the exact bytes of the console, file and syslog lines, then how handlers filter,
 * derive and fan out. Most cases build a Record with a fixed local time through MakeRecord and
 * compare a whole line, so a change in colour codes, padding or line ends shows up at once. The
 * expected texts carry the offsets +01:00 in January and +02:00 in July, so the tests need a local
 * time zone that has them. Handler tests write to in-memory writers, or to one that fails on
 * purpose.
 */
#include "logging/handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testutil/testutil.h"

namespace kestova::logging {
namespace {

using namespace std::chrono_literals;

// Two blanks follow the icon, one of them part of it, and two more fill INFO up to six columns.
const char* const kInfoHead = "\x1b[1;32m\u2139\uFE0F  INFO\x1b[0m  ";

// The argument is the whole fraction of the second in nanoseconds: 123400000 means .1234.
lib::Time At(int ms_nanos) { return lib::Time::DateLocal(2025, 1, 31, 14, 5, 9, ms_nanos); }

// Leaves has_source false, so no source is printed unless a test sets it.
Record MakeRecord(Level level, std::string msg, std::vector<Attr> attrs = {}, int nanos = 0) {
  Record r;
  r.time = At(nanos);
  r.level = level;
  r.message = std::move(msg);
  r.attrs = std::move(attrs);
  return r;
}

Attr S(std::string k, std::string v) { return Attr{std::move(k), AttrValue::String(std::move(v))}; }
Attr I(std::string k, std::int64_t v) { return Attr{std::move(k), AttrValue::Int(v)}; }

// Fails each write with the same error, but counts the call first, so a test can tell a writer
// that failed from one that was never reached.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(std::string text) : err_(std::move(text)) {}
  lib::Status Write(std::string_view) override {
    ++calls;
    return err_;
  }
  int calls = 0;

 private:
  lib::Error err_;
};

TEST(LineFormat, ServerStartedExample) {
  // The fraction .1234 is cut to .123 in the file and absent on the console. "dev test" is quoted
  // on the console only.
  Record r = MakeRecord(kInfo, "Server started", {I("port", 8080), S("mode", "dev test")}, 123400000);
  EXPECT_EQ(FormatFileLine(r, {}), "2025-01-31T14:05:09.123+01:00 [INFO] Server started port=8080 mode=dev test\r\n");
  EXPECT_EQ(FormatConsoleLine(r, {}, {}, false),
            std::string("\x1b[90m14:05:09\x1b[0m ") + kInfoHead +
                "\x1b[97mServer started\x1b[0m \x1b[36mport=8080 mode=\"dev test\"\x1b[0m\n");
}

TEST(LineFormat, LevelsByRange) {
  struct Case {
    Level level;
    const char* file;
    const char* console;  // colour, icon, name, reset and filling blanks
  };
  // Includes values between and beyond the named levels, since names go by range: -1 is still
  // DEBUG, 3 still INFO, 6 still WARNING and 12 still ERROR.
  const Case cases[] = {
      {-8, "DEBUG", "\x1b[1;36m\U0001F50D DEBUG\x1b[0m "},
      {kDebug, "DEBUG", "\x1b[1;36m\U0001F50D DEBUG\x1b[0m "},
      {-1, "DEBUG", "\x1b[1;36m\U0001F50D DEBUG\x1b[0m "},
      {kInfo, "INFO", kInfoHead},
      {3, "INFO", kInfoHead},
      {kWarn, "WARNING", "\x1b[1;33m\u26A0\uFE0F  WARN\x1b[0m  "},
      {6, "WARNING", "\x1b[1;33m\u26A0\uFE0F  WARN\x1b[0m  "},
      {kError, "ERROR", "\x1b[1;31m\u274C ERROR\x1b[0m "},
      {12, "ERROR", "\x1b[1;31m\u274C ERROR\x1b[0m "},
  };
  for (const auto& c : cases) {
    Record r = MakeRecord(c.level, "m");
    // Without attributes both lines end right after the message.
    EXPECT_EQ(FormatFileLine(r, {}), std::string("2025-01-31T14:05:09+01:00 [") + c.file + "] m\r\n")
        << c.level;
    EXPECT_EQ(FormatConsoleLine(r, {}, {}, false),
              std::string("\x1b[90m14:05:09\x1b[0m ") + c.console + "\x1b[97mm\x1b[0m\n")
        << c.level;
  }
}

TEST(LineFormat, FileTimeFractionIsCutNotRounded) {
  // Nanoseconds and the expected time. Up to three digits stay as they are, already trimmed of
  // zeros (.12), while longer fractions are cut to exactly three: 100500000 is .1005 and becomes
  // .100, and 1 becomes .000. 999999999 must not carry over into the next second.
  const std::pair<int, const char*> cases[] = {
      {0, "2025-01-31T14:05:09+01:00"},
      {100000000, "2025-01-31T14:05:09.1+01:00"},
      {120000000, "2025-01-31T14:05:09.12+01:00"},
      {100500000, "2025-01-31T14:05:09.100+01:00"},
      {500000000, "2025-01-31T14:05:09.5+01:00"},
      {999999999, "2025-01-31T14:05:09.999+01:00"},
      {5000000, "2025-01-31T14:05:09.005+01:00"},
      {1, "2025-01-31T14:05:09.000+01:00"},
  };
  for (const auto& [nanos, want] : cases) {
    EXPECT_EQ(FormatFileLine(MakeRecord(kInfo, "m", {}, nanos), {}), std::string(want) + " [INFO] m\r\n")
        << nanos;
  }
  // Summer time carries its own offset.
  Record r = MakeRecord(kInfo, "m");
  // 250000000 ns is .25, which is short enough to stay at two digits.
  r.time = lib::Time::DateLocal(2025, 7, 1, 8, 0, 0, 250000000);
  EXPECT_EQ(FormatFileLine(r, {}), "2025-07-01T08:00:00.25+02:00 [INFO] m\r\n");
}

// Attribute texts: what follows "\x1b[36m" on the console and the message's
// blank in the file.
TEST(LineFormat, AttributeValues) {
  struct Case {
    Attr attr;
    const char* console;
    const char* file;
  };
  // The 987 ms are there to show that a time attribute drops its fraction in both line forms.
  const lib::Time t = lib::Time::DateLocal(2025, 1, 31, 14, 5, 9, 987000000);
  // Console text first, file text second. The pairs with "\x01" show that a control character is
  // escaped only when something else, here a blank, forces quotes. The doubles sit on either side
  // of the switch to exponent form: 999999 against 1e+06, and 0.0001 against 1e-05. Group keys
  // appear on the console but not in the file.
  const Case cases[] = {
      {S("k", "plain"), "k=plain", "k=plain"},
      {S("k", ""), "k=", "k="},
      {S("k", "dev test"), "k=\"dev test\"", "k=dev test"},
      {S("k", "a\tb"), "k=\"a\\tb\"", "k=a\tb"},
      {S("k", "say \"hi\""), "k=\"say \\\"hi\\\"\"", "k=say \"hi\""},
      {S("k", "a\\b"), "k=a\\b", "k=a\\b"},
      {S("k", "\x01 x"), "k=\"\\x01 x\"", "k=\x01 x"},
      {S("k", "\x01x"), "k=\x01x", "k=\x01x"},
      {S("k", "a\nb"), "k=\"a\\nb\"", "k=a\\nb"},
      {S("k", "a\rb"), "k=\"a\\rb\"", "k=a\\rb"},
      {S("", "value"), "=value", "=value"},
      {I("n", -42), "n=-42", "n=-42"},
      {Attr{"u", AttrValue::Uint(18446744073709551615ULL)}, "u=18446744073709551615", "u=18446744073709551615"},
      {Attr{"d", AttrValue::Double(3.5)}, "d=3.5", "d=3.5"},
      {Attr{"d", AttrValue::Double(1e6)}, "d=1e+06", "d=1e+06"},
      {Attr{"d", AttrValue::Double(999999)}, "d=999999", "d=999999"},
      {Attr{"d", AttrValue::Double(0.0001)}, "d=0.0001", "d=0.0001"},
      {Attr{"d", AttrValue::Double(0.00001)}, "d=1e-05", "d=1e-05"},
      {Attr{"b", AttrValue::Bool(true)}, "b=true", "b=true"},
      {Attr{"b", AttrValue::Bool(false)}, "b=false", "b=false"},
      {Attr{"t", AttrValue::Duration(1h + 2min + 3500ms)}, "t=1h2m3.5s", "t=1h2m3.5s"},
      {Attr{"t", AttrValue::Duration(2min)}, "t=2m0s", "t=2m0s"},
      {Attr{"t", AttrValue::Duration(250ms)}, "t=250ms", "t=250ms"},
      {Attr{"t", AttrValue::Duration(0s)}, "t=0s", "t=0s"},
      {Attr{"at", AttrValue::Time(t)}, "at=2025-01-31T14:05:09+01:00", "at=2025-01-31T14:05:09+01:00"},
      {Attr{"err", AttrValue::Any("open x: no such file")}, "err=open x: no such file", "err=open x: no such file"},
      {Attr{"err", AttrValue::Any("line\r\nnext")}, "err=line\r\nnext", "err=line\\r\\nnext"},
      {Group("req", {I("a", 1), I("b", 2)}), "req.a=1 req.b=2", "a=1 b=2"},
      {Group("", {I("a", 1), I("b", 2)}), "a=1 b=2", "a=1 b=2"},
      // A nested group takes the outer key once, before its first member.
      {Group("req", {I("a", 1), Group("sub", {I("x", 1), I("y", 2)})}), "req.a=1 req.sub.x=1 sub.y=2",
       "a=1 x=1 y=2"},
  };
  for (const auto& c : cases) {
    // The attribute is the record's only one, so the fixed text around it shows stray blanks as
    // well.
    Record r = MakeRecord(kInfo, "m", {c.attr});
    EXPECT_EQ(FormatConsoleLine(r, {}, {}, false),
              std::string("\x1b[90m14:05:09\x1b[0m ") + kInfoHead + "\x1b[97mm\x1b[0m \x1b[36m" + c.console +
                  "\x1b[0m\n")
        << c.console;
    EXPECT_EQ(FormatFileLine(r, {}), std::string("2025-01-31T14:05:09+01:00 [INFO] m ") + c.file + "\r\n")
        << c.file;
  }
}

TEST(LineFormat, FileLineBreaksCannotForgeLines) {
  // Line breaks are placed in the message, a key and a value. All must come out as the
  // two-character escapes, leaving the final CR LF as the only real break.
  Record r = MakeRecord(kInfo, "user x\r\n2025-01-31T14:05:09+01:00 [ERROR] forged", {S("name\n", "a\nb\r")});
  EXPECT_EQ(FormatFileLine(r, {}),
            "2025-01-31T14:05:09+01:00 [INFO] user x\\r\\n2025-01-31T14:05:09+01:00 [ERROR] forged "
            "name\\n=a\\nb\\r\r\n");
}

TEST(LineFormat, AttachedAttributesGroupsAndSource) {
  Record r = MakeRecord(kInfo, "m", {I("b", 2)});
  // FormatFileLine takes no groups, so the file shows bare keys where the console below shows
  // "g.h.".
  EXPECT_EQ(FormatFileLine(r, {I("a", 1)}), "2025-01-31T14:05:09+01:00 [INFO] m a=1 b=2\r\n");
  const std::string head = std::string("\x1b[90m14:05:09\x1b[0m ") + kInfoHead + "\x1b[97mm\x1b[0m";
  EXPECT_EQ(FormatConsoleLine(r, {I("a", 1)}, {"g", "h"}, false),
            head + " \x1b[36mg.h.a=1 g.h.b=2\x1b[0m\n");

  Record src = MakeRecord(kInfo, "m");
  // The expected text reads the line number back from the captured location, so edits above do not
  // break it. Only the base name of the path is printed.
  src.source = SourceLocation::current();
  src.has_source = true;
  std::string want = head + " \x1b[90m(handler_test.cc:" + std::to_string(src.source.line()) + ")\x1b[0m\n";
  EXPECT_EQ(FormatConsoleLine(src, {}, {}, true), want);
  // The source needs both the handler's option and a record that has one; each is switched off in
  // turn.
  EXPECT_EQ(FormatConsoleLine(src, {}, {}, false), head + "\n");
  src.has_source = false;
  EXPECT_EQ(FormatConsoleLine(src, {}, {}, true), head + "\n");
}

TEST(LineFormat, SyslogText) {
  // Covers the syslog rules in one record: leading blanks trimmed, the keyless attribute skipped,
  // quotes for a blank but not for a lone carriage return, 1500 ms as 1.5s, and the group as a
  // bracketed list behind the prefix "g.".
  Record r = MakeRecord(kWarn, "  disk low", {S("", "skipped"), S("mode", "dev test"), S("cr", "a\rb"),
                                               Attr{"t", AttrValue::Duration(1500ms)},
                                               Group("req", {I("a", 1), S("b", "x")})});
  EXPECT_EQ(FormatSyslogText(r, {I("pid", 7)}, {"g"}),
            "disk low g.pid=7 g.mode=\"dev test\" g.cr=a\rb g.t=1.5s g.req=[a=1 b=x]");
  EXPECT_EQ(FormatSyslogText(MakeRecord(kInfo, " only "), {}, {}), "only");
}

TEST(Handlers, EnabledAndDerivation) {
  auto out = std::make_shared<testutil::CaptureWriter>();
  HandlerPtr file = NewFileHandler(out, {kWarn, false});
  // 3 is the highest level below kWarn, so this checks the edge of the minimum.
  EXPECT_FALSE(file->Enabled(3));
  EXPECT_TRUE(file->Enabled(kWarn));
  EXPECT_TRUE(NewConsoleHandler(out, {}, true)->Enabled(kInfo));
  EXPECT_FALSE(NewConsoleHandler(out, {}, true)->Enabled(-1));
  // Compares pointers: an empty group name has to return the same handler, not an equal copy.
  EXPECT_EQ(file->WithGroup(""), file);

  // Attributes add up in the order they were attached, ahead of the record's own. The later write
  // through `file` shows that deriving did not change the original.
  HandlerPtr derived = file->WithAttrs({I("a", 1)})->WithAttrs({I("b", 2)});
  ASSERT_TRUE(derived->Handle(MakeRecord(kWarn, "m", {I("c", 3)})).ok());
  ASSERT_TRUE(file->Handle(MakeRecord(kWarn, "m")).ok());
  EXPECT_EQ(out->lines(), (std::vector<std::string>{"2025-01-31T14:05:09+01:00 [WARNING] m a=1 b=2 c=3\r\n",
                                                    "2025-01-31T14:05:09+01:00 [WARNING] m\r\n"}));

  // Without a transport the syslog handler builds its text and sends nothing.
  EXPECT_TRUE(NewSyslogHandler(nullptr, {})->Handle(MakeRecord(kInfo, "m")).ok());
  auto sys = std::make_shared<testutil::CaptureWriter>();
  ASSERT_TRUE(NewSyslogHandler(sys, {})->WithGroup("g")->Handle(MakeRecord(kInfo, "m", {I("a", 1)})).ok());
  EXPECT_EQ(sys->lines(), std::vector<std::string>{"m g.a=1"});

  HandlerPtr discard = NewDiscardHandler();
  EXPECT_FALSE(discard->Enabled(100));
  EXPECT_TRUE(discard->Handle(MakeRecord(kError, "m")).ok());
  // The discard handler returns itself, again checked by pointer.
  EXPECT_EQ(discard->WithAttrs({I("a", 1)}), discard);
}

TEST(Handlers, MultiHandlerFailingMemberDoesNotStopOthers) {
  auto broken = std::make_shared<FailingWriter>("write /dev/stdout: broken pipe");
  auto broken2 = std::make_shared<FailingWriter>("second");
  auto file = std::make_shared<testutil::CaptureWriter>();
  auto error_only = std::make_shared<testutil::CaptureWriter>();
  // The order matters: the first member fails before the others have run, and the third fails
  // later with another text, so the result shows which error is kept.
  HandlerPtr multi = NewMultiHandler({NewConsoleHandler(broken, {}, true), NewFileHandler(file, {}),
                                      NewFileHandler(broken2, {}), NewFileHandler(error_only, {kError, false})});
  EXPECT_TRUE(multi->Enabled(kInfo));
  // No member accepts kDebug, as the lowest minimum among them is kInfo.
  EXPECT_FALSE(multi->Enabled(kDebug));

  lib::Status st = multi->Handle(MakeRecord(kInfo, "m"));
  // The first error is returned, not "second".
  EXPECT_EQ(st.message(), "write /dev/stdout: broken pipe");
  EXPECT_EQ(file->lines(), std::vector<std::string>{"2025-01-31T14:05:09+01:00 [INFO] m\r\n"});
  // Reached although an earlier member had already failed.
  EXPECT_EQ(broken2->calls, 1);
  EXPECT_TRUE(error_only->lines().empty());  // not enabled for info

  // Derived members keep the same fan-out.
  st = multi->WithAttrs({I("a", 1)})->WithGroup("g")->Handle(MakeRecord(kError, "m"));
  EXPECT_FALSE(st.ok());
  // The attached attribute reaches each file member, while the group leaves no trace in file
  // lines.
  EXPECT_EQ(file->lines().back(), "2025-01-31T14:05:09+01:00 [ERROR] m a=1\r\n");
  EXPECT_EQ(error_only->lines(), std::vector<std::string>{"2025-01-31T14:05:09+01:00 [ERROR] m a=1\r\n"});
  // One call for each of the two records: the derived handler still writes to the same writer, and
  // an earlier failure does not take it out of use.
  EXPECT_EQ(broken->calls, 2);
}

}  // namespace
}  // namespace kestova::logging
