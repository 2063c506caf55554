// The Smart-ID flow: one long-polled status request per tick, the end
// result's consequence, and the document of the authentication certificate.
#include "server/identity/flows/smartid_flow.h"

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/identity/flows/common.h"
#include "server/transactions/status.h"
#include "server/transactions/stored.h"

namespace kestova::server::flows {

namespace {

// Handed to the client as the time one status request may take: 120000 ms, two minutes. A single
// tick can therefore last far longer than the interval between ticks.
constexpr std::int64_t kLongPollMs = 120000;
constexpr std::int64_t kPollIntervalMs = 2000;

// The end results that fail the transaction under their own word.
struct EndResult {
  // The result word is also the error code of the failed transaction; text becomes its error, and
  // progress is the message for the desktop.
  std::string_view result, text, progress;
};
constexpr EndResult kEndResults[] = {
    {"TIMEOUT", "Smart-ID session timed out", "Platnost relace Smart-ID vypršela"},
    {"WRONG_VC", "Wrong verification code selected", "Byl vybrán nesprávný ověřovací kód"},
    {"USER_REFUSED", "User refused the authentication", "Ověření bylo odmítnuto uživatelem"},
    {"DOCUMENT_UNUSABLE", "Document is unusable", "Doklad nelze použít pro Smart-ID ověření"},
};

// Only these three codes are mapped, and the caller treats an empty answer in two ways. For "FI"
// the issuing country falls back to "FI", while the nationality stays empty.
std::string CountryOf(std::string_view code) {
  if (code == "EE") return "EST";
  if (code == "LT") return "LTU";
  if (code == "LV") return "LVA";
  return {};
}

// Missing raw data and a missing key both read as an empty string, so the caller has one emptiness
// check for both.
std::string RawEntry(const document::Transaction& t, std::string_view key) {
  if (!t.Document.RawData) return {};
  auto it = t.Document.RawData->find(std::string(key));
  return it == t.Document.RawData->end() ? std::string() : it->second;
}

// The state of one session's polling. It refers to the processor and the deps without owning them,
// so both must outlive it; the rest it holds by value.
class SmartIDPoll {
 public:
  SmartIDPoll(TransactionProcessor& p, const SmartIDFlowDeps& deps, std::string id, smartid::Client client,
              smartid::QRCodeData session, tEESmartIDDataset dataset)
      : p_(p),
        deps_(deps),
        id_(std::move(id)),
        client_(std::move(client)),
        session_(std::move(session)),
        dataset_(std::move(dataset)) {}

  // The order matters: a cancelled, finished or expired transaction is settled before any request
  // goes out. Each tick then makes at most one status request, and only an error or a running
  // session lets the polling go on.
  PollAction Tick(const TransactionPtr& stored) {
    document::TransactionInfo info;
    // Copies the info under the store's lock, so that the checks below work on one consistent
    // state.
    p_.store().Read(stored, [&](const document::Transaction& t) { info = t.TransactionInfo; });
    // Tested apart from the final statuses so that a cancellation leaves its own line in the log.
    if (info.Status == kStatusCanceled) {
      p_.addTransactionLog(stored, "PROCESSOR_CANCELLED", "Transaction was cancelled");
      return PollAction::kStop;
    }
    if (IsFinalStatus(info.Status)) return PollAction::kStop;
    if (p_.isTransactionExpired(stored)) {
      p_.sendTransactionMessage(stored, kSmartIDExpiredText);
      const lib::Time now = p_.clock().Now();
      p_.store().Mutate(stored, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
      p_.markTransactionFailure(stored, kErrorTimeout, kTextTransactionExpired);
      return Finish(stored);
    }
    // Counted before the request, so a check that ends in an error counts too.
    p_.store().Mutate(stored, [](document::Transaction& t) { ++t.TransactionInfo.StatusCheckCount; });

    smartid::SetLogger(deps_.Logger);
    lib::ContextPtr ctx = p_.context();
    auto status = client_.GetSessionStatus(ctx != nullptr ? ctx : lib::Background(), session_);
    // The request can last minutes, and the processor may have stopped meanwhile. The result is
    // then dropped, so a request cut short by the shutdown isn't reported to the desktop as a
    // communication error.
    if (p_.stopped() || (ctx != nullptr && ctx->Done())) return PollAction::kStop;
    // A failed request leaves the transaction in progress for the next tick. LastUsage is not
    // renewed on this path, so errors don't count as activity.
    if (!status.ok()) {
      if (p_.logger() != nullptr) p_.logger()->Errorf("Smart-ID status check error: %v", status.error());
      p_.sendTransactionMessage(stored, "Chyba komunikace se Smart-ID, zkouším znovu...");
      p_.store().Set(id_, stored);
      return PollAction::kContinue;
    }
    const lib::Time now = p_.clock().Now();
    p_.store().Mutate(stored, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
    // An empty optional means that the session has no end result yet. LastUsage was already
    // renewed above, so a running session counts as activity.
    if (!status->has_value()) {
      p_.addTransactionLog(stored, "STATUS_CHECK", "Smart-ID session still running");
      p_.store().Set(id_, stored);
      return PollAction::kContinue;
    }
    Act(stored, **status);
    return Finish(stored);
  }

 private:
  PollAction Finish(const TransactionPtr& stored) { return EndPolling(p_, id_, stored); }

  // Each path through here either fails the transaction or makes it ready for the operator, which
  // is why Tick can end the polling right after it.
  void Act(const TransactionPtr& stored, const smartid::AuthenticationData& auth) {
    const std::string& result = auth.EndResult;
    // Comes before the look at the end result: an "OK" that failed verification must not put its
    // certificate's data into the document.
    if (!auth.VerifyError.empty()) {
      p_.sendTransactionMessage(stored, "Chyba Smart-ID ověření");
      p_.markTransactionFailure(stored, kErrorSmartIDVerification,
                                lib::Sprintf("Smart-ID response verification failed: %v", auth.VerifyError));
      return;
    }
    p_.addTransactionLog(stored, "SMARTID_RESULT", lib::Sprintf("Smart-ID result: %s", result));
    if (result == "OK") {
      p_.sendTransactionMessage(stored, "Zpracování přijatých dat...");
      // The document is filled before the transaction is made ready, so the operator never gets
      // one that still lacks the person's data.
      parseSmartIDResult(p_, stored, auth, dataset_);
      p_.store().Set(id_, stored);
      p_.markTransactionReadyForConfirmation(stored);
      return;
    }
    for (const EndResult& e : kEndResults) {
      if (result != e.result) continue;
      p_.sendTransactionMessage(stored, e.progress);
      p_.markTransactionFailure(stored, e.result, e.text);
      return;
    }
    // An end result outside the table still fails the transaction, with the word itself as error
    // code. A result "X" gives the error "Smart-ID authentication failed: X".
    p_.sendTransactionMessage(stored, "Chyba Smart-ID ověření");
    p_.markTransactionFailure(stored, result, "Smart-ID authentication failed: " + result);
  }

  TransactionProcessor& p_;
  const SmartIDFlowDeps& deps_;
  const std::string id_;
  const smartid::Client client_;
  const smartid::QRCodeData session_;
  const tEESmartIDDataset dataset_;
};

}  // namespace

smartid::Client SmartIDClientOf(const tConfigDatasourceEeSmartID& settings) {
  smartid::Client c;
  c.BaseURL = smartid::BaseURLFor(settings.environment);
  c.RelyingPartyUUID = settings.relyingPartyUuid;
  c.RelyingPartyName = settings.relyingPartyName;
  // An empty level in the settings means "QUALIFIED".
  c.CertificateLevel = settings.certificateLevel.empty() ? "QUALIFIED" : settings.certificateLevel;
  c.PollTimeoutMs = kLongPollMs;
  c.PollIntervalMs = kPollIntervalMs;
  return smartid::NewClient(std::move(c));
}

// Checks all that a session needs and fails the transaction at the first gap, before any request
// goes out. It then polls on the caller's task until a tick says stop.
void processSmartIDTransaction(TransactionProcessor& p, const TransactionPtr& tx, const SmartIDFlowDeps& deps) {
  if (tx == nullptr || p.stopped()) return;
  p.addTransactionLog(tx, kLogProcessorStart, "Smart-ID processor started");
  std::string id, groupUUID, datasetUUID;
  smartid::QRCodeData session;
  p.store().Read(tx, [&](const document::Transaction& t) {
    id = t.TransactionInfo.ID;
    groupUUID = t.TransactionInfo.GroupUUID;
    datasetUUID = t.TransactionInfo.DatasetUUID;
    session.SessionID = RawEntry(t, "smartid_session_id");
    session.SessionSecret = RawEntry(t, kRawDataSmartIDSessionSecret);
    session.SessionToken = RawEntry(t, "smartid_session_token");
    session.DeviceLinkURL = RawEntry(t, "smartid_device_link_url");
    session.RPChallenge = RawEntry(t, kRawDataSmartIDRPChallenge);
  });
  auto group = p.config().getGroupByUUID(groupUUID);
  if (!group.ok()) {
    p.markTransactionFailure(tx, kErrorConfig, lib::Sprintf("Group not found: %v", group.error()));
    return;
  }
  const tConfigDatasourceEeSmartID& settings = group->datasourceEeSmartId;
  // Points into the group obtained above, so the group must stay alive for as long as the pointer
  // is used; the poll gets a copy.
  const tEESmartIDDataset* dataset = FindDataset(settings.datasets, datasetUUID);
  if (dataset == nullptr) {
    p.markTransactionFailure(tx, kErrorConfig, "Dataset not found in group");
    return;
  }
  // Only the id and the secret are required here. The token, the device link and the challenge may
  // be empty at this point.
  if (session.SessionID.empty() || session.SessionSecret.empty()) {
    p.markTransactionFailure(tx, kErrorSession, "No session ID or secret in transaction");
    return;
  }
  if (settings.relyingPartyUuid.empty() || settings.relyingPartyName.empty()) {
    p.markTransactionFailure(tx, kErrorConfig, "Missing Relying Party credentials");
    return;
  }
  PollingFrame frame;
  frame.Tick = std::chrono::milliseconds(kPollIntervalMs);
  // Tick does the checks for a final status and for expiry itself, since it has its own expiry
  // message and log line.
  frame.FinalAndExpiry = false;
  SmartIDPoll poll(p, deps, id, SmartIDClientOf(settings), std::move(session), *dataset);
  // The callback refers to the local poll, so the frame must not call it after this function has
  // returned.
  p.runPollingFrame(tx, frame, [&poll](const TransactionPtr& stored) { return poll.Tick(stored); });
}

void parseSmartIDResult(TransactionProcessor& p, const TransactionPtr& tx, const smartid::AuthenticationData& auth,
                        const tEESmartIDDataset&) {
  // The same text serves the debug file and the "smartid_response" entry. If it can't be made, the
  // error is logged and the document is built without that entry.
  auto raw = lib::ToJSON(auth);
  if (raw.ok()) {
    if (auto tree = json::Parse(*raw); tree.ok()) p.writeDebugJSON("debug-smartid.json", *tree);
  } else if (p.logger() != nullptr) {
    p.logger()->Errorf("Failed to marshal Smart-ID raw data: %v", raw.error());
  }
  const std::optional<smartid::ParsedCertificate>& cert = auth.Certificate;
  // The identity code is the document number as well as the personal number. Without a certificate
  // the number is empty and the personal fields stay unset.
  document::Document d = document::NewDocument("ID", cert ? cert->IdentityCode : std::string());
  if (cert) {
    d.DocumentDetails.IssuingCountry = CountryOf(cert->CountryCode);
    if (d.DocumentDetails.IssuingCountry.empty()) d.DocumentDetails.IssuingCountry = cert->CountryCode;
    d.PersonalData.Surname = cert->Surname;
    d.PersonalData.GivenNames = cert->GivenName;
    d.PersonalData.PersonalNumber = cert->IdentityCode;
    d.PersonalData.Nationality = CountryOf(cert->CountryCode);
  }
  d.EnsureRawData();
  // A reference into d, valid only until d is moved into the transaction at the end, so entries
  // have to be added before that.
  std::map<std::string, std::string>& rd = *d.RawData;
  rd["captured_at"] = lib::FormatRFC3339(p.clock().Now().Local());
  if (raw.ok()) rd["smartid_response"] = *raw;
  if (cert) {
    rd["certificate_valid_from"] = cert->ValidFrom;
    rd["certificate_valid_to"] = cert->ValidTo;
    rd["certificate_level"] = cert->CertificateLevel;
    rd["identity_type"] = cert->IdentityType;
  }
  d.AdditionalData["smartid_session_id"] = json::Value(auth.SessionID);
  d.AdditionalData["smartid_end_result"] = json::Value(auth.EndResult);
  d.AdditionalData["smartid_interaction_flow"] = json::Value(auth.InteractionFlowUsed);
  auto age = d.GetAge(p.clock());
  // An age that can't be worked out is stored as 0, so 0 doesn't prove an infant.
  d.PostProcessing.Age = age.ok() ? *age : 0;
  // The finished document replaces the old one in a single step, so no reader sees it half filled.
  // The old raw data, with the session's secret, goes with it; only the session id is carried
  // over, in AdditionalData.
  p.store().Mutate(tx, [&](document::Transaction& t) { t.Document = std::move(d); });
  (void)p.saveTransactionWithRetry(tx, "parseSmartIDResult");
}

}  // namespace kestova::server::flows
