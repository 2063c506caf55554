// Helpers shared by the tests: temporary folders, whole-file reads and
// writes, loggers whose lines are kept in memory, and standard error caught
// in a file. The wait for what other threads bring about is in wait.h.
//
//   testutil::TempDir dir;                       // removed with its content
//   testutil::WriteFile(dir.Path("a.txt"), "x");
//   auto log = testutil::CapturedLogger::New();  // console lines, debug level
//   Run(log.logger.get());
//   EXPECT_THAT(log.text(), HasSubstr("Server started"));
//   testutil::StderrCapture err(dir.Path("stderr"));
//   RunWithoutLogger();
//   EXPECT_THAT(err.Take(), HasSubstr("Using existing data directory"));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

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
// The lines of a log file ("<time> [LEVEL] message", attributes included) in
// order: their messages, or "LEVEL message" with `with_level`. Lines of any
// other form are skipped.
std::vector<std::string> LogFileMessages(const std::string& path, bool with_level = false);

// Sends what is written to file descriptor 2 into `file` until Take() or
// destruction, which put the old standard error back.
class StderrCapture {
 public:
  explicit StderrCapture(std::string file);
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Restores standard error and returns what was written meanwhile.
  std::string Take();

 private:
  void Restore();
  std::string file_;
  int saved_ = -1;
};

// A line destination that keeps everything written to it.
class CaptureWriter : public logging::Writer {
 public:
  lib::Status Write(std::string_view line) override;
  // Everything written, in order.
  std::string text() const;
  // One element per Write call.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A console-only logger writing into a CaptureWriter.
struct CapturedLogger {
  std::shared_ptr<CaptureWriter> out;
  logging::LoggerPtr logger;

  static CapturedLogger New(logging::Level level = logging::kDebug);
  std::string text() const { return out->text(); }
};

// Whether a line of a CapturedLogger's text carries the console level
// label `level` ("DEBUG", "INFO", "WARN", "ERROR") and holds `message`.
bool LoggedAt(const std::string& text, const std::string& level, const std::string& message);

// A logger writing only to "<dir>/logs/<name>"; throws std::runtime_error
// when the file cannot be opened.
logging::LoggerPtr FileLogger(const std::string& dir, const std::string& name,
                              logging::Level level = logging::kDebug);

}  // namespace kestova::testutil
