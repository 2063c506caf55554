// The mObywatel flow: one status request per tick, the session status's
// consequence, and the mapping of the verified data.
#include "server/identity/flows/mobywatel_flow.h"

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/identity/flows/bounded_call.h"
#include "server/identity/flows/common.h"
#include "server/transactions/status.h"

namespace kestova::server::flows {

namespace {

// Takes one transaction from the opened broker session to the operator's confirmation.
// processMobywatelTransaction copies the ids out of the transaction, resolves group, dataset,
// session and API key, and fails the transaction at the first one missing. It then lets
// runPollingFrame drive a MobywatelPoll, whose Tick asks the broker once and whose Act turns the
// answer into "go on" or "ended". A completed session goes through parseMobywatelResult before the
// checks run, because they work on the document it stores.
constexpr std::string_view kStatusPending = "pending";
constexpr std::string_view kStatusActive = "active";
constexpr std::string_view kStatusCompleted = "completed";

// The session statuses that fail the transaction, with their code, text and
// the desktop's notice.
struct EndStatus {
  std::string_view status, code, text, progress;
};
constexpr EndStatus kEndStatuses[] = {
    {"cancelled", kErrorSessionCancelled, "Session cancelled by user", "Ověření bylo zrušeno uživatelem"},
    {"expired", kErrorExpired, "Session expired", "Platnost relace mObywatel vypršela"},
};

// One instance serves one transaction for all its ticks. It owns its copies of the client, group
// and dataset, but keeps references to the processor and the deps, so both must outlive it.
class MobywatelPoll {
 public:
  MobywatelPoll(TransactionProcessor& p, const MobywatelFlowDeps& deps, std::string id, std::string session,
                mobywatel::Client client, tConfigGroup group, tPLDataset dataset)
      : p_(p),
        deps_(deps),
        id_(std::move(id)),
        session_(std::move(session)),
        client_(std::move(client)),
        group_(std::move(group)),
        dataset_(std::move(dataset)) {}

  PollAction Tick(const TransactionPtr& stored) {
    mobywatel::SetLogger(deps_.Logger);
    p_.addTransactionLog(stored, "API_CALL", "Querying mObywatel backend");
    BoundedCall how;
    auto status = CallWithDeadline(p_, p_.config().GetTransactionStatusCheckTimeout(), how,
                                   [&](const lib::ContextPtr& ctx) { return client_.GetSessionStatus(ctx, session_); });
    // A failed request leaves before LastUsage is touched, so the idle time keeps running while
    // the broker is unreachable or no longer knows the session.
    if (!status.ok()) return RetryFailedPoll(p_, stored, how, status.error(), "mObywatel");
    const lib::Time now = p_.clock().Now();
    // Written before the answer is judged, so an answer of whatever status counts as use.
    p_.store().Mutate(stored, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
    if (Act(stored, *status)) return EndPolling(p_, id_, stored);
    p_.store().Set(id_, stored);
    return PollAction::kContinue;
  }

 private:
  void SetStatus(std::string_view status) { SetFlowStatus(p_, id_, status); }

  // What the session status means; true when it ends the flow.
  bool Act(const TransactionPtr& stored, const mobywatel::SessionStatusResponse& s) {
    const std::string& status = s.Status;
    if (status == kStatusPending) {
      SetStatus(kStatusProcessing);
      remembered_ = status;
      return false;
    }
    if (status == kStatusActive) {
      SetStatus(kStatusWaiting);
      // Announced only on the change to "active": pending, active, active gives one message, while
      // active, pending, active gives two.
      if (remembered_ != kStatusActive) p_.sendTransactionMessage(stored, "Čekání na potvrzení v aplikaci mObywatel...");
      remembered_ = status;
      return false;
    }
    if (status == kStatusCompleted) {
      // Without data there is no document to confirm, so a completed session still fails here and
      // never reaches the operator.
      if (!s.Data) {
        p_.sendTransactionMessage(stored, "Ověření dokončeno, ale nebyla přijata žádná data");
        p_.markTransactionFailure(stored, kErrorNoData, "Session completed but no data received");
        return true;
      }
      p_.addTransactionLog(stored, "DATA_RECEIVED", "Received verification data");
      p_.sendTransactionMessage(stored, "Zpracování přijatých dat...");
      (void)parseMobywatelResult(p_, stored, *s.Data, dataset_);
      // Must follow the parse, which puts the new document into the transaction; run earlier, the
      // checks would see the one left by the start.
      p_.runPostProcessing(stored, group_);
      // The checks may themselves have failed the transaction; that result must not be overwritten
      // by the hand-over. The flow ends in both cases.
      if (p_.statusOf(stored) != kStatusFailed) p_.markTransactionReadyForConfirmation(stored);
      return true;
    }
    // Looked up before s.Error, so a "cancelled" answer that also carries an error object still
    // fails with the table's code and text.
    for (const EndStatus& e : kEndStatuses) {
      if (status != e.status) continue;
      p_.sendTransactionMessage(stored, e.progress);
      p_.markTransactionFailure(stored, e.code, e.text);
      return true;
    }
    // For a status not handled above, the broker's own error is passed on: "rejected" with code
    // "R" and message "M" fails with exactly those, while "rejected" alone falls through to the
    // unknown status below.
    if (s.Error) {
      p_.sendTransactionMessage(stored, lib::Sprintf("Chyba služby mObywatel: %s", s.Error->Message));
      p_.markTransactionFailure(stored, s.Error->Code, s.Error->Message);
      return true;
    }
    // An unknown status ends the flow instead of being polled again, so a new status of the broker
    // that should keep a session alive needs its own branch above.
    p_.sendTransactionMessage(stored, "Neočekávaná odpověď ze služby mObywatel");
    p_.markTransactionFailure(stored, kErrorUnknownStatus, "Unknown session status: " + status);
    return true;
  }

  TransactionProcessor& p_;
  const MobywatelFlowDeps& deps_;
  const std::string id_, session_;
  const mobywatel::Client client_;
  const tConfigGroup group_;
  const tPLDataset dataset_;
  // Empty at first, so a session already "active" at the first poll is announced too.
  std::string remembered_;  // the last of "pending" and "active" seen
};

}  // namespace

// Each separator depends only on its own number: "5" and "3" give "Długa 5/3", no house number and
// "3" give "Długa/3".
std::string MobywatelStreet(const mobywatel::AddressData& a) {
  std::string street = a.Street;
  if (!a.HouseNumber.empty()) street += " " + a.HouseNumber;
  if (!a.ApartmentNumber.empty()) street += "/" + a.ApartmentNumber;
  return street;
}

// A null transaction or a stopped processor returns without a log entry or a failure. Each
// configuration problem after that marks the transaction failed before a request is made.
void processMobywatelTransaction(TransactionProcessor& p, const TransactionPtr& tx, const MobywatelFlowDeps& deps) {
  if (tx == nullptr || p.stopped()) return;
  p.addTransactionLog(tx, kLogProcessorStart, "mObywatel processor started");
  std::string id, groupUUID, datasetUUID, session;
  p.store().Read(tx, [&](const document::Transaction& t) {
    id = t.TransactionInfo.ID;
    groupUUID = t.TransactionInfo.GroupUUID;
    datasetUUID = t.TransactionInfo.DatasetUUID;
    // RawData is optional and the key may be absent; both leave `session` empty, which the check
    // further down turns into a failure.
    if (t.Document.RawData) {
      auto it = t.Document.RawData->find("mobywatel_session_id");
      if (it != t.Document.RawData->end()) session = it->second;
    }
  });
  auto group = p.config().getGroupByUUID(groupUUID);
  if (!group.ok()) {
    p.markTransactionFailure(tx, kErrorConfig, lib::Sprintf("Group not found: %v", group.error()));
    return;
  }
  // Points into `group`, so it is good only while the group stays in place.
  const tPLDataset* dataset = FindDataset(group->datasourcePlMobywatel.datasets, datasetUUID);
  if (dataset == nullptr) {
    p.markTransactionFailure(tx, kErrorConfig, "Dataset not found in group");
    return;
  }
  if (session.empty()) {
    p.markTransactionFailure(tx, kErrorSession, "No session ID in transaction");
    return;
  }
  const std::string apiKey = group->datasourcePlMobywatel.apiKey;
  if (apiKey.empty()) {
    p.markTransactionFailure(tx, kErrorConfig, "Missing API key");
    return;
  }
  mobywatel::SetLogger(deps.Logger);
  mobywatel::Client client = mobywatel::NewClient(apiKey);

  PollingFrame frame;
  frame.Tick = p.config().GetMObywatelPollInterval();
  frame.ExpiryText = std::string(kMobywatelExpiredText);
  // Copied in a statement of its own, since the next one moves the group that `dataset` points
  // into.
  tPLDataset ds = *dataset;
  MobywatelPoll poll(p, deps, id, session, std::move(client), std::move(*group), std::move(ds));
  // The callback refers to the local `poll`, so it must not be called after this function has
  // returned.
  p.runPollingFrame(tx, frame, [&poll](const TransactionPtr& stored) { return poll.Tick(stored); });
}

// Builds the whole document aside and swaps it in with one Mutate. Problems with the raw JSON or
// the database copy do not stop it.
lib::Status parseMobywatelResult(TransactionProcessor& p, const TransactionPtr& tx,
                                 const mobywatel::VerificationData& v, const tPLDataset&) {
  // Serialized once for two uses, the debug file and "mobywatel_response"; if that fails, both are
  // left out and the mapping goes on.
  auto raw = lib::ToJSON(v);
  if (raw.ok()) {
    if (auto tree = json::Parse(*raw); tree.ok()) p.writeDebugJSON("debug-mobywatel.json", *tree);
  } else if (p.logger() != nullptr) {
    p.logger()->Errorf("Failed to marshal mObywatel raw data: %v", raw.error());
  }
  // Starts from a new document, so the session id and QR data that the start put into RawData do
  // not survive the swap below.
  document::Document d = document::NewDocument("ID", v.DocumentNumber);
  d.DocumentDetails.IssuingCountry = "POL";
  d.DocumentDetails.IssuingAuthority = v.IssuingAuthority;
  d.DocumentDetails.DateOfIssue = v.IssueDate;
  d.DocumentDetails.DateOfExpiry = v.ExpiryDate;
  document::PersonalData& pd = d.PersonalData;
  pd.Surname = v.Surname;
  pd.GivenNames = v.GivenNames;
  pd.DateOfBirth = v.DateOfBirth;
  pd.PlaceOfBirth = v.PlaceOfBirth;
  pd.Sex = v.Sex;
  pd.Nationality = v.Nationality;
  pd.PersonalNumber = v.PESEL;
  if (v.Address) {
    pd.Address.Street = MobywatelStreet(*v.Address);
    pd.Address.City = v.Address->City;
    pd.Address.PostalCode = v.Address->PostalCode;
  }
  // Without a portrait both fields stay as NewDocument set them. One that is already a data URL is
  // kept unchanged.
  if (!v.Portrait.empty()) {
    d.BiometricData.PortraitPhoto = DataURL(v.Portrait, "data:image/jpeg;base64,");
    d.BiometricData.PortraitIsPlaceholder = false;
  }
  if (!v.Signature.empty()) d.BiometricData.Signature = DataURL(v.Signature, "data:image/png;base64,");
  d.AdditionalData["mobywatel_document_type"] = json::Value(v.DocumentType);
  d.AdditionalData["mobywatel_assurance_level"] = json::Value(v.AssuranceLevel);
  d.AdditionalData["verified_at"] = json::Value(lib::FormatRFC3339(v.VerifiedAt));
  // Needs DateOfBirth, set above: born 1980-01-02 and seen on 2026-03-14 gives 46. An age that
  // can't be worked out is stored as 0.
  auto age = d.GetAge(p.clock());
  d.PostProcessing.Age = age.ok() ? *age : 0;
  d.EnsureRawData();
  (*d.RawData)["captured_at"] = lib::FormatRFC3339(p.clock().Now().Local());
  if (raw.ok()) (*d.RawData)["mobywatel_response"] = *raw;
  // `d` is moved from here, so every field has to be filled before this line.
  p.store().Mutate(tx, [&](document::Transaction& t) { t.Document = std::move(d); });
  (void)p.saveTransactionWithRetry(tx, "parseMobywatelResult");
  return {};
}

}  // namespace kestova::server::flows
