// The tool's window as a person sees it: the program on a virtual X screen,
// found, clicked and typed into with xdotool, looked at in screenshots taken
// with `import -window root` (kept in the build folder), and closed as a
// close button closes it, by a WM_DELETE_WINDOW message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config-tool/tool.h"
#include "lib/base64.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

// Last: Xlib defines Status and Bool as macros.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kestova::configtool {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

constexpr const char* kTitle = "Pellion Kestova - Konfigurace";

// The output of a command line, and its exit code.
std::pair<int, std::string> Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A screenshot's pixels.
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  bool ok() const { return width > 0; }
  Color At(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return Color{rgb[i], rgb[i + 1], rgb[i + 2], 255};
  }
  // How many pixels of the rectangle have exactly this colour.
  int Count(Color c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) n += At(x, y) == c;
    }
    return n;
  }
};

Shot ReadPNG(const std::string& path) {
  Shot s;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return s;
  img.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> buf(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, buf.data(), 0, nullptr)) return s;
  s.width = static_cast<int>(img.width);
  s.height = static_cast<int>(img.height);
  s.rgb = std::move(buf);
  return s;
}

// Where the main form's parts lie in a 600 × 450 window at scale 1.
constexpr int kFieldX = 300, kFieldY = 111;
constexpr int kSaveX = 540, kSaveY = 413;
struct Rect {
  int x0, y0, x1, y1;
};
constexpr Rect kStatus{20, 340, 580, 370};
constexpr Rect kHeading{20, 20, 300, 42};
constexpr Rect kSaveButton{440, 396, 580, 430};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the user nobody reaches the folder
    data_ = dir_.Path("Kestova-Desktop");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    shots_ = std::string(KESTOVA_CONFIG_TOOL_SHOTS) + "/" + info->name();
    ASSERT_EQ(Sh("mkdir -p '" + shots_ + "'").first, 0);
  }

  void SetScheme(const std::string& scheme) {
    ASSERT_EQ(Sh("gsettings set org.gnome.desktop.interface color-scheme " + scheme).first, 0);
  }

  // The tool on `folder`, as root or as the user nobody.
  void Start(const std::string& folder, bool nobody = false) {
    std::vector<std::string> argv{KESTOVA_CONFIG_TOOL_RUN, folder};
    std::vector<std::string> env;
    if (nobody) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
      // Root's session bus and runtime folder are not nobody's.
      env = {"DBUS_SESSION_BUS_ADDRESS=disabled:", "GSETTINGS_BACKEND=memory", "XDG_RUNTIME_DIR=" + dir_.path(),
             "HOME=" + dir_.path()};
    }
    tool_ = std::make_unique<testutil::Process>(argv, env, dir_.Path("tool"));
    ASSERT_TRUE(tool_->ok());
  }

  // The window, once it shows its main form.
  std::string Window(Color bg) {
    std::string id;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          auto [rc, out] = Sh(std::string("xdotool search --name '^") + kTitle + "$' 2>/dev/null");
          id = rc == 0 ? out.substr(0, out.find('\n')) : "";
          return !id.empty() || !tool_->Running();
        },
        std::chrono::seconds(60)))
        << "no window";
    if (id.empty()) return id;
    EXPECT_TRUE(WaitForShot("first", [&](const Shot& s) {
      return s.At(300, 300) == bg && s.Count(themePalette(bg == themePalette(true).Bg).Fg, kHeading.x0, kHeading.y0,
                                             kHeading.x1, kHeading.y1) > 0;
    })) << "the form was never drawn";
    return id;
  }

  // Screenshots until one shows what `ready` looks for; the last is kept
  // as "<name>.png".
  bool WaitForShot(const std::string& name, const std::function<bool(const Shot&)>& ready) {
    const std::string file = shots_ + "/" + name + ".png";
    return testutil::WaitUntil(
        [&] {
          if (Sh("import -window root '" + file + "' 2>/dev/null").first != 0) return false;
          last_ = ReadPNG(file);
          return last_.ok() && ready(last_);
        },
        std::chrono::seconds(30));
  }

  void Click(const std::string& id, int x, int y) {
    ASSERT_EQ(Sh("xdotool mousemove --window " + id + " " + std::to_string(x) + " " + std::to_string(y) + " click 1")
                  .first,
              0);
  }
  void Type(const std::string& text) { ASSERT_EQ(Sh("xdotool type --delay 5 '" + text + "'").first, 0); }
  // Keys pressed at once, as xdotool sends them: press and release together.
  void Keys(const std::string& keys) { ASSERT_EQ(Sh("xdotool key " + keys).first, 0); }
  // What a close button does: WM_DELETE_WINDOW through WM_PROTOCOLS.
  void Close(const std::string& id) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(id);
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
  }

  std::string file() const { return data_ + "/config.json"; }

  testutil::TempDir dir_;
  std::string data_, shots_;
  std::unique_ptr<testutil::Process> tool_;
  Shot last_;
};

TEST_F(WindowTest, SaveShowsSuccessInLightMode) {
  SetScheme("default");
  Start(data_);
  const AppStyles light = initStyles(false);
  const std::string id = Window(themePalette(false).Bg);
  ASSERT_FALSE(id.empty()) << tool_->err();
  auto [rc, geometry] = Sh("xdotool getwindowgeometry " + id);
  EXPECT_THAT(geometry, HasSubstr("Geometry: 600x450"));
  auto [rc2, all] = Sh(std::string("xdotool search --name '^") + kTitle + "$'");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;
  EXPECT_EQ(last_.Count(light.SuccessText, kStatus.x0, kStatus.y0, kStatus.x1, kStatus.y1), 0);
  EXPECT_EQ(last_.At(kSaveButton.x1 - 6, kSaveY), light.PrimaryButton.Background);
  EXPECT_GT(last_.Count(light.PrimaryButton.Foreground, kSaveButton.x0, kSaveButton.y0, kSaveButton.x1,
                        kSaveButton.y1),
            0);

  Click(id, kFieldX, kFieldY);
  Type("https://srv:92900x");
  Keys("BackSpace BackSpace");
  Click(id, kSaveX, kSaveY);
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::FileMode(file()) >= 0; }, std::chrono::seconds(30)))
      << "nothing saved";
  EXPECT_EQ(testutil::ReadFile(file()), "{\n  \"serverUrl\": \"https://srv:9290\",\n  \"validateCert\": false\n}");
  EXPECT_TRUE(WaitForShot("saved", [&](const Shot& s) {
    return s.Count(light.SuccessText, kStatus.x0, kStatus.y0, kStatus.x1, kStatus.y1) > 0;
  })) << "no success line";

  Close(id);
  EXPECT_EQ(tool_->Wait(), 0) << tool_->err();
  EXPECT_EQ(tool_->err(), "");
}

TEST_F(WindowTest, InvalidAddressShowsError) {
  SetScheme("default");
  Start(data_);
  const AppStyles light = initStyles(false);
  const std::string id = Window(themePalette(false).Bg);
  ASSERT_FALSE(id.empty()) << tool_->err();
  Click(id, kFieldX, kFieldY);
  Type("localhost:9290");
  Click(id, kSaveX, kSaveY);
  EXPECT_TRUE(WaitForShot("refused", [&](const Shot& s) {
    return s.Count(light.ErrorText, kStatus.x0, kStatus.y0, kStatus.x1, kStatus.y1) > 0;
  })) << "no error line";
  EXPECT_EQ(last_.Count(light.SuccessText, kStatus.x0, kStatus.y0, kStatus.x1, kStatus.y1), 0);
  EXPECT_EQ(testutil::FileMode(file()), -1) << "nothing may be saved";
  Close(id);
  EXPECT_EQ(tool_->Wait(), 0) << tool_->err();
}

TEST_F(WindowTest, DarkModeButtons) {
  SetScheme("prefer-dark");
  Start(data_);
  const AppStyles dark = initStyles(true);
  const std::string id = Window(themePalette(true).Bg);
  ASSERT_FALSE(id.empty()) << tool_->err();
  EXPECT_EQ(last_.At(kSaveButton.x1 - 6, kSaveY), dark.PrimaryButton.Background);
  EXPECT_GT(last_.Count(Color{0, 0, 0, 255}, kSaveButton.x0, kSaveButton.y0, kSaveButton.x1, kSaveButton.y1), 0)
      << "black text on the save button";
  Close(id);
  EXPECT_EQ(tool_->Wait(), 0) << tool_->err();
}

// A pasted token that moves the workstation to another server and switches
// the certificate check off is shown first, and saved only on "Uložit".
TEST_F(WindowTest, TokenIsConfirmedBeforeSaving) {
  SetScheme("default");
  const std::string before = R"({"serverUrl":"https://old:9290","validateCert":true})";
  testutil::WriteFile(file(), before);
  Start(data_);
  const AppStyles light = initStyles(false);
  const Color bg = themePalette(false).Bg;
  const std::string id = Window(bg);
  ASSERT_FALSE(id.empty()) << tool_->err();
  Click(id, 60, kSaveY);  // "Nastavit pomocí tokenu"
  ASSERT_TRUE(WaitForShot("dialog", [&](const Shot& s) { return s.At(10, 10) != bg && s.At(300, 100) == bg; }))
      << "no dialog";
  Click(id, 300, 200);
  Type(lib::Base64Encode(R"({"serverUrl":"https://new:9290","groupUuid":"g"})"));
  Click(id, 510, 338);  // "Použít token"
  ASSERT_TRUE(WaitForShot("confirm", [&](const Shot& s) {
    return s.Count(light.ErrorText, 70, 150, 530, 230) > 0;  // the warning line
  })) << "no confirmation";
  EXPECT_EQ(testutil::ReadFile(file()), before) << "nothing is saved before the answer";
  Click(id, 510, 338);  // "Uložit"
  ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::ReadFile(file()) != before; }, std::chrono::seconds(30)))
      << "nothing saved";
  EXPECT_EQ(testutil::ReadFile(file()), "{\n  \"serverUrl\": \"https://new:9290\",\n  \"validateCert\": false\n}");
  EXPECT_TRUE(WaitForShot("saved", [&](const Shot& s) {
    return s.At(10, 10) == bg && s.Count(light.SuccessText, kStatus.x0, kStatus.y0, kStatus.x1, kStatus.y1) > 0;
  })) << "no success line on the main form";
  Close(id);
  EXPECT_EQ(tool_->Wait(), 0) << tool_->err();
}

// On a screen of 144 dpi (150 %) every size in dp grows by half, while the
// corners keep their radius in pixels.
TEST_F(WindowTest, ScaledScreen) {
  SetScheme("default");
  // The resources live while a client holds the screen: Xvfb resets when
  // its last client leaves.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const std::string resources = "Xft.dpi:\t144\n";
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "RESOURCE_MANAGER", False), XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(d, False);
  Start(data_);
  const AppStyles light = initStyles(false);
  const std::string id = Window(themePalette(false).Bg);
  XCloseDisplay(d);
  ASSERT_FALSE(id.empty()) << tool_->err();
  auto [rc, geometry] = Sh("xdotool getwindowgeometry " + id);
  EXPECT_THAT(geometry, HasSubstr("Geometry: 900x675"));
  // The save button: 30 px from the right and the bottom edge, inset and
  // rounded corner aside.
  EXPECT_EQ(last_.At(870 - 9, 620), light.PrimaryButton.Background);
  EXPECT_EQ(last_.At(870 + 5, 620), themePalette(false).Bg);
  EXPECT_EQ(last_.At(870 - 9, 645 - 3), light.PrimaryButton.Background);
  EXPECT_EQ(last_.At(870 - 9, 645 + 5), themePalette(false).Bg);
  Close(id);
  EXPECT_EQ(tool_->Wait(), 0) << tool_->err();
}

// The file is root's: the user nobody sees the refusal, and nothing changes.
TEST_F(WindowTest, UnprivilegedSaveIsRefused) {
  const std::string before = R"({"serverUrl":"https://old:9290","validateCert":true})";
  testutil::WriteFile(file(), before);
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  Start(data_, /*nobody=*/true);
  const AppStyles light = initStyles(false);
  const std::string id = Window(themePalette(false).Bg);
  ASSERT_FALSE(id.empty()) << tool_->err();
  Click(id, kSaveX, kSaveY);
  EXPECT_TRUE(WaitForShot("refused", [&](const Shot& s) {
    return s.Count(light.ErrorText, kStatus.x0, kStatus.y0, kStatus.x1, kStatus.y1) > 0;
  })) << "no error line";
  EXPECT_EQ(testutil::ReadFile(file()), before);
  Close(id);
  EXPECT_EQ(tool_->Wait(), 0) << tool_->err();
}

TEST_F(WindowTest, UnprivilegedWithoutFolderEnds) {
  Start(data_ + "/missing/Kestova-Desktop", /*nobody=*/true);
  EXPECT_EQ(tool_->Wait(), 1);
  EXPECT_THAT(tool_->err(), ContainsRegex("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "Failed to initialize data directory: failed to create data directory: "));
  EXPECT_THAT(tool_->err(), HasSubstr("permission denied"));
}

}  // namespace
}  // namespace kestova::configtool
