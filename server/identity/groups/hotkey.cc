/*
 * Reduces a typed shortcut to a set of modifier flags and one key, and builds both the canonical
 * spelling and the acceptance check on that. The text is split at "+", each part is matched
 * against the known modifier spellings, and the flags are written out in a fixed order. Reserved
 * entries go through the same reduction before they are compared, so typed and tabled shortcuts
 * meet in one form. Nothing is kept between calls.
 */
#include "server/identity/groups/hotkey.h"

#include <array>
#include <string_view>

#include "lib/text.h"
#include "lib/unicode_case.h"

namespace kestova::server {

namespace {

// Canonical modifiers in canonical order.
constexpr std::array<std::string_view, 4> kModifiers = {"Ctrl", "Alt", "Shift", "Cmd"};

struct Spelling {
  std::string_view text;  // lower case
  int modifier;           // index into kModifiers
};
// Several spellings may share an index: "cmd", "command" and "meta" all set flag 3, "Cmd".
constexpr Spelling kSpellings[] = {
    {"ctrl", 0}, {"control", 0}, {"alt", 1}, {"option", 1}, {"shift", 2}, {"cmd", 3}, {"command", 3}, {"meta", 3},
};

constexpr std::string_view kWindowsReserved[] = {
    "Ctrl+C",   "Ctrl+X",       "Ctrl+V",         "Ctrl+A",       "Ctrl+S",       "Ctrl+O",
    "Ctrl+N",   "Ctrl+W",       "Ctrl+Q",         "Ctrl+P",       "Ctrl+Z",       "Ctrl+Y",
    "Ctrl+F",   "Ctrl+H",       "Ctrl+R",         "Ctrl+T",       "Ctrl+Alt+DEL", "Ctrl+Shift+ESC",
    "Alt+F4",   "Alt+TAB",      "Ctrl+ESC",       "Ctrl+Shift+T", "Ctrl+Shift+N", "Ctrl+TAB",
    "Ctrl+Shift+TAB", "F5",     "Ctrl+F5",        "F11",          "F12",
};

// Entries need not be in canonical order: "Cmd+Alt+ESC" is compared as "Alt+Cmd+ESC".
constexpr std::string_view kMacOSReserved[] = {
    "Cmd+C", "Cmd+X", "Cmd+V", "Cmd+A", "Cmd+S", "Cmd+O", "Cmd+N", "Cmd+W",
    "Cmd+Q", "Cmd+P", "Cmd+Z", "Cmd+Y", "Cmd+F", "Cmd+H", "Cmd+R", "Cmd+T",
    "Cmd+TAB", "Cmd+Shift+Q", "Cmd+Alt+ESC", "Cmd+Ctrl+Q", "Cmd+Shift+T", "Cmd+Shift+N", "Cmd+Shift+TAB",
};

// A shortcut split into its modifiers and its key (the last part that is
// not a modifier; an empty part empties it).
struct Parts {
  std::array<bool, kModifiers.size()> modifiers{};
  std::string key;

  bool anyModifier() const {
    for (bool m : modifiers)
      if (m) return true;
    return false;
  }
  std::string canonical() const {
    std::string out;
    // Walking the flags instead of the typed parts drops repeats and typing order: "shift+ctrl+k"
    // becomes "Ctrl+Shift+K".
    for (std::size_t i = 0; i < kModifiers.size(); ++i) {
      if (!modifiers[i]) continue;
      out += kModifiers[i];
      out += '+';
    }
    if (out.empty()) return key;
    // Without this, "Ctrl+Shift" would come out as "Ctrl+Shift+".
    if (key.empty()) return "";
    return out + key;
  }
};

Parts Classify(std::string_view hotkey) {
  Parts p;
  for (const std::string& raw : lib::Split(hotkey, "+")) {
    const std::string_view part = lib::TrimSpace(raw);
    const std::string lower = lib::ToLowerUnicode(part);
    bool is_modifier = false;
    for (const Spelling& s : kSpellings) {
      if (lower == s.text) {
        p.modifiers[static_cast<std::size_t>(s.modifier)] = true;
        is_modifier = true;
        break;
      }
    }
    // A later part overwrites an earlier one, also with nothing: "Ctrl+A+B" keeps "B", "Ctrl+A+"
    // ends with an empty key, and "Ctrl++A" still ends with "A".
    if (!is_modifier) p.key = lib::ToUpperUnicode(part);
  }
  return p;
}

}  // namespace

std::string normalizeHotkey(std::string_view hotkey) {
  if (hotkey.empty()) return "";
  return Classify(hotkey).canonical();
}

HotkeyCheck validateHotkey(std::string_view hotkey, std::string_view system) {
  if (hotkey.empty()) return {};
  const Parts p = Classify(hotkey);
  // Checked before the key, so a text lacking both, such as "+", gets the modifier message.
  if (!p.anyModifier()) return {false, "keyboard shortcut must contain at least one modifier (Ctrl, Alt, Shift, Cmd)"};
  if (p.key.empty()) return {false, "keyboard shortcut must contain a key"};
  const std::string canonical = p.canonical();
  auto refused = [&](const auto& table) -> bool {
    for (std::string_view entry : table)
      if (normalizeHotkey(entry) == canonical) return true;
    return false;
  };
  const bool reserved = system == "macos" ? refused(kMacOSReserved) : refused(kWindowsReserved);
  if (reserved) return {false, "this shortcut (" + canonical + ") is reserved by the system and cannot be overridden"};
  return {};
}

}  // namespace kestova::server
