// The e-ink display over a pty pair: every upload is read back from the
// master side and its bitmap turned into a picture again.
#include "driver/devices/eink.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "driver/devices/initializers.h"
#include "driver/devices/eink_test_util.h"
#include "driver/devices/reader_test_util.h"
#include "driver/devices/welcome_screen.h"
#include "testutil/testutil.h"

namespace kestova::driver::devices {
namespace {

using ::testing::HasSubstr;

using testing::kUpload;
using testing::PtyPanel;

using Pic = std::vector<std::vector<int>>;

// Rows [y0, y1) that hold black pixels, and the leftmost black column.
std::pair<std::vector<int>, int> inkRows(const Pic& p, int y0, int y1) {
  // The end row y1 is excluded. Without ink the list is empty and the column is kEInkWidth, so
  // callers check for an empty list before they use front or back.
  std::vector<int> rows;
  int left = kEInkWidth;
  for (int y = y0; y < y1; ++y) {
    bool any = false;
    for (int x = 0; x < kEInkWidth; ++x) {
      if (p[y][x]) any = true, left = std::min(left, x);
    }
    if (any) rows.push_back(y);
  }
  return {rows, left};
}

// Pixels are 1 for black and 0 for white, so the sum is the count; a full panel gives 120,000.
int blackIn(const Pic& p, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < kEInkWidth; ++x) n += p[y][x];
  return n;
}

// Keeps a picture for viewing only when the environment variable names a folder, so normal runs
// write nothing. A failed ASSERT leaves this helper, not the test that called it.
void savePic(const Pic& p, const std::string& name) {
  const char* dir = std::getenv("KESTOVA_SCREENSHOT_DIR");
  if (dir == nullptr || *dir == 0) return;
  server::Image img(kEInkWidth, kEInkHeight);
  for (int y = 0; y < kEInkHeight; ++y)
    for (int x = 0; x < kEInkWidth; ++x) {
      std::uint8_t* q = img.pixel(x, y);
      q[0] = q[1] = q[2] = p[y][x] ? 0 : 255;
      q[3] = 255;
    }
  auto png = server::encodeImageToFormat(img, "png", 0);
  ASSERT_TRUE(png.ok());
  testutil::WriteFile(std::string(dir) + "/" + name, std::string(png->begin(), png->end()));
}

// The real clock: uploads pause 150 ms, the welcome task is cancelled by
// the first picture.
class EInkTest : public testing::ReaderFixture {
 protected:
  // The temporary folder holds no default.png until a test writes one, so the idle picture starts
  // out white.
  EInkTest() {
    SetClock(nullptr);
    SetAssetFolderForTest(dir_.path());
  }
  ~EInkTest() override { SetAssetFolderForTest(""); }
  // Opening also starts the welcome task with its 4 s wait; the tests on the real clock send or
  // clear something first and thereby cancel it.
  std::shared_ptr<EInk> OpenPanel() {
    auto e = NewEInk(panel_.path());
    EXPECT_TRUE(e->Open().ok());
    return e;
  }
  testutil::TempDir dir_;
  PtyPanel panel_;
};

// Checks both sides of the threshold, where 128 is still black and 129 is white. White with alpha
// 0 comes out black because the channels are multiplied by alpha.
TEST(ConvertImageTo1Bit, PacksRowsMsbFirstWithGreyThreshold) {
  const struct {
    std::uint8_t grey, alpha;
    int black;
  } cases[] = {{128, 255, 1}, {129, 255, 0}, {0, 255, 1}, {255, 255, 0}, {255, 0, 1}};
  for (const auto& c : cases) {
    auto img = filledImage(1, 1, {c.grey, c.grey, c.grey, c.alpha});
    auto bits = convertImageTo1Bit(*img);
    ASSERT_EQ(bits.size(), 15200u);
    // The single pixel is the leftmost of its byte, hence 0x80; the seven bits beside it lie
    // outside the picture and stay white.
    EXPECT_EQ(bits[0], c.black ? 0x80 : 0x00) << int(c.grey) << "/" << int(c.alpha);
    EXPECT_EQ(bits[1], 0);  // the rest of the canvas stays white
  }
  // A black 300 x 400 picture: 37 bytes 0xFF, then 0xF0 (4 pad bits clear).
  auto bits = convertImageTo1Bit(*filledImage(300, 400, {0, 0, 0, 255}));
  // Byte 36 covers columns 288-295 and byte 37 only columns 296-299. Index 15199 is the last byte
  // of the last row, 399 * 38 + 37.
  EXPECT_EQ(bits[36], 0xFF);
  EXPECT_EQ(bits[37], 0xF0);
  EXPECT_EQ(bits[15199], 0xF0);
  // A larger picture is cut off at the panel's edge.
  EXPECT_EQ(convertImageTo1Bit(*filledImage(600, 800, {0, 0, 0, 255})), bits);
}

TEST_F(EInkTest, ShowImageSendsCommandAndBitmap) {
  auto e = OpenPanel();
  EXPECT_TRUE(WaitForText("EInk: Failed to set DTR/RTS error="));  // a pty has no modem lines
  EXPECT_EQ(Count("failed to open serial port"), 0);
  // The picture behind filledImage is const to its callers; the cast lets the test blacken single
  // pixels of its own copy.
  auto img = std::const_pointer_cast<server::Image>(filledImage(3, 2, {255, 255, 255, 255}));
  img->pixel(0, 0)[0] = img->pixel(0, 0)[1] = img->pixel(0, 0)[2] = 0;  // black
  img->pixel(2, 1)[0] = img->pixel(2, 1)[1] = img->pixel(2, 1)[2] = 0;  // black
  ASSERT_TRUE(e->ShowImage(*img, 5, 6).ok());
  ASSERT_TRUE(panel_.WaitForUploads(1));
  const std::string got = panel_.bytes();
  // The exact size also proves that nothing but this one upload was sent, so the bytes can be
  // compared from offset 0.
  ASSERT_EQ(got.size(), kUpload);
  std::string want = "setImage,";
  want += std::string(kEInkBitmapBytes, '\0');
  // After the nine command bytes, pixel (0, 0) is the top bit of the first byte. Pixel (2, 1) is
  // one row, 38 bytes, further on, with mask 0x80 >> 2 = 0x20.
  want[9] = '\x80';
  want[9 + 38] = '\x20';
  EXPECT_EQ(got, want);
  EXPECT_TRUE(WaitForText("EInk: Displaying image width=3 height=2 posX=5 posY=6"));
}

TEST_F(EInkTest, QRCodeFillsTopAndLabelsSitOnBaselines) {
  auto e = OpenPanel();
  // The empty second text must leave its line blank, and the fourth has no baseline left and must
  // vanish.
  ASSERT_TRUE(e->ShowQRCode("https://example.test/qr?id=42", {"A", "", "C", "D"}, 0, 0).ok());
  ASSERT_TRUE(panel_.WaitForUploads(1));
  const Pic p = panel_.Picture(0);
  savePic(p, "eink_qr.png");
  // The code spans rows 0-299 inside its quiet zone.
  auto [qrRows, qrLeft] = inkRows(p, 0, 300);
  ASSERT_FALSE(qrRows.empty());
  // The 29-byte code needs 29 modules at level M, 37 with the quiet zone. The first dark row is
  // then 33 and the last 267, a span of 234 rows.
  EXPECT_GT(qrRows.front(), 0);
  EXPECT_LT(qrRows.back(), 299);
  EXPECT_GT(qrRows.back() - qrRows.front(), 200);
  // "A" ends on baseline 320, "C" on 390; nothing at 355, no "D" below.
  auto [a, aLeft] = inkRows(p, 300, 337);
  ASSERT_FALSE(a.empty());
  // A glyph that stands on baseline 320 has its lowest ink in the row above it, 319.
  EXPECT_EQ(a.back(), 319);
  EXPECT_EQ(blackIn(p, 337, 372), 0);
  auto [c, cLeft] = inkRows(p, 372, 400);
  ASSERT_FALSE(c.empty());
  EXPECT_NEAR(c.back(), 389, 1);  // the round "C" may dip below its baseline
  // Labels start at x = 2; the few columns of slack allow for the space a font leaves before a
  // glyph.
  EXPECT_GE(aLeft, 2);
  EXPECT_LT(aLeft, 6);
  EXPECT_GE(cLeft, 2);
  EXPECT_LT(cLeft, 6);
  EXPECT_TRUE(WaitForText("EInk: Generating QR code qrSize=300 displayWidth=300 displayHeight=400"));
}

// Turning maps row y to 399 - y, so the code's rows 0-299 move to 100-399 and the labels go to the
// top.
TEST_F(EInkTest, RotationTurnsQRCodeAndTheNextIdlePicture) {
  {
    // Top half black, bottom half white.
    auto img = std::const_pointer_cast<server::Image>(filledImage(300, 400, {255, 255, 255, 255}));
    // Clears only the three colour bytes and leaves alpha at 255. The uneven halves make a turned
    // idle picture easy to tell from an unturned one.
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 300; ++x) std::memset(img->pixel(x, y), 0, 3);
    auto png = server::encodeImageToFormat(*img, "png", 0);
    testutil::WriteFile(dir_.Path("default.png"), std::string(png->begin(), png->end()));
  }
  auto e = OpenPanel();
  {
    // Rotation is shared with the thread that draws, so it is changed under its lock, and before
    // the call that shall use it.
    std::lock_guard g(e->RotationMu);
    e->Rotation = 180;
  }
  ASSERT_TRUE(e->ShowQRCode("rotated", {"A"}, 0, 0).ok());
  ASSERT_TRUE(panel_.WaitForUploads(1));
  const Pic p = panel_.Picture(0);
  savePic(p, "eink_qr_180.png");
  auto [rows, left] = inkRows(p, 0, 400);
  EXPECT_GT(rows.front(), 100 - 40);  // the label, upside down near the top
  EXPECT_EQ(blackIn(p, 0, 60), 0);
  EXPECT_GT(blackIn(p, 100, 400), 10000);  // the code in rows 100-399
  auto [labelRows, labelLeft] = inkRows(p, 60, 100);
  ASSERT_FALSE(labelRows.empty());
  // The foot of the "A", row 319 when upright, becomes the first row of the label, row 80.
  EXPECT_EQ(labelRows.front(), 399 - 319);

  // The next idle picture is turned, too: its black half at the bottom.
  ASSERT_TRUE(e->ClearDisplay().ok());
  // The argument is the total since the panel was opened, not the number of new uploads.
  ASSERT_TRUE(panel_.WaitForUploads(2));
  savePic(panel_.Picture(1), "eink_idle_180.png");
  // The edge between the halves lies at row 200; five rows on either side are left out so that
  // smoothing there cannot fail the test.
  EXPECT_EQ(blackIn(panel_.Picture(1), 0, 195), 0);
  EXPECT_EQ(blackIn(panel_.Picture(1), 205, 400), 195 * 300);

  // Rotation 90: a warning and the picture unturned.
  {
    std::lock_guard g(e->RotationMu);
    e->Rotation = 90;
  }
  ASSERT_TRUE(e->ShowQRCode("rotated", {"A"}, 0, 0).ok());
  ASSERT_TRUE(panel_.WaitForUploads(3));
  EXPECT_TRUE(WaitForText("EInk: Unsupported rotation angle, only 0 and 180 degrees are supported angle=90"));
  // Upright again, the "A" stands above row 320 and nothing follows it, because only one text was
  // given.
  EXPECT_GT(blackIn(panel_.Picture(2), 300, 320), 0);  // the label where it was drawn
  EXPECT_EQ(blackIn(panel_.Picture(2), 321, 400), 0);
  EXPECT_GT(blackIn(panel_.Picture(2), 0, 300), 10000);
}

// One display goes through three idle pictures in turn, which also shows that default.png is read
// afresh for each clear.
TEST_F(EInkTest, IdlePictureIsDefaultPngStretchedOrWhite) {
  auto e = OpenPanel();
  // No default.png: white.
  ASSERT_TRUE(e->ClearDisplay().ok());
  ASSERT_TRUE(panel_.WaitForUploads(1));
  EXPECT_EQ(blackIn(panel_.Picture(0), 0, 400), 0);
  EXPECT_TRUE(WaitForText("EInk: Failed to open default.png"));
  // 600 x 400, left half black, right half grey 129: squeezed to 300 x 400.
  {
    // Grey 129 is the darkest value that still counts as white, so a slight darkening by the
    // scaling would show up as black pixels on the right.
    auto img = std::const_pointer_cast<server::Image>(filledImage(600, 400, {129, 129, 129, 255}));
    for (int y = 0; y < 400; ++y)
      for (int x = 0; x < 300; ++x) std::memset(img->pixel(x, y), 0, 3);
    auto png = server::encodeImageToFormat(*img, "png", 0);
    testutil::WriteFile(dir_.Path("default.png"), std::string(png->begin(), png->end()));
  }
  ASSERT_TRUE(e->ClearDisplay().ok());
  ASSERT_TRUE(panel_.WaitForUploads(2));
  const Pic p = panel_.Picture(1);
  savePic(p, "eink_idle.png");
  int leftBlack = 0, rightBlack = 0;
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 300; ++x) (x < 150 ? leftBlack : rightBlack) += p[y][x];
  // The edge falls at column 150 after squeezing; two columns of blur are allowed on each side of
  // it.
  EXPECT_GE(leftBlack, 148 * 400);
  EXPECT_LE(rightBlack, 2 * 400);
  // Not a PNG: white, with a warning.
  testutil::WriteFile(dir_.Path("default.png"), "GIF89a...");
  ASSERT_TRUE(e->ClearDisplay().ok());
  ASSERT_TRUE(panel_.WaitForUploads(3));
  EXPECT_EQ(blackIn(panel_.Picture(2), 0, 400), 0);
  EXPECT_TRUE(WaitForText("EInk: Failed to decode placeholder.png"));
  // Each clear makes exactly one upload, also when it falls back to white, and the cancelled
  // welcome screen adds none.
  EXPECT_EQ(panel_.bytes().size(), 3 * kUpload);
}

// Both calls must fail before anything is written. The empty code is refused ahead of the font, so
// its message is the same although the font is broken.
TEST_F(EInkTest, FontThatIsNoFontFailsQRCodes) {
  testutil::WriteFile(dir_.Path("epdFont.ttf"), "no font here");
  auto e = OpenPanel();
  lib::Status st = e->ShowQRCode("x", {"A"}, 0, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("failed to parse font"));
  EXPECT_EQ(e->ShowQRCode("", {}, 0, 0).message(), "failed to generate QR code: empty text");
  // Zero bytes also rely on the failed calls having cancelled the welcome screen.
  EXPECT_EQ(panel_.bytes().size(), 0u);
}

TEST_F(EInkTest, InfoAndClosedDisplay) {
  auto e = NewEInk(panel_.path());
  // Before Open, each of the three commands must report the closed display and not try to write.
  EXPECT_EQ(e->ShowImage(*filledImage(1, 1, {}), 0, 0).message(), "eInk display is not open");
  EXPECT_EQ(e->ClearDisplay().message(), "eInk display is not open");
  EXPECT_EQ(e->ShowQRCode("x", {}, 0, 0).message(), "eInk display is not open");
  ASSERT_TRUE(e->Open().ok());
  auto info = e->GetInfo();
  EXPECT_EQ(*json::Serialize(json::Value(json::Value::Object(info.begin(), info.end()))),
            R"({"display_height":400,"display_width":300,"firmware_rev":"0x0200","hardware_id":"USB\\VID_0483\u0026PID_5740",)"
            R"("is_connected":true,"port":")" + panel_.path() + R"(","product_id":"0x5740","type":"eink","vendor_id":"0x0483"})");
  EXPECT_TRUE(WaitForText("EInk: Detected display port=" + panel_.path() +
                          " vendorID=0x0483 productID=0x5740 firmwareRev=0x0200"));
  ASSERT_TRUE(e->Close().ok());
  // Close must bring back the same answer as before Open, and the info must follow it.
  EXPECT_EQ(e->ShowQRCode("x", {}, 0, 0).message(), "eInk display is not open");
  EXPECT_EQ(*json::Serialize(e->GetInfo().at("is_connected")), "false");
  // A path that does not exist makes Open fail with the port's name in front of the system's
  // reason.
  auto missing = NewEInk(dir_.Path("no-such-tty"));
  EXPECT_THAT(missing->Open().message(), HasSubstr("failed to open serial port " + dir_.Path("no-such-tty") + ": "));
}

TEST_F(EInkTest, DeviceManagerOpensTheDisplay) {
  auto table = DefaultInitializers();
  InitRequest r;
  r.Key = panel_.path();
  auto dev = table[kEInk].Open(r);
  ASSERT_TRUE(dev.ok()) << dev.status().message();
  EXPECT_EQ((*dev)->Type(), "eink");
  // The manager's table hands out plain devices; callers reach rotation and drawing by casting, so
  // both casts must succeed on the opened object.
  ASSERT_NE(dynamic_cast<RotatingDisplay*>(dev->get()), nullptr);
  ASSERT_TRUE(dynamic_cast<QRDisplay*>(dev->get())->ClearDisplay().ok());
  EXPECT_TRUE(panel_.WaitForUploads(1));
}

// One thread sends all black and the other all white, so a bitmap mixed from two uploads would
// give a count between 0 and 120,000.
TEST_F(EInkTest, ConcurrentUploadsNeverInterleave) {
  auto e = OpenPanel();
  std::thread a([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(e->ShowImage(*filledImage(300, 400, {0, 0, 0, 255}), 0, 0).ok());
  });
  std::thread b([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(e->ClearDisplay().ok());
  });
  a.join();
  b.join();
  // Waits for all six before looking, since the reading side may lag behind the writers. The order
  // of the colours is left open.
  ASSERT_TRUE(panel_.WaitForUploads(6));
  for (size_t i = 0; i < 6; ++i) {
    const int n = blackIn(panel_.Picture(i), 0, 400);
    EXPECT_TRUE(n == 0 || n == 300 * 400) << i << ": " << n;
  }
}

// The welcome task on the fake clock. Every upload pauses 50 and 100 ms
// on it, too; the log lines tell which pause has begun.
class EInkWelcomeTest : public EInkTest {
 protected:
  // Runs after the base constructor has chosen the real clock, and before a display exists, so the
  // welcome task's first sleep is already on the fake one.
  EInkWelcomeTest() { SetClock(&clock_); }
  // Counts over the whole log since the test began, which is why Upload compares with a running
  // number.
  int Times(const std::string& text) const {
    const std::string all = log_.text();
    int n = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++n;
    return n;
  }
  // Runs the pauses of upload n (from 1) while `others` more threads sleep.
  void Upload(int n, int others) {
    // The log line shows that the upload has reached its pause, and the sleeper count shows that
    // the thread sleeps. Advancing before both hold could pass the time too early and leave the
    // upload waiting for good.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Times("EInk: Sending setImage command") >= n; }));
    ASSERT_TRUE(clock_.WaitForSleepers(1 + others));
    clock_.Advance(std::chrono::milliseconds(50));
    // Waiting for the second log line keeps the sleeper of the first pause from being taken for
    // that of the second.
    ASSERT_TRUE(testutil::WaitUntil([&] { return Times("EInk: Sent image data to display") >= n; }));
    ASSERT_TRUE(clock_.WaitForSleepers(1 + others));
    clock_.Advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Times("EInk: Image displayed successfully") >= n; }));
  }
};

TEST_F(EInkWelcomeTest, WelcomeScreenThenIdlePictureAfterTwelveSeconds) {
  auto e = OpenPanel();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // Stops one millisecond short of the 4 s to show that the screen does not come early; the next
  // step completes them.
  clock_.Advance(std::chrono::milliseconds(3999));
  EXPECT_EQ(Times("EInk: Displaying welcome screen"), 0);
  clock_.Advance(std::chrono::milliseconds(1));
  // A failed ASSERT in Upload ends only that helper, so this wrapper is needed to stop the test,
  // too.
  ASSERT_NO_FATAL_FAILURE(Upload(1, 0));
  ASSERT_TRUE(panel_.WaitForUploads(1));
  savePic(panel_.Picture(0), "eink_welcome.png");
  EXPECT_GT(blackIn(panel_.Picture(0), 60, 220), 1000);  // the logo
  // The 8 s count from the end of the upload, so the clock may move on only once the task sleeps
  // again.
  ASSERT_TRUE(clock_.WaitForSleepers(1));                 // the 8 s
  clock_.Advance(std::chrono::seconds(8));
  ASSERT_NO_FATAL_FAILURE(Upload(2, 0));
  ASSERT_TRUE(panel_.WaitForUploads(2));
  EXPECT_EQ(blackIn(panel_.Picture(1), 0, 400), 0);
  EXPECT_TRUE(WaitForText("EInk: Welcome screen completed and cleared"));
  EXPECT_EQ(panel_.bytes().size(), 2 * kUpload);
}

TEST_F(EInkWelcomeTest, QRCodeBeforeTheWelcomeScreenCancelsIt) {
  auto e = OpenPanel();
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the 4 s
  // The call blocks in its pauses on the fake clock, so it needs its own thread while this one
  // moves the time.
  std::thread qr([&] { EXPECT_TRUE(e->ShowQRCode("early", {"A"}, 0, 0).ok()); });
  // One other sleeper is expected: the welcome task, still in its 4 s.
  ASSERT_NO_FATAL_FAILURE(Upload(1, 1));
  qr.join();
  clock_.Advance(std::chrono::seconds(4));  // the welcome task wakes and finds its screen cancelled
  EXPECT_TRUE(WaitForText("EInk: Welcome screen skipped"));
  // Far more than the 8 s, so a task that had gone on to its second wait would wake and upload. No
  // sleeper left means that it has ended.
  clock_.Advance(std::chrono::seconds(20));
  EXPECT_EQ(clock_.Sleepers(), 0);
  ASSERT_TRUE(panel_.WaitForUploads(1));  // the panel side may still be reading the code's bytes
  EXPECT_EQ(panel_.bytes().size(), kUpload);
  EXPECT_GT(blackIn(panel_.Picture(0), 0, 300), 10000);
}

TEST_F(EInkWelcomeTest, QRCodeDuringTheWelcomeScreenStays) {
  auto e = OpenPanel();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(std::chrono::seconds(4));
  ASSERT_NO_FATAL_FAILURE(Upload(1, 0));
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the 8 s
  std::thread qr([&] { EXPECT_TRUE(e->ShowQRCode("during", {}, 0, 0).ok()); });
  // The other sleeper is now the welcome task in its 8 s; the 150 ms of the upload are too short
  // to wake it.
  ASSERT_NO_FATAL_FAILURE(Upload(2, 1));
  qr.join();
  clock_.Advance(std::chrono::seconds(8));
  // The task wakes, finds its screen replaced and sends nothing, so the code's upload stays the
  // last one.
  EXPECT_TRUE(WaitForText("EInk: Welcome screen completed, but display was already updated by another command"));
  ASSERT_TRUE(panel_.WaitForUploads(2));
  EXPECT_EQ(panel_.bytes().size(), 2 * kUpload);
  EXPECT_GT(blackIn(panel_.Picture(1), 0, 300), 10000);
}

}  // namespace
}  // namespace kestova::driver::devices
