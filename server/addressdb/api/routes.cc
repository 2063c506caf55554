/*
 * Answers the HTTP routes of the address database: listing, updating, clearing and configuring
 * sources, and searching and browsing their data. AddressHandlers makes one shared Handlers object
 * and pairs each route name with a wrapper, which fetches the manager for each request and calls
 * the matching method. The methods work through the manager or one source and return as soon as an
 * error reply is sent. An update goes on after its reply, on its own thread as an UpdateTask, and
 * reports through the progress table.
 */
#include "server/addressdb/api/routes.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <thread>

#include "lib/context.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/record_builder.h"
#include "logging/logger.h"
#include "server/addressdb/api/progress.h"
#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/parse.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/manager/manager.h"
#include "server/core/http/router/api.h"

namespace kestova::addressdb::api {

namespace {

using server::Request;
using server::Response;
using Manager = server::AddressDatabaseManager;
using ManagerPtr = std::shared_ptr<Manager>;

// The body of PUT /sources/:id/auto-update.
struct AutoUpdateRequest {
  bool Enabled = false;
  int IntervalHours = 0;

  static const lib::RecordInfo& Describe() {
    using Self = AutoUpdateRequest;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("AutoUpdateRequest")
                                            .KESTOVA_FIELD(Enabled, "enabled", kAlways)
                                            .KESTOVA_FIELD(IntervalHours, "intervalHours", kAlways)
                                            .Build();
    return info;
  }
};

// 200 {"status":"success","data": what `write` writes}.
void ReplyData(Response& res, const std::function<void(json::Writer&)>& write) {
  server::respondSuccessWith(res, 200, "data", write);
}

template <class R>
void ReplyRecord(Response& res, const R& rec) {
  ReplyData(res, [&rec](json::Writer& w) { lib::WriteJSON(rec, w); });
}

// {"message": message[, "sourceId": id]}, keys in alphabetical order.
void ReplyMessage(Response& res, std::string_view message, const std::string* sourceID = nullptr) {
  ReplyData(res, [&](json::Writer& w) {
    w.BeginObject();
    w.Key("message");
    w.String(message);
    if (sourceID != nullptr) {
      w.Key("sourceId");
      w.String(*sourceID);
    }
    w.EndObject();
  });
}

// The update that route 3 started: it holds the manager, the source's busy
// flag and the log for its whole run, whatever happens to the server.
struct UpdateTask {
  ManagerPtr manager;
  std::shared_ptr<logging::Logger> logger;
  Manager::Lease lease;  // after `manager`: released first

  void Run() {
    // Copied now because the id is still needed after the lease is released.
    const std::string id = lease.id();
    // Built on the background context, so the end of the request that started the update does not
    // cancel it.
    auto [ctx, cancel] = lib::WithTimeout(lib::Background(), kUpdateLimit);
    lib::Status st = manager->Update(ctx, lease, [id](int percent, const std::string& message) {
      updateProgress(id, percent, message);
    });
    // Released before the entry is marked done, so that a client which sees the update finished
    // and starts another is not refused over a lease still held here. Until finishProgress runs,
    // the entry itself turns a second request away.
    lease.Release();
    if (!st.ok()) {
      finishProgress(id, st.message());
      if (logger) logger->Errorf("Address update failed: source=%s error=%v", id, st.error());
    } else {
      finishProgress(id, "");
      if (logger) logger->Infof("Address update completed: source=%s", id);
    }
    cancel();
  }
};

class Handlers {
 public:
  explicit Handlers(RoutesOptions opts) : opts_(std::move(opts)) {}

  // `self` must be the shared pointer that owns this object: each returned handler keeps a copy,
  // so the object lives as long as any of them.
  std::vector<std::pair<std::string, server::HandlerFunc>> All(const std::shared_ptr<Handlers>& self) {
    auto bind = [self](void (Handlers::*fn)(Request&, Response&, const ManagerPtr&)) -> server::HandlerFunc {
      return [self, fn](Request& req, Response& res) {
        // Asked for at each request, so the routes can be set up before the manager exists and
        // answer an internal error until it does. `m` keeps the manager alive until the method
        // returns.
        ManagerPtr m = self->opts_.manager ? self->opts_.manager() : nullptr;
        if (!m) return server::respondInternalError(req, res, lib::Error("address database manager not initialized"));
        ((*self).*fn)(req, res, m);
      };
    };
    return {
        {"apiAddressSourcesListGET", bind(&Handlers::ListGET)},
        {"apiAddressSourceGetGET", bind(&Handlers::GetGET)},
        {"apiAddressSourceUpdatePOST", bind(&Handlers::UpdatePOST)},
        {"apiAddressSourceClearDELETE", bind(&Handlers::ClearDELETE)},
        {"apiAddressProgressStreamGET", bind(&Handlers::StreamGET)},
        {"apiAddressSourceAutoUpdatePUT", bind(&Handlers::AutoUpdatePUT)},
        {"apiAddressSourceCheckUpdateGET", bind(&Handlers::CheckUpdateGET)},
        {"apiAddressStatsGET", bind(&Handlers::StatsGET)},
        {"apiAddressSearchGET", bind(&Handlers::SearchGET)},
        {"apiAddressSourceBrowseGET", bind(&Handlers::BrowseGET)},
    };
  }

 private:
  // Callers test the result for null, so a request without a log is still served.
  logging::Logger* Log(const Request& req) const { return opts_.logger ? opts_.logger.get() : req.appLog(); }
  const lib::Clock& Clock() const { return opts_.clock != nullptr ? *opts_.clock : lib::SystemClock(); }

  // The source of ":id"; a 404 "source not found" and null when unknown.
  static Manager::SourcePtr FindSource(Request& req, Response& res, const ManagerPtr& m) {
    Manager::SourcePtr src = m->GetSource(req.Param("id"));
    // On null the reply has already been sent, so the caller must return without writing another.
    if (!src) server::respondNotFound(req, res, "source");
    return src;
  }

  void ListGET(Request& req, Response& res, const ManagerPtr& m) {
    auto statuses = m->GetAllStatuses();
    if (!statuses.ok()) return server::respondInternalError(req, res, statuses.error());
    ReplyData(res, [&](json::Writer& w) {
      w.BeginArray();
      for (const auto& s : *statuses) lib::WriteJSON(s, w);
      w.EndArray();
    });
  }

  void GetGET(Request& req, Response& res, const ManagerPtr& m) {
    Manager::SourcePtr src = FindSource(req, res, m);
    if (!src) return;
    auto status = src->GetStatus();
    if (!status.ok()) return server::respondInternalError(req, res, status.error());
    ReplyRecord(res, *status);
  }

  void UpdatePOST(Request& req, Response& res, const ManagerPtr& m) {
    Manager::SourcePtr src = FindSource(req, res, m);
    if (!src) return;
    const std::string id = src->ID();
    // The table's entry and the source's busy flag are taken together, so
    // that neither a second request nor an automatic update runs beside it.
    Manager::Lease lease;
    // A running entry and a source held elsewhere both give false, and so the same reply. The
    // lambda runs under the progress table's lock: calling a progress function that locks the
    // table from it would deadlock.
    const bool started = startProgress(id, "update", Clock(), [&] {
      auto l = m->TryAcquire(id);
      if (!l.ok()) return false;
      lease = std::move(*l);
      return true;
    });
    if (!started) return server::respondBadRequest(req, res, "operation already in progress");

    // The task takes over the lease, so the source stays busy after this method has returned.
    auto task = std::make_shared<UpdateTask>(UpdateTask{m, opts_.logger, std::move(lease)});
    // Its own thread: up to six hours of work must not hold a worker.
    std::thread([task] { task->Run(); }).detach();
    ReplyMessage(res, "update started", &id);
  }

  void ClearDELETE(Request& req, Response& res, const ManagerPtr& m) {
    const std::string id = req.Param("id");
    // The table knows only the updates started by request. ClearData's busy error covers the rest,
    // such as an automatic update or a start that slips in between this check and the clearing.
    if (progressRunning(id)) return server::respondBadRequest(req, res, "operation in progress, cannot clear data");
    if (auto st = m->ClearData(id); !st.ok()) {
      if (lib::Is(st.error(), manager::ErrSourceBusy())) {
        return server::respondBadRequest(req, res, "operation in progress, cannot clear data");
      }
      return server::respondInternalError(req, res, st.error());
    }
    if (auto* log = Log(req)) log->Infof("Address data cleared: source=%s", id);
    ReplyMessage(res, "data cleared", &id);
  }

  // Does not use the manager, yet still answers an error without one, because the shared wrapper
  // checks for it first.
  void StreamGET(Request& req, Response& res, const ManagerPtr&) { apiAddressProgressStreamGET(req, res); }

  void AutoUpdatePUT(Request& req, Response& res, const ManagerPtr& m) {
    Manager::SourcePtr src = FindSource(req, res, m);
    if (!src) return;
    AutoUpdateRequest body;
    if (!server::bindJSON(req, res, body)) return;
    if (auto st = src->SetAutoUpdate(body.Enabled, body.IntervalHours); !st.ok()) {
      return server::respondInternalError(req, res, st.error());
    }
    // The new setting has already been accepted here, so a failed cache refresh is only logged and
    // the reply is still a success.
    if (auto st = m->UpdateSourceStatus(src->ID()); !st.ok()) {
      if (auto* log = Log(req)) log->Warnf("Failed to update status cache after auto-update config change: %v", st.error());
    }
    if (auto* log = Log(req)) {
      log->Infof("Address auto-update configured: source=%s enabled=%v interval=%dh", src->ID(), body.Enabled,
                 body.IntervalHours);
    }
    ReplyMessage(res, "auto-update configured");
  }

  void CheckUpdateGET(Request& req, Response& res, const ManagerPtr& m) {
    Manager::SourcePtr src = FindSource(req, res, m);
    if (!src) return;
    // Unlike the update, the check runs within the request and the reply waits for it, hence the
    // time limit.
    auto [ctx, cancel] = lib::WithTimeout(lib::Background(), kCheckUpdateLimit);
    auto info = src->CheckForUpdates(ctx);
    cancel();
    if (!info.ok()) return server::respondInternalError(req, res, info.error());
    ReplyRecord(res, *info);
  }

  void StatsGET(Request& req, Response& res, const ManagerPtr& m) {
    auto stats = m->GetStats();
    if (!stats.ok()) return server::respondInternalError(req, res, stats.error());
    ReplyRecord(res, *stats);
  }

  void SearchGET(Request& req, Response& res, const ManagerPtr& m) {
    const std::string q = req.Query("q").value_or("");
    if (q.empty()) return server::respondBadRequest(req, res, "query parameter 'q' is required");
    SearchOptions opts;
    opts.Limit = searchLimit(readQueryInt(req.Query("limit").value_or("")));
    opts.MinResults = 5;
    opts.Source = req.Query("source").value_or("");
    // Smart search is on unless the parameter is exactly "false"; "0" or "False" leave it on.
    opts.SmartSearch = req.Query("smart").value_or("") != "false";
    opts.Country = req.Query("country").value_or("");
    auto [ctx, cancel] = lib::WithTimeout(lib::Background(), kSearchLimit);
    auto results = m->Search(ctx, q, opts);
    cancel();
    if (!results.ok()) return server::respondInternalError(req, res, results.error());
    // Parsed here only for the reply's "parsedQuery"; the search above was given the raw text.
    const ParsedAddress parsed = ParseAddress(q);
    ReplyData(res, [&](json::Writer& w) {
      w.BeginObject();
      w.Key("count");
      w.Int(static_cast<std::int64_t>(results->size()));
      w.Key("parsedQuery");
      lib::WriteJSON(parsed, w);
      w.Key("query");
      w.String(q);
      w.Key("results");
      w.BeginArray();
      for (const SearchResult& r : *results) lib::WriteJSON(r, w);
      w.EndArray();
      w.EndObject();
    });
  }

  void BrowseGET(Request& req, Response& res, const ManagerPtr& m) {
    Manager::SourcePtr src = FindSource(req, res, m);
    if (!src) return;
    SharedDatabase db = src->GetDB();
    // A source can be known and still have no database, which is reported apart from the 404 of an
    // unknown one.
    if (!db) {
      return server::respondInternalError(req, res, lib::Errorf("database not initialized for source: %s", src->ID()));
    }
    BrowseOptions opts;
    opts.Query = req.Query("q").value_or("");
    opts.Offset = readQueryInt(req.Query("offset").value_or("")).value_or(0);
    opts.Limit = browseLimit(readQueryInt(req.Query("limit").value_or("")));
    auto [ctx, cancel] = lib::WithTimeout(lib::Background(), kBrowseLimit);
    auto page = BrowseDatabase(ctx, db, opts);
    cancel();
    if (!page.ok()) return server::respondInternalError(req, res, page.error());
    ReplyRecord(res, *page);
  }

  RoutesOptions opts_;
};

}  // namespace

// Reads a leading integer and ignores what follows its digits: " 42abc" gives 42 and "-7" gives
// -7. Text with no digit after the optional blanks and sign, such as "" or "abc", gives no value,
// and neither does a number outside the 32-bit range.
std::optional<int> readQueryInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t first = i;
  std::int64_t v = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // One above the maximum may pass because the sign is not applied yet: "-2147483648" needs it.
    // Checking after each digit also keeps v small enough for the next multiplication by ten to
    // fit in 64 bits, however long the text is.
    if (v > kMax + 1) return std::nullopt;
  }
  if (i == first) return std::nullopt;
  if (negative) v = -v;
  // Refuses the positive 2147483648 that the loop let through.
  if (v > kMax || v < -kMax - 1) return std::nullopt;
  return static_cast<int>(v);
}

// A value out of range falls back to the default instead of the nearest bound: 100 stays 100, but
// 150 gives 20.
int searchLimit(std::optional<int> v) { return v && *v >= 1 && *v <= 100 ? *v : 20; }

// Only the upper end is clamped: 5000 gives 1000, while a missing value, 0 or -3 gives the default
// of 100.
int browseLimit(std::optional<int> v) {
  if (!v || *v <= 0) return 100;
  return *v > 1000 ? 1000 : *v;
}

std::vector<std::pair<std::string, server::HandlerFunc>> AddressHandlers(RoutesOptions opts) {
  auto h = std::make_shared<Handlers>(std::move(opts));
  return h->All(h);
}

}  // namespace kestova::addressdb::api
