/*
 * Gives tests a scratch folder, whole-file access and several ways to look at output afterwards.
 * Standard error is caught by swapping file descriptor 2, so output that bypasses the C library is
 * caught too. Log lines are either kept in memory by a writer shared with the logger, or read back
 * from a log file and split into level and message. Setup that fails throws std::runtime_error,
 * while the clean-up of a folder ignores errors.
 */
#include "testutil/testutil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace kestova::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestova_test_XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs a writable string, and tmpl holds the real
  // name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // The bits are added before the iterator steps on and opens this folder, so the walk can enter
    // one that had mode 0000.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The walk yields only what lies below path_, so the top folder gets its bits here.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(std::string_view relative) const {
  std::string p = path_;
  p += '/';
  p += relative;
  return p;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

int FileMode(const std::string& path) {
  struct stat st {};
  // lstat does not follow links: for a symbolic link the mode is that of the link, and a dangling
  // one still counts as existing.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> LogFileMessages(const std::string& path, bool with_level) {
  std::vector<std::string> out;
  const std::string text = ReadFile(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    // For a last line without a newline this lands past the end of the text, which ends the loop.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t open = line.find(" [");
    const std::size_t close = line.find("] ", open);
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string message = line.substr(close + 2);
    // For "12:00 [WARN] disk full", open is 5 and close is 11, so the level is the 4 characters
    // from 7 and the message starts at 13.
    out.push_back(with_level ? line.substr(open + 2, close - open - 2) + " " + message : std::move(message));
  }
  return out;
}

StderrCapture::StderrCapture(std::string file) : file_(std::move(file)) {
  // Text still buffered belongs to the old standard error and must leave before the switch.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  // The close-on-exec flag stays with this descriptor; the copy that dup2 makes at 2 lacks it, so
  // child programs write into the capture as well.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (saved_ < 0 || fd < 0) throw std::runtime_error("cannot capture standard error in " + file_);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

StderrCapture::~StderrCapture() { Restore(); }

std::string StderrCapture::Take() {
  Restore();
  return ReadFile(file_);
}

void StderrCapture::Restore() {
  // A negative saved_ marks the work as done, so the destructor does nothing after Take.
  if (saved_ < 0) return;
  // Buffered text goes into the file while descriptor 2 still points there; later it would reach
  // the real standard error.
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

lib::Status CaptureWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::string CaptureWriter::text() const {
  std::lock_guard lock(mu_);
  std::string text;
  for (const std::string& line : lines_) text += line;
  return text;
}

std::vector<std::string> CaptureWriter::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

CapturedLogger CapturedLogger::New(logging::Level level) {
  CapturedLogger c;
  c.out = std::make_shared<CaptureWriter>();
  logging::LoggerOptions opts;
  opts.LogFileName = "test.log";
  opts.ConsoleOutput = true;
  // The logger and the test share this writer, so the test can read the lines while the logger is
  // in use.
  opts.ConsoleWriter = c.out;
  opts.Level = level;
  auto logger = logging::Logger::New(opts);
  if (!logger.ok()) throw std::runtime_error(logger.error().message());
  c.logger = std::move(*logger);
  return c;
}

bool LoggedAt(const std::string& text, const std::string& level, const std::string& message) {
  // The label ends in the colour reset: "\x1b[1;33m<sign> WARN\x1b[0m".
  const std::string label = " " + level + "\x1b[0m";
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // Both must stand on the same line. The colour reset in the label keeps a message that merely
    // mentions WARN from passing as a warning.
    if (line.find(label) != std::string_view::npos && line.find(message) != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

logging::LoggerPtr FileLogger(const std::string& dir, const std::string& name, logging::Level level) {
  logging::LoggerOptions o;
  o.DataDir = dir;
  o.LogFileName = name;
  o.FileOutput = true;
  o.Level = level;
  auto l = logging::Logger::New(o);
  if (!l.ok()) throw std::runtime_error("cannot open the test log " + name + ": " + l.error().message());
  return std::move(*l);
}

}  // namespace kestova::testutil
