// The hotkey's text form and its registration state against a recording
// window system.
#include "desktop/hotkey.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/testing/fixture.h"
#include "desktop/testing/plain_log.h"
#include "lib/format.h"

namespace kestova::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A non-empty error marks a failure row; the test then reads neither mods, key nor canonical, so
// their values in such a row carry no meaning.
struct ParseCase {
  const char* text;
  std::uint32_t mods;
  std::uint32_t key;
  const char* canonical;  // "" when an error is expected
  const char* error;
};

class ParseHotkeyTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHotkeyTest, GivesBitsKeyAndTextOrTheError) {
  const ParseCase& c = GetParam();
  lib::Result<hotkeySpec> spec = parseHotkey(c.text);
  if (c.error[0] != '\0') {
    // Fatal on purpose: error() on the next line is read only from a result that holds one.
    ASSERT_FALSE(spec.ok()) << c.text;
    EXPECT_EQ(spec.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(spec.ok()) << c.text << ": " << spec.error().message();
  EXPECT_EQ(spec->mods, c.mods) << c.text;
  EXPECT_EQ(spec->key, c.key) << c.text;
  EXPECT_EQ(spec->text, c.canonical) << c.text;
}

// Modifier bits are or-ed: Alt 0x1, Ctrl 0x2 and Win 0x8 give 0xB. Function keys count from 0x70,
// so F5 is 0x70 + 4 = 0x74 and F24 is 0x87. The canonical text keeps the typed order, repeats and
// zeros ("Ctrl+Ctrl+7", "F05"), while Control, Windows and Return take their short names. A plus
// sign always separates, so "F+5" is two keys, and a second key is reported as such even where it
// is itself unsupported, as in "ctrl+a+f25".
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHotkeyTest,
    ::testing::Values(ParseCase{" ctrl + shift + f5 ", 0x6, 0x74, "Ctrl+Shift+F5", ""},
                      ParseCase{"Alt+Control+Windows+Z", 0xB, 0x5A, "Alt+Ctrl+Win+Z", ""},
                      ParseCase{"shift+CTRL+F5", 0x6, 0x74, "Shift+Ctrl+F5", ""},
                      ParseCase{"ctrl+ctrl+7", 0x2, 0x37, "Ctrl+Ctrl+7", ""},
                      ParseCase{"a", 0x0, 0x41, "A", ""},
                      ParseCase{"win+return", 0x8, 0x0D, "Win+Enter", ""},
                      ParseCase{"escape", 0x0, 0x1B, "Escape", ""},
                      ParseCase{"esc", 0x0, 0x1B, "Esc", ""},
                      ParseCase{"tab", 0x0, 0x09, "Tab", ""},
                      ParseCase{"alt+space", 0x1, 0x20, "Alt+Space", ""},
                      ParseCase{"f05", 0x0, 0x74, "F05", ""},
                      ParseCase{"F+5", 0x0, 0, "", "multiple key values in hotkey definition"},
                      ParseCase{"f24", 0x0, 0x87, "F24", ""},
                      ParseCase{"f1", 0x0, 0x70, "F1", ""},
                      ParseCase{"ctrl+", 0, 0, "", "empty segment in hotkey definition"},
                      ParseCase{"", 0, 0, "", "empty segment in hotkey definition"},
                      ParseCase{"ctrl+ +a", 0, 0, "", "empty segment in hotkey definition"},
                      ParseCase{"ctrl+shift", 0, 0, "", "no key provided in hotkey definition"},
                      ParseCase{"ctrl+a+f25", 0, 0, "", "multiple key values in hotkey definition"},
                      ParseCase{"F25", 0, 0, "", "unsupported hotkey token \"F25\""},
                      ParseCase{"F0", 0, 0, "", "unsupported hotkey token \"F0\""},
                      ParseCase{"f", 0x0, 0x46, "F", ""},
                      ParseCase{"F5x", 0, 0, "", "unsupported hotkey token \"F5X\""},
                      ParseCase{"home", 0, 0, "", "unsupported hotkey token \"HOME\""},
                      ParseCase{"ab", 0, 0, "", "unsupported hotkey token \"AB\""}));

// Calls the token parser directly, since parseHotkey would split "F+5" at the plus sign and never
// pass it on whole. The digits are read as a number: "F0012" is F12, 0x70 + 11 = 0x7B.
TEST(KeyStringToVKTest, AcceptsASignAndLeadingZerosAfterF) {
  EXPECT_EQ(*keyStringToVK("F+5"), 0x74u);
  EXPECT_EQ(*keyStringToVK("F0012"), 0x7Bu);
  EXPECT_EQ(*keyStringToVK("9"), 0x39u);
  EXPECT_FALSE(keyStringToVK("F-5").ok());
  EXPECT_FALSE(keyStringToVK("a").ok());  // tokens come upper-cased
}

// Records the grabs; refuses them while `refuse` is set.
class RecordingBackend final : public HotkeyBackend {
 public:
  lib::Status Register(const hotkeySpec& s) override {
    // A refused grab is not recorded, so `calls` lists only the grabs that were taken.
    if (!refuse.empty()) return lib::Error(refuse);
    // Both numbers are in hex without a prefix: Ctrl+Shift+F5 becomes "register 6 74".
    calls.push_back(lib::Sprintf("register %x %x", s.mods, s.key));
    return {};
  }
  // Ignores `refuse`: a release succeeds here even while grabs are being refused.
  lib::Status Unregister(const hotkeySpec& s) override {
    calls.push_back(lib::Sprintf("unregister %x %x", s.mods, s.key));
    return {};
  }
  // The full history in call order; it is not cleared between steps, so each expectation repeats
  // the earlier entries.
  std::vector<std::string> calls;
  std::string refuse;
};

class GlobalHotkeyTest : public testing::DesktopFixture {
 protected:
  GlobalHotkeyTest()
      : hotkey_(app_, [this](const std::function<void()>& fn) {
          // Runs the function at once on the calling thread, so its effects are visible when
          // updateHotkeyConfig returns; the counter tells whether a hand-over took place at all.
          ++uiCalls_;
          fn();
          return lib::Status();
        }) {}
  // Declared before hotkey_, which keeps a plain pointer to it, so that it is destroyed after
  // hotkey_. The counter likewise has to exist before the lambda can use it.
  RecordingBackend backend_;
  int uiCalls_ = 0;
  GlobalHotkey hotkey_;
};

TEST_F(GlobalHotkeyTest, AConfigurationBeforeTheWindowWaitsForIt) {
  hotkey_.updateHotkeyConfig(true, " ctrl+shift+f5 ");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Hotkey registration deferred until window handle is available"));
  EXPECT_TRUE(backend_.calls.empty());
  // Without a backend there is nothing to grab, so the user-interface thread is not bothered; the
  // combination is only remembered for windowCreated.
  EXPECT_EQ(uiCalls_, 0);
  hotkey_.windowCreated(&backend_);
  EXPECT_THAT(backend_.calls, ElementsAre("register 6 74"));
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Global hotkey registered hotkey=Ctrl+Shift+F5"));
  RecordingBackend other;
  hotkey_.windowCreated(&other);  // a later window changes nothing
  EXPECT_TRUE(other.calls.empty());
}

TEST_F(GlobalHotkeyTest, ConfigurationsKeepReplaceOrRemoveTheRegistration) {
  hotkey_.windowCreated(&backend_);
  hotkey_.updateHotkeyConfig(true, "ctrl+shift+f5");
  // The canonical text differs ("Shift+Ctrl+F5"), but the comparison goes by bits and key, so the
  // grab is kept and not taken twice.
  hotkey_.updateHotkeyConfig(true, "shift+CTRL+F5");  // the same bits and key
  EXPECT_THAT(backend_.calls, ElementsAre("register 6 74"));
  hotkey_.updateHotkeyConfig(true, "alt+f6");
  // The old combination is released before the new one is grabbed; Alt is 0x1 and F6 is 0x70 + 5 =
  // 0x75.
  EXPECT_THAT(backend_.calls, ElementsAre("register 6 74", "unregister 6 74", "register 1 75"));
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("reason=re-register"));
  // An invalid text does not leave the previous combination active: it is released with a reason
  // of its own. The warning shows the text as configured, the release line the canonical form.
  hotkey_.updateHotkeyConfig(true, "alt+home");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Ignoring invalid Windows hotkey configuration hotkey=alt+home"));
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Global hotkey unregistered hotkey=Alt+F6 reason=\"invalid config\""));
  EXPECT_FALSE(hotkey_.registered());
  // Registered again so that the disabling call below has something to release.
  hotkey_.updateHotkeyConfig(true, "alt+f6");
  hotkey_.updateHotkeyConfig(false, "alt+f6");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Global hotkey unregistered hotkey=Alt+F6 reason=disabled"));
  EXPECT_FALSE(hotkey_.registered());
  const int before = uiCalls_;
  hotkey_.updateHotkeyConfig(true, "  ");  // nothing registered: nothing to hand over
  EXPECT_EQ(uiCalls_, before);
}

TEST_F(GlobalHotkeyTest, ARefusedGrabLeavesNothingRegisteredUntilTheNextConfiguration) {
  backend_.refuse = "BadAccess (attempt to access private resource denied)";
  hotkey_.windowCreated(&backend_);
  hotkey_.updateHotkeyConfig(true, "ctrl+f5");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Failed to register global hotkey hotkey=Ctrl+F5"));
  EXPECT_FALSE(hotkey_.registered());
  backend_.refuse.clear();
  // The same combination must be tried again: the refused attempt left nothing registered, so the
  // rule that keeps an unchanged registration does not apply.
  hotkey_.updateHotkeyConfig(true, "ctrl+f5");
  EXPECT_TRUE(hotkey_.registered());
}

TEST_F(GlobalHotkeyTest, ThePressOpensTheSourceChoiceAndTheWindowsEndReleasesIt) {
  // A press without a registration is ignored and opens no view.
  hotkey_.hotkeyPressed();  // nothing registered
  EXPECT_TRUE(shell_.views().empty());
  hotkey_.windowCreated(&backend_);
  hotkey_.updateHotkeyConfig(true, "ctrl+f5");
  hotkey_.hotkeyPressed();
  hotkey_.hotkeyPressed();  // a held key repeats
  EXPECT_THAT(shell_.views(), ElementsAre("datasource", "datasource"));
  shell_.FailShow("window is closing");
  // A window that cannot be shown only leads to a log line; the registration stays, as the release
  // below shows.
  hotkey_.hotkeyPressed();
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Global hotkey failed to show transaction window error=\"window is closing\""));
  // Releases the grab but keeps the wanted combination, which is why the next windowCreated
  // registers it without a new configuration.
  hotkey_.windowDestroyed();
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("reason=\"window destroyed\""));
  hotkey_.windowCreated(&backend_);  // the wanted combination comes back
  EXPECT_TRUE(hotkey_.registered());
  hotkey_.shutdownHotkey();
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("reason=shutdown"));
  // Two complete pairs, one for each time the window existed; the last release comes from
  // shutdownHotkey.
  EXPECT_THAT(backend_.calls, ElementsAre("register 2 74", "unregister 2 74", "register 2 74", "unregister 2 74"));
}

}  // namespace
}  // namespace kestova::desktop
