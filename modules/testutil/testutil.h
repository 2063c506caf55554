// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, and loggers whose lines are kept in memory.
//
//   testutil::TempDir dir;                       // removed with its content
//   testutil::WriteFile(dir.Path("a.txt"), "x");
//   auto log = testutil::CapturedLogger::New();  // console lines, debug level
//   Run(log.logger.get());
//   EXPECT_THAT(log.text(), HasSubstr("Server started"));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace kestova::testutil {

// A fresh folder under the system's temporary folder.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Path(std::string_view relative) const;

 private:
  std::string path_;
};

// The whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);
// Creates or replaces a file with this content.
void WriteFile(const std::string& path, std::string_view content);
// The permission bits (st_mode & 07777), or -1 when the path does not exist.
int FileMode(const std::string& path);

// A line destination that keeps everything written to it.
class CaptureWriter : public logging::Writer {
 public:
  lib::Status Write(std::string_view line) override;
  std::string text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A console-only logger writing into a CaptureWriter.
struct CapturedLogger {
  std::shared_ptr<CaptureWriter> out;
  logging::LoggerPtr logger;

  static CapturedLogger New(logging::Level level = logging::kDebug);
  std::string text() const { return out->text(); }
};

}  // namespace kestova::testutil
