// The desktop program's global keyboard shortcuts as a group stores them:
// one canonical spelling for comparison, and the check that a shortcut
// combines a modifier with a key and is not one the target system keeps for
// itself.
//
//   server::normalizeHotkey("control + shift + k")        -> "Ctrl+Shift+K"
//   auto check = server::validateHotkey("ctrl+c", "windows");
//   if (!check.accepted) ... check.message                 // "this shortcut (Ctrl+C) is reserved ..."
//
// The canonical spelling serves the comparison only; the group keeps the
// text as the administrator typed it.
#pragma once

#include <string>
#include <string_view>

namespace kestova::server {

// Modifiers in the order "Ctrl", "Alt", "Shift", "Cmd" (each once), then the
// key upper-cased; "" for an empty text and for modifiers without a key.
std::string normalizeHotkey(std::string_view hotkey);

struct HotkeyCheck {
  bool accepted = true;
  std::string message;  // why it was refused; "" when accepted
};

// `system` "macos" (exactly) checks against the macOS table, any other text
// against the Windows table. An empty shortcut is accepted.
HotkeyCheck validateHotkey(std::string_view hotkey, std::string_view system);

}  // namespace kestova::server
