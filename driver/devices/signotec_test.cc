// The Signotec pad over builds of the fake pad library: loading, the one
// initialisation, pictures, backlight, the connection it holds while a QR
// code is on show, and its welcome screen, on the package's fake clock.
#include "driver/devices/signotec.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "driver/devices/testing/fake_pads.h"
#include "driver/devices/welcome_screen.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::driver::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::ClockPump;
using testing::FakeLib;

class SignotecTest : public ::testing::Test {
 protected:
  ~SignotecTest() override {
    for (auto& pad : pads_) (void)pad->Close();
    pads_.clear();
    pump_.Stop();
    if (lib_) lib_->UseClock(nullptr);
    resetSignotecLibraryForTest();
    testing::ResetLoadedFakes();  // the fake's pads are the process's
    SetAssetFolderForTest("");
    SetClock(nullptr);
    SetLogger(nullptr);
  }
  void SetUp() override {
    SetLogger(log_.logger.get());
    SetClock(&clock_);
    testing::g_fakeBase = clock_.Now();
    resetSignotecLibraryForTest();
    testing::ResetLoadedFakes();
  }
  // Loads `variant` of the fake library as the driver's own.
  void Use(const std::string& variant) {
    SetAssetFolderForTest(testing::FakeFolder(variant));
    lib_ = std::make_unique<FakeLib>(variant, "libSTPadLib.so", "fake_stpad_");
    ASSERT_TRUE(lib_->ok()) << dlerror();
    lib_->Reset();
    lib_->UseClock(&clock_);
    ASSERT_TRUE(loadSignotecLibrary().ok()) << log_.text();
  }
  std::shared_ptr<Signotec> Pad(int index = 0) {
    pads_.push_back(std::make_shared<Signotec>("/dev/hidraw3", index));
    return pads_.back();
  }
  // An initialised pad whose welcome screen has come and gone.
  std::shared_ptr<Signotec> ReadyPad() {
    auto pad = Pad();
    pump_.Start();
    EXPECT_TRUE(pad->ensureInitialized().ok());
    EXPECT_TRUE(testutil::WaitUntil([&] { return lib_->CallsOf("STDeviceClose").size() == 2; })) << log_.text();
    return pad;
  }
  server::ImagePtr Picture(std::size_t i, long long* x = nullptr, long long* y = nullptr) {
    auto img = server::decodeImage(lib_->Image(i, x, y));
    return img.ok() ? *img : nullptr;
  }
  std::size_t Pictures() { return lib_->ImageCount(); }
  int Count(const std::string& text) const {
    const std::string all = log_.text();
    int n = 0;
    for (auto p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::FromUnix(1'700'000'000)};
  ClockPump pump_{clock_};
  std::unique_ptr<FakeLib> lib_;
  std::vector<std::shared_ptr<Signotec>> pads_;
};

TEST_F(SignotecTest, MissingLibraryFailsAndTheNextLoadTriesAgain) {
  testutil::TempDir empty;
  SetAssetFolderForTest(empty.path());
  lib::Status st = loadSignotecLibrary();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), StartsWith("failed to load STPadLib.dll: "));
  EXPECT_THAT(st.message(), HasSubstr(empty.path() + "/libSTPadLib.so"));  // dlerror's text of the last attempt
  EXPECT_THAT(st.message(), ::testing::EndsWith(" (make sure signoPAD-API is installed)"));
  Use("stpad");  // the library appeared: loaded now
  EXPECT_THAT(log_.text(), HasSubstr("Signotec: DLL functions loaded successfully"));
}

TEST_F(SignotecTest, InitializationErrorsOfTheLibraryBuilds) {
  struct Case {
    std::string variant;
    int index;
    std::string error;  // empty: initialises
  } cases[] = {
      {"stpad_no_pads", 0, "no Signotec devices found via DLL"},
      {"stpad", 1, "device index 1 out of range (available: 0-0)"},
      {"stpad", -1, "device index -1 out of range (available: 0-0)"},
      {"stpad_width0", 0, ""},
      {"stpad_no_image", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant + " index " + std::to_string(c.index));
    resetSignotecLibraryForTest();
    Use(c.variant);
    auto pad = Pad(c.index);
    pad->triggerInitialization();
    lib::Status st = pad->ensureInitialized();
    auto info = pad->GetInfo();
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.message();
      EXPECT_FALSE(info.contains("error"));
      EXPECT_EQ(info["display_width"].as_double(), 640);  // a reported 0 keeps the default
      EXPECT_EQ(info["display_height"].as_double(), 480);
    } else {
      EXPECT_EQ(st.message(), c.error);
      EXPECT_EQ(info["error"].as_string(), c.error);
      EXPECT_EQ(lib_->CallsOf("STDeviceOpen").size(), 0u);
    }
    EXPECT_EQ(info["type"].as_string(), "signotec");
    EXPECT_FALSE(info["is_connected"].as_bool());
    EXPECT_EQ(pad->ensureInitialized().message(), st.message());  // once, kept
    pads_.clear();
  }
}

TEST_F(SignotecTest, LibraryWithoutControlExit) {
  SetAssetFolderForTest(testing::FakeFolder("stpad_no_exit"));
  lib::Status st = loadSignotecLibrary();
  EXPECT_THAT(st.message(), StartsWith("failed to find STControlExit: "));
  EXPECT_THAT(st.message(), HasSubstr("STControlExit"));
  EXPECT_TRUE(loadSignotecLibrary().ok());  // kept loaded: returns at once
  auto pad = Pad();
  EXPECT_EQ(pad->ensureInitialized().message(),
            "failed to get device count from DLL: STDeviceGetCount not available");
}

TEST_F(SignotecTest, LibraryWithoutImageDisplay) {
  Use("stpad_no_image");
  auto pad = Pad();
  pump_.Start();
  ASSERT_TRUE(pad->ensureInitialized().ok());
  ASSERT_TRUE(testutil::WaitUntil([&] { return Count("Signotec: Failed to display welcome screen") == 1; }))
      << log_.text();
  EXPECT_EQ(pad->ShowQRCode("https://example.test/a", {}, 0, 0).message(),
            "failed to display image: STDisplaySetImageFromFile not available");
  EXPECT_THAT(log_.text(), HasSubstr("Signotec: Warning - STDisplaySetImageFromFile not available"));
}

TEST_F(SignotecTest, BacklightLevels) {
  Use("stpad");
  auto pad = ReadyPad();
  struct Case {
    bool on;
    int brightness;
    std::string level;
  } cases[] = {{true, 0, "1"},   {true, 50, "1"},  {true, 51, "2"}, {true, 99, "2"},
               {true, 100, "3"}, {true, 250, "3"}, {false, 0, "0"}, {false, 100, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.on) + " " + std::to_string(c.brightness));
    lib_->Reset();
    ASSERT_TRUE(pad->SetBacklight(c.on, c.brightness).ok()) << log_.text();
    const auto calls = lib_->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "STDeviceOpen");
    EXPECT_THAT(calls[1].args, ElementsAre(c.level));
    // Settled 400 ms after the opening, closed 200 ms after the call.
    EXPECT_GE(calls[1].ms - calls[0].ms, 400);
    EXPECT_EQ(calls[2].name, "STDeviceClose");
    EXPECT_GE(calls[2].ms - calls[1].ms, 200);
  }
  auto on = pad->GetBacklight();
  ASSERT_TRUE(on.ok());
  EXPECT_FALSE(*on);  // the last level was 0
  EXPECT_FALSE(pad->IsActive());
}

TEST_F(SignotecTest, QRCodeHoldsThePadUntilTheClear) {
  Use("stpad");
  auto pad = ReadyPad();
  lib_->Reset();
  const std::string code = "https://example.test/wallet?id=7";
  ASSERT_TRUE(pad->ShowQRCode(code, {"one", "two", "three", "four", "five"}, 0, 0).ok()) << log_.text();
  EXPECT_TRUE(pad->IsActive());
  EXPECT_TRUE(pad->GetInfo()["is_connected"].as_bool());
  EXPECT_THAT(lib_->Names(), ElementsAre("STDeviceOpen 0 1", StartsWith("STDisplaySetImageFromFile 0 0 ")));
  long long x = -1, y = -1;
  auto qr = Picture(0, &x, &y);
  ASSERT_NE(qr, nullptr);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  ASSERT_EQ(qr->width(), 640);
  ASSERT_EQ(qr->height(), 480);
  EXPECT_TRUE(testing::HoldsQRCode(*qr, 0, 0, 480, code));
  EXPECT_GT(testing::DarkIn(*qr, 480, 0, 640, 130), 0);  // the texts from x 480
  EXPECT_EQ(testing::DarkIn(*qr, 480, 130, 640, 480), 0);
  // The temporary file is gone once the picture is shown.
  const std::string path = lib_->Calls()[1].args[2];
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_THAT(path, HasSubstr("/kestova-pads-"));

  // A second code on the held connection: no opening, no settling.
  ASSERT_TRUE(pad->ShowQRCode(code, {"one", "two", "three"}, 0, 0).ok());
  EXPECT_EQ(lib_->CallsOf("STDeviceOpen").size(), 1u);
  auto three = Picture(1);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(std::memcmp(three->data(), qr->data(), qr->size_bytes()), 0);  // five texts draw as three
  ASSERT_TRUE(pad->ShowQRCode(code, {}, 0, 0).ok());
  EXPECT_EQ(testing::DarkIn(*Picture(2), 480, 0, 640, 480), 0);

  // The 10-second release finds the pad active; the clear lets it go: the
  // close is there when the clear returns, after the clear's own delay. (How
  // much longer than that delay it took is the machine's load, not the pad's.)
  ASSERT_TRUE(pad->ClearDisplay().ok());
  const auto calls = lib_->Calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[4].name, "STDisplaySetImageFromFile");
  EXPECT_EQ(calls[5].name, "STDeviceClose");
  EXPECT_GE(calls[5].ms - calls[4].ms, 2200);
  auto white = Picture(3);
  ASSERT_NE(white, nullptr);
  EXPECT_EQ(testing::DarkIn(*white, 0, 0, 640, 480), 0);
  EXPECT_FALSE(pad->IsActive());

  // Closing a closed pad makes no call.
  lib_->Reset();
  EXPECT_TRUE(pad->Close().ok());
  EXPECT_TRUE(lib_->Calls().empty());
}

TEST_F(SignotecTest, CloseReleasesTheHeldPad) {
  Use("stpad");
  auto pad = ReadyPad();
  ASSERT_TRUE(pad->ShowQRCode("A", {}, 0, 0).ok());
  lib_->Reset();
  EXPECT_TRUE(pad->Close().ok());
  EXPECT_THAT(lib_->Names(), ElementsAre("STDeviceClose 0"));
  EXPECT_FALSE(pad->GetInfo()["is_connected"].as_bool());
}

TEST_F(SignotecTest, WelcomeScreenThenACommandDuringItsEightSeconds) {
  Use("stpad");
  auto pad = Pad();
  // The clock moves on only until the welcome screen is drawn, so that the
  // command below comes during its eight seconds however slow the machine.
  auto init = std::async(std::launch::async, [&] { return pad->ensureInitialized(); });
  ASSERT_TRUE(testutil::WaitUntil([&] {
    if (Pictures() == 1) return true;
    if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::milliseconds(10));
    return false;
  })) << log_.text();
  ASSERT_TRUE(init.get().ok());
  ASSERT_TRUE(pad->WelcomeScreenOnShow());
  auto welcome = Picture(0);
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(welcome->width(), 640);
  EXPECT_GT(testing::DarkIn(*welcome, 0, 0, 640, 480), 0);
  // Waits for the welcome screen to end and the pad to be closed.
  auto shown = std::async(std::launch::async, [&] { return pad->ShowQRCode("B", {}, 0, 0); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return !pad->WelcomeScreenOnShow(); }));
  pump_.Start();
  ASSERT_TRUE(shown.get().ok());
  const auto calls = lib_->Calls();
  std::vector<std::string> names;
  for (const auto& c : calls) names.push_back(c.name);
  EXPECT_THAT(names, ElementsAre("STDeviceGetCount", "STDeviceOpen", "STDisplayGetWidth", "STDisplayGetHeight",
                                 "STDeviceClose", "STDeviceOpen", "STDisplaySetImageFromFile", "STDeviceClose",
                                 "STDeviceOpen", "STDisplaySetImageFromFile"));
  EXPECT_GE(calls[5].ms - calls[4].ms, 500);   // the pause
  EXPECT_GE(calls[6].ms - calls[5].ms, 400);   // settling
  EXPECT_GE(calls[7].ms - calls[6].ms, 8200);  // on show, then 200 ms
  EXPECT_GE(calls[9].ms - calls[8].ms, 400);   // opened again and settled
  EXPECT_TRUE(testing::HoldsQRCode(*Picture(1), 0, 0, 480, "B"));
  EXPECT_EQ(Count("Signotec: Welcome screen was interrupted by another command"), 1) << log_.text();
}

TEST_F(SignotecTest, APictureAskedForBeforeTheWelcomeScreenCancelsIt) {
  int round = 0;
  for (const bool clear : {false, true}) {
    ++round;
    SCOPED_TRACE(clear ? "clear" : "QR code");
    resetSignotecLibraryForTest();
    Use("stpad");
    pump_.Stop();
    auto pad = Pad();
    ASSERT_TRUE(pad->ensureInitialized().ok());
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // the welcome screen's pause
    pump_.Start();
    ASSERT_TRUE((clear ? pad->ClearDisplay() : pad->ShowQRCode("C", {}, 0, 0)).ok());
    ASSERT_TRUE(testutil::WaitUntil([&] { return Count("Signotec: Welcome screen cancelled before display") == round; }))
        << log_.text();
    clock_.Advance(std::chrono::seconds(30));
    ASSERT_EQ(Pictures(), 1u);
    auto shown = Picture(0);
    if (clear) {
      EXPECT_EQ(testing::DarkIn(*shown, 0, 0, 640, 480), 0);
      EXPECT_TRUE(testutil::WaitUntil([&] { return !pad->IsActive(); }));
    } else {
      EXPECT_TRUE(testing::HoldsQRCode(*shown, 0, 0, 480, "C"));
      EXPECT_TRUE(pad->IsActive());
    }
    EXPECT_TRUE(pad->Close().ok());
    pads_.clear();
  }
}

}  // namespace
}  // namespace kestova::driver::devices
