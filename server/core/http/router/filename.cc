/*
 * Cuts a path-like name down to its last element, then refuses it at the first check that fails.
 * The opening empty and null-byte checks see the whole input; the later ones see only what is left
 * after both kinds of slash are cut. A name that passes is returned as that element, with its case
 * unchanged.
 */
#include "server/core/http/router/filename.h"

#include <array>

#include "lib/text.h"

namespace kestova::server {

namespace {

constexpr std::array<std::string_view, 22> kReservedNames = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool HasControlCharacter(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    int size = 0;
    char32_t r = lib::DecodeRune(s, i, size);
    if (r < 0x20 || r == 0x7F) return true;
    i += static_cast<std::size_t>(size);
  }
  return false;
}

bool HasSpaceAtEdge(std::string_view s) { return lib::TrimSpace(s).size() != s.size(); }

}  // namespace

lib::Result<std::string> sanitizeFilename(std::string_view name) {
  if (name.empty()) return lib::Error("empty filename");
  if (name.find('\0') != std::string_view::npos) return lib::Error("filename contains null bytes");

  std::string_view base = name;
  if (std::size_t slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  // Works on what the '/' cut left, so mixed separators are handled: "dir/sub\setup.exe" becomes
  // "sub\setup.exe", then "setup.exe".
  if (std::size_t back = base.rfind('\\'); back != std::string_view::npos) base = base.substr(back + 1);

  if (HasControlCharacter(base)) return lib::Error("filename contains control characters");
  if (base == "." || base == "..") return lib::Error("invalid filename");
  if (base.find_first_of("<>:\"|?*") != std::string_view::npos) {
    return lib::Error("filename contains invalid characters");
  }
  if (base.empty()) return lib::Error("empty filename after sanitization");

  std::string lower = lib::AsciiLower(base);
  std::string_view stem = lower;
  // A leading dot does not start an extension, so ".con" stays whole and matches nothing, while
  // "nul." gives "nul" and is refused here, before the trailing-dot check.
  if (std::size_t dot = stem.rfind('.'); dot != std::string_view::npos && dot > 0) stem = stem.substr(0, dot);
  for (std::string_view reserved : kReservedNames) {
    if (stem == reserved) return lib::Error("filename is a Windows reserved name: " + std::string(reserved));
  }

  if (base.size() > 255) return lib::Error("filename too long (max 255 characters)");
  if (HasSpaceAtEdge(base)) return lib::Error("filename contains leading/trailing spaces");
  // back() needs a non-empty base, which the earlier empty check ensures.
  if (base.back() == '.') return lib::Error("filename ends with a dot");
  return std::string(base);
}

}  // namespace kestova::server
