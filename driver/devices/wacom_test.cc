// The Wacom tablet over builds of the fake STU library: the product table
// and what the tablet reports, the centred 1-bit screens, backlight, removal
// and the welcome screen, on the package's fake clock.
#include "driver/devices/wacom.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "driver/devices/pad_library.h"
#include "driver/devices/testing/fake_pads.h"
#include "driver/devices/welcome_screen.h"
#include "lib/format.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::devices {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ClockPump;
using testing::FakeLib;
using testing::Screen;

// The expected texts below spell this path out again in the create call and the removal message,
// so all of them have to change together.
const std::string kPath = "/dev/hidraw5";

// Each case starts with the fake clock and a captured logger in place and nothing loaded. A case
// calls Use to pick a fake build, then Tablet or Opened. Time stands still until the case advances
// clock_ or starts pump_, so a welcome screen left in its first pause stays there.
class WacomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogger(log_.logger.get());
    SetClock(&clock_);
    testing::g_fakeBase = clock_.Now();
    resetWacomLibraryForTest();
    testing::ResetLoadedFakes();
  }
  // The tablets go first, while the clock, the logger and the fake library they use are still in
  // place. The library then lets go of clock_ before that member dies, and the global clock and
  // logger are unset last, since both point into this object.
  ~WacomTest() override {
    tablets_.clear();
    pump_.Stop();
    // Null in a case that never called Use, such as MissingLibrary.
    if (lib_) lib_->UseClock(nullptr);
    resetWacomLibraryForTest();
    testing::ResetLoadedFakes();  // the tablets a case made are the process's
    SetAssetFolderForTest("");
    SetClock(nullptr);
    SetLogger(nullptr);
  }
  // The asset folder and FakeLib must name the same variant, so that the calls the tablet makes
  // are the ones lib_ records. A failed ASSERT returns from this helper only, not from the case
  // that called it.
  void Use(const std::string& variant) {
    SetAssetFolderForTest(testing::FakeFolder(variant));
    lib_ = std::make_unique<FakeLib>(variant, "libwgssSTU.so", "fake_wgss_");
    ASSERT_TRUE(lib_->ok()) << dlerror();
    lib_->Reset();
    lib_->UseClock(&clock_);
  }
  // What the fake tablet reports of itself.
  void Reports(int w, int h, const char* model) {
    // The size counts the closing NUL. A null model sends size 0 and keeps strlen from being
    // called on null.
    lib_->fn<void (*)(int, int, const char*, std::size_t)>("set_tablet")(w, h, model, model ? std::strlen(model) + 1 : 0);
  }
  // Makes the tablet without opening it. The extra reference in tablets_ lets the fixture decide
  // when the last one goes, so cases that loop clear the list themselves.
  std::shared_ptr<Wacom> Tablet(std::uint16_t pid = 0x00A5) {
    tablets_.push_back(NewWacom(kPath, 0x056A, pid));
    return tablets_.back();
  }
  // An open tablet whose welcome screen waits in its first pause.
  std::shared_ptr<Wacom> Opened(std::uint16_t pid = 0x00A5) {
    auto t = Tablet(pid);
    // EXPECT, because gtest's fatal assertions cannot be used in a function that returns a value.
    EXPECT_TRUE(t->Open().ok()) << log_.text();
    // Open returns before the welcome screen is drawn. Waiting for one sleeper on the fake clock
    // gives every caller the same starting point, with no picture written yet.
    EXPECT_TRUE(clock_.WaitForSleepers(1));
    return t;
  }
  // Counts from the last lib_->Reset(), which also makes index 0 of Bits the first picture after
  // it.
  std::size_t Pictures() { return lib_->ImageCount(); }
  lib::Bytes Bits(std::size_t i) { return lib_->Image(i); }
  int Count(const std::string& text) const {
    const std::string all = log_.text();
    int n = 0;
    // Works on one copy of the log, so lines written meanwhile cannot upset the search.
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  // Holds a reference to clock_ and so must be declared after it: members are destroyed in reverse
  // order.
  ClockPump pump_{clock_};
  std::unique_ptr<FakeLib> lib_;
  std::vector<std::shared_ptr<Wacom>> tablets_;
};

TEST_F(WacomTest, ModelsSizesAndTheCentredCode) {
  // The code's side is 80% of the height in four rows, as 480 * 80 / 100 = 384, centred at (800 -
  // 384) / 2 = 208 and (480 - 384) / 2 = 48. On 396 x 100 it takes the full height of 100 instead
  // of 80. The 0x00A7 row expects 800 x 480 and its id in the name; the last row expects the
  // reported size and name to win.
  struct Case {
    std::uint16_t pid;
    int capW, capH;       // reported by the tablet; 0: nothing
    const char* reported;  // model name reported; null: nothing
    std::string model;
    int w, h, side, x, y;
  } cases[] = {
      {0x00A5, 0, 0, nullptr, "Wacom STU-530", 800, 480, 384, 208, 48},
      {0x00A4, 0, 0, nullptr, "Wacom STU-430", 320, 200, 160, 80, 20},
      {0x00A2, 0, 0, nullptr, "Wacom STU-300", 396, 100, 100, 148, 0},
      {0x00A7, 0, 0, nullptr, "Wacom STU (PID: 0x00A7)", 800, 480, 384, 208, 48},
      {0x00A1, 640, 400, "STU-500 (custom)", "STU-500 (custom)", 640, 400, 320, 160, 40},
  };
  Use("wgss");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    lib_->Reset();
    // Set before Opened, so that the answers are there when the tablet is opened.
    Reports(c.capW, c.capH, c.reported);
    auto t = Opened(c.pid);
    auto info = t->GetInfo();
    EXPECT_EQ(info["model"].as_string(), c.model);
    EXPECT_EQ(info["display_width"].as_double(), c.w);
    EXPECT_EQ(info["display_height"].as_double(), c.h);
    EXPECT_EQ(info["vendor_id"].as_string(), "0x056A");
    EXPECT_EQ(info["product_id"].as_string(), lib::Sprintf("0x%04X", static_cast<unsigned>(c.pid)));
    EXPECT_EQ(info["path"].as_string(), kPath);
    EXPECT_TRUE(info["is_connected"].as_bool());
    ASSERT_TRUE(t->ShowQRCode("https://example.test/q", {"not drawn"}, 0, 0).ok()) << log_.text();
    ASSERT_EQ(Pictures(), 1u);
    const lib::Bytes bits = Bits(0);
    // Rows are padded to whole bytes: 396 pixels take (396 + 7) / 8 = 50 bytes, so 100 rows make
    // 5000.
    ASSERT_EQ(bits.size(), static_cast<std::size_t>((c.w + 7) / 8 * c.h));
    auto screen = Screen(bits, c.w, c.h);
    EXPECT_TRUE(testing::HoldsQRCode(*screen, c.x, c.y, c.side, "https://example.test/q"));
    // Equal counts mean that no dark dot lies outside the code's square, so the caption passed
    // above left no trace.
    EXPECT_EQ(testing::DarkIn(*screen, 0, 0, c.w, c.h), testing::DarkIn(*screen, c.x, c.y, c.x + c.side, c.y + c.side));
    EXPECT_TRUE(t->Close().ok());
    EXPECT_FALSE(t->GetInfo()["is_connected"].as_bool());
    const auto names = lib_->Names();
    EXPECT_THAT(names, Contains(StartsWith("WacomGSS_UsbInterface_create_2_wc /dev/hidraw5 0 1")));
    EXPECT_THAT(names, Contains(StartsWith("WacomGSS_Tablet_disconnect ")));
    EXPECT_THAT(names, Contains(StartsWith("WacomGSS_Tablet_free ")));
    // Closing ends with disconnect and free of the tablet; a separate free of the interface must
    // not appear.
    EXPECT_THAT(names, Not(Contains(StartsWith("WacomGSS_Interface_free"))));
    tablets_.clear();
  }
}

// Needs no library, as the encoder works on the image alone. Grey turns white from 128 up. Of the
// pure colours only green counts as white, which rules out an equal average of the channels: 255 /
// 3 = 85 would be dark for all three.
TEST_F(WacomTest, OneBitScreens) {
  struct Case {
    std::uint8_t r, g, b;
    int bit;
  } cases[] = {{255, 255, 255, 1}, {0, 0, 0, 0},   {128, 128, 128, 1}, {127, 127, 127, 0},
               {0, 255, 0, 1},     {255, 0, 0, 0}, {0, 0, 255, 0}};
  for (const Case& c : cases) {
    server::Image px(1, 1);
    std::uint8_t* p = px.pixel(0, 0);
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 0;  // alpha plays no part
    // The leftmost pixel is the top bit of its byte, so a single white pixel gives 0x80.
    EXPECT_EQ(encode1BitImage(px), std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.bit << 7)})
        << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
  // Ten pixels take two bytes a row, hence four bytes for two rows. Packing that ran on across
  // rows would need only three for the 20 bits.
  auto canvas = testing::Black(10, 2);
  std::memset(canvas->pixel(9, 1), 255, 4);
  const auto bytes = encode1BitImage(*canvas);
  ASSERT_EQ(bytes.size(), 4u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[3], 0x40);  // x 9: bit 6 of the row's second byte; the low bits stay 0
}

TEST_F(WacomTest, WideImagesAreCutAndPositionsIgnored) {
  Use("wgss");
  auto t = Opened(0x00A5);
  // Black at x 0 and from x 800 on, on 1000 x 100.
  auto wide = testing::White(1000, 100);
  // The right-hand band shows whether the image is cut or scaled: scaling to 800 would bring some
  // of it onto the screen. Cutting the same amount from both sides would lose the column at x 0.
  for (int y = 0; y < 100; ++y) {
    std::memset(wide->pixel(0, y), 0, 4);
    for (int x = 800; x < 1000; ++x) std::memset(wide->pixel(x, y), 0, 4);
  }
  const auto bytes = t->encodeImageForWacom(*wide);
  auto screen = Screen(lib::Bytes(bytes.begin(), bytes.end()), 800, 480);
  EXPECT_EQ(testing::DarkIn(*screen, 0, 0, 800, 480), 100);     // only the column at x 0 ...
  // The 100 rows are centred in 480, from (480 - 100) / 2 = 190 up to 290.
  EXPECT_EQ(testing::DarkIn(*screen, 0, 190, 1, 290), 100);     // ... from y 190
  ASSERT_TRUE(t->ShowImage(*wide, 100, 50).ok());
  ASSERT_TRUE(t->ShowImage(*wide, 0, 0).ok());
  // Two different positions must give identical bytes. The welcome screen is still waiting, so
  // these are the first two pictures written.
  EXPECT_EQ(Bits(0), Bits(1));
}

TEST_F(WacomTest, Backlight) {
  Use("wgss");
  auto t = Opened();
  // Brightness is held to 0..100 and scaled to 0..65535 with the fraction dropped: 50 gives
  // 32767.5, sent as 32767, and 1 gives 655.35, sent as 655. Off sends 0 whatever the brightness.
  struct Set {
    bool on;
    int brightness;
    std::string sent;
  } sets[] = {{true, 150, "65535"}, {true, -5, "0"}, {true, 50, "32767"}, {true, 1, "655"}, {false, 80, "0"}};
  for (const Set& s : sets) {
    lib_->Reset();
    ASSERT_TRUE(t->SetBacklight(s.on, s.brightness).ok());
    const auto calls = lib_->CallsOf("WacomGSS_Tablet_setBacklightBrightness");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args[1], s.sent) << s.on << " " << s.brightness;
  }
  // Reading drops the fraction too: 32767 * 100 / 65535 is just under 50 and reads as 49, while
  // 32768 reads as 50. A brightness set to 50 therefore comes back as 49.
  struct Read {
    int value;
    bool on;
    int brightness;
  } reads[] = {{32767, true, 49}, {32768, true, 50}, {0, false, 0}, {65535, true, 100}};
  for (const Read& r : reads) {
    lib_->fn<void (*)(int)>("set_brightness")(r.value);
    auto got = t->GetBacklight();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->on, r.on) << r.value;
    EXPECT_EQ(got->brightness, r.brightness) << r.value;
  }
}

TEST_F(WacomTest, LibraryWithoutAttach) {
  Use("wgss_no_attach");
  // Opening succeeds even without the attach function; the missing connection shows up in the
  // later calls and in GetInfo.
  auto t = Opened();
  EXPECT_THAT(log_.text(), HasSubstr("Wacom: SDK functions not available, using defaults"));
  EXPECT_EQ(t->ShowQRCode("A", {}, 0, 0).message(), "failed to write image to tablet: tablet not connected");
  EXPECT_EQ(t->SetBacklight(true, 50).message(), "tablet not connected");
  EXPECT_FALSE(t->GetInfo()["is_connected"].as_bool());
  EXPECT_EQ(Pictures(), 0u);
}

TEST_F(WacomTest, MissingLibrary) {
  testutil::TempDir empty;
  SetAssetFolderForTest(empty.path());
  auto t = Tablet();
  lib::Status st = t->Open();
  // Only the start and the end are compared, because the loader's own text stands between them.
  EXPECT_THAT(st.message(), StartsWith("failed to open Wacom device: failed to load Wacom SDK: failed to load "
                                       "wgssSTU.dll: "));
  EXPECT_THAT(st.message(), ::testing::EndsWith(" (make sure Wacom STU SDK is installed)"));
  EXPECT_FALSE(t->IsActive());
}

TEST_F(WacomTest, RemovedTabletRefusesEverything) {
  Use("wgss");
  auto t = Opened();
  // Forgets the calls made while opening, so the empty list below proves that neither the refused
  // code nor Close reached the library.
  lib_->Reset();
  t->MarkDisconnected();
  EXPECT_EQ(t->ShowQRCode("A", {}, 0, 0).message(), "wacom device /dev/hidraw5 has been removed");
  EXPECT_TRUE(t->Close().ok());
  EXPECT_TRUE(lib_->Calls().empty());
  EXPECT_FALSE(t->IsActive());
}

TEST_F(WacomTest, WelcomeScreenAloneThenWhiteAndClosed) {
  Use("wgss");
  auto t = Opened();
  pump_.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("Wacom: Device closed after welcome screen") == 1; }))
      << log_.text();
  // The first picture is the welcome screen, the second the white one that clears it before the
  // tablet is closed.
  ASSERT_EQ(Pictures(), 2u);
  EXPECT_GT(testing::DarkIn(*Screen(Bits(0), 800, 480), 0, 0, 800, 480), 0);
  EXPECT_EQ(testing::DarkIn(*Screen(Bits(1), 800, 480), 0, 0, 800, 480), 0);
  const auto writes = lib_->CallsOf("WacomGSS_Tablet_writeImage");
  // Measured on the fake clock, which the pump drives, so the eight seconds do not pass in real
  // time.
  EXPECT_GE(writes[1].ms - writes[0].ms, 8000);
  EXPECT_FALSE(t->IsActive());
  // Closed: a code opens the tablet, is written and the tablet closed again.
  lib_->Reset();
  ASSERT_TRUE(t->ShowQRCode("B", {}, 0, 0).ok());
  EXPECT_THAT(lib_->Names().front(), StartsWith("WacomGSS_UsbInterface_create_2_wc"));
  EXPECT_THAT(lib_->Names().back(), StartsWith("WacomGSS_Tablet_free"));
  EXPECT_FALSE(t->IsActive());
}

TEST_F(WacomTest, CodeDuringTheWelcomeScreenIsWrittenAtOnce) {
  Use("wgss");
  auto t = Opened();
  // The clock moves on only until the welcome screen is drawn, so that the
  // code below comes during its eight seconds however slow the machine.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    if (Pictures() == 1) return true;
    // Advances in small steps and only while something sleeps, so the clock stops close to the
    // moment the picture is drawn.
    if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::milliseconds(10));
    return false;
  })) << log_.text();
  ASSERT_TRUE(t->ShowQRCode("C", {}, 0, 0).ok());  // at once: the fake clock stands still
  ASSERT_EQ(Pictures(), 2u);
  EXPECT_TRUE(testing::HoldsQRCode(*Screen(Bits(1), 800, 480), 208, 48, 384, "C"));
  // The welcome screen still sits in its pause; the clock has to run again before it can notice
  // the code and log the interruption.
  pump_.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("Wacom: Welcome screen was interrupted by another command") == 1; }))
      << log_.text();
  EXPECT_TRUE(t->IsActive());
  lib_->Reset();
  ASSERT_TRUE(t->ClearDisplay().ok());
  EXPECT_EQ(testing::DarkIn(*Screen(Bits(0), 800, 480), 0, 0, 800, 480), 0);
  EXPECT_THAT(lib_->Names(), Not(Contains(StartsWith("WacomGSS_Tablet_free"))));
  EXPECT_TRUE(t->IsActive());
}

TEST_F(WacomTest, APictureAskedForBeforeTheWelcomeScreenCancelsIt) {
  Use("wgss");
  int round = 0;
  for (const bool clear : {false, true}) {
    ++round;
    SCOPED_TRACE(clear ? "clear" : "QR code");
    lib_->Reset();
    auto t = Opened();
    ASSERT_TRUE((clear ? t->ClearDisplay() : t->ShowQRCode("D", {}, 0, 0)).ok());
    pump_.Start();
    // The log is not cleared between rounds, so the second round waits for the second such line.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Count("Wacom: Welcome screen cancelled before display") == round; }))
        << log_.text();
    pump_.Stop();
    // Far beyond the eight seconds of a welcome screen: one that was still alive would have drawn
    // or cleared something by now.
    clock_.Advance(std::chrono::seconds(30));
    ASSERT_EQ(Pictures(), 1u);
    auto shown = Screen(Bits(0), 800, 480);
    if (clear) {
      EXPECT_EQ(testing::DarkIn(*shown, 0, 0, 800, 480), 0);
    } else {
      EXPECT_TRUE(testing::HoldsQRCode(*shown, 208, 48, 384, "D"));
    }
    EXPECT_TRUE(t->IsActive());  // never cleared and closed by the welcome screen
    EXPECT_TRUE(t->Close().ok());
    tablets_.clear();
  }
}

// Covers two-byte sequences, a character that needs a surrogate pair, a bad byte that becomes
// U+FFFD without stopping the conversion, and empty text, which is valid.
TEST(PadTextTest, PathsAsUTF16) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"/dev/hidraw5", u"/dev/hidraw5"},
      {"/tmp/\xc4\x8c\xc5\x98", u"/tmp/\u010c\u0158"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"a\xffz", u"a\uFFFDz"},
      {"", u""},
  };
  for (const Case& c : cases) {
    auto w = toUTF16(c.in);
    ASSERT_TRUE(w.ok()) << c.in;
    EXPECT_TRUE(*w == c.out) << c.in;
    EXPECT_EQ(w->c_str()[w->size()], u'\0');
  }
  // The length is given because a string built from the literal alone would end at the NUL. A NUL
  // inside the text is refused rather than cutting it short.
  EXPECT_EQ(toUTF16(std::string("a\0b", 3)).status().message(), "invalid argument");
}

}  // namespace
}  // namespace kestova::driver::devices
