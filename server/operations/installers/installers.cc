/*
 * Keeps uploaded installer files in one directory and a JSON index of them in a separate file, and
 * serves the four API handlers that list, store, delete and download them. The index decides what
 * exists: delete and download look a name up there before they touch the file. One process-wide
 * lock covers the index and the files; listing and downloading share it, storing and deleting hold
 * it alone. An index that can be read but not decoded is renamed and replaced by an empty one,
 * which needs the exclusive lock even when a reader finds it.
 */
#include "server/operations/installers/installers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <mutex>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/filename.h"
#include "server/core/http/router/web_pages.h"
#include "server/core/lifecycle/maintenance.h"

namespace kestova::server::installers {

namespace {

constexpr std::string_view kTooLargeFormat = "file is too large (max %d MB)";
constexpr std::string_view kInvalidFilename = "Invalid filename";
constexpr std::string_view kLoadIndexFailed = "failed to load index";
constexpr std::string_view kSaveIndexFailed = "failed to save index";
// A layout in Go's style, written as its reference time. 10:00 on 2 June 2025 gives
// "2025-06-02_10-00-00", which has no blank or colon and so fits in a file name.
constexpr std::string_view kDamagedStampLayout = "2006-01-02_15-04-05";

// The index and the installer files of this process.
std::shared_mutex& IndexLock() {
  // One lock for the process, whatever number of Installers objects there are. As a local static
  // it is created on first use, and that creation is thread-safe.
  static std::shared_mutex mu;
  return mu;
}

// The cause of every index that was read but cannot be decoded.
const lib::Error& ErrDamagedIndex() {
  // Serves as a marker that lib::Is looks for in an error's causes. loadInstallersIndex attaches
  // it to decoding failures alone, so a mere read error does not lead to the index being moved
  // away.
  static const lib::Error err("damaged installers index");
  return err;
}

struct apiInstallersResponsePayload {
  std::string Status;
  std::vector<tInstaller> Installers;
  static const lib::RecordInfo& Describe() {
    using Self = apiInstallersResponsePayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiInstallersResponsePayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Installers, "installers", kAlways)
        .Build();
    return info;
  }
};

struct apiInstallerStoredPayload {
  std::string Status;
  tInstaller Installer;
  static const lib::RecordInfo& Describe() {
    using Self = apiInstallerStoredPayload;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("apiInstallerStoredPayload")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Installer, "installer", kAlways)
        .Build();
    return info;
  }
};

bool OneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (std::string_view a : allowed) {
    if (v == a) return true;
  }
  return false;
}

// The division cuts to whole megabytes, so a limit that is no multiple of 1 MB would be shown
// smaller than it is.
std::string TooLarge() { return lib::Sprintf(kTooLargeFormat, kFileLimit / (1024 * 1024)); }

// Go's url.QueryEscape: unreserved characters stay, a blank becomes "+",
// every other byte %XX.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes must be unsigned: for a negative char the shift below would give an index outside
  // kHex. The two bytes of "ü", C3 BC, become "%C3%BC".
  for (unsigned char c : s) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// The same table describes an entry in the index file and in the list and upload responses, so a
// changed key affects stored indexes as well as API clients.
const lib::RecordInfo& tInstaller::Describe() {
  using Self = tInstaller;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tInstaller")
      .KESTOVA_FIELD(Filename, "filename", kAlways)
      .KESTOVA_FIELD(Version, "version", kAlways)
      .KESTOVA_FIELD(OS, "os", kAlways)
      .KESTOVA_FIELD(Arch, "arch", kOmitEmpty)
      .KESTOVA_FIELD(Status, "status", kAlways)
      .KESTOVA_FIELD(Size, "size", kAlways)
      .KESTOVA_FIELD(Checksum, "checksum", kOmitEmpty)
      .Build();
  return info;
}

const lib::RecordInfo& tInstallersIndex::Describe() {
  using Self = tInstallersIndex;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("tInstallersIndex")
      .KESTOVA_FIELD(Installers, "installers", kAlways)
      .Build();
  return info;
}

lib::Result<std::string> EncodeInstallersIndex(const tInstallersIndex& index) {
  return lib::ToJSON(index, /*indent=*/true);
}

// A decoding error is returned in place of the index, so a half-filled one does not reach the
// caller.
lib::Result<tInstallersIndex> DecodeInstallersIndex(std::string_view text) {
  tInstallersIndex index;
  if (auto st = lib::FromJSON(text, index); !st.ok()) return st.error();
  return index;
}

// Chooses between two header forms. A plain ASCII name is quoted, with a backslash before each
// quote and backslash: a"b gives filename="a\"b". As soon as one byte is 0x80 or above, the whole
// name goes percent-encoded into filename*, so "ü.exe" becomes UTF-8''%C3%BC.exe.
std::string InstallerDisposition(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  if (!ascii) return "attachment; filename*=UTF-8''" + QueryEscape(name);
  std::string quoted;
  for (char c : name) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "attachment; filename=\"" + quoted + "\"";
}

Installers::Installers(Options opts) : o_(std::move(opts)) {}

// Joins without checking. The callers pass names that have been through sanitizeFilename, and a
// new caller has to do the same.
std::string Installers::Path(std::string_view name) const { return lib::JoinPath({o_.dir, std::string(name)}); }

// The caller holds the index lock, shared or exclusive. Failing to read and failing to decode are
// kept apart here because only the second may be repaired.
lib::Result<tInstallersIndex> Installers::loadInstallersIndex() const {
  auto text = lib::ReadFile(o_.indexPath);
  if (!text.ok()) return lib::Errorf("reading installers index file: %w", text.error());
  auto index = DecodeInstallersIndex(*text);
  if (!index.ok()) {
    return lib::Error(lib::Sprintf("unmarshaling installers index: %v", index.error()), ErrDamagedIndex());
  }
  return index;
}

// The caller holds the lock exclusively. Encoding comes first, so an index that cannot be encoded
// leaves the stored file as it was.
lib::Status Installers::saveInstallersIndex(const tInstallersIndex& index) const {
  auto text = EncodeInstallersIndex(index);
  if (!text.ok()) return lib::Errorf("marshaling installers index: %w", text.error());
  if (auto st = lib::WriteFileAtomic(o_.indexPath, *text, 0644); !st.ok()) {
    return lib::Errorf("writing installers index file: %w", st);
  }
  return {};
}

// Needs the exclusive lock, since it may rename and rewrite the index. An intact index and errors
// other than damage are passed on unchanged. The damaged text is kept under a new name for
// recovery by hand; the installer files stay where they are but are no longer listed.
lib::Result<tInstallersIndex> Installers::LoadRepairing() const {
  auto index = loadInstallersIndex();
  if (index.ok() || !lib::Is(index.error(), ErrDamagedIndex())) return index;
  const lib::Clock& clock = o_.clock != nullptr ? *o_.clock : lib::SystemClock();
  const std::string aside =
      o_.indexPath + ".damaged-" + lib::FormatLayout(clock.Now().Local(), kDamagedStampLayout);
  // If the rename fails, the function stops before writing, so the damaged index is not
  // overwritten by the empty one.
  if (::rename(o_.indexPath.c_str(), aside.c_str()) != 0) {
    return lib::Errorf("moving damaged installers index aside: %w", lib::SysError("rename", o_.indexPath, errno));
  }
  if (o_.logger != nullptr) {
    o_.logger->Warnf("API-Installer damaged installers index moved to %s, starting an empty one: %v", aside,
                     index.error());
  }
  tInstallersIndex empty;
  if (auto st = saveInstallersIndex(empty); !st.ok()) return st.error();
  return empty;
}

// Loads under the shared lock and changes to the exclusive one only for a repair. Whichever lock
// was taken last stays in the caller's ReadLock, so the index and the files cannot change through
// this class until that object is gone.
lib::Result<tInstallersIndex> Installers::LoadForReading(ReadLock& lock) const {
  lock.shared = std::shared_lock(IndexLock());
  auto index = loadInstallersIndex();
  if (index.ok() || !lib::Is(index.error(), ErrDamagedIndex())) return index;
  // A std::shared_mutex cannot be upgraded, and waiting for the exclusive lock while still holding
  // the shared one would block forever.
  lock.shared.unlock();
  lock.exclusive = std::unique_lock(IndexLock());
  // Another thread may have repaired or rewritten the index between the two locks, so it is loaded
  // anew; if it is intact by now, it is returned as it is.
  return LoadRepairing();
}

std::vector<std::pair<std::string, HandlerFunc>> Installers::Handlers() {
  // Turns a member function into a handler. The handlers keep a bare pointer to this object, which
  // must therefore outlive them.
  auto bind = [this](void (Installers::*fn)(Request&, Response&)) {
    return [this, fn](Request& req, Response& res) { (this->*fn)(req, res); };
  };
  return {{"apiInstallerListGET", bind(&Installers::apiInstallerListGET)},
          {"apiInstallerPOST", bind(&Installers::apiInstallerPOST)},
          {"apiInstallerDELETE", bind(&Installers::apiInstallerDELETE)},
          {"apiInstallerDownloadGET", bind(&Installers::apiInstallerDownloadGET)}};
}

void Installers::apiInstallerListGET(Request&, Response& res) {
  ReadLock lock;
  auto index = LoadForReading(lock);
  if (!index.ok()) {
    // The cause goes to the log; the client gets a fixed text without paths or system errors.
    if (o_.logger != nullptr) o_.logger->Errorf("API-Installers error loading index: %v", index.error());
    return respondErrorObject(res, 500, "failed to load installer list");
  }
  respondRecord(res, 200, apiInstallersResponsePayload{.Status = "success", .Installers = std::move(index->Installers)});
}

// Checks everything the request holds before taking the lock, then stores the file, measures it
// and updates the index under one exclusive lock. The file comes before the entry because the
// entry records the stored size, and so that an entry is not added for a file that could not be
// saved.
void Installers::apiInstallerPOST(Request& req, Response& res) {
  logging::Logger* log = o_.logger;
  // Logs and answers in one step; an empty line means that the refusal is not logged.
  auto refuse = [&](int status, std::string_view text, const std::string& line) {
    if (log != nullptr && !line.empty()) log->Error(line);
    respondErrorObject(res, status, text);
  };
  // Has to come before the form is read, as that is what consumes the body.
  req.SetBodyLimit(kRequestLimit);

  // 1. The part "file" within the body's bound.
  auto form = req.MultipartFormData();
  const FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
  if (file == nullptr) {
    const lib::Error err = form.ok() ? lib::Error("http: no such file") : form.error();
    // The body limit is recognised by the wording of the error. If that wording changed, an
    // oversized upload would be answered with 400 "file is required" instead of 413.
    if (err.message().find("request body too large") != std::string::npos) {
      return refuse(413, TooLarge(), lib::Sprintf("API-Installer upload exceeded limit: %v", err));
    }
    return refuse(400, "file is required", lib::Sprintf("API-Installer error loading file: %v", err));
  }

  // 2. Its size.
  if (file->size < 1) return refuse(400, "file is empty", "");
  // Catches a file over its own limit in a body that stayed within the request's limit; this case
  // is answered with 400, not 413.
  if (file->size > kFileLimit) {
    return refuse(400, TooLarge(),
                  lib::Sprintf("API-Installer upload too large: %d bytes (limit %d)", file->size, kFileLimit));
  }

  // 3. Its name.
  auto clean = sanitizeFilename(file->filename);
  if (!clean.ok()) {
    if (log != nullptr) {
      log->Errorf("API-Installer invalid filename '%s': %v", file->filename, clean.error());
      log->Warn("Invalid installer filename", "error", clean.error().message(), "filename", file->filename);
    }
    return respondErrorObject(res, 400, kInvalidFilename);
  }
  // A changed name is accepted, not refused. The cleaned form is the one stored, so the client has
  // to take the name from the response.
  if (*clean != file->filename && log != nullptr) {
    log->Warnf("API-Installer filename was modified from '%s' to '%s'", file->filename, *clean);
  }

  // 4. The fields.
  auto field = [&](std::string_view name) {
    // A missing field and an empty one look the same from here on, so both meet the checks below
    // as "".
    const std::string* v = (*form)->Value(name);
    return v != nullptr ? *v : std::string();
  };
  tInstaller entry{.Filename = *clean, .Version = field("version"), .OS = field("os"), .Arch = field("arch"),
                   .Status = field("status")};
  if (entry.Version.empty()) return respondErrorObject(res, 400, "version is required");
  if (entry.OS.empty()) return respondErrorObject(res, 400, "operating system is required");
  // The comparison is exact, case included: "linux" is refused.
  if (!OneOf(entry.OS, {"Windows", "Linux", "macOS"})) {
    return respondErrorObject(res, 400, "invalid operating system (must be Windows, Linux or macOS)");
  }
  // The default is filled in before the check, so leaving the status out means "Release" while a
  // misspelled one is still refused.
  if (entry.Status.empty()) entry.Status = "Release";
  if (!OneOf(entry.Status, {"Release", "ReleaseCandidate", "Beta"})) {
    return respondErrorObject(res, 400, "invalid status (must be Release, ReleaseCandidate or Beta)");
  }

  // Held until the index is saved, so no reader sees the new file next to the old entry. Taking it
  // after the checks keeps refused requests from holding up others.
  std::unique_lock lock(IndexLock());
  // 5. The file, complete under its name or not at all.
  const std::string path = Path(*clean);
  // Every early return skips Commit, so a failed or oversized copy does not take the place of an
  // earlier file of that name. The copy is bounded by kFileLimit again, independently of the size
  // checked above.
  auto save = [&]() -> lib::Status {
    if (auto st = MakeDirs(o_.dir, 0755); !st.ok()) return st;
    auto out = lib::AtomicFile::Create(path, 0644);
    if (!out.ok()) return out.error();
    auto copied = file->CopyTo([&out](std::string_view chunk) { return out->Write(chunk); }, kFileLimit);
    if (!copied.ok()) return copied.error();
    return out->Commit();
  };
  if (auto st = save(); !st.ok()) {
    return refuse(500, "failed to save file", lib::Sprintf("API-Installer error saving file: %v", st));
  }

  // 6. The stored size.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return refuse(500, "failed to get file information",
                  lib::Sprintf("API-Installer error getting file info: %v", lib::SysError("stat", path, errno)));
  }
  // The size is taken from the file on disk, not from what the upload declared.
  entry.Size = st.st_size;

  // 7.-9. The entry, in place of an earlier one of that name.
  auto index = LoadRepairing();
  // A damaged index has already been replaced by an empty one at this point, so this is a failure
  // to read, move or write it.
  if (!index.ok()) {
    return refuse(500, kLoadIndexFailed, lib::Sprintf("API-Installer error loading index: %v", index.error()));
  }
  // The file name is the key. A second upload of the same name overwrites the entry in its old
  // place, with every field taken from the new request; a new name goes to the end of the list.
  bool replaced = false;
  for (tInstaller& e : index->Installers) {
    if (e.Filename == entry.Filename) {
      e = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) index->Installers.push_back(entry);
  if (auto saved = saveInstallersIndex(*index); !saved.ok()) {
    return refuse(500, kSaveIndexFailed, lib::Sprintf("API-Installer error saving index: %v", saved));
  }
  // Released before logging and answering, so a slow client does not block other requests. The
  // response uses the local entry and needs no lock.
  lock.unlock();

  // 10.
  if (log != nullptr) {
    log->Infof("API-Installer uploaded new installer: %s (OS: %s, Version: %s)", entry.Filename, entry.OS,
               entry.Version);
  }
  respondRecord(res, 201, apiInstallerStoredPayload{.Status = "success", .Installer = entry});
}

// Returns the cleaned name, or "" after having sent the 400 response itself; a caller that gets ""
// must return without writing another. Cleaning works as it does on upload, so the result can be
// compared with the names in the index. The last argument appears only in the log.
std::string Installers::CheckedName(Request& req, Response& res, std::string_view what) const {
  const std::string name = req.Param("filename");
  if (name.empty()) {
    respondErrorObject(res, 400, "filename is required");
    return "";
  }
  auto clean = sanitizeFilename(name);
  if (!clean.ok()) {
    if (o_.logger != nullptr) {
      o_.logger->Errorf("API-Installer %s invalid filename '%s': %v", what, name, clean.error());
      o_.logger->Warn("Invalid installer filename", "error", clean.error().message(), "filename", name);
    }
    respondErrorObject(res, 400, kInvalidFilename);
    return "";
  }
  return *clean;
}

void Installers::apiInstallerDELETE(Request& req, Response& res) {
  const std::string name = CheckedName(req, res, "DELETE");
  if (name.empty()) return;
  logging::Logger* log = o_.logger;
  std::unique_lock lock(IndexLock());
  // The repairing load is allowed here because the lock is exclusive. After a repair the list is
  // empty and the request ends with 404.
  auto index = LoadRepairing();
  if (!index.ok()) {
    if (log != nullptr) log->Errorf("API-Installer error loading index: %v", index.error());
    return respondErrorObject(res, 500, kLoadIndexFailed);
  }
  auto& list = index->Installers;
  auto it = std::find_if(list.begin(), list.end(), [&](const tInstaller& e) { return e.Filename == name; });
  if (it == list.end()) return respondErrorObject(res, 404, "installer not found");
  const std::string path = Path(name);
  // A failed unlink is logged but does not stop the deletion, so an entry whose file is already
  // gone can still be removed.
  if (::unlink(path.c_str()) != 0 && log != nullptr) {
    log->Errorf("API-Installer error deleting file: %v", lib::SysError("remove", path, errno));
  }
  // Removes the entry from the copy in memory; the deletion lasts only once the index has been
  // saved below.
  list.erase(it);
  if (auto saved = saveInstallersIndex(*index); !saved.ok()) {
    if (log != nullptr) log->Errorf("API-Installer error saving index: %v", saved);
    return respondErrorObject(res, 500, kSaveIndexFailed);
  }
  lock.unlock();
  if (log != nullptr) log->Infof("API-Installer deleted installer: %s", name);
  respondJSON(res, 200, APIResponse{.Status = "success", .Message = "installer was deleted"});
}

void Installers::apiInstallerDownloadGET(Request& req, Response& res) {
  const std::string name = CheckedName(req, res, "DOWNLOAD");
  if (name.empty()) return;
  // Lives until the handler returns, so an upload or deletion waits until ServeFile is done with
  // the file.
  ReadLock lock;
  auto index = LoadForReading(lock);
  if (!index.ok()) {
    if (o_.logger != nullptr) o_.logger->Errorf("API-Installer error loading index: %v", index.error());
    return respondErrorObject(res, 500, kLoadIndexFailed);
  }
  const auto& list = index->Installers;
  // A file that lies in the directory without an entry in the index is not served.
  if (std::none_of(list.begin(), list.end(), [&](const tInstaller& e) { return e.Filename == name; })) {
    return respondErrorObject(res, 404, "installer not found");
  }
  const std::string path = Path(name);
  struct stat st {};
  // The index may name a file that has been removed from the disk, and a directory of that name
  // must not be served either; both give 404.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return respondErrorObject(res, 404, "file not found");
  // Set after the last check, so the error responses above do not carry a download header.
  res.SetHeader("Content-Disposition", InstallerDisposition(name));
  ServeFile(req, res, path, name);
}

}  // namespace kestova::server::installers
