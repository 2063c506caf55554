// The global hotkey: the combination of the group configuration
// ("windowsHotkeyEnabled", "windowsHotkey") parsed into modifier bits and a
// virtual-key code, and its registration with the window system, which opens
// the transaction window on the data-source choice when pressed.
//
//   GlobalHotkey hk(app, [&](const std::function<void()>& fn) { return loop.Invoke(fn); });
//   app.hooks.updateHotkeyConfig = [&](bool on, const std::string& t) { hk.updateHotkeyConfig(on, t); };
//   auto x11 = NewX11HotkeyBackend(hk);       // on the UI thread, once the display is open
//   if (x11.ok()) hk.windowCreated(x11->get());
//   ...
//   hk.shutdownHotkey();                      // on the UI thread, after its loop
//
// Registration and release run on the user-interface thread only; the
// configuration's thread hands them over with the run-and-wait call, the
// hotkey lock released first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.h"
#include "lib/error.h"

namespace kestova::desktop {

// Modifier bits.
inline constexpr std::uint32_t kModAlt = 0x1;
inline constexpr std::uint32_t kModCtrl = 0x2;
inline constexpr std::uint32_t kModShift = 0x4;
inline constexpr std::uint32_t kModWin = 0x8;

// Virtual-key codes of the keys that have no character of their own.
inline constexpr std::uint32_t kVKTab = 0x09;
inline constexpr std::uint32_t kVKEnter = 0x0D;
inline constexpr std::uint32_t kVKEscape = 0x1B;
inline constexpr std::uint32_t kVKSpace = 0x20;
inline constexpr std::uint32_t kVKF1 = 0x70;

struct hotkeySpec {
  std::uint32_t mods = 0;
  std::uint32_t key = 0;
  std::string text;  // canonical: "Ctrl+Shift+F5"
};

// "ctrl + shift + f5" -> {0x6, 0x74, "Ctrl+Shift+F5"}.
lib::Result<hotkeySpec> parseHotkey(std::string_view text);
// One upper-cased key token: "A", "7", "F12", "ESC", "TAB", "ENTER", "SPACE".
lib::Result<std::uint32_t> keyStringToVK(std::string_view token);

// The window system's side: grabs and releases one combination. Called on
// the user-interface thread only.
class HotkeyBackend {
 public:
  virtual ~HotkeyBackend() = default;
  virtual lib::Status Register(const hotkeySpec& spec) = 0;
  virtual lib::Status Unregister(const hotkeySpec& spec) = 0;
};

class GlobalHotkey {
 public:
  // Runs a function on the user-interface thread and waits for it.
  using RunOnUI = std::function<lib::Status(const std::function<void()>&)>;
  GlobalHotkey(App& app, RunOnUI runOnUI);
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // On any thread (the configuration fetch's).
  void updateHotkeyConfig(bool enabled, const std::string& text);
  // On the user-interface thread: the window system became reachable
  // (a later call changes nothing until windowDestroyed) and went away.
  void windowCreated(HotkeyBackend* backend);
  void windowDestroyed();
  // On the user-interface thread: the registered combination was pressed.
  void hotkeyPressed();
  // On the user-interface thread, once at the program's end.
  void shutdownHotkey();

  std::optional<hotkeySpec> registered() const;

 private:
  void applyLocked();
  void unregisterLocked(const std::string& reason);
  void triggerGlobalHotkey(const hotkeySpec& spec);

  App& app_;
  RunOnUI runOnUI_;
  mutable std::mutex mu_;                // the hotkey lock
  std::optional<hotkeySpec> wanted_;     // guarded by mu_
  std::optional<hotkeySpec> registered_;  // guarded by mu_
  HotkeyBackend* backend_ = nullptr;     // guarded by mu_: the "window handle", null while unknown
};

// The X11 backend: grabs the combination on the root window of GDK's
// default display and turns its key presses into hotkeyPressed. On the
// user-interface thread after the toolkit is initialised; the error
// "global hotkey needs an X11 display" on another display.
lib::Result<std::unique_ptr<HotkeyBackend>> NewX11HotkeyBackend(GlobalHotkey& owner);

}  // namespace kestova::desktop
