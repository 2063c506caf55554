// The swipe reader on a pty pair: the test writes the reader's text on the
// master side, the reader opens the slave as its serial port.
#include "driver/devices/quendra_swipe.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "driver/devices/reader_test_util.h"
#include "driver/devices/readers.h"

namespace kestova::driver::devices {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Lengths decide when a document is complete, so an edit must keep them: 44 characters for the TD3
// pair, 36 for the TD2 pair, 30 for the TD1 lines. They hold only characters that cleaning keeps.
const std::string kTD3a = "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<";
const std::string kTD3b = "L898902C36UTO7408122F1204159ZE184226B<<<<<10";
const std::string kTD2a = "I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<";
const std::string kTD2b = "D231458907UTO7408122F1204159<<<<<<<6";
const std::string kTD1a = "I<UTOD231458907<<<<<<<<<<<<<<<";
const std::string kTD1b = "7408122F1204159UTO<<<<<<<<<<<6";
const std::string kTD1c = "ERIKSSON<<ANNA<MARIA<<<<<<<<<<";

// Holds the master end and only the path of the slave, which the reader opens itself and cannot
// open until unlockpt has run. The checks are EXPECTs because ASSERT returns and so cannot be used
// in a constructor.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
  }
  ~Pty() { CloseMaster(); }
  void Write(const std::string& s) const { ASSERT_EQ(write(master, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  // Also hangs up the slave, which is how a test plays a reader that goes away. The -1 keeps the
  // destructor from closing the same number again, when it could already belong to another open
  // file.
  void CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
  }
  int master = -1;
  std::string slave;
};

class SwipeTest : public testing::ReaderFixture {
 protected:
  SwipeTest() { autoType_ = kQuendraSwipe; }
  ~SwipeTest() override { dev_.reset(); }

  void Open() {
    // Nothing moves the fake clock here, so this relies on the slave being there for the first
    // attempt, before any pause.
    auto d = NewQuendraSwipe(pty_.slave);
    ASSERT_TRUE(d.ok()) << d.error().message() << "\n" << Text();
    dev_ = *d;
  }
  // Writes each chunk once the reader has taken the one before.
  void Feed(const std::vector<std::string>& chunks) {
    for (const std::string& c : chunks) {
      // Counting first and waiting for one more keeps the chunks in separate reads. Written back
      // to back they could merge into one, and a line split over two reads would go untested.
      const int before = Count("QuendraSwipe: Raw chunk");
      pty_.Write(c);
      ASSERT_TRUE(WaitForLog("QuendraSwipe: Raw chunk", before + 1));
    }
  }
  // The client writes its calls to the same log as the reader, so this one list shows status,
  // fragments and sending in the order they happened.
  std::vector<std::string> ReaderEvents() const {
    return Events({"test: status", "QuendraSwipe: MRZ fragment", "test: MRZ data",
                   "QuendraSwipe: AutoTrigger disabled"});
  }

  Pty pty_;
  std::shared_ptr<Device> dev_;
};

std::string frag(const std::string& line) { return "QuendraSwipe: MRZ fragment chars=" + std::to_string(line.size()) + " data=" + line; }
const std::string kStatus = "test: status text=\"Načítání dokladu...\"";

TEST_F(SwipeTest, DocumentsByTheNumberAndLengthOfTheirLines) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
    std::vector<std::string> sent;  // the lines of the one document sent
  } cases[] = {
      {"two 44-character lines",
       {kTD3a + "\r\n", kTD3b + "\r\n"},
       {kStatus, frag(kTD3a), frag(kTD3b), "test: MRZ data lines=2"},
       {kTD3a, kTD3b}},
      {"two 36-character lines",
       {kTD2a + "\r", kTD2b + "\n"},
       {kStatus, frag(kTD2a), frag(kTD2b), "test: MRZ data lines=2"},
       {kTD2a, kTD2b}},
      {"three 30-character lines",
       {kTD1a + "\r\n", kTD1b + "\r\n", kTD1c + "\r\n"},
       {kStatus, frag(kTD1a), frag(kTD1b), frag(kTD1c), "test: MRZ data lines=3"},
       {kTD1a, kTD1b, kTD1c}},
      {"44 then 36 needs a third line",
       {kTD3a + "\r\n", kTD2b + "\r\n", "X\r\n"},
       {kStatus, frag(kTD3a), frag(kTD2b), frag("X"), "test: MRZ data lines=3"},
       {kTD3a, kTD2b, "X"}},
      {"a stray line before a passport",
       {"STRAY\r\n", kTD3a + "\r\n", kTD3b + "\r\n"},
       {kStatus, frag("STRAY"), frag(kTD3a), frag(kTD3b), "test: MRZ data lines=3"},
       {"STRAY", kTD3a, kTD3b}},
      {"a line over two reads, NUL and foreign characters dropped",
       {"abc\xc3\xa9\r\n", kTD3a.substr(0, 20), std::string("\0", 1) + kTD3a.substr(20) + "ä\r\n", "\n\n" + kTD3b + "\r"},
       {kStatus, frag(kTD3a), frag(kTD3b), "test: MRZ data lines=2"},
       {kTD3a, kTD3b}},
  };
  int n = 0;
  for (const Case& c : cases) {
    Open();
    Feed(c.chunks);
    // Waits for this line and not for the client's, because the client logs a document before it
    // stores it and reads() could still miss it.
    ASSERT_TRUE(WaitForLog("QuendraSwipe: === End of MRZ Document ===", ++n)) << c.name;
    // Only this case's events: each case starts after the last one's.
    auto all = ReaderEvents();
    std::vector<std::string> mine;
    int docs = 0;
    for (const std::string& e : all) {
      // docs is the number of documents finished before e. In the third case n is 3, so what
      // follows the second "test: MRZ data" is kept, the third one included, as docs grows only
      // after the push.
      if (docs == n - 1) mine.push_back(e);
      if (e.rfind("test: MRZ data", 0) == 0) ++docs;
    }
    EXPECT_THAT(mine, ElementsAreArray(c.events)) << c.name;
    auto reads = client_.reads();
    ASSERT_EQ(reads.size(), static_cast<std::size_t>(n)) << c.name;
    EXPECT_EQ(reads.back().readerID, "Quendra-Swipe-" + pty_.slave);
    EXPECT_THAT(reads.back().lines, ElementsAreArray(c.sent)) << c.name;
    dev_.reset();
  }
  EXPECT_EQ(Count("[INFO] QuendraSwipe: MRZ data sent to server successfully"), n);
  // The raw line shows the bytes before cleaning: three letters, the two UTF-8 bytes of é, CR and
  // LF make 7. Cleaning leaves nothing of them, so that line started no document.
  EXPECT_THAT(Text(), HasSubstr("QuendraSwipe: Raw chunk bytes=7 data=abc\\xC3\\xA9\\r\\n"));
}

TEST_F(SwipeTest, WithoutAutoTriggerTheLinesAreOnlyLogged) {
  autoTrigger_ = false;
  Open();
  Feed({kTD3a + "\r\n" + kTD3b + "\r\n"});
  ASSERT_TRUE(WaitForLog("QuendraSwipe: === End of MRZ Document ==="));
  // The status message still goes out at the first line; only the sending of the finished document
  // depends on the auto-trigger answer.
  EXPECT_THAT(ReaderEvents(), ElementsAre(kStatus, frag(kTD3a), frag(kTD3b),
                                          "QuendraSwipe: AutoTrigger disabled, MRZ data not sent to server"));
  EXPECT_EQ(Count("[DEBUG] QuendraSwipe: AutoTrigger disabled, MRZ data not sent to server"), 1);
  EXPECT_TRUE(client_.reads().empty());
}

TEST_F(SwipeTest, AFailedSendIsLogged) {
  client_.SetFail(true);
  Open();
  Feed({kTD3a + "\n" + kTD3b + "\n"});
  ASSERT_TRUE(WaitForLog("QuendraSwipe: === End of MRZ Document ==="));
  EXPECT_EQ(Count("[ERROR] QuendraSwipe: Failed to send MRZ data to server error=\"Driver queue full\""), 1) << Text();
}

// is_connected must already be false when the stop line appears, as it is read straight after the
// wait. Close must still succeed once the read loop has ended, and again on a closed device.
TEST_F(SwipeTest, AHangUpEndsTheReadTaskAndCloseReturnsAtOnce) {
  Open();
  EXPECT_TRUE(dev_->GetInfo()["is_connected"].as_bool());
  pty_.CloseMaster();
  ASSERT_TRUE(WaitForLog("QuendraSwipe: Stopping read loop"));
  EXPECT_FALSE(dev_->GetInfo()["is_connected"].as_bool());
  ASSERT_TRUE(dev_->Close().ok());
  EXPECT_EQ(Count("QuendraSwipe: Device closed"), 1);
  ASSERT_TRUE(dev_->Close().ok());
}

TEST_F(SwipeTest, CloseWakesTheWaitingRead) {
  Open();
  EXPECT_THAT(Text(), HasSubstr("QuendraSwipe: Serial port opened port=" + pty_.slave));
  // A pty has no modem lines: a debug line, not a failure.
  EXPECT_EQ(Count("[DEBUG] QuendraSwipe: Could not raise DTR and RTS"), 1) << Text();
  auto info = dev_->GetInfo();
  EXPECT_EQ(info["type"].as_string(), "quendra-swipe");
  EXPECT_EQ(info["port"].as_string(), pty_.slave);
  EXPECT_EQ(dev_->Type(), kQuendraSwipe);
  ASSERT_TRUE(dev_->Close().ok());
  EXPECT_FALSE(dev_->GetInfo()["is_connected"].as_bool());
  EXPECT_EQ(Count("QuendraSwipe: Device closed"), 1);
  // The stop line belongs to a loop that ends by itself, as in the hang-up test; a loop ended by
  // Close must not log it.
  EXPECT_EQ(Count("QuendraSwipe: Stopping read loop"), 0);
}

TEST_F(SwipeTest, PortIsRawAt115200) {
  Open();
  // Terminal settings belong to the tty and not to one descriptor, so a second open of the slave
  // sees what the reader set.
  const int fd = open(pty_.slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetispeed(&t), B115200);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
  // With ICRNL set, a CR would reach the reader as LF.
  EXPECT_EQ(t.c_iflag & ICRNL, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

// Six attempts leave five pauses: 200 ms doubled up to 1600, then 2000 where doubling would give
// 3200. The pauses run on the fake clock, so the opener needs its own thread while the test moves
// the time.
TEST_F(SwipeTest, OpenIsTriedSixTimesWithGrowingPauses) {
  struct Case {
    std::string name;
    bool regularFile;          // a file that is no tty, from the start
    int appearsAfterMs;        // the port's node comes at this clock offset; -1 never
    std::vector<int> pauses;   // ms, as the attempts follow each other
    std::string error;         // "" when opened
    std::string attemptLine;
  } cases[] = {
      {"appears after 1 s", false, 1000, {200, 400, 800}, "", "QuendraSwipe: Port not ready yet"},
      {"never appears", false, -1, {200, 400, 800, 1600, 2000}, "Serial port not found", "QuendraSwipe: Port not ready yet"},
      {"not a serial port", true, -1, {200, 400, 800, 1600, 2000}, "Invalid serial port",
       "QuendraSwipe: Failed to open serial port"},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string port = dir.Path("ttyQS0");
    if (c.regularFile) testutil::WriteFile(port, "");
    // The log is kept across cases: the second case starts with the three failures that the first
    // one left under the same text.
    const int before = Count(c.attemptLine);
    const lib::Time t0 = clock_.Now();
    std::optional<lib::Result<std::shared_ptr<Device>>> result;
    std::mutex mu;
    std::thread opener([&] {
      auto r = NewQuendraSwipe(port);
      std::lock_guard g(mu);
      result.emplace(std::move(r));
    });
    int attempts = 1;
    for (int pause : c.pauses) {
      ASSERT_TRUE(WaitForLog(c.attemptLine, before + attempts)) << c.name;
      ASSERT_TRUE(clock_.WaitForSleepers(1)) << c.name;
      const lib::Time wake = clock_.Now().Add(std::chrono::milliseconds(pause));
      // In the 1000 ms case the wakes are at 200, 600 and 1400, so the node is made during the
      // third pause. The condition stays true from then on and create_symlink throws on an
      // existing path, so that pause must be the last in the list.
      if (c.appearsAfterMs >= 0 && wake >= t0.Add(std::chrono::milliseconds(c.appearsAfterMs))) {
        clock_.Set(t0.Add(std::chrono::milliseconds(c.appearsAfterMs)));
        std::filesystem::create_symlink(pty_.slave, port);
      }
      // One millisecond early must bring no new attempt; only the full pause does.
      clock_.Set(wake.Add(-1ms));
      EXPECT_EQ(Count(c.attemptLine), before + attempts) << c.name;
      clock_.Set(wake);
      ++attempts;
    }
    // The last clock step lets the final attempt run. After the join the thread is done with
    // result, so it is read without mu.
    opener.join();
    ASSERT_TRUE(result.has_value());
    if (c.error.empty()) {
      ASSERT_TRUE(result->ok()) << result->error().message();
      EXPECT_EQ(Count(c.attemptLine), before + 3) << c.name;
      // The node came at 1000 ms but is only noticed by the next attempt, after 200 + 400 + 800.
      EXPECT_EQ(clock_.Now().Sub(t0), std::chrono::milliseconds(1400)) << c.name;
      EXPECT_THAT(Text(), HasSubstr("QuendraSwipe: Serial port opened port=" + port));
      EXPECT_THAT(Text(), HasSubstr("attempt=3 maxAttempts=6"));
      (void)(**result)->Close();
    } else {
      ASSERT_FALSE(result->ok()) << c.name;
      EXPECT_EQ(result->error().message(), "failed to open serial port " + port + " after 6 attempts: " + c.error);
      EXPECT_EQ(Count(c.attemptLine), before + 6) << c.name;
    }
  }
}

// Only the count and the lengths matter, so one letter fills the lines. Two equal lengths are not
// enough ({45, 45}, {30, 30}), while three lines pass whatever their lengths.
TEST(SwipeDocument, CompletionTable) {
  struct Case {
    std::vector<std::size_t> lengths;
    bool complete;
  } cases[] = {
      {{}, false},        {{44}, false},     {{44, 44}, true},   {{36, 36}, true},    {{30, 30}, false},
      {{44, 36}, false},  {{36, 44}, false}, {{45, 45}, false},  {{30, 30, 30}, true}, {{1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (std::size_t n : c.lengths) lines.emplace_back(n, 'A');
    EXPECT_EQ(swipeDocumentComplete(lines), c.complete) << ::testing::PrintToString(c.lengths);
  }
}

}  // namespace
}  // namespace kestova::driver::devices
