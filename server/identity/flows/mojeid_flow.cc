// The MojeID relay poller and the handling of one provider callback.
#include "server/identity/flows/mojeid_flow.h"

#include <shared_mutex>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "lib/record_builder.h"
#include "lib/json.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/identity/flows/bounded_call.h"
#include "server/identity/mojeid/claims.h"
#include "server/identity/mojeid/client.h"
#include "server/transactions/status.h"

namespace kestova::server::flows {

namespace {

// Fetches provider callbacks from the relay and carries each one through to the operator's
// confirmation. The polling loop first expires idle transactions, then asks the relay, but only
// while a MojeID transaction is in processing, and starts a task for each callback received. A
// task takes the lock of its transaction, then exchanges the code for a token, fetches the claims,
// maps them into the document and runs the checks. Tasks for different transactions may overlap;
// those for the same one take turns through LockFor.
constexpr std::string_view kSource = "CZ_MOJEID";
constexpr std::string_view kSaveContext = "processMojeIDCallback";

// Whether `datasetUUID` names a MojeID dataset of any group with MojeID on.
// The caller holds the configuration's read lock.
bool IsMojeIDDataset(const tConfig& cfg, std::string_view datasetUUID) {
  for (const tConfigGroup& g : cfg.groups) {
    if (!g.IsDatasourceEnabled(kSource)) continue;
    for (const tCZMojeIDDataset& d : g.datasourceCzMojeId.datasets)
      if (d.uuid == datasetUUID) return true;
  }
  return false;
}

// What a callback needs of its group.
struct Credentials {
  std::string clientID, clientSecret, redirectURL;
  std::vector<std::string> attributes;
};

// Takes the configuration's read lock itself, so the caller must not hold it. It returns copies
// that stay valid after the unlock. An unknown group, or one with MojeID off, gives empty
// credentials, and an unknown dataset gives empty attributes.
Credentials CredentialsOf(const tConfig& cfg, std::string_view groupUUID, std::string_view datasetUUID) {
  std::shared_lock lock(cfg.lock);
  Credentials c;
  for (const tConfigGroup& g : cfg.groups) {
    if (g.uuid != groupUUID || !g.IsDatasourceEnabled(kSource)) continue;
    const tConfigDatasourceCzMojeID& m = g.datasourceCzMojeId;
    c.clientID = m.clientId;
    c.clientSecret = m.clientSecret;
    c.redirectURL = m.redirectUrl;
    for (const tCZMojeIDDataset& d : m.datasets) {
      if (d.uuid == datasetUUID) {
        c.attributes = d.attributes;
        break;
      }
    }
    break;
  }
  return c;
}

}  // namespace

// The description is built on the first call and shared afterwards; initialization of a local
// static is thread-safe.
const lib::RecordInfo& RelayCallback::Describe() {
  using Self = RelayCallback;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("RelayCallback")
                                          .KESTOVA_FIELD(Code, "code", kOmitEmpty)
                                          .KESTOVA_FIELD(State, "state", kOmitEmpty)
                                          .KESTOVA_FIELD(Error, "error", kOmitEmpty)
                                          .KESTOVA_FIELD(ErrorDescription, "error_description", kOmitEmpty)
                                          .KESTOVA_FIELD(Timestamp, "timestamp", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& RelayPollResponse::Describe() {
  using Self = RelayPollResponse;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("RelayPollResponse")
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(Callbacks, "callbacks", kOmitEmpty)
                                          .Build();
  return info;
}

// Gives either the filled record or the parser's error, so a caller never sees a half-filled
// answer.
lib::Result<RelayPollResponse> ParseRelayPollResponse(std::string_view body) {
  RelayPollResponse out;
  if (lib::Status st = lib::FromJSON(body, out); !st.ok()) return st.error();
  return out;
}

MojeIDRelay::MojeIDRelay(MojeIDFlowDeps deps) : deps_(std::move(deps)) {}

// Blocks its thread until `ctx` ends the sleep. The first tick comes one interval after the start,
// and an interval of zero or less becomes one second, which keeps the loop from spinning.
void MojeIDRelay::startMojeIDRelayPolling(TransactionProcessor& p, const lib::ContextPtr& ctx) {
  lib::Duration interval = p.config().GetMojeIDRelayPollInterval();
  if (interval <= lib::Duration::zero()) interval = std::chrono::seconds(1);
  const lib::Clock& clock = p.clock();
  lib::Time next = clock.Now().Add(interval);
  for (;;) {
    if (!clock.SleepUntil(next, *ctx)) return;
    // Before the poll, so a transaction that has just expired no longer counts as waiting and
    // causes no request.
    expireMojeIDTransactions(p);
    pollMojeIDRelay(p, ctx);
    const lib::Time now = clock.Now();
    // Planned from the last due time, so the work does not shift the rhythm: with a 1 s interval,
    // a tick due at 10 that ends at 10.3 is followed by one at 11. If it ends at 13.5, the next
    // runs at once, and the missed ones are not made up for.
    next = next.Add(interval);
    if (next < now) next = now;
  }
}

// Picks transactions by their data source type, whereas the poll goes by their dataset.
void MojeIDRelay::expireMojeIDTransactions(TransactionProcessor& p) {
  // Collected first and handled after Range has returned, because the handling changes the same
  // transactions through the store.
  std::vector<TransactionPtr> waiting;
  p.store().Range([&](const std::string&, const TransactionPtr& tx) {
    if (tx->TransactionInfo.DataSourceType == kSource && tx->TransactionInfo.Status == kStatusProcessing)
      waiting.push_back(tx);
    return true;
  });
  for (const TransactionPtr& tx : waiting) {
    if (!p.isTransactionExpired(tx)) continue;
    p.sendTransactionMessage(tx, kMojeIDExpiredText);
    const lib::Time now = p.clock().Now();
    // Counts the failure itself as use, so the idle time starts again from here.
    p.store().Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
    p.markTransactionFailure(tx, kErrorTimeout, kTextTransactionExpired);
    document::TransactionInfo info;
    // Read after the failure was marked, so the notification carries the failed status and its
    // error.
    p.store().Read(tx, [&](const document::Transaction& t) { info = t.TransactionInfo; });
    p.notifyTransactionCompleted(&info);
  }
}

// One request for the whole installation, however many transactions wait. Errors are dropped
// without a trace, as the next tick asks again.
void MojeIDRelay::pollMojeIDRelay(TransactionProcessor& p, const lib::ContextPtr& ctx) {
  tConfig& cfg = p.config();
  std::string relayURL, installationID;
  bool waiting = false;
  {
    // Held across the scan because IsMojeIDDataset needs it, and released at the end of the block
    // so that the HTTP request does not keep writers of the configuration waiting.
    std::shared_lock lock(cfg.lock);
    relayURL = cfg.MojeIDRelayURL;
    installationID = cfg.InstallationID;
    if (relayURL.empty() || installationID.empty()) return;
    p.store().Range([&](const std::string&, const TransactionPtr& tx) {
      if (tx->TransactionInfo.Status == kStatusProcessing && IsMojeIDDataset(cfg, tx->TransactionInfo.DatasetUUID))
        waiting = true;
      // One match is enough; returning false ends the scan.
      return !waiting;
    });
  }
  if (!waiting) return;

  httpclient::ClientOptions o;
  o.Timeout = cfg.GetMojeIDRelayHTTPTimeout();
  o.RootsPEM = deps_.RelayRootsPEM;
  httpclient::Client client(o);
  httpclient::Request req;
  req.URL = lib::Sprintf("%s/api/v1/poll/%s", relayURL, installationID);
  auto res = client.Do(ctx, req);
  if (!res.ok() || res->Status != 200) return;
  auto answer = ParseRelayPollResponse(res->Body);
  if (!answer.ok() || answer->Status != "success") return;
  for (const RelayCallback& cb : answer->Callbacks) {
    // `cb` is captured by copy, since `answer` is gone when the task runs. The relay object and
    // the processor are captured by reference and must outlive the task.
    p.RunTask([this, &p, cb] { processMojeIDCallback(p, cb); });
  }
}

// The map holds weak pointers, so a mutex lives only as long as some task holds it. Each call
// first sweeps out the dead entries, which keeps the map from growing with every transaction seen.
std::shared_ptr<std::mutex> MojeIDRelay::LockFor(const std::string& id) {
  std::lock_guard lock(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->second.expired())
      it = locks_.erase(it);
    else
      ++it;
  }
  // Two tasks with the same id get the same mutex as long as one of them still holds it; mu_ makes
  // the lookup and the insertion one step.
  std::shared_ptr<std::mutex> m = locks_[id].lock();
  if (m == nullptr) {
    m = std::make_shared<std::mutex>();
    locks_[id] = m;
  }
  return m;
}

// The outermost frame of a task: exceptions are logged here and go no further.
void MojeIDRelay::processMojeIDCallback(TransactionProcessor& p, const RelayCallback& cb) {
  try {
    // Declared before the guard and so destroyed after it: the mutex is unlocked before its last
    // owner can free it.
    std::shared_ptr<std::mutex> m = LockFor(cb.State);
    std::lock_guard lock(*m);
    HandleCallback(p, cb);
  } catch (const std::exception& e) {
    if (p.logger() != nullptr) p.logger()->Errorf("PANIC in processMojeIDCallback: %v", e.what());
  } catch (...) {
    if (p.logger() != nullptr) p.logger()->Errorf("PANIC in processMojeIDCallback: %v", "unknown exception");
  }
}

void MojeIDRelay::HandleCallback(TransactionProcessor& p, const RelayCallback& cb) {
  if (p.stopped()) return;
  TransactionPtr tx = p.store().Get(cb.State);
  if (tx == nullptr) return;
  const lib::Time now = p.clock().Now();
  document::TransactionInfo info;
  // Marks the use and takes a copy of the info in one step; the rest of the function relies on
  // that copy for status, group and dataset.
  p.store().Mutate(tx, [&](document::Transaction& t) {
    t.TransactionInfo.LastUsage = now;
    info = t.TransactionInfo;
  });
  // Makes a repeated callback harmless: the second one waits for the lock, then finds the
  // transaction in confirmation or finished and returns before its code is exchanged again.
  if (IsFinalStatus(info.Status) || info.Status == kStatusConfirm) return;

  p.addTransactionLog(tx, kLogProcessorStart, "mojeID callback received");
  p.sendTransactionMessage(tx, "Zpracování dat z mojeID...");
  // The provider's error becomes part of the code, so "access_denied" gives
  // "MOJEID_access_denied".
  if (!cb.Error.empty()) {
    p.sendTransactionMessage(tx, lib::Sprintf("Chyba mojeID: %s", cb.ErrorDescription));
    p.markTransactionFailure(tx, "MOJEID_" + cb.Error, cb.ErrorDescription);
    return;
  }
  if (cb.Code.empty()) {
    p.sendTransactionMessage(tx, "Chyba mojeID: chybí autorizační kód");
    p.markTransactionFailure(tx, kErrorMojeIDNoCode, "No authorization code");
    return;
  }
  // EnsureRawData comes first because RawData is optional; the token is later written into the
  // same map without another check.
  p.store().Mutate(tx, [&](document::Transaction& t) {
    t.Document.EnsureRawData();
    (*t.Document.RawData)["authorization_code"] = cb.Code;
    (*t.Document.RawData)["callback_timestamp"] = std::to_string(cb.Timestamp);
  });

  const Credentials c = CredentialsOf(p.config(), info.GroupUUID, info.DatasetUUID);
  // Also catches a group that is missing or has had MojeID turned off since the start, as
  // CredentialsOf then returns empty strings.
  if (c.clientID.empty() || c.clientSecret.empty()) {
    p.sendTransactionMessage(tx, "Chyba konfigurace mojeID");
    p.markTransactionFailure(tx, kErrorMojeIDConfig, "Missing credentials");
    return;
  }

  p.addTransactionLog(tx, "MOJEID_TOKEN", "Exchanging authorization code");
  p.sendTransactionMessage(tx, "Ověřování mojeID...");
  // Tells the reasons for a failed call apart, and is used again for the user info request.
  BoundedCall how;
  auto token = CallWithDeadline(p, p.config().GetOAuthTokenExchangeTimeout(), how, [&](const lib::ContextPtr& ctx) {
    return mojeid::ExchangeCodeForToken(ctx, cb.Code, c.clientID, c.clientSecret, c.redirectURL);
  });
  if (!token.ok()) {
    // The processor is stopping, which is not a fault of the transaction, so it is left unmarked
    // and the desktop gets no message.
    if (how.stopped) return;
    p.sendTransactionMessage(tx, how.ownDeadline ? "Služba mojeID neodpovídá" : "Chyba komunikace se službou mojeID");
    p.markTransactionFailure(tx, kErrorMojeIDTokenFailed, lib::Sprintf("Token exchange failed: %v", token.error()));
    return;
  }
  p.store().Mutate(tx, [&](document::Transaction& t) {
    (*t.Document.RawData)["access_token"] = token->AccessToken;
    (*t.Document.RawData)["token_type"] = token->TokenType;
  });

  p.addTransactionLog(tx, "MOJEID_USERINFO", "Fetching user info");
  p.sendTransactionMessage(tx, "Načítání údajů z mojeID...");
  auto claims = CallWithDeadline(p, p.config().GetOAuthUserInfoFetchTimeout(), how, [&](const lib::ContextPtr& ctx) {
    return mojeid::FetchUserInfo(ctx, token->AccessToken);
  });
  if (claims.ok()) {
    json::Value::Object tree;
    for (const auto& [name, value] : claims->Claims()) tree.emplace_back(name, value);
    p.writeDebugJSON("debug-mojeid.json", json::Value(std::move(tree)));
  } else {
    // Written before the check for a stop, so the debug file holds a null value after each failed
    // fetch and not the claims of an earlier one.
    p.writeDebugJSON("debug-mojeid.json", json::Value());
    if (how.stopped) return;
    p.sendTransactionMessage(tx, how.ownDeadline ? "Služba mojeID neodpovídá" : "Chyba při načítání údajů z mojeID");
    p.markTransactionFailure(tx, kErrorMojeIDUserInfoFailed, lib::Sprintf("UserInfo failed: %v", claims.error()));
    return;
  }

  lib::Status parsed;
  // The mapping writes straight into the stored transaction, so it runs inside Mutate; its result
  // is carried out through `parsed` and judged afterwards.
  p.store().Mutate(tx, [&](document::Transaction& t) { parsed = mojeid::ParseUserInfoToDocument(&*claims, &t, c.attributes); });
  if (!parsed.ok()) {
    p.sendTransactionMessage(tx, "Chyba při zpracování dat z mojeID");
    p.markTransactionFailure(tx, kErrorMojeIDParseFailed, lib::Sprintf(kTextParseFailed, parsed.error()));
    return;
  }
  bool hasPortrait = false;
  // After the mapping, which may supply both birth date and portrait. An age that can't be worked
  // out becomes 0.
  p.store().Mutate(tx, [&](document::Transaction& t) {
    auto age = t.Document.GetAge(p.clock());
    t.Document.PostProcessing.Age = age.ok() ? *age : 0;
    hasPortrait = !t.Document.BiometricData.PortraitPhoto.empty();
  });
  // Loaded outside the Mutate above, as it takes the transaction itself, and before the checks, so
  // that they find a portrait where one could be loaded.
  if (!hasPortrait) p.loadDefaultPortrait(tx);

  if (auto group = p.config().getGroupByUUID(info.GroupUUID); group.ok()) p.runPostProcessing(tx, *group);
  p.store().Set(cb.State, tx);
  // Handed on with its copy written first; a refused hand-over (already
  // failed, or ended meanwhile) still writes the copy.
  if (p.statusOf(tx) == kStatusFailed || !p.markTransactionReadyForConfirmation(tx, kSaveContext))
    (void)p.saveTransactionWithRetry(tx, kSaveContext);
}

}  // namespace kestova::server::flows
