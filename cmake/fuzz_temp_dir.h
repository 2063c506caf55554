// A temporary folder for the fuzz targets whose code reads and writes files
// (a data folder, an archive, spilled uploads): made on first use, once per
// process, in $TMPDIR or else in /dev/shm (or /tmp), and removed with its
// content when the process ends.
//
//   const std::string& dir = kestova::fuzz::TempDir();
//   std::string path = kestova::fuzz::WriteTempFile("config.json", data, size);
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace kestova::fuzz {

inline const std::string& TempDir() {
  static const std::string dir = [] {
    // $TMPDIR, else memory (/dev/shm) where there is one: the code under
    // test syncs what it saves, which on a disk takes most of a run.
    const char* env = std::getenv("TMPDIR");
    std::error_code ec;
    std::string base = env != nullptr && *env != '\0'              ? env
                       : std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm"
                                                                       : "/tmp";
    std::string pattern = base + "/kestova-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  static const struct Remover {
    ~Remover() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } remover;
  return dir;
}

// Writes the bytes as the file `name` of TempDir() (plainly: no fsync, so
// that a run stays fast) and gives its path.
inline std::string WriteTempFile(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::string path = TempDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::perror(path.c_str());
    std::abort();
  }
  return path;
}

}  // namespace kestova::fuzz
