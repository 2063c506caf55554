/*
 * Answers the administrator's requests on manual stoplists. ManualStoplistHandlers creates one
 * shared Handlers object, and each function it returns keeps that object alive, fetches the
 * manager anew for the request and answers 500 when there is none. The chosen method then reads
 * path and body, calls the manager or the importer, logs the outcome and replies. Store failures
 * are sorted by the same four error kinds for the log level and for the status, so what is
 * answered 400 or 404 as a refusal is logged as a warning.
 */
#include "server/checks/manual/routes.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/checks/manual/importer.h"
#include "server/checks/manual/manual.h"
#include "server/checks/success_reply.h"
#include "server/core/http/router/api.h"

namespace kestova::server::manual {

namespace {

constexpr std::int64_t kDefaultImportInterval = 86400;

using checkroutes::ReplyData;
using checkroutes::ReplyMessage;

template <class R>
void ReplyRecord(Response& res, const R& rec) {
  ReplyData(res, [&rec](json::Writer& w) { lib::WriteJSON(rec, w); });
}

template <class R>
void ReplyRecords(Response& res, const std::vector<R>& recs) {
  // An empty vector is written as [], not null. The lambda borrows recs, so it may run only while
  // the caller's vector lives.
  ReplyData(res, [&recs](json::Writer& w) {
    w.BeginArray();
    for (const R& r : recs) lib::WriteJSON(r, w);
    w.EndArray();
  });
}

// A query value as a decimal integer; none when missing or unreadable.
std::optional<std::int64_t> QueryInt(const Request& req, std::string_view key) {
  auto text = req.Query(key);
  if (!text || text->empty()) return std::nullopt;
  std::int64_t v = 0;
  const char* end = text->data() + text->size();
  // from_chars takes a minus but no plus, so a leading plus is stepped over: "+5" gives 5. "5x"
  // stops before the end and a number too large for 64 bits sets ec; both give none, so the
  // caller's default applies.
  auto [p, ec] = std::from_chars(text->data() + (text->front() == '+' ? 1 : 0), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

// Whether a store failure is the caller's to mend (a missing list or
// record, a refused value) rather than the server's.
bool IsRefusal(const lib::Error& err) {
  // Must name the same errors as respondStoreFailure below. A kind added to just one of them would
  // be answered as a client's mistake but logged as a server error, or the reverse.
  return lib::Is(err, ErrRecordNotFound()) || lib::Is(err, ErrDataFileMissing()) ||
         lib::Is(err, ErrStoplistNotFound()) || lib::Is(err, ErrRefusedValue());
}

// A store failure answered by its cause: a missing list or record 404, a
// refused value 400 with the text that names the field, anything else the
// shared 500.
void respondStoreFailure(Request& req, Response& res, const lib::Error& err) {
  if (lib::Is(err, ErrRecordNotFound())) return respondNotFound(req, res, "record");
  if (lib::Is(err, ErrDataFileMissing())) return respondNotFound(req, res, "stoplist data file");
  if (lib::Is(err, ErrStoplistNotFound())) return respondNotFound(req, res, "stoplist");
  // Here the error's own text goes to the client, so whoever raises ErrRefusedValue writes for the
  // sender of the request.
  if (lib::Is(err, ErrRefusedValue())) return respondBadRequest(req, res, err.message());
  respondInternalError(req, res, err);
}

// The failure's log line: a refusal is the sender's mistake, a warning;
// anything else an error of the server.
template <class... Args>
void LogFailure(logging::Logger* log, const lib::Error& err, logging::Message format, const Args&... args) {
  if (log == nullptr) return;
  if (IsRefusal(err)) {
    // The error is passed last, so each format needs its placeholders for args first and a final
    // %v for the cause.
    log->Warnf(format, args..., err);
  } else {
    log->Errorf(format, args..., err);
  }
}

class Handlers {
 public:
  explicit Handlers(RoutesOptions opts) : opts_(std::move(opts)) {}

  // self is the shared pointer to this very object. Each returned function captures it, so the
  // object lives as long as the last of them, and no pointer leads back from it to them.
  std::vector<std::pair<std::string, HandlerFunc>> All(const std::shared_ptr<Handlers>& self) {
    auto bind = [self](void (Handlers::*fn)(Request&, Response&, ManualStoplistManager&)) -> HandlerFunc {
      return [self, fn](Request& req, Response& res) {
        // Fetched per request, because the manager may appear or go away while the server runs.
        // The local pointer keeps it alive until the method returns, even if the server drops it
        // meanwhile.
        std::shared_ptr<ManualStoplistManager> m = self->Manager();
        if (!m) return respondInternalError(req, res, lib::Error("manual stoplist manager not initialized"));
        ((*self).*fn)(req, res, *m);
      };
    };
    return {
        {"apiManualStoplistsListGET", bind(&Handlers::ListGET)},
        {"apiManualStoplistsCreatePOST", bind(&Handlers::CreatePOST)},
        {"apiManualStoplistsGetGET", bind(&Handlers::GetGET)},
        {"apiManualStoplistsUpdatePUT", bind(&Handlers::UpdatePUT)},
        {"apiManualStoplistsDeleteDELETE", bind(&Handlers::DeleteDELETE)},
        {"apiManualStoplistRecordsListGET", bind(&Handlers::RecordsListGET)},
        {"apiManualStoplistRecordsCreatePOST", bind(&Handlers::RecordsCreatePOST)},
        {"apiManualStoplistRecordsGetGET", bind(&Handlers::RecordsGetGET)},
        {"apiManualStoplistRecordsUpdatePUT", bind(&Handlers::RecordsUpdatePUT)},
        {"apiManualStoplistRecordsDeleteDELETE", bind(&Handlers::RecordsDeleteDELETE)},
        {"apiManualStoplistImportPOST", bind(&Handlers::ImportPOST)},
    };
  }

 private:
  std::shared_ptr<ManualStoplistManager> Manager() const {
    // An unset callback, a null manager and an object of another class all come out as null, which
    // the wrapper in All turns into a 500.
    return opts_.manager ? std::dynamic_pointer_cast<ManualStoplistManager>(opts_.manager()) : nullptr;
  }
  // The logger of the options wins over the request's own. The result can still be null, hence the
  // checks before each Infof.
  logging::Logger* Log(const Request& req) const { return opts_.logger != nullptr ? opts_.logger : req.appLog(); }

  void ListGET(Request& req, Response& res, ManualStoplistManager& m) {
    auto lists = m.ListStoplists();
    if (!lists.ok()) {
      LogFailure(Log(req), lists.error(), "Failed to list manual stoplists: %v");
      return respondStoreFailure(req, res, lists.error());
    }
    ReplyRecords(res, *lists);
  }

  void CreatePOST(Request& req, Response& res, ManualStoplistManager& m) {
    ManualStoplist list;
    if (!bindJSON(req, res, list)) return;
    // A name sent by the client is kept as it is; "system" stands in only for an empty one.
    if (list.CreatedBy.empty()) list.CreatedBy = "system";
    if (auto st = m.CreateStoplist(list); !st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to create manual stoplist: %v");
      return respondStoreFailure(req, res, st.error());
    }
    if (auto* log = Log(req)) {
      log->Infof("Manual stoplist created: name=%s type=%s by=%s", list.Name, list.Type, list.CreatedBy);
    }
    // Written from list after CreateStoplist has worked on it, so the reply shows the uuid and the
    // defaults given there.
    ReplyRecord(res, list);
  }

  void GetGET(Request& req, Response& res, ManualStoplistManager& m) {
    auto list = m.GetStoplist(req.Param("uuid"));
    if (!list.ok()) return respondNotFound(req, res, "stoplist");
    ReplyRecord(res, *list);
  }

  void UpdatePUT(Request& req, Response& res, ManualStoplistManager& m) {
    const std::string uuid = req.Param("uuid");
    ManualStoplist body;
    if (!bindJSON(req, res, body)) return;
    // UpdateStoplist also accepts a uuid it does not know and then leaves a list entry without a
    // data file, so the list has to be looked up first. This also supplies the fields copied
    // below.
    auto stored = m.GetStoplist(uuid);
    if (!stored.ok()) {
      if (lib::Is(stored.error(), ErrStoplistNotFound())) return respondNotFound(req, res, "stoplist");
      LogFailure(Log(req), stored.error(), "Failed to update manual stoplist %s: %v", uuid);
      return respondStoreFailure(req, res, stored.error());
    }
    // What the server keeps itself stays as stored.
    body.UUID = stored->UUID;
    // The body replaces the whole entry. A further field that the server keeps has to be copied
    // here too, or a client could overwrite it.
    body.CreatedAt = stored->CreatedAt;
    body.CreatedBy = stored->CreatedBy;
    body.RecordCount = stored->RecordCount;
    body.LastImport = stored->LastImport;
    body.ImportStatus = stored->ImportStatus;
    body.ImportError = stored->ImportError;
    body.DatabaseSize = stored->DatabaseSize;
    // Runs before the store is touched, so a refused body leaves the stored list unchanged and
    // shares the failure path with UpdateStoplist below.
    lib::Status st = ValidateStoplist(body);
    if (st.ok()) {
      // An imported list sent without an interval, or with 0, gets the default; another value is
      // kept, and a local list keeps its 0.
      if (body.Type == kTypeImported && body.ImportInterval == 0) body.ImportInterval = kDefaultImportInterval;
      st = m.UpdateStoplist(body);
    }
    if (!st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to update manual stoplist %s: %v", uuid);
      return respondStoreFailure(req, res, st.error());
    }
    if (auto* log = Log(req)) log->Infof("Manual stoplist updated: uuid=%s name=%s", uuid, body.Name);
    ReplyRecord(res, body);
  }

  void DeleteDELETE(Request& req, Response& res, ManualStoplistManager& m) {
    const std::string uuid = req.Param("uuid");
    std::string name;
    // The name has to be read before the deletion and serves the log alone. If the lookup fails,
    // the deletion still goes ahead, and DeleteStoplist alone decides the reply.
    if (auto list = m.GetStoplist(uuid); list.ok()) {
      name = list->Name;
    } else if (auto* log = Log(req)) {
      log->Warnf("Failed to get stoplist %s for logging: %v", uuid, list.error());
    }
    if (auto st = m.DeleteStoplist(uuid); !st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to delete manual stoplist %s: %v", uuid);
      return respondStoreFailure(req, res, st.error());
    }
    if (auto* log = Log(req)) log->Infof("Manual stoplist deleted: uuid=%s name=%s", uuid, name);
    ReplyMessage(res, "Stoplist deleted successfully");
  }

  void RecordsListGET(Request& req, Response& res, ManualStoplistManager& m) {
    const std::string uuid = req.Param("uuid");
    // Missing or unreadable text counts as 0, and so does a negative offset.
    std::int64_t offset = QueryInt(req, "offset").value_or(0);
    if (offset < 0) offset = 0;
    std::int64_t limit = QueryInt(req, "limit").value_or(100);
    // A limit outside 1 to 1000 falls back to the default instead of the nearest bound: 5000 gives
    // 100, not 1000.
    if (limit < 1 || limit > 1000) limit = 100;
    auto records = m.ListRecords(uuid, offset, limit);
    if (!records.ok()) {
      LogFailure(Log(req), records.error(), "Failed to list records for stoplist %s: %v", uuid);
      return respondStoreFailure(req, res, records.error());
    }
    ReplyRecords(res, *records);
  }

  void RecordsCreatePOST(Request& req, Response& res, ManualStoplistManager& m) {
    const std::string uuid = req.Param("uuid");
    StoplistRecord record;
    if (!bindJSON(req, res, record)) return;
    if (record.AddedBy.empty()) record.AddedBy = "system";
    if (auto st = m.AddRecord(uuid, record); !st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to add record to stoplist %s: %v", uuid);
      return respondStoreFailure(req, res, st.error());
    }
    if (auto* log = Log(req)) log->Infof("Record added to manual stoplist %s by %s", uuid, record.AddedBy);
    // Replies with the record as AddRecord left it, including the uuid under which it can be
    // fetched.
    ReplyRecord(res, record);
  }

  void RecordsGetGET(Request& req, Response& res, ManualStoplistManager& m) {
    auto record = m.GetRecord(req.Param("uuid"), req.Param("recordUuid"));
    if (!record.ok()) {
      // A missing list or data file is named as such; without this the reply would blame the
      // record.
      if (lib::Is(record.error(), ErrStoplistNotFound()) || lib::Is(record.error(), ErrDataFileMissing()))
        return respondStoreFailure(req, res, record.error());
      return respondNotFound(req, res, "record");
    }
    ReplyRecord(res, *record);
  }

  void RecordsUpdatePUT(Request& req, Response& res, ManualStoplistManager& m) {
    const std::string uuid = req.Param("uuid");
    const std::string recordUUID = req.Param("recordUuid");
    StoplistRecord record;
    if (!bindJSON(req, res, record)) return;
    // The path decides which record is changed; a uuid in the body is overwritten.
    record.UUID = recordUUID;
    if (auto st = m.UpdateRecord(uuid, record); !st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to update record %s in stoplist %s: %v", recordUUID, uuid);
      return respondStoreFailure(req, res, st.error());
    }
    if (auto* log = Log(req)) log->Infof("Record %s updated in manual stoplist %s", recordUUID, uuid);
    ReplyRecord(res, record);
  }

  void RecordsDeleteDELETE(Request& req, Response& res, ManualStoplistManager& m) {
    const std::string uuid = req.Param("uuid");
    const std::string recordUUID = req.Param("recordUuid");
    if (auto st = m.DeleteRecord(uuid, recordUUID); !st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to delete record %s from stoplist %s: %v", recordUUID, uuid);
      return respondStoreFailure(req, res, st.error());
    }
    if (auto* log = Log(req)) log->Infof("Record %s deleted from manual stoplist %s", recordUUID, uuid);
    ReplyMessage(res, "Record deleted successfully");
  }

  // The manager goes unused, but the signature must match the member pointer that bind takes. An
  // import therefore also needs a manager to exist.
  void ImportPOST(Request& req, Response& res, ManualStoplistManager&) {
    // Fetched per request like the manager, and held here so that the importer outlives the whole
    // import.
    std::shared_ptr<server::ManualStoplistImporter> importer = opts_.importer ? opts_.importer() : nullptr;
    if (!importer) return respondInternalError(req, res, lib::Error("manual stoplist importer not initialized"));
    const std::string uuid = req.Param("uuid");
    if (auto* log = Log(req)) log->Infof("Manual import triggered for stoplist %s", uuid);
    lib::ContextPtr ctx = opts_.stopSignal ? opts_.stopSignal() : nullptr;
    // Reached without a stop signal callback as well as when the callback returns null, so the
    // importer gets a context in either case.
    if (!ctx) ctx = lib::Background();
    // The import runs inside the request: the reply is sent after it has ended, however long that
    // takes.
    if (auto st = importer->ImportFromURL(ctx, uuid); !st.ok()) {
      LogFailure(Log(req), st.error(), "Failed to import stoplist %s: %v", uuid);
      // The import's own cause (its texts carry no credentials of the
      // address) also stays readable in the list's importError.
      if (IsRefusal(st.error())) return respondStoreFailure(req, res, st.error());
      // Unlike other 500 replies this one shows the cause, for example "import already running",
      // so the administrator learns why nothing was imported.
      return respondError(req, res, 500, st.error(), st.error().message());
    }
    if (auto* log = Log(req)) log->Infof("Manual import completed successfully for stoplist %s", uuid);
    ReplyMessage(res, "Import completed successfully");
  }

  // Shared by all handlers and read by requests that may run at the same time; being const, it
  // needs no lock. The callbacks inside must bear concurrent calls themselves.
  const RoutesOptions opts_;
};

}  // namespace

std::vector<std::pair<std::string, HandlerFunc>> ManualStoplistHandlers(RoutesOptions opts) {
  // Once this returns, the functions in the vector are the sole owners of the object.
  auto h = std::make_shared<Handlers>(std::move(opts));
  return h->All(h);
}

}  // namespace kestova::server::manual
