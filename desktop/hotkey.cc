/*
 * Turns hotkey text into modifier bits and a key code, and keeps one system registration in step
 * with the user's setting. updateHotkeyConfig records the setting in wanted_ and hands the change
 * to runOnUI_, while windowCreated supplies the backend; registration happens once both are there.
 * registered_ holds what the backend last accepted, and a key press acts on that, not on wanted_.
 * mu_ guards these two and backend_, and the methods ending in Locked expect the caller to hold
 * it.
 */
#include "desktop/hotkey.h"

#include <charconv>
#include <vector>

#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::desktop {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result does not depend on the locale and other bytes pass
// through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Modifier {
  std::string_view word;
  std::string_view canonical;
  std::uint32_t bit;
};
// Words are compared with an upper-cased segment, so they must be stored in upper case. Synonyms
// share a bit and a canonical spelling.
constexpr Modifier kModifiers[] = {
    {"ALT", "Alt", kModAlt},     {"CTRL", "Ctrl", kModCtrl},   {"CONTROL", "Ctrl", kModCtrl},
    {"SHIFT", "Shift", kModShift}, {"WIN", "Win", kModWin}, {"WINDOWS", "Win", kModWin},
};

std::string KeyCanonical(const std::string& token) {
  if (token == "ESC") return "Esc";
  if (token == "TAB") return "Tab";
  if (token == "ENTER" || token == "RETURN") return "Enter";
  if (token == "SPACE") return "Space";
  if (token == "ESCAPE") return "Escape";
  return token;
}

// The decimal number after an "F": an optional plus sign, then digits only.
std::optional<long long> FunctionNumber(std::string_view rest) {
  // from_chars does not accept a leading plus, so one is removed here; a second one makes the
  // parse fail.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

}  // namespace

lib::Result<std::uint32_t> keyStringToVK(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    // These key codes equal the ASCII values, so "A" gives 65. Lower-case letters are refused;
    // parseHotkey upper-cases first.
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<std::uint32_t>(c);
  }
  if (token.size() > 1 && token[0] == 'F') {
    // "F5" gives kVKF1 + 4. "F0" and "F25" fall through to the error at the end.
    if (auto n = FunctionNumber(token.substr(1)); n && *n >= 1 && *n <= 24) {
      return static_cast<std::uint32_t>(kVKF1 + *n - 1);
    }
  }
  if (token == "ESC" || token == "ESCAPE") return kVKEscape;
  if (token == "TAB") return kVKTab;
  if (token == "ENTER" || token == "RETURN") return kVKEnter;
  if (token == "SPACE") return kVKSpace;
  return lib::Errorf("unsupported hotkey token %q", std::string(token));
}

lib::Result<hotkeySpec> parseHotkey(std::string_view text) {
  hotkeySpec spec;
  std::vector<std::string> words;
  bool haveKey = false;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t plus = text.find('+', pos);
    const std::string_view raw = text.substr(pos, plus == std::string_view::npos ? std::string_view::npos : plus - pos);
    const std::string_view seg = Trim(raw);
    // A trailing plus, as in "Ctrl+", leaves an empty last segment and ends here, so the plus sign
    // itself cannot be a key.
    if (seg.empty()) return lib::Error("empty segment in hotkey definition");
    const std::string up = Upper(seg);
    bool isModifier = false;
    for (const Modifier& m : kModifiers) {
      if (up == m.word) {
        spec.mods |= m.bit;
        words.emplace_back(m.canonical);
        isModifier = true;
        break;
      }
    }
    if (!isModifier) {
      if (haveKey) return lib::Error("multiple key values in hotkey definition");
      lib::Result<std::uint32_t> vk = keyStringToVK(up);
      if (!vk.ok()) return vk.error();
      spec.key = *vk;
      haveKey = true;
      words.push_back(KeyCanonical(up));
    }
    if (plus == std::string_view::npos) break;
    pos = plus + 1;
  }
  if (!haveKey) return lib::Error("no key provided in hotkey definition");
  // The text keeps the order in which the words were written: " shift + control+f5" becomes
  // "Shift+Ctrl+F5".
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) spec.text += '+';
    spec.text += words[i];
  }
  return spec;
}

GlobalHotkey::GlobalHotkey(App& app, RunOnUI runOnUI) : app_(app), runOnUI_(std::move(runOnUI)) {}

void GlobalHotkey::updateHotkeyConfig(bool enabled, const std::string& configured) {
  const std::string text(Trim(configured));
  std::unique_lock lock(mu_);
  std::function<void()> onUI;
  if (enabled && !text.empty()) {
    lib::Result<hotkeySpec> spec = parseHotkey(text);
    if (!spec.ok()) {
      app_.log->Warn("Ignoring invalid Windows hotkey configuration", "hotkey", configured, "error",
                     spec.error().message());
      // Clearing wanted_ keeps a later windowCreated from registering an earlier setting.
      wanted_.reset();
      if (registered_ && backend_) {
        onUI = [this] {
          std::lock_guard g(mu_);
          unregisterLocked("invalid config");
        };
      }
    } else {
      wanted_ = *spec;
      if (backend_) {
        // The callback reads wanted_ when it runs, so it applies the newest setting. It captures
        // this, so the object must outlive any queued callback.
        onUI = [this] {
          std::lock_guard g(mu_);
          applyLocked();
        };
      } else {
        app_.log->Debug("Hotkey registration deferred until window handle is available", "hotkey", spec->text);
      }
    }
  } else {
    wanted_.reset();
    if (registered_ && backend_) {
      onUI = [this] {
        std::lock_guard g(mu_);
        unregisterLocked("disabled");
      };
    }
  }
  // The callbacks take mu_ themselves; if it were still held, a runOnUI_ that waits for them on
  // another thread would deadlock.
  lock.unlock();
  if (onUI) {
    if (lib::Status st = runOnUI_(onUI); !st.ok()) {
      app_.log->Warn("Global hotkey change not applied", "error", st.message());
    }
  }
}

void GlobalHotkey::applyLocked() {
  if (!wanted_ || !backend_) return;
  if (registered_) {
    if (registered_->mods == wanted_->mods && registered_->key == wanted_->key) return;
    // The old key is released before the new one is tried, so if Register fails, no hotkey is
    // active, though wanted_ stays set.
    unregisterLocked("re-register");
  }
  lib::Status st = backend_ ? backend_->Register(*wanted_) : lib::Error("window handle is not ready");
  if (st.ok()) {
    registered_ = *wanted_;
    app_.log->Info("Global hotkey registered", "hotkey", wanted_->text);
  } else {
    app_.log->Error("Failed to register global hotkey", "hotkey", wanted_->text, "error", st.message());
  }
}

void GlobalHotkey::unregisterLocked(const std::string& reason) {
  if (registered_ && backend_) {
    if (lib::Status st = backend_->Unregister(*registered_); st.ok()) {
      app_.log->Info("Global hotkey unregistered", "hotkey", registered_->text, "reason", reason);
    } else {
      app_.log->Warn("Failed to unregister global hotkey", "hotkey", registered_->text, "error", st.message());
    }
  }
  // Cleared even when the backend reports a failure, so later presses are ignored.
  registered_.reset();
}

void GlobalHotkey::windowCreated(HotkeyBackend* backend) {
  std::lock_guard g(mu_);
  // The first backend stays in use until windowDestroyed or shutdownHotkey clears it.
  if (backend_ || backend == nullptr) return;
  backend_ = backend;
  app_.log->Debug("Main window handle captured for hotkey registration", "hwnd",
                  lib::Sprintf("0x%x", reinterpret_cast<std::uintptr_t>(backend)));
  applyLocked();
}

void GlobalHotkey::windowDestroyed() {
  std::lock_guard g(mu_);
  // This must come before backend_ is cleared, since unregistering goes through it. wanted_ is
  // kept, so the next windowCreated registers the hotkey again.
  unregisterLocked("window destroyed");
  backend_ = nullptr;
}

void GlobalHotkey::hotkeyPressed() {
  std::optional<hotkeySpec> spec;
  {
    std::lock_guard g(mu_);
    // Copied so that mu_ is free again while the shell shows the window.
    spec = registered_;
  }
  if (spec) triggerGlobalHotkey(*spec);
}

void GlobalHotkey::triggerGlobalHotkey(const hotkeySpec& spec) {
  app_.log->Debug("Global hotkey invoked", "hotkey", spec.text);
  if (app_.shell == nullptr) return;
  if (lib::Status st = app_.shell->windowTransactionShow(true, "datasource"); !st.ok()) {
    app_.log->Warn("Global hotkey failed to show transaction window", "error", st.message());
  }
}

void GlobalHotkey::shutdownHotkey() {
  std::lock_guard g(mu_);
  unregisterLocked("shutdown");
  // Unlike windowDestroyed, this also forgets the setting, so a new window alone registers
  // nothing.
  wanted_.reset();
  backend_ = nullptr;
}

std::optional<hotkeySpec> GlobalHotkey::registered() const {
  std::lock_guard g(mu_);
  return registered_;
}

}  // namespace kestova::desktop
