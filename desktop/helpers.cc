/*
 * Answers small questions about the user's session from the environment, the file system and the
 * screen size. The functions keep no state between calls. The lock path and the locale get their
 * variables through an EnvLookup, so a caller can pass processEnv or a fixed set of values. Only
 * lockMutex leaves something behind: the lock file and, on success, an open descriptor.
 */
#include "desktop/helpers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "desktop/app.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"

namespace kestova::desktop {

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string lockPath(std::string_view name, const EnvLookup& env) {
  // An empty value counts as unset. The user id in the fallback name keeps users apart in the
  // shared /tmp.
  if (auto dir = env("XDG_RUNTIME_DIR"); dir && !dir->empty()) return lib::JoinPath({*dir, std::string(name)});
  return lib::Sprintf("/tmp/%s-%d", name, static_cast<unsigned>(::getuid()));
}

lib::Result<int> lockMutex(std::string_view name, const EnvLookup& env) {
  const std::string path = lockPath(name, env);
  // O_CLOEXEC keeps the descriptor out of programs this process starts; an inherited copy would go
  // on holding the flock after this process has ended.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lib::SysError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, so the flock error is saved first.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return lib::Errorf("another instance is already running (%s is locked)", path);
    return lib::SysError("flock", path, err);
  }
  return fd;
}

void setupConsoleUTF8() {}

bool isValidUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a dangling link gives false, as does a path that cannot be reached.
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

std::pair<int, int> windowPositionOn(int screenWidth, int screenHeight, int width, int height) {
  if (screenWidth == 0 || screenHeight == 0) return {-1, -1};
  int x = screenWidth - width - 50;
  int y = screenHeight - height - 100;
  if (x < 0) x = 0;
  if (y < 0) y = 0;
  return {x, y};
}

std::pair<int, int> getWindowPosition(Shell& shell, int width, int height) {
  const auto [w, h] = shell.screenSize();
  return windowPositionOn(w, h, width, height);
}

std::string getSystemLocale(const EnvLookup& env) {
  std::string locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto v = env(name); v && !v->empty()) {
      locale = *v;
      break;
    }
  }
  // language[_territory][.codeset][@modifier]
  if (const auto cut = locale.find_first_of(".@"); cut != std::string::npos) locale.resize(cut);
  // The suffix is already cut here, so "C.UTF-8" has become "C" and also gives "en-US".
  if (locale.empty() || locale == "C" || locale == "POSIX") return "en-US";
  for (char& c : locale) {
    if (c == '_') c = '-';
  }
  return locale;
}

}  // namespace kestova::desktop

namespace kestova::desktop {

std::string trayTooltip(const std::string& deviceID, bool streamStarted, bool connected) {
  std::string text = "Pellion - Kestova";
  const auto slash = deviceID.find('/');
  // "a/b" adds a line with "b"; "a" and "a/b/c" add none.
  if (slash != std::string::npos && deviceID.find('/', slash + 1) == std::string::npos) {
    text += "\nTerminálový server: " + deviceID.substr(slash + 1);
  }
  if (streamStarted) text += connected ? "\nSpojení: OK" : "\nSpojení: Server není připraven";
  return text;
}

}  // namespace kestova::desktop
