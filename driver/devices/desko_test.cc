// The DESKO reader: its report framing, the raw HID access over a
// SOCK_SEQPACKET pair (which keeps report boundaries as hidraw does) and the
// reader's tasks against a recording server client and a fake clock.
#include "driver/devices/desko.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "driver/devices/reader_test_util.h"
#include "driver/devices/readers.h"

namespace kestova::driver::devices {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Bytes = std::vector<std::uint8_t>;

// Builds one input report: report("AB") gives 00 41 02 41 42, and without the ID the first byte is
// left out. The length is a single byte, so a payload may have at most 255 bytes. The parser
// doesn't look at the 0x41 in front of it.
Bytes report(std::string_view payload, bool withID = true) {
  Bytes b;
  // One allocation for the whole report; growing it push by push also leads
  // GCC 12 to a false -Wstringop-overflow on the insert.
  b.reserve(3 + payload.size());
  if (withID) b.push_back(0x00);
  b.push_back(0x41);
  b.push_back(static_cast<std::uint8_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Writes each call down as text so that a test can compare order and content in one list. "end []"
// stands for a document with one empty line, while a plain "end" would mean no lines.
class RecordingSink final : public DeskoReportSink {
 public:
  void DocumentStarted() override { events.push_back("start"); }
  void LineEnded(const std::string& line) override { events.push_back("line " + line); }
  void DocumentEnded(std::vector<std::string> lines) override {
    std::string e = "end";
    for (const auto& l : lines) e += " [" + l + "]";
    events.push_back(e);
  }
  std::vector<std::string> events;
};

// Feeds each row's reports to one parser and checks the calls it makes and the state it is left
// in. For "bytes after the payload" the length is 3, so E is 5 and the characters at index 5 and 6
// are not taken. The string literals are split after "\x02" because a following A, B or C would be
// read as part of the hex escape.
TEST(DeskoReportParser, FramesDocumentsFromReports) {
  struct Case {
    std::string name;
    std::vector<Bytes> reports;
    std::vector<std::string> events;
    // Whether a document is still open after the last report.
    bool reading;
    std::vector<std::string> lines;  // the document so far
  } cases[] = {
      {"start with report id", {{0x00, 0x41, 0x05, 0x1C, 0x02, 0x50, 0x3C, 0x43}}, {"start"}, true, {"P<C"}},
      {"start without report id", {{0x41, 0x05, 0x1C, 0x02, 0x50, 0x3C, 0x43}}, {"start"}, true, {"P<C"}},
      {"length beyond the bytes read", {{0x00, 0x41, 0x06, 0x1C, 0x02, 0x50, 0x3C, 0x43}}, {}, false, {}},
      {"length 0", {{0x00, 0x41, 0x00, 0x1C, 0x02}}, {}, false, {}},
      {"too short", {{0x00, 0x41}, {0x41}, {}}, {}, false, {}},
      {"characters outside a document", {report("ABC\r")}, {}, false, {}},
      {"bytes after the payload are not characters", {{0x41, 0x03, 0x1C, 0x02, 0x41, 0x42, 0x43}}, {"start"}, true, {"A"}},
      {"start mark's STX past the payload", {{0x41, 0x01, 0x1C, 0x02, 0x41}}, {"start"}, true, {""}},
      {"line end", {report("\x1c\x02" "AB\rCD")}, {"start", "line AB"}, true, {"AB", "CD"}},
      {"whole document", {report("\x1c\x02" "AB\rCD\r\x03\x1d")}, {"start", "line AB", "end [AB] [CD]"}, false, {}},
      {"bytes after the end mark are dropped",
       {report("\x1c\x02" "A\r\x03\x1d\x1c\x02" "B")},
       {"start", "end [A]"},
       false,
       {}},
      {"document over three reports",
       {report("\x1c\x02" "P<U"), report("TO\rL89"), report("8\r\x03\x1d")},
       {"start", "line P<UTO", "end [P<UTO] [L898]"},
       false,
       {}},
      {"end mark split across reports ends only a line",
       {report("\x1c\x02" "A\r"), report("\x03\x1d" "B")},
       {"start", "line A"},
       true,
       {"A", "\x03\x1d" "B"}},
      {"start mark while reading starts over",
       {report("\x1c\x02" "A\rB"), report("\x1c\x02" "C")},
       {"start", "line A", "start"},
       true,
       {"C"}},
      {"start then end gives one empty line", {report("\x1c\x02\r\x03\x1d")}, {"start", "end []"}, false, {}},
  };
  for (const Case& c : cases) {
    // A new parser for each row, kept across that row's reports, since a document may span several
    // of them.
    DeskoReportParser p;
    RecordingSink sink;
    for (const Bytes& r : c.reports) p.Process(r, sink);
    EXPECT_THAT(sink.events, ElementsAreArray(c.events)) << c.name;
    EXPECT_EQ(p.Reading(), c.reading) << c.name;
    EXPECT_THAT(p.Lines(), ElementsAreArray(c.lines)) << c.name;
  }
}

// The expected size is the longest output report plus one byte for the ID: a 64-byte report gives
// 65. Two items of the same report are added together, while of two report IDs the longer one
// counts, 16 + 1 = 17. With no output report to go by the result is 64, with nothing added. A
// truncated item ends the reading but keeps what was found before it, hence 3.
TEST(DeskoReportDescriptor, OutputReportSizeIsTheLongestOutputReportPlusTheIDByte) {
  struct Case {
    std::string name;
    Bytes descriptor;
    std::size_t size;
  } cases[] = {
      {"no output report", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0xC0}, 64},
      {"empty", {}, 64},
      {"64-byte output report", {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x75, 0x08, 0x95, 0x40, 0x91, 0x02, 0xC0}, 65},
      {"two output items add up", {0x75, 0x08, 0x95, 0x02, 0x91, 0x02, 0x75, 0x01, 0x95, 0x04, 0x91, 0x02}, 4},
      {"longest of two report ids",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x91, 0x02, 0x85, 0x02, 0x95, 0x10, 0x91, 0x02},
       17},
      {"push and pop", {0x75, 0x08, 0x95, 0x04, 0xA4, 0x95, 0x20, 0xB4, 0x91, 0x02}, 5},
      {"two-byte count", {0x75, 0x08, 0x96, 0x00, 0x01, 0x91, 0x02}, 257},
      {"truncated item ends the reading", {0x75, 0x08, 0x95, 0x02, 0x91, 0x02, 0x96, 0x00}, 3},
      {"long item skipped", {0xFE, 0x02, 0x10, 0x91, 0x02, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(outputReportSizeFromDescriptor(c.descriptor), c.size) << c.name;
}

// One row for each stage that can fail: the check of the path, the opening of the file and the
// query for the HID data. /dev/null gets past the opening and fails at the last one, as it is no
// HID device.
TEST(DeskoHID, OpenFailuresAreErrors) {
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "device path is empty"},
      {"/nonexistent/hidraw9", "failed to open HID device: No such file or directory"},
      {"/dev/null", "failed to get HID preparsed data"},
  };
  for (const Case& c : cases) {
    auto h = openHIDDevice(c.path);
    ASSERT_FALSE(h.ok()) << c.path;
    EXPECT_EQ(h.error().message(), c.error);
  }
}

// A HID device over one end of a socket pair; `peer` plays the reader.
struct HIDPair {
  // One end goes to the device and the other is kept as `peer`. Tests may move `hid` out to a
  // reader and go on using the peer.
  explicit HIDPair(std::size_t reportSize = 65, std::chrono::milliseconds readTimeout = 5000ms) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    hid = hidDeviceFromFD(sv[0], reportSize, readTimeout);
    peer = sv[1];
  }
  ~HIDPair() { ClosePeer(); }
  void ClosePeer() {
    if (peer >= 0) close(peer);
    // Makes a second call harmless, so a test may hang up early and the destructor still runs its
    // own call.
    peer = -1;
  }
  // MSG_NOSIGNAL turns a write to a closed end into an error; otherwise SIGPIPE would end the test
  // program.
  void Send(const Bytes& b) const { ASSERT_EQ(send(peer, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size())); }
  // The next report the device wrote.
  Bytes Receive() const {
    // Larger than any report written here, because a SOCK_SEQPACKET read drops what doesn't fit.
    // The call blocks until a report arrives, and an error gives an empty result.
    Bytes b(512);
    ssize_t n = recv(peer, b.data(), b.size(), 0);
    b.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return b;
  }
  std::unique_ptr<HIDDevice> hid;
  int peer = -1;
};

// Short data is filled up with zeros, while 70 bytes against a report size of 65 go out whole. A
// report size of 0 is replaced by 64. Empty data writes nothing and returns 0.
TEST(DeskoHID, WritePadsToTheOutputReportLength) {
  struct Case {
    Bytes data;
    std::size_t reportSize;
    std::size_t written;
  } cases[] = {
      {{0x00, 0x20, 0x00}, 65, 65},
      {{0x00, 0x30, 0x00}, 0, 64},
      {Bytes(70, 0x11), 65, 70},
      {{}, 65, 0},
  };
  for (const Case& c : cases) {
    HIDPair pair(c.reportSize);
    EXPECT_EQ(pair.hid->OutputReportSize(), c.reportSize == 0 ? 64u : c.reportSize);
    auto n = pair.hid->Write(c.data);
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, c.written);
    // Nothing was sent in that case, so Receive would wait without end.
    if (c.written == 0) continue;
    Bytes want = c.data;
    // The expected report is the data followed by zeros; for the 70-byte row the size stays as it
    // is.
    want.resize(c.written, 0);
    EXPECT_EQ(pair.Receive(), want);
  }
}

// Takes one device through its states in order: idle, one report, peer gone, closed. The 20 ms is
// real time, so the first read ends soon although nothing was sent.
TEST(DeskoHID, ReadsReportsTimesOutAndSeesTheHangUp) {
  HIDPair pair(65, 20ms);
  std::array<std::uint8_t, 64> buf{};
  auto timeout = pair.hid->Read(buf);
  ASSERT_FALSE(timeout.ok());
  EXPECT_EQ(timeout.error().message(), "read timeout after 20ms");
  // The read task relies on this: a time-out counted as a disconnection would end it whenever no
  // document is shown for a while.
  EXPECT_FALSE(IsDisconnection(timeout.error()));

  pair.Send({0x00, 0x41, 0x01, 0x1C});
  auto n = pair.hid->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().message();
  // The length of the report and not of the 64-byte buffer; the parser depends on it for its
  // bounds.
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(buf[3], 0x1C);

  // The hang-up must be recognised by both directions, since the read task and the heartbeat each
  // find out on their own.
  pair.ClosePeer();
  auto gone = pair.hid->Read(buf);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsDisconnection(gone.error())) << gone.error().message();
  auto w = pair.hid->Write(Bytes{0x00, 0x30, 0x00});
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(IsDisconnection(w.error())) << w.error().message();

  ASSERT_TRUE(pair.hid->Close().ok());
  // After Close the text changes from a disconnection to "device not open", and closing again is
  // still a success.
  EXPECT_EQ(pair.hid->Read(buf).error().message(), "device not open");
  EXPECT_EQ(pair.hid->Write(Bytes{1}).error().message(), "device not open");
  EXPECT_TRUE(pair.hid->Close().ok());
}

TEST(DeskoHID, CloseWakesAWaitingRead) {
  // A 60 s time-out, so that a read which ends quickly can't have ended by itself; that would also
  // give a different text.
  HIDPair pair(65, 60'000ms);
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::array<std::uint8_t, 64> buf{};
    auto r = pair.hid->Read(buf);
    EXPECT_EQ(r.error().message(), "device not open");
    returned = true;
  });
  // Close waits for the read to let go of the descriptor, so it returning
  // shows the read was woken.
  ASSERT_TRUE(pair.hid->Close().ok());
  reader.join();
  EXPECT_TRUE(returned);
}

// Errors made from text alone, with no wrapped cause. The phrases are found inside a longer
// message, and the case of the letters matters: "device not connected" matches and "Device Not
// Connected" doesn't.
TEST(DeskoHID, DisconnectionTexts) {
  struct Case {
    std::string text;
    bool disconnection;
  } cases[] = {
      {"failed to read from HID device: The device is not connected.", true},
      {"device not connected", true},
      {"The handle is invalid.", true},
      {"incorrect function", true},
      {"read timeout after 5000ms", false},
      {"Device Not Connected", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDisconnection(lib::Error(c.text)), c.disconnection) << c.text;
}

class DeskoTest : public testing::ReaderFixture {
 protected:
  DeskoTest() { autoType_ = kDesko; }
  // Ends the reader first; its destructor joins the tasks, which use the clock, the client and the
  // log of the base fixture.
  ~DeskoTest() override { dev_.reset(); }

  void Start(std::unique_ptr<HIDDevice> hid) { dev_ = newDeskoDevice(kPath, std::move(hid)); }

  static constexpr const char* kPath = "/dev/hidraw7";
  std::shared_ptr<Device> dev_;
};

// Follows one reader from its start to its end. The order of the first two reports is fixed,
// because the initialisation is written before the heartbeat task is started.
TEST_F(DeskoTest, InitialisesThenBeatsEveryThreeSeconds) {
  HIDPair pair;
  // Only the device end moves into the reader; `pair` still holds the peer and sees what is
  // written.
  Start(std::move(pair.hid));
  // The three report bytes filled up with zeros to the 65 bytes of this pair's output report.
  Bytes init(65, 0), beat(65, 0);
  init[1] = 0x20;
  beat[1] = 0x30;
  EXPECT_EQ(pair.Receive(), init);
  EXPECT_EQ(pair.Receive(), beat);
  ASSERT_TRUE(WaitForLog("DeskoMRZ: Initial heartbeat sent"));
  EXPECT_EQ(Count("DeskoMRZ: Device initialized"), 1) << Text();
  for (int i = 1; i <= 2; ++i) {
    // The heartbeat and the read task each sleep (the read after its own
    // 5 s wait, so only the heartbeat is certain).
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    // 2999 ms + 1 ms make the 3 s, so the beat must come with the last millisecond.
    clock_.Advance(2999ms);
    Bytes none(8);
    // MSG_DONTWAIT makes an empty socket return a negative result at once instead of blocking.
    EXPECT_LT(recv(pair.peer, none.data(), none.size(), MSG_DONTWAIT), 0);
    clock_.Advance(1ms);
    EXPECT_EQ(pair.Receive(), beat);
    // Waits for the beat's log line, of which there must be i by now, before the next round moves
    // the clock.
    ASSERT_TRUE(WaitForLog("DeskoMRZ: Heartbeat sent", i));
  }
  EXPECT_EQ(dev_->Type(), kDesko);
  auto info = dev_->GetInfo();
  EXPECT_EQ(info["type"].as_string(), "desko-idchrom");
  EXPECT_EQ(info["device_path"].as_string(), kPath);
  EXPECT_TRUE(info["is_open"].as_bool());
  EXPECT_TRUE(info["loop_active"].as_bool());

  ASSERT_TRUE(dev_->Close().ok());
  // No wait is needed: Close clears the handle and the stop context before it returns, even if the
  // tasks are still running.
  info = dev_->GetInfo();
  EXPECT_FALSE(info["is_open"].as_bool());
  EXPECT_FALSE(info["loop_active"].as_bool());
  // The read task ends at its next pass, on the stop signal or on the
  // missing device, whichever it meets first.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return Count("DeskoMRZ: Read loop stopping") + Count("DeskoMRZ: Read loop stopped - handle closed") == 1;
  })) << Text();
  ASSERT_TRUE(WaitForLog("DeskoMRZ: Heartbeat stopping"));
  ASSERT_TRUE(WaitForLog("DeskoMRZ: Device closed"));
  EXPECT_EQ(Count("DeskoMRZ: Closing device"), 1);
}

// Sends the same document three times, each to a new reader, and changes how the sending turns
// out. The start status and the log of the lines must not depend on that outcome.
TEST_F(DeskoTest, DocumentsReachTheServerWhenAutoTriggerIsOn) {
  const std::string l1 = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
  const std::string l2 = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
  struct Case {
    bool autoTrigger;
    bool fail;
    std::string line;  // the reader's text for the outcome
  } cases[] = {
      {true, false, "[INFO] DeskoMRZ: MRZ data sent to server successfully"},
      {true, true, "[ERROR] DeskoMRZ: Failed to send MRZ data to server error=\"Driver queue full\""},
      {false, false, "[DEBUG] DeskoMRZ: AutoTrigger disabled, MRZ data not sent to server"},
  };
  // Log lines and statuses gather over the rows, so the expected counts grow with n.
  int n = 0;
  for (const Case& c : cases) {
    ++n;
    autoTrigger_ = c.autoTrigger;
    client_.SetFail(c.fail);
    HIDPair pair;
    Start(std::move(pair.hid));
    // The start report of the edge case, then the rest over several reports
    // with characters that the cleaning removes.
    pair.Send({0x00, 0x41, 0x05, 0x1C, 0x02, 0x50, 0x3C, 0x55});
    // The first report carried "P<U". Characters 3 to 22 follow here and 23 to 43 in the next
    // report, 3 + 20 + 21 = 44 in total.
    pair.Send(report(l1.substr(3, 20)));
    pair.Send(report(l1.substr(23) + "\r"));
    // The "x", the newline and the trailing space are removed by the cleaning, which leaves l2.
    // The start mark after the end mark must be dropped with the rest of the report, or it would
    // add another status.
    pair.Send(report("Lx89\n8902C36UTO7408122F1204159ZE184226B<<<<<10 \r\x03\x1d" "\x1c\x02"));
    // This line is logged after the attempt to send, so the outcome is settled once it appears.
    ASSERT_TRUE(WaitForLog("DeskoMRZ: === End of MRZ Document ===", n));
    EXPECT_EQ(Count(c.line), 1) << Text();
    EXPECT_EQ(client_.statuses().size(), static_cast<std::size_t>(n));
    EXPECT_EQ(client_.statuses().back(), "Načítání dokladu...");
    auto reads = client_.reads();
    if (c.autoTrigger) {
      ASSERT_FALSE(reads.empty());
      EXPECT_EQ(reads.back().readerID, "DESKO-/dev/hidraw7");
      EXPECT_THAT(reads.back().lines, ElementsAre(l1, l2));
    }
    // Ends the reader while its pair still exists and before the next row starts another one.
    dev_.reset();
  }
  // The failed attempt is recorded as well; only the row with auto trigger off adds none.
  EXPECT_EQ(client_.reads().size(), 2u);
  EXPECT_EQ(Count("DeskoMRZ: Start of MRZ document detected"), 3);
  // The first line is logged at its full length in every row, sent or not.
  EXPECT_EQ(Count("DeskoMRZ: Line number=1 chars=44"), 3) << Text();
}

// The marks enclose one empty line. Cleaning drops it, and the document still goes out with an
// empty list.
TEST_F(DeskoTest, AnEmptyDocumentIsSentWithNoLines) {
  HIDPair pair;
  Start(std::move(pair.hid));
  pair.Send(report("\x1c\x02\r\x03\x1d"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return client_.reads().size() == 1; })) << Text();
  EXPECT_THAT(client_.reads()[0].lines, IsEmpty());
  EXPECT_EQ(client_.statuses().size(), 1u);
}

// A HID device whose reads come from a script; when the script is used up a
// read waits until Close.
class ScriptedHID final : public HIDDevice {
 public:
  // Each entry is the answer to one read, either a report or an error, given in order.
  explicit ScriptedHID(std::deque<lib::Result<Bytes>> script) : script_(std::move(script)) {}
  lib::Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !script_.empty(); });
    // Closing wins over entries that are left, so a reader being shut down gets no further data.
    if (closed_) return lib::Error("device not open");
    auto next = std::move(script_.front());
    script_.pop_front();
    // Counts the reads that were answered from the script; one that is still waiting is not
    // included.
    ++reads_;
    if (!next.ok()) return next.error();
    // Entries must fit the caller's buffer, which is 64 bytes in the read task.
    std::copy(next->begin(), next->end(), buf.begin());
    return next->size();
  }
  // Reports success each time, so the heartbeat goes on and the read side alone decides a test.
  lib::Result<std::size_t> Write(std::span<const std::uint8_t>) override { return std::size_t{65}; }
  lib::Status Close() override {
    std::lock_guard g(mu_);
    closed_ = true;
    // Wakes a read that waits on an empty script; without this the reader's destructor would wait
    // for its read task without end.
    cv_.notify_all();
    return {};
  }
  std::size_t OutputReportSize() const override { return 65; }
  int reads() const {
    std::lock_guard g(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<lib::Result<Bytes>> script_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
  int reads_ = 0;                          // guarded by mu_
};

// Each script is an error followed by a report with a start mark. A task that goes on reads the
// second entry and sends a status; one that ends leaves it unread.
TEST_F(DeskoTest, DisconnectionsEndTheReadTaskOtherErrorsPauseFiftyMilliseconds) {
  // Has the cause wrapped inside it, while the other rows carry text alone.
  const lib::Error enodev = lib::Errorf("failed to read from HID device: %w",
                                        lib::Error("device not connected (No such device)", ErrDeviceNotConnected()));
  struct Case {
    std::string name;
    lib::Error error;
    bool ends;
  } cases[] = {
      {"ENODEV", enodev, true},
      {"the system's text", lib::Error("failed to read from HID device: The device is not connected."), true},
      {"incorrect function", lib::Error("failed to read from HID device: incorrect function"), true},
      {"read time-out", lib::Error("read timeout after 5000ms"), false},
      {"other error", lib::Error("wait failed: Interrupted system call"), false},
  };
  int ended = 0;
  for (const Case& c : cases) {
    auto hid = std::make_unique<ScriptedHID>(std::deque<lib::Result<Bytes>>{
        c.error, Bytes{0x00, 0x41, 0x05, 0x1C, 0x02, 0x50, 0x3C, 0x43}});
    // A plain pointer for the counter; it stays valid until dev_.reset(), because the reader holds
    // the device.
    ScriptedHID* h = hid.get();
    // The client is shared by all rows, so each one compares with the count it started from.
    const std::size_t statuses = client_.statuses().size();
    Start(std::move(hid));
    if (c.ends) {
      ASSERT_TRUE(WaitForLog("DeskoMRZ: Device disconnected during read", ++ended)) << c.name;
      EXPECT_EQ(h->reads(), 1) << c.name;
    } else {
      // Heartbeat and read task asleep; the read's pause is 50 ms.
      ASSERT_TRUE(clock_.WaitForSleepers(2)) << c.name;
      // At 49 ms the pause must still hold; the next millisecond completes the 50.
      clock_.Advance(49ms);
      EXPECT_EQ(h->reads(), 1) << c.name;
      clock_.Advance(1ms);
      ASSERT_TRUE(testutil::WaitUntil([&] { return client_.statuses().size() == statuses + 1; })) << c.name;
      EXPECT_EQ(h->reads(), 2) << c.name;
    }
    dev_.reset();
  }
  // The three rows that end the task, and none from the other two.
  EXPECT_EQ(Count("DeskoMRZ: Device disconnected during read"), 3);
}

// The two tasks notice the loss separately: the read task at once, the heartbeat with its next
// write.
TEST_F(DeskoTest, AHangUpEndsTheReadTaskAndTheHeartbeat) {
  HIDPair pair;
  Start(std::move(pair.hid));
  // Takes the initialisation and the first heartbeat, so that both were written before the peer
  // closes.
  EXPECT_EQ(pair.Receive().size(), 65u);
  EXPECT_EQ(pair.Receive().size(), 65u);
  pair.ClosePeer();
  ASSERT_TRUE(WaitForLog("DeskoMRZ: Device disconnected during read"));
  // The read task has left its loop, so the one sleeper is the heartbeat.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(3s);
  ASSERT_TRUE(WaitForLog("DeskoMRZ: Device disconnected during heartbeat"));
  // The reader stays until it is closed.
  EXPECT_TRUE(dev_->GetInfo()["is_open"].as_bool());
  ASSERT_TRUE(dev_->Close().ok());
  ASSERT_TRUE(WaitForLog("DeskoMRZ: Device closed"));
}

TEST_F(DeskoTest, MRZLogLines) {
  logMRZFragmentLine("QuendraSwipe", "  \r\n ");
  logMRZFragmentLine("DeskoMRZ", " AB\tC\r ");
  logMRZDocumentLines("QuendraSwipe", {" ", ""});
  logMRZDocumentLines("DeskoMRZ", {"P<UTO ", "", " L898"});
  // The fragment is trimmed first and then counted: A, B, tab and C make 4 characters, although
  // the tab is printed as two.
  EXPECT_THAT(Events({"DeskoMRZ:"}), ElementsAre("DeskoMRZ: MRZ fragment chars=4 data=AB\\tC",
                                                  "DeskoMRZ: === Complete MRZ Document === lines=2",
                                                  "DeskoMRZ: Line number=1 chars=5 content=P<UTO",
                                                  "DeskoMRZ: Line number=2 chars=4 content=L898",
                                                  "DeskoMRZ: === End of MRZ Document ==="));
  // Lower-case letters, accented characters and control bytes go, as do spaces at either end; the
  // "*" and the space inside the line stay.
  EXPECT_EQ(cleanMRZLine(" p<UTO*12 é\x03<< "), "<UTO*12 <<");
}

}  // namespace
}  // namespace kestova::driver::devices
