/*
 * Builds cleaned paths below the brand folder by text alone, without touching the disk. GetDataDir
 * starts from ProgramDataDir and adds one name at a time through JoinPath.
 */
#include "lib/paths.h"

#include <cstdlib>
#include <filesystem>

namespace kestova::lib {

namespace {
constexpr std::string_view kBrandFolder = "Pellion";
constexpr std::string_view kDefaultProgramData = "/var/lib";
}  // namespace

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  // Normalising can leave a trailing separator, as in "a/b/", so the loop below strips it but
  // stops at a lone "/".
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string ProgramDataDir() {
  const char* v = std::getenv("ProgramData");
  if (v == nullptr || *v == '\0') return std::string(kDefaultProgramData);
  // Joining a single part serves only to clean it.
  return JoinPath({v});
}

std::string GetDataDir(std::initializer_list<std::string_view> names) {
  std::string dir = JoinPath({ProgramDataDir(), kBrandFolder});
  for (std::string_view n : names) dir = JoinPath({dir, n});
  return dir;
}

}  // namespace kestova::lib
