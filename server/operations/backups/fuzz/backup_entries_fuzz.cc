// The entry checks of a restore over any bytes: they end without a crash,
// and nothing but "config.json" and "system.db" is ever written into the
// temporary folder, neither beyond its limit plus one byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "cmake/fuzz_temp_dir.h"
#include "server/operations/backups/restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  using kestova::server::backups::EntryLimits;
  // Small limits, so that the refusals of oversized entries are reached.
  constexpr EntryLimits kLimits{.config = 4096, .database = 65536};
  const std::string archive = kestova::fuzz::WriteTempFile("backup.zip", data, size);
  const std::string temp = kestova::fuzz::TempDir() + "/temp_restore";
  const auto refused = kestova::server::backups::extractBackupEntries(archive, temp, nullptr, kLimits);
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(temp, ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path().parent_path() != fs::path(temp) || !entry.is_regular_file()) std::abort();
    const std::uint64_t limit = name == "config.json" ? kLimits.config : name == "system.db" ? kLimits.database : 0;
    if (limit == 0 || entry.file_size() > limit + 1) std::abort();
    if (!refused && entry.file_size() > limit) std::abort();
  }
  fs::remove_all(temp, ec);
  return 0;
}
