/*
 * Serves the administrator's requests about the three stop lists kept on disk: one of EU
 * sanctions, and two of invalid Czech passports and ID cards. The list id in the request picks the
 * branch, which turns it into a store path and a bucket. An update or a removal works on that
 * store between a Close and a Reopen of the shared checker, while overview and search open the
 * store read-only for themselves. A search streams the bucket through a matcher that both filters
 * records and fills the rows of the reply. The handlers share one options object, which they read
 * and never change.
 */
#include "server/checks/officiallists/routes.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "logging/logger.h"
#include "server/checks/czlists/czlists.h"
#include "server/checks/sanctions/sanctions.h"
#include "server/checks/success_reply.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/liststore.h"

namespace kestova::server::officiallists {

const lib::RecordInfo& Blacklist::Describe() {
  using Self = Blacklist;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. Fields are marked kAlways, so a list that has no store yet still reports its zero count
  // and size instead of dropping the keys.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Blacklist")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(SourceURL, "sourceUrl", kAlways)
                                          .KESTOVA_FIELD(LastUpdate, "lastUpdate", kAlways)
                                          .KESTOVA_FIELD(FilePath, "filePath", kAlways)
                                          .KESTOVA_FIELD(AutoUpdate, "autoUpdate", kAlways)
                                          .KESTOVA_FIELD(RecordCount, "recordCount", kAlways)
                                          .KESTOVA_FIELD(DatabaseSize, "databaseSize", kAlways)
                                          .KESTOVA_FIELD(LastParsed, "lastParsed", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& DatabaseEntry::Describe() {
  using Self = DatabaseEntry;
  // One row type serves both kinds of list, and kOmitEmpty keeps the unused half out of the reply:
  // a passport row carries just documentNumber and invalidDate, a sanctions row the names,
  // programme and the like that were found.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("DatabaseEntry")
                                          .KESTOVA_FIELD(DocumentNumber, "documentNumber", kOmitEmpty)
                                          .KESTOVA_FIELD(InvalidDate, "invalidDate", kOmitEmpty)
                                          .KESTOVA_FIELD(EntityID, "entityId", kOmitEmpty)
                                          .KESTOVA_FIELD(WholeName, "wholeName", kOmitEmpty)
                                          .KESTOVA_FIELD(LatinName, "latinName", kOmitEmpty)
                                          .KESTOVA_FIELD(FirstName, "firstName", kOmitEmpty)
                                          .KESTOVA_FIELD(LastName, "lastName", kOmitEmpty)
                                          .KESTOVA_FIELD(BirthDate, "birthDate", kOmitEmpty)
                                          .KESTOVA_FIELD(BirthYear, "birthYear", kOmitEmpty)
                                          .KESTOVA_FIELD(Nationality, "nationality", kOmitEmpty)
                                          .KESTOVA_FIELD(Programme, "programme", kOmitEmpty)
                                          .KESTOVA_FIELD(ProgrammeName, "programmeName", kOmitEmpty)
                                          .KESTOVA_FIELD(EUReferenceNumber, "euReferenceNumber", kOmitEmpty)
                                          .KESTOVA_FIELD(Regulation, "regulation", kOmitEmpty)
                                          .KESTOVA_FIELD(Remark, "remark", kOmitEmpty)
                                          .Build();
  return info;
}

namespace {

struct AutoUpdateBody {
  // Starts as false, so the flag is switched on only when the request body sets it.
  bool AutoUpdate = false;
  static const lib::RecordInfo& Describe() {
    using Self = AutoUpdateBody;
    static const lib::RecordInfo info =
        lib::RecordBuilder<Self>("AutoUpdateBody").KESTOVA_FIELD(AutoUpdate, "autoUpdate", kOmitEmpty).Build();
    return info;
  }
};

using checkroutes::ReplyData;
using checkroutes::ReplyMessage;

// The modification time and size of a file; none when it is missing.
bool FileInfo(const std::string& path, lib::Time& mtime, std::int64_t& size) {
  struct stat st {};
  // A directory or other special file counts as missing too. On false neither output has been
  // touched, so the caller's initial values stand.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mtime = lib::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  size = static_cast<std::int64_t>(st.st_size);
  return true;
}

bool IsDir(const std::string& path) {
  // The error_code overload does not throw on a file system error; a path that cannot be examined
  // gives false, the same as one that does not exist.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  // lexically_normal folds "." and ".." by text alone and follows no symbolic links, so
  // "/data/./lists/../cz" becomes "/data/cz". If the working directory cannot be read, the path
  // comes back as given.
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// Holds the options for all the endpoints and has no other state, so concurrent requests share
// nothing that changes here. Objects are made through OfficialListHandlers, since All needs the
// shared pointer that owns them.
class Handlers {
 public:
  explicit Handlers(RoutesOptions opts) : opts_(std::move(opts)) {}

  std::vector<std::pair<std::string, HandlerFunc>> All(const std::shared_ptr<Handlers>& self) {
    // Each returned function copies self, and that is what keeps the object alive once
    // OfficialListHandlers has returned. The object does not store the functions, so no ownership
    // cycle forms.
    auto bind = [self](void (Handlers::*fn)(Request&, Response&)) -> HandlerFunc {
      return [self, fn](Request& req, Response& res) { ((*self).*fn)(req, res); };
    };
    return {
        {"apiBlacklistsListGET", bind(&Handlers::ListGET)},
        {"apiBlacklistUpdatePOST", bind(&Handlers::UpdatePOST)},
        {"apiBlacklistUpdateAllPOST", bind(&Handlers::UpdateAllPOST)},
        {"apiBlacklistClearDELETE", bind(&Handlers::ClearDELETE)},
        {"apiBlacklistAutoUpdatePOST", bind(&Handlers::AutoUpdatePOST)},
        {"apiBlacklistSearchGET", bind(&Handlers::SearchGET)},
    };
  }

 private:
  // A logger given in the options wins over the one of the request. The result may be null, which
  // is why callers test it before they log.
  logging::Logger* Log(const Request& req) const { return opts_.logger != nullptr ? opts_.logger : req.appLog(); }

  std::shared_ptr<czlists::StoplistChecker> CZChecker() const {
    // Null has two causes here: no getter was configured, or the getter gave nothing or a checker
    // of another class. Callers treat both as there being no checker to close or reopen. The
    // getter is asked each time, so a checker installed later is picked up.
    return opts_.stoplistChecker ? std::dynamic_pointer_cast<czlists::StoplistChecker>(opts_.stoplistChecker())
                                 : nullptr;
  }
  std::shared_ptr<sanctions::SanctionsChecker> EUChecker() const {
    return opts_.sanctionsChecker ? std::dynamic_pointer_cast<sanctions::SanctionsChecker>(opts_.sanctionsChecker())
                                  : nullptr;
  }

  // ---- overview ----

  Blacklist Fill(std::string_view id, std::string_view name, std::string_view type, std::string_view description,
                 std::string sourceURL, std::string folder, const std::string& dbPath, std::string_view bucket,
                 bool flag) const {
    // Fills the fixed texts and the flag first and the store's figures after, so each early return
    // still gives a usable row. A list that was never downloaded shows its name and source with
    // zero size and count.
    Blacklist b;
    b.ID = id;
    b.Name = name;
    b.Type = type;
    b.Description = description;
    b.SourceURL = std::move(sourceURL);
    b.AutoUpdate = flag;
    // Tested before the move on the next line, which leaves folder without its value.
    const bool dir = IsDir(folder);
    b.FilePath = std::move(folder);
    lib::Time mtime;
    std::int64_t size = 0;
    if (!dir || !FileInfo(dbPath, mtime, size)) return b;
    // Both times come from the modification time of the store file, so they are equal in every row
    // built here.
    b.LastUpdate = mtime;
    b.LastParsed = mtime;
    b.DatabaseSize = size;
    // A store that cannot be opened within the read-only timeout costs the row its record count
    // alone; the file's size and times are already set.
    auto db = OpenListStore(dbPath, ListAccess::kReadOnly, opts_.config->GetDatabaseReadOnlyTimeout());
    if (!db.ok()) return b;
    (void)(*db)->View([&](ReadTxn& txn) -> lib::Status {
      auto bk = getBucket(txn, bucket);
      if (!bk.ok()) return {};
      auto n = bk->Count();
      if (n.ok()) b.RecordCount = static_cast<std::int64_t>(*n);
      return {};
    });
    return b;
  }

  Blacklist getEUSanctionsInfo() const {
    return Fill(kEUSanctionsID, "EU sankční seznamy", "eu-sanctions",
                "Evropská unie - sankční seznamy osob a organizací",
                sanctions::ListURL(opts_.euSanctionsHost, opts_.euSanctionsToken), sanctions::BaseDir(opts_.dataDir),
                sanctions::DatabasePath(opts_.dataDir), sanctions::kBucketEntities,
                opts_.config->IsEUSanctionsAutoUpdateEnabled());
  }

  Blacklist getBlacklistInfo(czlists::List list) const {
    // Any value other than kPassports is handled as the ID card list, here and in UpdateCZ, so a
    // new enum value would need its own branch in both.
    const bool pass = list == czlists::List::kPassports;
    return Fill(pass ? kCZPassportsID : kCZIDCardsID, pass ? "Neplatné české pasy" : "Neplatné české občanské průkazy",
                pass ? czlists::kListTypePassport : czlists::kListTypeIDCard,
                pass ? "MV ČR - databáze ztracených, odcizených a zneplatněných cestovních pasů"
                     : "MV ČR - databáze ztracených, odcizených a zneplatněných občanských průkazů",
                czlists::ListURL(opts_.czInvalidDocsHost, pass ? czlists::kListTypePassport : czlists::kListTypeIDCard),
                Absolute(czlists::BaseDir(opts_.dataDir)), czlists::DatabasePath(opts_.dataDir, list),
                pass ? "passports" : "id-cards",
                pass ? opts_.config->IsCZPassportsAutoUpdateEnabled() : opts_.config->IsCZIDCardsAutoUpdateEnabled());
  }

  void ListGET(Request&, Response& res) {
    std::vector<Blacklist> lists = {getEUSanctionsInfo(), getBlacklistInfo(czlists::List::kPassports),
                                    getBlacklistInfo(czlists::List::kIDCards)};
    ReplyData(res, [&lists](json::Writer& w) {
      w.BeginArray();
      for (const Blacklist& b : lists) lib::WriteJSON(b, w);
      w.EndArray();
    });
  }

  // ---- updates ----

  // Download, then close, rebuild and reopen the EU index; the checker
  // answers meanwhile from its old index except during the rebuild. The
  // first failure, logged.
  lib::Status UpdateEU(logging::Logger* log) {
    sanctions::DownloaderOptions dopts{.Host = opts_.euSanctionsHost,
                                       .Token = opts_.euSanctionsToken,
                                       .Proxy = opts_.proxy,
                                       .DbWait = opts_.config->GetStoplistDbTimeout(),
                                       .Clock = opts_.clock};
    // The parser gets a plain pointer to the adapter, so the adapter is declared first and is
    // destroyed after it. With no logger the pointer is null.
    std::unique_ptr<sanctions::Logger> adapter;
    if (log != nullptr) adapter = std::make_unique<sanctions::LoggerAdapter<logging::Logger>>(*log);
    sanctions::EUSanctionsParser parser(opts_.dataDir, adapter.get(), dopts);
    // The download comes before the checker is closed. When it fails the function returns at once,
    // and the running checker has not been disturbed.
    auto xml = parser.DownloadEUSanctions();
    if (!xml.ok()) {
      if (log) log->Errorf("Failed to download EU sanctions: %v", xml.error());
      return xml.error();
    }
    // Looked up after the download, which may take long, so that a checker installed in the
    // meantime is closed and reopened as well.
    std::shared_ptr<sanctions::SanctionsChecker> checker = EUChecker();
    if (checker) {
      // A failed close is logged and the rebuild is tried all the same; its own status then tells
      // whether the update worked.
      if (auto st = checker->Close(); !st.ok() && log) log->Warnf("Failed to close EU sanctions checker before update: %v", st);
    }
    lib::Status built = parser.ParseAndIndexEUSanctions(*xml);
    if (!built.ok() && log) log->Errorf("Failed to index EU sanctions: %v", built);
    if (built.ok() && log) log->Info("EU sanctions blacklist updated successfully");
    // Reopen runs whether or not the rebuild succeeded, because the checker was closed above and
    // would otherwise stay closed after a failed rebuild.
    if (checker) {
      if (auto st = checker->Reopen(); !st.ok()) {
        if (log) log->Warnf("Failed to reload EU sanctions checker: %v", st);
      } else if (log) {
        log->Info("EU sanctions checker reloaded successfully");
      }
    } else if (built.ok()) {
      // Reached when no checker existed, for example when the server started without the list. It
      // is created after a good rebuild only, and handed over through the setter if there is one.
      auto made = sanctions::NewSanctionsChecker(opts_.dataDir);
      if (!made.ok()) {
        if (log) log->Warnf("Failed to create EU sanctions checker: %v", made.error());
      } else if (opts_.setSanctionsChecker) {
        opts_.setSanctionsChecker(*made);
        if (log) log->Info("EU sanctions checker created");
      }
    }
    // The caller learns the result of the rebuild alone. A checker that could not be reopened or
    // created appears in the log, and the request still counts as a success.
    return built;
  }

  // The same for one Czech list; `done` is logged after a successful rebuild.
  lib::Status UpdateCZ(logging::Logger* log, czlists::List list, std::string_view done) {
    const bool pass = list == czlists::List::kPassports;
    const std::string_view type = pass ? czlists::kListTypePassport : czlists::kListTypeIDCard;
    // Ties the download to the server's stop signal when one is supplied. Without it the
    // background context is used, which is never cancelled, so the configured timeout is what
    // remains to bound the download.
    lib::ContextPtr ctx = opts_.stopSignal ? opts_.stopSignal() : nullptr;
    if (!ctx) ctx = lib::Background();
    auto zip = czlists::downloadCZInvalidDocs(
        ctx, opts_.dataDir, type, czlists::ListURL(opts_.czInvalidDocsHost, type),
        {.Timeout = opts_.config->GetBlacklistDownloadTimeout(), .Proxy = opts_.proxy, .Clock = opts_.clock, .Log = log});
    if (!zip.ok()) {
      if (log) log->Errorf(pass ? "Failed to update CZ invalid passports: %v" : "Failed to update CZ invalid ID cards: %v",
                           zip.error());
      return zip.error();
    }
    std::shared_ptr<czlists::StoplistChecker> checker = CZChecker();
    if (checker) {
      // The list is passed to Close and later to Reopen, as one checker object serves both Czech
      // lists. The two calls must name the same list.
      if (auto st = checker->Close(list); !st.ok() && log) log->Warnf("Failed to close stoplist checker before update: %v", st);
    }
    czlists::StoplistParser parser(opts_.dataDir, {.DbWait = opts_.config->GetStoplistDbTimeout(), .Log = log});
    lib::Status built = pass ? parser.ParseAndIndexPassports(*zip) : parser.ParseAndIndexIDCards(*zip);
    if (!built.ok() && log) {
      log->Errorf(pass ? "Failed to index CZ invalid passports: %v" : "Failed to index CZ invalid ID cards: %v", built);
    }
    if (built.ok() && log) log->Info(done);
    if (checker) {
      if (auto st = checker->Reopen(list); !st.ok()) {
        if (log) log->Warnf("Failed to reload stoplist checker: %v", st);
      } else if (log) {
        log->Info("Stoplist checker reloaded successfully");
      }
    } else if (built.ok()) {
      auto made = czlists::NewStoplistChecker(opts_.dataDir);
      if (!made.ok()) {
        if (log) log->Warnf("Failed to create stoplist checker: %v", made.error());
      } else if (opts_.setStoplistChecker) {
        opts_.setStoplistChecker(*made);
        if (log) log->Info("Stoplist checker created");
      }
    }
    return built;
  }

  // The administrator sees why an update failed: a missing list address is
  // theirs to mend (400), anything else is the download's or rebuild's own
  // cause (500).
  static void respondUpdateFailed(Request& req, Response& res, const lib::Error& err) {
    // Is also looks through wrapped errors, so the missing address is recognised when a lower
    // layer has added its own context to it.
    if (lib::Is(err, czlists::ErrNoListAddress()) || lib::Is(err, sanctions::ErrNoListAddress())) {
      return respondBadRequest(req, res, err.message());
    }
    respondError(req, res, 500, err, err.message());
  }

  void UpdatePOST(Request& req, Response& res) {
    const std::string id = req.Param("id");
    logging::Logger* log = Log(req);
    if (log) log->Infof("Manual blacklist update requested for: %s", id);
    if (id == kEUSanctionsID) {
      // The update runs within the request, so the reply is sent after the download and rebuild
      // have ended.
      if (auto st = UpdateEU(log); !st.ok()) return respondUpdateFailed(req, res, st.error());
      return ReplyMessage(res, "EU sanctions updated successfully");
    }
    if (id == kCZIDCardsID || id == kCZPassportsID) {
      const bool pass = id == kCZPassportsID;
      if (auto st = UpdateCZ(log, pass ? czlists::List::kPassports : czlists::List::kIDCards,
                             pass ? "CZ invalid passports blacklist updated successfully"
                                  : "CZ invalid ID cards blacklist updated successfully");
          !st.ok()) {
        return respondUpdateFailed(req, res, st.error());
      }
      return ReplyMessage(res, "Blacklist updated successfully");
    }
    respondBadRequest(req, res, "Unknown blacklist ID");
  }

  void UpdateAllPOST(Request& req, Response& res) {
    logging::Logger* log = Log(req);
    if (log) log->Info("Manual update of all blacklists requested");
    // Collects the ids that failed instead of stopping at the first, so one unreachable source
    // does not keep the other lists from being updated. If the first and last fail, the message
    // names those two ids, parted by a comma, and the second list keeps its new data.
    std::vector<std::string> failed;
    if (!UpdateEU(log).ok()) failed.emplace_back(kEUSanctionsID);
    if (!UpdateCZ(log, czlists::List::kIDCards, "CZ invalid ID cards indexed successfully").ok()) {
      failed.emplace_back(kCZIDCardsID);
    }
    if (!UpdateCZ(log, czlists::List::kPassports, "CZ invalid passports indexed successfully").ok()) {
      failed.emplace_back(kCZPassportsID);
    }
    if (!failed.empty()) {
      std::string ids;
      for (const std::string& f : failed) ids += (ids.empty() ? "" : ", ") + f;
      return respondError(req, res, 500, lib::Errorf("blacklist update failed: %s", ids),
                          "Blacklist update failed: " + ids);
    }
    ReplyMessage(res, "All blacklists updated successfully");
  }

  // ---- removal ----

  void ClearDELETE(Request& req, Response& res) {
    const std::string id = req.Param("id");
    logging::Logger* log = Log(req);
    if (log) log->Infof("Clear blacklist data requested for: %s", id);
    std::string path;
    // At most one of eu and cz is set, according to the id. The later steps test both pointers and
    // so need no second look at the id; list has meaning only while cz is set.
    std::shared_ptr<sanctions::SanctionsChecker> eu;
    std::shared_ptr<czlists::StoplistChecker> cz;
    czlists::List list = czlists::List::kPassports;
    if (id == kEUSanctionsID) {
      path = sanctions::DatabasePath(opts_.dataDir);
      eu = EUChecker();
      if (eu) {
        if (auto st = eu->Close(); !st.ok() && log) log->Warnf("Failed to close EU sanctions checker: %v", st);
      }
    } else if (id == kCZPassportsID || id == kCZIDCardsID) {
      list = id == kCZPassportsID ? czlists::List::kPassports : czlists::List::kIDCards;
      path = czlists::DatabasePath(opts_.dataDir, list);
      cz = CZChecker();
      if (cz) {
        if (auto st = cz->Close(list); !st.ok() && log) log->Warnf("Failed to close stoplist checker: %v", st);
      }
    } else {
      return respondBadRequest(req, res, "Unknown blacklist ID");
    }
    // Must come after the Close calls above, so that the checker is not holding the store open
    // while its file is removed.
    if (auto st = RemoveListStore(path); !st.ok()) {
      if (log) log->Errorf("Failed to remove database file %s: %v", path, st);
      // The file is still there: the list goes on answering from it.
      if (eu) (void)eu->Reopen();
      if (cz) (void)cz->Reopen(list);
      return respondInternalError(req, res, st.error());
    }
    // The store is gone by now and the removal counts as done, so a failed reopen is logged as a
    // warning and does not turn the reply into an error.
    if (eu) {
      if (auto st = eu->Reopen(); !st.ok() && log) log->Warnf("Failed to reopen EU sanctions checker: %v", st);
    }
    if (cz) {
      if (auto st = cz->Reopen(list); !st.ok() && log) log->Warnf("Failed to reopen stoplist checker: %v", st);
    }
    if (log) log->Infof("Blacklist %s data cleared successfully", id);
    ReplyMessage(res, "Blacklist data cleared successfully");
  }

  // ---- auto-update flag ----

  void AutoUpdatePOST(Request& req, Response& res) {
    const std::string id = req.Param("id");
    AutoUpdateBody body;
    if (!bindJSON(req, res, body)) return;
    logging::Logger* log = Log(req);
    if (log) log->Infof("Auto-update toggle requested for %s: %v", id, body.AutoUpdate);
    // Consulted only if saving fails. It separates an id that is not one of the three lists,
    // answered with 400, from a setting that could not be stored, answered as an internal error.
    const bool known = id == kEUSanctionsID || id == kCZPassportsID || id == kCZIDCardsID;
    if (auto st = opts_.config->SetStoplistAutoUpdate(id, body.AutoUpdate); !st.ok()) {
      if (log) log->Warnf("Failed to save auto-update setting for %s: %v", id, st);
      if (!known) return respondBadRequest(req, res, lib::Sprintf("Unknown blacklist ID: %s", id));
      return respondInternalError(req, res, st.error());
    }
    if (log) log->Infof("Auto-update setting for %s saved: %v", id, body.AutoUpdate);
    ReplyMessage(res, "Auto-update setting saved");
  }

  // ---- search ----

  void SearchGET(Request& req, Response& res) {
    const std::string id = req.Param("id");
    const std::string q = req.Query("q").value_or("");
    std::int64_t offset = 0;
    // Text that is missing, malformed or negative leaves the default of 0 and raises no error.
    if (auto v = parseIntParam(req.Query("offset").value_or("")); v.ok() && *v >= 0) offset = *v;
    std::int64_t limit = 100;
    // A value outside 1 to 1000 is not moved to the nearest bound but dropped for the default:
    // limit=5000 gives 100, as does limit=0. The upper bound also caps the memory that
    // searchBlacklistDatabase reserves for the page.
    if (auto v = parseIntParam(req.Query("limit").value_or("")); v.ok() && *v >= 1 && *v <= 1000) limit = *v;
    // Counts code points, not bytes, so 100 accented letters are accepted although they take more
    // than 100 bytes in UTF-8.
    if (lib::RuneCount(q) > 100) return respondBadRequest(req, res, "Search query too long (max 100 characters)");

    const lib::Duration wait = opts_.config->GetStoplistDbTimeout();
    // A starting value that each branch that goes on to the reply overwrites; an unknown id
    // returns before it is read.
    lib::Result<SearchPage> page = lib::Error("unknown list");
    if (id == kEUSanctionsID) {
      const std::string needle = lib::ToLowerUnicode(q);
      page = searchBlacklistDatabase(
          sanctions::DatabasePath(opts_.dataDir), sanctions::kBucketEntities,
          [&needle](std::string_view, std::string_view value, DatabaseEntry* e) {
            // Compares against the whole stored record in lower case, not just the names, so a
            // reference number or programme code also matches. An empty query matches each record
            // and so pages through the full list.
            if (!needle.empty() && lib::ToLowerUnicode(value).find(needle) == std::string::npos) return false;
            // e is null for a match that lies outside the page. The fields are then not extracted,
            // and the match is merely counted.
            if (e) *e = extractEUSanctionsFields(value);
            return true;
          },
          offset, limit, wait);
    } else if (id == kCZPassportsID || id == kCZIDCardsID) {
      const bool pass = id == kCZPassportsID;
      // Document numbers are compared with the query in upper case and the key is taken as stored,
      // so "ab12" finds a key "AB123456". The match may start anywhere in the key, and the date in
      // the value is not searched.
      const std::string needle = lib::ToUpperUnicode(q);
      page = searchBlacklistDatabase(
          czlists::DatabasePath(opts_.dataDir, pass ? czlists::List::kPassports : czlists::List::kIDCards),
          pass ? "passports" : "id-cards",
          [&needle](std::string_view key, std::string_view value, DatabaseEntry* e) {
            if (!needle.empty() && key.find(needle) == std::string_view::npos) return false;
            if (e) {
              e->DocumentNumber = key;
              e->InvalidDate = value;
            }
            return true;
          },
          offset, limit, wait);
    } else {
      return respondBadRequest(req, res, "Unknown blacklist ID");
    }
    if (!page.ok()) {
      if (auto* log = Log(req)) log->Errorf("Database search failed for %s: %v", id, page.error());
      return respondInternalError(req, res, page.error());
    }
    ReplyData(res, [&](json::Writer& w) {
      w.BeginObject();
      w.Key("results");
      w.BeginArray();
      for (const DatabaseEntry& e : page->results) lib::WriteJSON(e, w);
      w.EndArray();
      // The number of all matches, not of the rows sent. The offset and limit that follow are the
      // values in force after the defaults, so a client can see when its own were not used.
      w.Key("totalResults");
      w.Int(page->total);
      w.Key("offset");
      w.Int(offset);
      w.Key("limit");
      w.Int(limit);
      w.EndObject();
    });
  }

  const RoutesOptions opts_;
};

// Views of string literals, which live as long as the program, so no text is copied or owned.
struct Programme {
  std::string_view code, name;
};

// Some programmes appear under two codes, as BLR and BELARUS do, and some pairs differ slightly in
// name, as PRK and NORTHKOREA do. Codes are unique, so the order of rows does not affect the
// lookup.
constexpr Programme kProgrammes[] = {
    {"RUS", "Rusko (omezující opatření)"},
    {"BLR", "Bělorusko"},
    {"IRN", "Írán"},
    {"PRK", "Severní Korea (KLDR)"},
    {"SYR", "Sýrie"},
    {"LBY", "Libye"},
    {"AFG", "Afghánistán"},
    {"MLI", "Mali"},
    {"CAR", "Středoafrická republika"},
    {"YEM", "Jemen"},
    {"SOM", "Somálsko"},
    {"SDN", "Specially Designated Nationals"},
    {"AL-QAIDA", "Al-Káida"},
    {"TALIBAN", "Tálibán"},
    {"ISIL", "Islámský stát (ISIL/Da'esh)"},
    {"BOSNIA", "Bosna a Hercegovina"},
    {"BURMA", "Myanmar (Barma)"},
    {"CHINA", "Čína"},
    {"VENEZUELA", "Venezuela"},
    {"BELARUS", "Bělorusko"},
    {"NORTHKOREA", "Severní Korea"},
    {"AFGHANISTAN", "Afghánistán"},
    {"CONGO", "Demokratická republika Kongo"},
    {"EGYPT", "Egypt"},
    {"ERITREA", "Eritrea"},
    {"GUINEA", "Guinea"},
    {"GUINEABISS", "Guinea-Bissau"},
    {"HAITI", "Haiti"},
    {"IRAQ", "Irák"},
    {"LEBANON", "Libanon"},
    {"LIBYA", "Libye"},
    {"MOLDOVA", "Moldavsko"},
    {"MONTENEGRO", "Černá Hora"},
    {"NICARAGUA", "Nikaragua"},
    {"RUSSIA", "Rusko"},
    {"SERBIA", "Srbsko"},
    {"SOUTHSUDAN", "Jižní Súdán"},
    {"SUDAN", "Súdán"},
    {"TUNISIA", "Tunisko"},
    {"UKRAINE", "Ukrajina (separatistické regiony)"},
    {"ZIMBABWE", "Zimbabwe"},
    {"IRAN", "Írán"},
    {"SYRIA", "Sýrie"},
};
// Stops the build when a row is added or lost without the count being changed too.
static_assert(sizeof(kProgrammes) / sizeof(kProgrammes[0]) == 43);

// The text after the first `"key":"` up to the next double quote.
std::string Field(std::string_view text, std::string_view key) {
  // The opening quote is part of the pattern, so the key Year does not match inside "BirthYear".
  // The value must be a string that follows the colon directly: "LogicalID":"13" gives 13, while
  // "LogicalID":13 or a space after the colon gives an empty result.
  const std::string pattern = "\"" + std::string(key) + "\":\"";
  const std::size_t at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  const std::size_t start = at + pattern.size();
  const std::size_t end = text.find('"', start);
  // When the closing quote is missing, the rest of the text is taken.
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

}  // namespace

std::vector<std::pair<std::string, HandlerFunc>> OfficialListHandlers(RoutesOptions opts) {
  // The shared pointer is passed to the object's own method so that the returned functions can
  // hold it; h itself ends with this call.
  auto h = std::make_shared<Handlers>(std::move(opts));
  return h->All(h);
}

lib::Result<std::int64_t> parseIntParam(std::string_view text) {
  // Reads leading blanks, one optional sign and then digits, and stops at the first other
  // character. What follows the number is ignored, so " 12abc" gives 12, while an empty text or a
  // sign alone is an error.
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t digits = i;
  std::int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    const int d = text[i] - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at 922337203685477580 a
    // next digit of 7 passes and gives INT64_MAX, while 8 is refused. As the sign is applied last,
    // the lowest INT64 value is refused as well.
    if (v > (INT64_MAX - d) / 10) return lib::Error("integer out of range");
    v = v * 10 + d;
    ++i;
  }
  if (i == digits) return lib::Error("invalid integer");
  return negative ? -v : v;
}

DatabaseEntry extractEUSanctionsFields(std::string_view stored) {
  // Each field is searched from the start of the record, so the first occurrence of a key counts
  // when a record holds several names or birth dates. A key that is absent leaves its field empty,
  // and the reply then omits it.
  DatabaseEntry e;
  e.Programme = Field(stored, "Programme");
  e.EntityID = Field(stored, "LogicalID");
  e.EUReferenceNumber = Field(stored, "EUReferenceNumber");
  e.WholeName = Field(stored, "WholeName");
  e.LatinName = Field(stored, "LatinName");
  e.BirthYear = Field(stored, "Year");
  e.Nationality = Field(stored, "CountryIso2Code");
  // Needs Programme to be filled already. The raw code stays in its own field beside the readable
  // name.
  e.ProgrammeName = getSanctionProgrammeName(e.Programme);
  return e;
}

std::string getSanctionProgrammeName(std::string_view code) {
  for (const Programme& p : kProgrammes) {
    // The comparison is exact and case matters. A code that is not in the table is returned
    // unchanged, so the reader still sees something, and an empty code gives an empty name.
    if (p.code == code) return std::string(p.name);
  }
  return std::string(code);
}

lib::Result<SearchPage> searchBlacklistDatabase(const std::string& path, std::string_view bucket,
                                                const RecordMatcher& matcher, std::int64_t offset,
                                                std::int64_t limit, lib::Duration wait) {
  // A list that was never downloaded has no records yet, which is no fault.
  std::error_code ec;
  // When the check itself fails, ec is set and the code goes on to open the store, so that a real
  // fault is reported and not shown as an empty list.
  if (!std::filesystem::exists(path, ec) && !ec) return SearchPage{};
  auto db = OpenListStore(path, ListAccess::kReadOnly, wait);
  if (!db.ok()) return lib::Errorf("failed to open database: %w", db.error());
  SearchPage page;
  // Expects a limit that is not negative, since the cast would turn a negative one into a huge
  // size. SearchGET passes 1 to 1000.
  page.results.reserve(static_cast<std::size_t>(limit));
  lib::Status st = (*db)->View([&](ReadTxn& txn) -> lib::Status {
    auto bk = getBucket(txn, bucket);
    // Unlike a missing file, a store without the expected bucket is an error, because it does
    // exist but does not hold the list.
    if (!bk.ok()) return lib::Errorf("%s bucket not found", bucket);
    return bk->ForEach([&](std::string_view key, std::string_view value) -> lib::Status {
      // Worked out before total is raised, so total is here the zero-based position of the next
      // match. With offset 2, limit 2 and five matches, the third and fourth are kept and total
      // ends at 5.
      const bool wanted = page.total >= offset && static_cast<std::int64_t>(page.results.size()) < limit;
      DatabaseEntry entry;
      if (!matcher(key, value, wanted ? &entry : nullptr)) return {};
      ++page.total;
      if (wanted) page.results.push_back(std::move(entry));
      // The walk goes on after the page is full, because the total needs each match. A search
      // therefore reads the whole bucket whatever the limit.
      return {};
    });
  });
  if (!st.ok()) return st.error();
  return page;
}

}  // namespace kestova::server::officiallists
