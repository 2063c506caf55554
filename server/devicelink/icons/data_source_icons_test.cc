#include "server/devicelink/icons/data_source_icons.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "images/images.h"

namespace kestova::server {
namespace {

TEST(DataSourceIconsTest, SixPNGPicturesMadeOnce) {
  struct Want {
    const char* id;
    int side;
    int colourType;  // of the PNG header: 2 RGB, 3 palette, 6 RGBA
  } want[] = {{"CZ_EDOKLADY", 256, 6}, {"PL_MOBYWATEL", 256, 6},      {"CZ_MOJEID", 225, 3},
              {"EE_SMARTID", 512, 6},  {"FULLPAGE_SCANNER", 1024, 2}, {"MRZ", 1024, 2}};
  const auto& icons = DataSourceIcons();
  ASSERT_EQ(icons.size(), std::size(want));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const DataSourceIcon& icon = icons[i];
    SCOPED_TRACE(icon.id);
    EXPECT_EQ(icon.id, want[i].id);
    EXPECT_EQ(icon.error, "");
    ASSERT_GT(icon.png.size(), 26u);
    EXPECT_EQ(icon.png[25], want[i].colourType);
    auto img = decodeBase64Image(icon.base64);
    ASSERT_TRUE(img.ok()) << img.error().message();
    EXPECT_EQ(img->format, "png");
    EXPECT_EQ(img->data, icon.png);
    EXPECT_EQ(img->image->width(), want[i].side);
    EXPECT_EQ(img->image->height(), want[i].side);
    EXPECT_EQ(FindDataSourceIcon(want[i].id), &icon);
  }
  EXPECT_EQ(FindDataSourceIcon("QUENDRA"), nullptr);
}

// The pictures are drawn in code: a change of the drawing, of the encoder
// settings or of the build must not change a single byte of them.
TEST(DataSourceIconsTest, BytesStayAsTheyWere) {
  struct Want {
    const char* id;
    std::size_t size;
    std::uint64_t fnv1a;  // 64-bit FNV-1a of the PNG file
  } want[] = {
      {"CZ_EDOKLADY", 23645, 0x98e0f5d0f7d91eadull},     {"PL_MOBYWATEL", 49874, 0xc9623bf167587db2ull},
      {"CZ_MOJEID", 2238, 0xc7c805230f8f3d4full},        {"EE_SMARTID", 74594, 0xce1b60100db71d02ull},
      {"FULLPAGE_SCANNER", 1106530, 0x7fc88766157616fbull}, {"MRZ", 1076009, 0x63812eb173c30f8eull},
  };
  for (const Want& w : want) {
    const DataSourceIcon* icon = FindDataSourceIcon(w.id);
    ASSERT_NE(icon, nullptr) << w.id;
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : icon->png) {
      h ^= static_cast<std::uint8_t>(b);
      h *= 1099511628211ull;
    }
    EXPECT_EQ(icon->png.size(), w.size) << w.id;
    EXPECT_EQ(h, w.fnv1a) << w.id;
  }
}

}  // namespace
}  // namespace kestova::server
