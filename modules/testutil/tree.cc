/*
 * Finds the build folder by walking up from the running program's own binary to a CMakeCache.txt,
 * and reads the source folder from that cache. The result is computed once and shared by the path
 * functions. Any failure prints a reason and aborts.
 */
#include "testutil/tree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestova::testutil {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "testutil: %s\n", what.c_str());
  std::abort();
}

struct Roots {
  std::string build;
  std::string source;
};

Roots FindRoots() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) Fail("cannot read /proc/self/exe: " + ec.message());
  for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const fs::path cache = dir / "CMakeCache.txt";
    if (fs::is_regular_file(cache, ec)) {
      std::ifstream in(cache);
      const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
      for (std::string line; std::getline(in, line);) {
        // The rest of the line is the path: with "/src/k" after the '=', the source root is
        // "/src/k".
        if (line.rfind(key, 0) == 0) return {dir.string(), line.substr(key.size())};
      }
      Fail(cache.string() + " names no source folder");
    }
    // The parent of the root folder is the root itself, so without this the walk would never end.
    if (dir == dir.root_path()) break;
  }
  Fail("no CMakeCache.txt above " + exe.string());
}

const Roots& TheRoots() {
  // Initialised on first use, once even when several threads ask together.
  static const Roots roots = FindRoots();
  return roots;
}

}  // namespace

const std::string& BuildRoot() { return TheRoots().build; }
const std::string& SourceRoot() { return TheRoots().source; }
std::string SourcePath(std::string_view relative) { return SourceRoot() + "/" + std::string(relative); }
std::string BuildPath(std::string_view relative) { return BuildRoot() + "/" + std::string(relative); }

}  // namespace kestova::testutil
