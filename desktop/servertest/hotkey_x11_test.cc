// The global hotkey on a virtual X screen: the grab on the root window, key
// presses sent with xdotool, and a second X client that holds the grab.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "desktop/hotkey.h"
#include "desktop/testing/fixture.h"
#include "desktop/testing/plain_log.h"
#include "desktop/webview/webview.h"
#include "lib/format.h"
#include "testutil/process.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace kestova::desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Presses real keys on an X display and checks that the global hotkey opens the source choice. A
// second thread owns the toolkit, the loop and the X backend, while the test thread changes the
// configuration and reaches the loop through the function given to hotkey_. SetUp waits until the
// loop runs, Attach then hands over the backend, and TearDown quits the loop and joins the thread.
// Until Attach has run, a configured hotkey is merely remembered.
class HotkeyX11Test : public testing::DesktopFixture {
 protected:
  HotkeyX11Test() : hotkey_(app_, [this](const std::function<void()>& fn) { return loop_->Invoke(fn); }) {}
  void SetUp() override {
    std::promise<webview::Loop*> started;
    auto ready = started.get_future();
    ui_ = std::thread([&started, this] {
      if (!webview::InitToolkit()) {
        // Without this the test thread would wait for ever on the future in SetUp.
        started.set_value(nullptr);
        return;
      }
      webview::Loop loop;
      // Posted before Run, so the promise is kept from inside the running loop and SetUp never
      // gets a loop that has not started.
      loop.Post([&] { started.set_value(&loop); });
      loop.Run();
      // Still on the loop's thread, and in this order: hotkey_ was given a bare pointer to the
      // backend, so it must let go of the grab before the backend is destroyed.
      hotkey_.shutdownHotkey();
      backend_.reset();
    });
    loop_ = ready.get();
    ASSERT_NE(loop_, nullptr) << "no display";
  }
  void TearDown() override {
    if (loop_) loop_->Quit();
    if (ui_.joinable()) ui_.join();
  }
  // The display is open: the backend is made and handed over on the loop.
  void Attach() {
    ASSERT_TRUE(loop_->Invoke([this] {
      auto b = NewX11HotkeyBackend(hotkey_);
      ASSERT_TRUE(b.ok()) << b.error().message();
      backend_ = std::move(*b);
      hotkey_.windowCreated(backend_.get());
    }).ok());
  }
  void Key(const std::string& keys) {
    // The counter gives each run its own output path: xdotool1, xdotool2 and so on.
    testutil::Process p({"xdotool", "key", keys}, {}, tmp_.Path(lib::Sprintf("xdotool%d", ++keys_)));
    ASSERT_EQ(p.Wait(), 0) << p.err();
  }
  ::testing::AssertionResult WaitViews(std::size_t n) {
    return testutil::WaitUntil([&] { return shell_.views().size() >= n; }) << " waiting for " << n << " views in\n"
                                                                           << log_.text();
  }

  webview::Loop* loop_ = nullptr;
  std::thread ui_;
  GlobalHotkey hotkey_;
  std::unique_ptr<HotkeyBackend> backend_;  // on the loop's thread
  int keys_ = 0;
};

TEST_F(HotkeyX11Test, TheGrabOpensTheSourceChoiceWithOrWithoutNumLock) {
  hotkey_.updateHotkeyConfig(true, " ctrl + shift + f5 ");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Hotkey registration deferred until window handle is available"));
  Attach();
  ASSERT_THAT(testing::PlainLog(log_.text()), HasSubstr("Global hotkey registered hotkey=Ctrl+Shift+F5"));
  Key("ctrl+shift+F5");
  ASSERT_TRUE(WaitViews(1));
  EXPECT_THAT(shell_.views(), ElementsAre("datasource"));
  // X matches a grab's modifiers exactly and counts Num Lock as one, so the combination needs a
  // grab of its own for this state. The second press further down turns Num Lock off again.
  Key("Num_Lock");
  Key("ctrl+shift+F5");
  ASSERT_TRUE(WaitViews(2));
  Key("Num_Lock");
  shell_.SetWindow(false);  // the window was closed once
  Key("ctrl+shift+F5");
  ASSERT_TRUE(WaitViews(3));
  EXPECT_THAT(shell_.views(), ElementsAre("datasource", "datasource", "datasource"));

  // The same combination in another order and case; it must be recognised as unchanged, so the
  // count of registrations stays at 1.
  hotkey_.updateHotkeyConfig(true, "shift+CTRL+F5");
  EXPECT_EQ(Count("Global hotkey registered"), 1);
  hotkey_.updateHotkeyConfig(false, "shift+CTRL+F5");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Global hotkey unregistered hotkey=Ctrl+Shift+F5 reason=disabled"));
  // Released: another client may grab it now.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode f5 = XKeysymToKeycode(other, XK_F5);
  XGrabKey(other, f5, ControlMask | ShiftMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  // Xlib queues requests; the sync makes the server process this grab before hotkey_ tries its own
  // on another connection.
  XSync(other, False);
  hotkey_.updateHotkeyConfig(true, "ctrl+shift+f5");
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("Failed to register global hotkey hotkey=Ctrl+Shift+F5"));
  EXPECT_THAT(testing::PlainLog(log_.text()), HasSubstr("BadAccess (attempt to access private resource denied)"));
  EXPECT_FALSE(hotkey_.registered());
  // Closing the connection frees its grab. The next call repeats the same text, so a failed
  // registration must not be taken for an unchanged one.
  XCloseDisplay(other);
  // A later configuration takes the grab once it is free.
  hotkey_.updateHotkeyConfig(true, "ctrl+shift+f5");
  EXPECT_TRUE(hotkey_.registered()) << log_.text();
}

}  // namespace
}  // namespace kestova::desktop
