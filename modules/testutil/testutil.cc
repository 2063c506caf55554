#include "testutil/testutil.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kestova::testutil {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestova_test_XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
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
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

lib::Status CaptureWriter::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_ += line;
  return {};
}

std::string CaptureWriter::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

CapturedLogger CapturedLogger::New(logging::Level level) {
  CapturedLogger c;
  c.out = std::make_shared<CaptureWriter>();
  logging::LoggerOptions opts;
  opts.LogFileName = "test.log";
  opts.ConsoleOutput = true;
  opts.ConsoleWriter = c.out;
  opts.Level = level;
  auto logger = logging::Logger::New(opts);
  if (!logger.ok()) throw std::runtime_error(logger.error().message());
  c.logger = std::move(*logger);
  return c;
}

}  // namespace kestova::testutil
