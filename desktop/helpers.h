// Small helpers of the desktop program: the single-instance lock, the UUID
// check, the file test, the window placement and the user's locale name.
//
//   auto lock = desktop::lockMutex(desktop::kLockName, env);   // held for the process's life
//   if (!lock.ok()) ... "lock: " + lock.error().message()
//   auto [x, y] = desktop::getWindowPosition(shell, 800, 600);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace kestova::desktop {

class Shell;

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment; unset and set-but-empty differ.
std::optional<std::string> processEnv(const char* name);

// The lock file of one user session: $XDG_RUNTIME_DIR/<name> when that is
// set, else /tmp/<name>-<uid>.
std::string lockPath(std::string_view name, const EnvLookup& env);

// Takes the session's single-instance lock: an exclusive flock on the lock
// file (created 0600, never through a symbolic link). Returns the open
// descriptor, which the caller keeps for the process's life; the system
// releases the lock when the process ends. Error: "another instance is
// already running (<path> is locked)" or the failed system call.
lib::Result<int> lockMutex(std::string_view name, const EnvLookup& env);

// The console takes UTF-8 and colour sequences as they are here.
void setupConsoleUTF8();

// 36 bytes in the form 8-4-4-4-12 of lower-case hexadecimal digits.
bool isValidUUID(std::string_view text);

// The path exists and is not a folder.
bool fileExists(const std::string& path);

// Near the bottom-right corner of a screen of the given size: 50 pixels from
// the right edge and 100 from the bottom, each raised to 0; (-1, -1) when
// the screen size is unknown (the system then places the window).
std::pair<int, int> windowPositionOn(int screenWidth, int screenHeight, int width, int height);
// The same on the shell's primary screen.
std::pair<int, int> getWindowPosition(Shell& shell, int width, int height);

// The user's locale as a language tag: LC_ALL, else LC_MESSAGES, else LANG
// ("cs_CZ.UTF-8" gives "cs-CZ"); "en-US" when none is set or the locale is
// "C" or "POSIX".
std::string getSystemLocale(const EnvLookup& env);

}  // namespace kestova::desktop

namespace kestova::desktop {

// The tray's tooltip: "Pellion - Kestova", the terminal-server line when the
// device id splits into exactly two parts at "/", and once the Events stream
// has connected (`streamStarted`) the connection line.
std::string trayTooltip(const std::string& deviceID, bool streamStarted, bool connected);

}  // namespace kestova::desktop
