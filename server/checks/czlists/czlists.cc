/*
 * Fetches a list's ZIP into the downloads folder, turns its table into an index file keyed by
 * document number, and answers look-ups from that file. The checker and the rebuild share nothing
 * in memory and meet at the index file: the checker keeps it open read-only, while a rebuild needs
 * it read-write. A list therefore has to be closed in the checker before its rebuild and reopened
 * afterwards. Each list has its own slot and lock, so work on one doesn't hold up look-ups in the
 * other. A ListInfo row supplies the file, bucket, query and wording that differ between them.
 */
#include "server/checks/czlists/czlists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/checks/czlists/csv.h"
#include "server/checks/czlists/zip.h"
#include "server/core/http/router/filename.h"

namespace kestova::server::czlists {

namespace {

// What differs between the two lists.
struct ListInfo {
  std::string_view type;      // "cz-passport"
  std::string_view file;      // "passports.db"
  std::string_view bucket;    // "passports"
  std::string_view query;     // "typ_dokladu=2"
  std::string_view closed;    // "passports database not initialized"
  std::string_view records;   // "passport records"
  // Used as a format string with the ZIP's path as its one argument, so it must keep exactly one
  // %s.
  std::string_view parsing;   // "Parsing passports from: %s"
  // Also a format string; the %w takes the store's error, so it has to stay in the text.
  std::string_view deleting;  // "failed to delete old passports bucket: %w"
};

constexpr ListInfo kPassports{"cz-passport",
                              "passports.db",
                              "passports",
                              "typ_dokladu=2",
                              "passports database not initialized",
                              "passport records",
                              "Parsing passports from: %s",
                              "failed to delete old passports bucket: %w"};
constexpr ListInfo kIDCards{"cz-op",
                            "id-cards.db",
                            "id-cards",
                            "typ_dokladu=0",
                            "ID cards database not initialized",
                            "ID card records",
                            "Parsing ID cards from: %s",
                            "failed to delete old id-cards bucket: %w"};

// A value other than kPassports gets the ID card row, the same split that SlotOf makes, so the two
// must change together if a list is added.
const ListInfo& Info(List list) { return list == List::kPassports ? kPassports : kIDCards; }

// Compared byte for byte with a row's first field. A heading with a byte-order mark in front is a
// different string and is stored like a number.
constexpr std::string_view kHeaderNumber = "Číslo dokladu";

// Creates a folder with its parents, mode 0755.
lib::Status MakeDir(const std::string& dir) {
  std::error_code ec;
  // A folder that already exists is no error, so this can run before every download and rebuild.
  // The chmod below sets the mode of the folder itself whatever the umask took away.
  std::filesystem::create_directories(dir, ec);
  if (ec) return lib::Errorf("mkdir %s: %s", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return {};
}

}  // namespace

std::string BaseDir(const std::string& dataDir) { return lib::JoinPath({dataDir, "stop-list", "cz-invalid-docs"}); }

std::string DatabasePath(const std::string& dataDir, List list) {
  return lib::JoinPath({BaseDir(dataDir), Info(list).file});
}

const lib::Error& ErrNoListAddress() {
  // Built on the first call and shared from then on, so the callers wrap one and the same error
  // object.
  static const lib::Error err(
      "no address of the ministry's list files is set (installation setting czInvalidDocsHost)");
  return err;
}

std::string ListURL(std::string_view host, std::string_view listType) {
  // An unknown type leaves info null and gives the empty address, which downloadCZInvalidDocs
  // answers with ErrNoListAddress before it touches the disk.
  const ListInfo* info = listType == kPassports.type ? &kPassports : listType == kIDCards.type ? &kIDCards : nullptr;
  if (info == nullptr || host.empty()) return {};
  std::string base(host);
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.find("://") == std::string::npos) base = "https://" + base;
  return base + "/neplatne-doklady/ViewFile.aspx?" + std::string(info->query);
}

// ---- StoplistChecker -----------------------------------------------------------

lib::Status StoplistChecker::OpenLocked(List list, Slot& slot) {
  const std::string path = DatabasePath(data_dir_, list);
  auto db = OpenListStore(path, ListAccess::kReadOnly, kWaitForever);
  if (!db.ok()) return lib::Errorf("failed to open %s: %w", Info(list).file, db.error());
  slot.db = std::move(*db);
  return {};
}

// The caller must hold slot.mu exclusively; then no look-up is still inside a transaction when the
// handle is dropped. Closing a closed list succeeds.
lib::Status StoplistChecker::CloseLocked(List list, Slot& slot) {
  if (!slot.db) return {};
  slot.db.reset();  // the handle is forgotten whatever happens
  (void)list;
  return {};
}

lib::Status StoplistChecker::OpenAtStart() {
  std::vector<std::string> failures;
  bool any = false;
  for (List list : {List::kPassports, List::kIDCards}) {
    Slot& slot = SlotOf(list);
    std::unique_lock lock(slot.mu);
    if (!slot.db) {
      if (auto st = OpenLocked(list, slot); !st.ok()) failures.push_back(st.message());
    }
    // A list that was open before the call counts as well, not just one opened here.
    any = any || slot.db != nullptr;
  }
  // One open list is enough for success, and the other's failure is then not reported. With
  // passports.db alone, ID card look-ups answer that their database is not initialized.
  if (any || failures.empty()) return {};
  return lib::Error(lib::Join(failures, "; "));
}

lib::Status StoplistChecker::Close(List list) {
  Slot& slot = SlotOf(list);
  std::unique_lock lock(slot.mu);
  return CloseLocked(list, slot);
}

lib::Status StoplistChecker::Close() {
  std::vector<std::string> failures;
  // The second list is closed even if the first one fails, and both failures end up in one
  // message.
  if (auto st = Close(List::kPassports); !st.ok()) failures.push_back(lib::Sprintf("failed to close passports DB: %v", st));
  if (auto st = Close(List::kIDCards); !st.ok()) failures.push_back(lib::Sprintf("failed to close ID cards DB: %v", st));
  if (failures.empty()) return {};
  return lib::Errorf("errors closing databases: [%s]", lib::Join(failures, " "));
}

lib::Status StoplistChecker::Reopen(List list) {
  Slot& slot = SlotOf(list);
  // Held while the open waits for a running rebuild, so look-ups of this
  // list wait for its end.
  std::unique_lock lock(slot.mu);
  (void)CloseLocked(list, slot);
  // If the open fails the slot stays empty, and look-ups in this list answer the "not initialized"
  // error until a later open succeeds.
  return OpenLocked(list, slot);
}

lib::Status StoplistChecker::Reopen() {
  std::vector<std::string> failures;
  // The lists are taken one after the other and their locks are not held together. While the first
  // waits for its file, the second still answers from its old handle.
  for (List list : {List::kPassports, List::kIDCards}) {
    if (auto st = Reopen(list); !st.ok()) failures.push_back(st.message());
  }
  if (failures.empty()) return {};
  return lib::Error(lib::Join(failures, "; "));
}

lib::Result<StoplistLookup> StoplistChecker::Look(List list, std::string_view number) {
  const ListInfo& info = Info(list);
  Slot& slot = SlotOf(list);
  // Held until the return, so Close and Reopen can't take the handle away during the transaction.
  std::shared_lock lock(slot.mu);
  if (!slot.db) return lib::Error(std::string(info.closed));
  std::optional<std::string> value;
  bool have_bucket = true;
  lib::Status st = slot.db->View([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, info.bucket);
    if (!bucket.ok()) {
      // Any failure of getBucket counts as a missing bucket. The flag carries it past View, so the
      // caller gets the fixed text below and not the store's own error.
      have_bucket = false;
      return {};
    }
    auto v = bucket->Get(number);
    if (!v.ok()) return v.error();
    // Moved into an owned string because it is read after the transaction has ended.
    value = std::move(*v);
    return {};
  });
  if (!st.ok()) return st.error();
  if (!have_bucket) return lib::Errorf("%s bucket not found", info.bucket);
  StoplistLookup out;
  // A number that isn't listed is a success with Found false and an empty Code, not an error.
  if (!value) return out;
  out.Found = true;
  // For passports being listed is enough and the stored value isn't looked at. For ID cards its
  // first byte decides, and case matters: "N" gives CZ_OP_NEW, "O" gives CZ_OP_OLD, "X" or an
  // empty value gives CZ_OP.
  if (list == List::kPassports) {
    out.Code = "CZ_PASY";
  } else if (!value->empty() && (*value)[0] == 'N') {
    out.Code = "CZ_OP_NEW";
  } else if (!value->empty() && (*value)[0] == 'O') {
    out.Code = "CZ_OP_OLD";
  } else {
    out.Code = "CZ_OP";
  }
  return out;
}

lib::Result<StoplistLookup> StoplistChecker::CheckPassport(std::string_view documentNumber) {
  return Look(List::kPassports, documentNumber);
}

lib::Result<StoplistLookup> StoplistChecker::CheckIDCard(std::string_view documentNumber) {
  return Look(List::kIDCards, documentNumber);
}

lib::Result<std::shared_ptr<StoplistChecker>> NewStoplistChecker(const std::string& dataDir) {
  auto checker = std::make_shared<StoplistChecker>(dataDir);
  // The opens wait without limit, so this doesn't return while a rebuild still holds one of the
  // files.
  if (auto st = checker->OpenAtStart(); !st.ok()) return lib::Errorf("failed to open databases: %w", st.error());
  return checker;
}

// ---- Download -------------------------------------------------------------------

std::string extractFilenameFromResponse(const httpclient::Response& res, std::string_view listType, lib::Time now,
                                        logging::Logger* log) {
  const std::string header = res.Get("Content-Disposition");
  if (auto at = header.find("filename="); at != std::string::npos) {
    std::string_view name(header);
    // 9 is the length of "filename=". From `attachment; filename="a.zip"; size=10` this leaves
    // `"a.zip"; size=10`, the cut at ";" leaves `"a.zip"`, and the two loops leave a.zip. The view
    // points into header, which has to outlive it.
    name.remove_prefix(at + 9);
    name = name.substr(0, name.find(';'));
    while (!name.empty() && name.front() == '"') name.remove_prefix(1);
    while (!name.empty() && name.back() == '"') name.remove_suffix(1);
    auto clean = sanitizeFilename(name);
    if (clean.ok()) return *clean;
    if (log != nullptr) log->Warnf("Download filename rejected: %q (%v), using the dated name", name, clean.error());
  }
  // The layout is a pattern written as a sample date, not a fixed day: 5 March 2024 gives
  // 2024-03-05.
  const std::string date = lib::FormatLayout(now.Local(), "2006-01-02");
  if (listType == kIDCards.type) return lib::Sprintf("OP_%s.zip", date);
  if (listType == kPassports.type) return lib::Sprintf("PASY_%s.zip", date);
  return lib::Sprintf("%s_%s.zip", listType, date);
}

lib::Result<std::string> downloadCZInvalidDocs(const lib::ContextPtr& ctx, const std::string& dataDir,
                                               std::string_view listType, const std::string& url,
                                               const DownloadOptions& opts) {
  if (url.empty()) return lib::Errorf("failed to create request: %w", ErrNoListAddress());
  const std::string dir = lib::JoinPath({BaseDir(dataDir), "downloads"});
  if (auto st = MakeDir(dir); !st.ok()) return lib::Errorf("failed to create downloads directory: %w", st.error());
  // A name of our own that no sanitised download name can take (they never
  // start with a dot and an underscore together with this pid suffix).
  const std::string tmp = lib::JoinPath({dir, lib::Sprintf("._download-%s-%d.part", listType, ::getpid())});

  httpclient::Client client({.Timeout = opts.Timeout, .Proxy = opts.Proxy, .MaxBodyBytes = opts.MaxBytes});
  auto res = client.Download(ctx, {.URL = url}, tmp);
  if (!res.ok()) {
    // Passing the size cap is worded as a failed read of the response; other client errors are
    // worded as a failed download.
    if (lib::Is(res.error(), httpclient::ErrResponseTooLarge())) {
      return lib::Errorf("failed to read response: %w", res.error());
    }
    return lib::Errorf("failed to download: %w", res.error());
  }
  // Any status but 200 is refused, other 2xx codes included. The temporary file is removed because
  // a body sent with that status may already be in it.
  if (res->Status != 200) {
    ::unlink(tmp.c_str());
    return lib::Errorf("HTTP %d", res->Status);
  }
  const lib::Clock& clock = opts.Clock != nullptr ? *opts.Clock : lib::SystemClock();
  const std::string name = extractFilenameFromResponse(*res, listType, clock.Now(), opts.Log);
  const std::string path = lib::JoinPath({dir, name});
  // Both paths are in one folder, so the rename replaces an older file of the same name in one
  // step, and a reader sees either the old ZIP or the new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, because the unlink below may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return lib::Errorf("failed to write file: %w", lib::SysError("rename", path, err));
  }
  (void)lib::SyncDir(dir);
  if (opts.Log != nullptr) {
    opts.Log->Infof("Downloaded CZ invalid docs (%s): %s (%d bytes)", listType, name, res->BodyBytes);
  }
  return path;
}

// ---- Rebuild --------------------------------------------------------------------

std::shared_ptr<StoplistParser> NewStoplistParser(const std::string& dataDir, ParserOptions opts) {
  return std::make_shared<StoplistParser>(dataDir, opts);
}

lib::Status StoplistParser::ParseAndIndexPassports(const std::string& zipPath) {
  return ParseAndIndex(List::kPassports, zipPath);
}

lib::Status StoplistParser::ParseAndIndexIDCards(const std::string& zipPath) {
  return ParseAndIndex(List::kIDCards, zipPath);
}

lib::Status StoplistParser::ParseAndIndex(List list, const std::string& zipPath) {
  const ListInfo& info = Info(list);
  if (opts_.Log != nullptr) opts_.Log->Infof(logging::Message(info.parsing), zipPath);

  // The table is opened before the index file, so a ZIP without one never
  // waits for the file.
  auto entry = extractCSVFromZip(zipPath, opts_.MaxCSVBytes);
  if (!entry.ok()) return lib::Errorf("failed to extract CSV: %w", entry.error());

  if (auto st = MakeDir(BaseDir(data_dir_)); !st.ok()) return lib::Errorf("failed to create base directory: %w", st.error());
  const std::string path = DatabasePath(data_dir_, list);
  // Waits up to DbWait for the file. A checker in this same process that still has the list open
  // blocks it too, and the open then ends in a timeout.
  auto db = OpenListStore(path, ListAccess::kReadWrite, opts_.DbWait);
  if (!db.ok()) return lib::Errorf("failed to open BoltDB: %w", db.error());
  // Comes before the transaction, whose getBucket expects the bucket to exist; on a new file there
  // is none yet.
  if (auto st = (*db)->CreateBuckets({std::string(info.bucket)}); !st.ok()) {
    return lib::Errorf("failed to index records: %w", st.error());
  }

  std::uint64_t count = 0;
  std::unique_ptr<CSVEntry> table = std::move(*entry);
  lib::Status st = (*db)->Update([&](WriteTxn& txn) -> lib::Status {
    // The callback can run twice, so the count starts again with each run.
    count = 0;
    if (!table) {  // a second run after the map grew reads the table again
      auto again = extractCSVFromZip(zipPath, opts_.MaxCSVBytes);
      if (!again.ok()) return lib::Errorf("failed to extract CSV: %w", again.error());
      table = std::move(*again);
    }
    // Takes the table out of the outer variable, since a run uses up its source. A second run then
    // finds table null and extracts the CSV again.
    std::unique_ptr<CSVEntry> reading = std::move(table);
    auto bucket = getBucket(txn, info.bucket);
    if (!bucket.ok()) return lib::Errorf("failed to index records: %w", bucket.error());
    // Clearing and refilling share one transaction: numbers that have left the list disappear, and
    // an error further down brings the old rows back.
    if (auto cleared = bucket->Clear(); !cleared.ok()) {
      return lib::Errorf(info.deleting, cleared.error());
    }
    CSVReader reader(reading->Source());
    std::vector<std::string> row;
    for (;;) {
      auto more = reader.Next(row);
      if (!more.ok()) {
        // The source is the ZIP entry, so its failure is an extraction error; otherwise the
        // table's text itself is malformed.
        if (reader.SourceFailed()) return lib::Errorf("failed to extract CSV: %w", more.error());
        return lib::Errorf("failed to parse CSV: failed to parse CSV: %w", more.error());
      }
      if (!*more) break;
      // Such rows are passed over without an error and aren't counted: ";N" has no number, and the
      // heading may turn up anywhere in the table.
      if (row.size() < 2 || row[0].empty() || row[0] == kHeaderNumber) continue;
      // The number is the key and the second column the value; further columns are dropped. A
      // repeated number overwrites the earlier value but still raises count, so the count can
      // exceed the number of keys.
      if (auto put = bucket->Put(row[0], row[1]); !put.ok()) return lib::Errorf("failed to index records: %w", put.error());
      ++count;
    }
    return {};
  });
  // Lets go of the file on success and failure alike, before anything is reported.
  db->reset();
  if (!st.ok()) {
    // Errors of the table keep their own wording; the store's are wrapped once.
    const std::string& m = st.error().message();
    // The prefix alone decides, so a new error raised inside the transaction must start with
    // "failed to " or it is wrapped as an indexing error.
    if (m.starts_with("failed to ")) return st;
    return lib::Errorf("failed to index records: %w", st.error());
  }
  if (opts_.Log != nullptr) opts_.Log->Infof("Indexed %d %s into %s", count, info.records, path);
  return {};
}

}  // namespace kestova::server::czlists
