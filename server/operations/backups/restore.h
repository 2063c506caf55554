// The first half of a restore: the entries of a backup archive checked and
// extracted into the restore's temporary folder, before anything of the
// data folder changes. The archive is read with libarchive's seekable ZIP
// reader, so the sizes checked first are those of the central directory.
//
//   if (auto refused = backups::extractBackupEntries(archive, dataDir + "/temp_restore", log))
//     return respondErrorObject(res, refused->status, refused->error);
//
// Entries named other than "config.json" and "system.db" exactly (letter
// case counts), or holding "..", "/" or "\", are skipped with a warning; no
// entry is written anywhere but as one of those two files in the folder,
// with mode 0600, and never beyond its limit plus one byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/operations/backups/backups.h"

namespace kestova::server::backups {

// A restore that ends before its swap: the reply's status and error text.
struct RestoreRefusal {
  int status = 0;
  std::string error;
};

struct EntryLimits {
  std::uint64_t config = kConfigLimit;
  std::uint64_t database = kDatabaseLimit;
};

// Opens the archive, creates `temp_dir` (mode 0700, with missing parents)
// and extracts both entries into it; nothing when both are there. The
// caller removes `temp_dir` in every case.
std::optional<RestoreRefusal> extractBackupEntries(const std::string& archive_path, const std::string& temp_dir,
                                                   logging::Logger* log, const EntryLimits& limits = {});

}  // namespace kestova::server::backups
