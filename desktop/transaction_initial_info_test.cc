// The started-transaction record and its pictures: QR codes read back by
// zbarimg, the embedded waiting pictures and the blank one.
#include "desktop/transaction_initial_info.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "lib/record.h"
#include "testutil/testutil.h"

namespace kestova::desktop {
namespace {

// Width and height stay 0 when decoding fails, so a size check in a test catches a broken PNG.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgba;
};

// The format is set between the two read steps: the first fills in the header, and libpng then
// converts to RGBA whatever the file holds. PNG_IMAGE_SIZE depends on that format, so the buffer
// is sized after it is set.
Decoded DecodePNG(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return d;
  img.format = PNG_FORMAT_RGBA;
  d.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, d.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return {};
  }
  d.width = static_cast<int>(img.width);
  d.height = static_cast<int>(img.height);
  return d;
}

// The PNG bytes of a data URL with the exact prefix.
std::string PNGOf(const std::string& url) {
  // A wrong prefix, such as one without the blank after the comma, gives an empty text, and the
  // tests then fail on the picture.
  if (url.rfind(kPNGDataURLPrefix, 0) != 0) return "";
  auto raw = lib::Base64Decode(url.substr(kPNGDataURLPrefix.size()));
  return raw.ok() ? *raw : "";
}

// What zbarimg reads in a picture.
std::string ZbarRead(const std::string& png) {
  testutil::TempDir dir;
  const std::string path = dir.Path("code.png");
  testutil::WriteFile(path, png);
  std::string out;
  // Error output is discarded, so a missing zbarimg shows up as an empty text and not as a
  // message.
  FILE* p = ::popen(("zbarimg --quiet --raw '" + path + "' 2>/dev/null").c_str(), "r");
  if (p == nullptr) return "";
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A start message with fixed texts, where the tests vary status and QR text. The transaction and
// session ids are filled in so that a test can prove they do not reach the record.
document::StartTransactionData Start(std::string status, std::string qr = "") {
  document::StartTransactionData d;
  d.TransactionID = "tx-1";
  d.SessionID = "session-1";
  d.CreatedAt = "2026-03-01T10:00:00Z";
  d.DataSourceID = "CZ_EDOKLADY";
  d.DatasetUUID = "0b7d6a1c-0000-4000-8000-0000000000aa";
  d.Message = "Naskenujte QR kód";
  d.QRCode = std::move(qr);
  d.QRCodeValidTo = "2026-03-01T10:05:00Z";
  d.Status = std::move(status);
  return d;
}

// Compares the whole JSON text, which also fixes the key names and their order, and shows that
// empty fields are still written.
TEST(TransactionInitialInfoTest, BeforeAnyStartAndAfterClearEveryKeyIsEmpty) {
  TransactionInitialInfo info;
  const char* kEmpty =
      R"({"createdAt":"","dataSourceId":"","datasetUuid":"","message":"","qrCode":"","qrCodeValidTo":"","image":"","status":""})";
  EXPECT_EQ(*lib::ToJSON(info.Get()), kEmpty);
  info.Set(Start("WAITING_FOR_MRZ"), nullptr);
  EXPECT_NE(*lib::ToJSON(info.Get()), kEmpty);
  info.Clear();
  EXPECT_EQ(*lib::ToJSON(info.Get()), kEmpty);
}

// The last two checks search the serialized record, so an id copied into any written field would
// be found.
TEST(TransactionInitialInfoTest, TheStartsTextsAreCopiedWithoutItsIds) {
  TransactionInitialInfo info;
  info.Set(Start("PROCESSING"), nullptr);
  const auto got = info.Get();
  EXPECT_EQ(got.CreatedAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(got.DataSourceID, "CZ_EDOKLADY");
  EXPECT_EQ(got.DatasetUUID, "0b7d6a1c-0000-4000-8000-0000000000aa");
  EXPECT_EQ(got.Message, "Naskenujte QR kód");
  EXPECT_EQ(got.QRCodeValidTo, "2026-03-01T10:05:00Z");
  EXPECT_EQ(got.Status, "PROCESSING");
  EXPECT_EQ(lib::ToJSON(got)->find("tx-1"), std::string::npos);
  EXPECT_EQ(lib::ToJSON(got)->find("session-1"), std::string::npos);
}

// The empty text is a case of its own: it must still give a full-size picture, though there is
// nothing to read back from it.
TEST(TransactionInitialInfoTest, StartedGivesTheQRCodeAsA256PixelPNG) {
  for (const std::string text : {"ABC", "", "https://example.cz/edoklady?session=0b7d6a1c-0000-4000-8000-0000000000aa"}) {
    SCOPED_TRACE(text);
    TransactionInitialInfo info;
    info.Set(Start("started", text), nullptr);
    const std::string png = PNGOf(info.Get().Image);
    ASSERT_FALSE(png.empty()) << info.Get().Image.substr(0, 40);
    const Decoded d = DecodePNG(png);
    EXPECT_EQ(d.width, 256);
    EXPECT_EQ(d.height, 256);
    // The quiet zone: the corner is white.
    ASSERT_FALSE(d.rgba.empty());
    // Byte 0 is the red and byte 3 the alpha of the top left pixel.
    EXPECT_EQ(d.rgba[0], 255);
    EXPECT_EQ(d.rgba[3], 255);
    if (!text.empty()) { EXPECT_EQ(ZbarRead(png), text); }
  }
}

// 8000 bytes are more than the largest QR code can hold at level M, so the encoder refuses them.
// The image must then be exactly the prefix, and the log must carry the message.
TEST(TransactionInitialInfoTest, AQRTextThatCannotBeEncodedGivesThePrefixAloneAndIsLogged) {
  auto logger = testutil::CapturedLogger::New();
  TransactionInitialInfo info;
  info.Set(Start("started", std::string(8000, 'x')), logger.logger.get());
  EXPECT_EQ(info.Get().Image, "data:image/png;base64, ");
  EXPECT_NE(logger.text().find("transactionInitialInfo.Set: failed to generate QR code:"), std::string::npos)
      << logger.text();
}

// Own pictures are told from the blank one by their opaque pixels. The lower-case status checks
// that the comparison is exact, and the empty status that it gets the blank picture as well.
TEST(TransactionInitialInfoTest, WaitingStatusesGiveTheirEmbeddedPictureOthersTheBlankOne) {
  struct Case {
    std::string status;
    bool own;
  } cases[] = {{"WAITING_FOR_MRZ", true},  {"WAITING_FOR_FULLPAGE_SCANNER", true}, {"WAITING_FOR_CAM", true},
               {"waiting_for_mrz", false}, {"PROCESSING", false},                  {"", false}};
  std::vector<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    TransactionInitialInfo info;
    info.Set(Start(c.status), nullptr);
    const std::string url = info.Get().Image;
    const std::string png = PNGOf(url);
    const Decoded d = DecodePNG(png);
    ASSERT_EQ(d.width, 256);
    ASSERT_EQ(d.height, 256);
    bool anyOpaque = false, anyClear = false;
    // Starts at 3 and steps by 4 to visit the alpha byte of each pixel.
    for (std::size_t i = 3; i < d.rgba.size(); i += 4) {
      anyOpaque |= d.rgba[i] == 255;
      anyClear |= d.rgba[i] == 0;
    }
    EXPECT_TRUE(anyClear);  // every picture has transparency
    EXPECT_EQ(anyOpaque, c.own);
    if (c.own) {
      EXPECT_EQ(png, std::string(startPicturePNG(c.status)));
      // Each waiting status must have a picture different from those before it, so two statuses
      // mapped to one file would fail here.
      for (const std::string& other : seen) EXPECT_NE(other, png);
      seen.push_back(png);
    }
  }
}

}  // namespace
}  // namespace kestova::desktop
