// The installer store of the install folder (<data>/install): administrators
// upload, list, download and delete installer files of the system's
// programs, described by the folder's index.json.
//
//   installers::Options o;
//   o.dir = InstallersDir();
//   o.indexPath = InstallersIndexPath();
//   auto s = std::make_shared<installers::Installers>(std::move(o));
//   for (auto& [name, h] : s->Handlers()) handlers.Register(name, h);
//
// The index and the files are the whole state: every route reads the index
// from disk. One process-wide read-write lock covers both: the list and the
// download read under it shared, the upload and the deletion hold it
// exclusively from writing or removing the file until the index is saved.
// An upload goes to a temporary file of the folder that takes the
// installer's name only once complete; the index is rewritten through a
// temporary file, fsync and rename. An index that cannot be decoded is moved
// aside to index.json.damaged-<YYYY-MM-DD_HH-MM-SS> (a WARNING) and an empty
// index takes its place; the files stay, and uploading one again restores
// its entry.
#pragma once

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/core/http/router/http.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::installers {

// The largest upload request body: 502 MiB.
inline constexpr std::int64_t kRequestLimit = 526385152;
// The largest installer: 500 MiB.
inline constexpr std::int64_t kFileLimit = 524288000;

struct tInstaller {
  std::string Filename;
  std::string Version;
  std::string OS;
  std::string Arch;  // left out when empty
  std::string Status;
  std::int64_t Size = 0;
  std::string Checksum;  // left out when empty; never filled by the server
  static const lib::RecordInfo& Describe();
  bool operator==(const tInstaller&) const = default;
};

struct tInstallersIndex {
  std::vector<tInstaller> Installers;
  static const lib::RecordInfo& Describe();
};

// The index file's text: two-space indentation, no newline at the end.
lib::Result<std::string> EncodeInstallersIndex(const tInstallersIndex& index);
// Unknown keys are ignored; a missing "installers" gives no entries.
lib::Result<tInstallersIndex> DecodeInstallersIndex(std::string_view text);

// The Content-Disposition of a download: for an ASCII name attachment;
// filename="<name>" (backslash and double quote escaped by a backslash),
// else attachment; filename*=UTF-8''<name escaped as a URL query value>.
std::string InstallerDisposition(std::string_view name);

struct Options {
  std::string dir;                    // <data>/install
  std::string indexPath;              // <data>/install/index.json
  const lib::Clock* clock = nullptr;  // the damaged index's stamp; none: the system clock
  logging::Logger* logger = nullptr;  // none: nothing is logged
};

class Installers {
 public:
  explicit Installers(Options opts);

  // Errors: "reading installers index file: %w", "unmarshaling installers
  // index: %w". Takes no lock.
  lib::Result<tInstallersIndex> loadInstallersIndex() const;
  // Writes the whole index atomically (mode 0644). Errors: "marshaling
  // installers index: %w", "writing installers index file: %w". Takes no
  // lock.
  lib::Status saveInstallersIndex(const tInstallersIndex& index) const;

  // The route handlers under their names in the route table.
  std::vector<std::pair<std::string, HandlerFunc>> Handlers();

  void apiInstallerListGET(Request& req, Response& res);
  void apiInstallerPOST(Request& req, Response& res);
  void apiInstallerDELETE(Request& req, Response& res);
  void apiInstallerDownloadGET(Request& req, Response& res);

 private:
  // The lock of a reader: shared, or exclusive once a damaged index had to
  // be moved aside.
  struct ReadLock {
    std::shared_lock<std::shared_mutex> shared;
    std::unique_lock<std::shared_mutex> exclusive;
  };
  // The index under the exclusive lock: a damaged one is moved aside and
  // the empty index given.
  lib::Result<tInstallersIndex> LoadRepairing() const;
  // The index for a reader, under `lock`.
  lib::Result<tInstallersIndex> LoadForReading(ReadLock& lock) const;
  // The checked file name of the delete and the download ("" after the
  // reply); `what` names the route in the log ("DELETE", "DOWNLOAD").
  std::string CheckedName(Request& req, Response& res, std::string_view what) const;
  std::string Path(std::string_view name) const;

  Options o_;
};

}  // namespace kestova::server::installers
