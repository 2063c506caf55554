/*
 * Runs tables of typed shortcuts through the canonical spelling and through the check, comparing
 * whole results. The refusal messages are compared word for word, so a change of wording has to be
 * made here too.
 */
#include "server/identity/groups/hotkey.h"

#include <gtest/gtest.h>

#include <string>

namespace kestova::server {
namespace {

TEST(NormalizeHotkeyTest, CanonicalSpelling) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Besides order and spelling, the rows fix the edge cases: the last key wins, a trailing "+"
  // empties the key, a key without modifiers stays as it is, and letters outside ASCII are
  // upper-cased too.
  const Case cases[] = {
      {"control + shift + k", "Ctrl+Shift+K"},
      {"  control  +  shift +  k ", "Ctrl+Shift+K"},
      {"shift+ctrl+k", "Ctrl+Shift+K"},
      {"Ctrl+Control+A", "Ctrl+A"},
      {"Ctrl+A+B", "Ctrl+B"},
      {"option+command+x", "Alt+Cmd+X"},
      {"meta+z", "Cmd+Z"},
      {"CMD+SHIFT+ALT+CONTROL+q", "Ctrl+Alt+Shift+Cmd+Q"},
      {"f5", "F5"},
      {"Ctrl+Shift", ""},
      {"Ctrl+A+", ""},
      {"Ctrl++A", "Ctrl+A"},
      {"+", ""},
      {"", ""},
      {"alt+delete", "Alt+DELETE"},
      {"ctrl+tab", "Ctrl+TAB"},
      {"ctrl+ž", "Ctrl+Ž"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeHotkey(c.in), c.want) << c.in;
}

TEST(ValidateHotkeyTest, ModifierKeyAndReservedTables) {
  const std::string kModifier = "keyboard shortcut must contain at least one modifier (Ctrl, Alt, Shift, Cmd)";
  const std::string kKey = "keyboard shortcut must contain a key";
  // The message names the canonical spelling, not the typed one: "command+control+q" is reported
  // as "Ctrl+Cmd+Q".
  auto reserved = [](const char* canonical) {
    return std::string("this shortcut (") + canonical + ") is reserved by the system and cannot be overridden";
  };
  struct Case {
    const char* hotkey;
    const char* system;
    std::string want;  // "" accepted
  };
  // Key names are compared as text, so "Del" matches the reserved "DEL" while "Delete" does not.
  // "MacOS" is not the exact "macos" and so gets the Windows table, where "Cmd+Q" is free.
  const Case cases[] = {
      {"", "windows", ""},
      {"", "macos", ""},
      {"K", "windows", kModifier},
      {"F5", "windows", kModifier},
      {"F11", "windows", kModifier},
      {"Ctrl+", "windows", kKey},
      {"Ctrl+Shift", "macos", kKey},
      {"ctrl+c", "windows", reserved("Ctrl+C")},
      {"ctrl+c", "macos", ""},
      {"alt+cmd+esc", "macos", reserved("Alt+Cmd+ESC")},
      {"command+control+q", "macos", reserved("Ctrl+Cmd+Q")},
      {"Ctrl+Alt+Delete", "windows", ""},
      {"Ctrl+Alt+Del", "windows", reserved("Ctrl+Alt+DEL")},
      {"Cmd+Q", "macos", reserved("Cmd+Q")},
      {"Cmd+Q", "MacOS", ""},
      {"Cmd+Q", "windows", ""},
      {"Ctrl+Shift+F5", "windows", ""},
      {"Ctrl+F5", "windows", reserved("Ctrl+F5")},
      {"shift+ctrl+tab", "windows", reserved("Ctrl+Shift+TAB")},
      {"Alt+Shift+G", "windows", ""},
      {"Alt+Shift+G", "macos", ""},
  };
  for (const Case& c : cases) {
    // An empty expected message stands for acceptance, so each row checks the flag and the message
    // together.
    HotkeyCheck got = validateHotkey(c.hotkey, c.system);
    EXPECT_EQ(got.accepted, c.want.empty()) << c.hotkey << " " << c.system;
    EXPECT_EQ(got.message, c.want) << c.hotkey << " " << c.system;
  }
}

}  // namespace
}  // namespace kestova::server
