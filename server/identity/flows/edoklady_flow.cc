// The eDoklady flow: one poll of the presentation per tick, the state
// word's consequence, and the mapping of the presented document.
#include "server/identity/flows/edoklady_flow.h"

#include "heuristic-parser/capitalisation.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/flows/bounded_call.h"
#include "server/identity/flows/common.h"
#include "server/transactions/status.h"

namespace kestova::server::flows {

namespace {

// Runs one transaction from its start checks to a final status. processEDokladyTransaction copies
// the ids out of the record, checks group, dataset, signer and backend id, and then lets the
// processor's polling frame call EDokladyPoll::Tick. A tick makes one bounded request, and Act
// turns the state word into "go on" or "end". A received response goes through
// parseEDokladyResult, then post-processing, then confirmation, in that order, since the later
// steps work on the mapped document. The record is shared with other tasks, so its fields are read
// and written inside store callbacks.
constexpr std::string_view kSource = "CZ_EDOKLADY";
constexpr std::string_view kStateOpen = "OPEN";
constexpr std::string_view kStateWaiting = "WAITING_FOR_RESPONSE";
constexpr std::string_view kStateReceived = "RESPONSE_RECEIVED";
constexpr std::string_view kStateFinished = "FINISHED";
// Used when the configured poll timeout is zero or negative, so that a request is not started with
// no time to run.
constexpr lib::Duration kDefaultPollTimeout = std::chrono::seconds(10);

// The API's end states that fail the transaction under their own word,
// with the text the desktop is shown first.
struct EndState {
  std::string_view state;
  std::string_view progress;
};
// The state word doubles as the error code of the failed transaction. "FINISHED" is handled apart
// in Act because it has no text for the desktop.
constexpr EndState kEndStates[] = {
    {"FAILED", "Ověření eDoklady selhalo"},
    {"TIMEOUT", "Platnost relace eDoklady vypršela"},
    {"CANCELED", "Ověření eDoklady bylo zrušeno"},
    {"UNFINISHED", "Ověření eDoklady nebylo dokončeno"},
};

// An image that was not delivered leaves the document's value alone, and the placeholder mark is
// cleared only together with a real portrait. The media type comes from the prefix, not from the
// bytes: "c2ln" as a signature becomes "data:image/png;base64,c2ln", while a value that starts
// with "data:" keeps its own type.
void populateEDokladyBiometricData(document::Document& d, const edoklady::TServerTransactionResult& r) {
  if (!r.Portait.empty()) {
    d.BiometricData.PortraitPhoto = DataURL(r.Portait, "data:image/jpeg;base64,");
    d.BiometricData.PortraitIsPlaceholder = false;
  }
  if (!r.Signature.empty()) d.BiometricData.Signature = DataURL(r.Signature, "data:image/png;base64,");
}

// Needs the date of birth in the document already, because the age is worked out from there; when
// that fails the age is 0. The age flags are not derived from this number but taken from the
// answers of the API.
void populateEDokladyAgeChecks(document::Document& d, const edoklady::TServerTransactionResult& r,
                               const lib::Clock& clock) {
  auto age = d.GetAge(clock);
  d.PostProcessing.Age = age.ok() ? *age : 0;
  document::PostProcessing& pp = d.PostProcessing;
  // Presence and value are separate here: an answer that was not delivered leaves the flag as it
  // was, while a delivered false is written.
  if (r.Age15) pp.AgeOver15 = *r.Age15;
  if (r.Age18) pp.AgeOver18 = *r.Age18;
  if (r.Age21) pp.AgeOver21 = *r.Age21;
  if (r.Age60) pp.AgeOver60 = *r.Age60;
  if (r.Age65) pp.AgeOver65 = *r.Age65;
}

// Expects names, nationality and place of birth to be mapped already. Names need both the group's
// switch and a formatter that is set; streets and places depend on their own switch alone.
// Address.Raw is left as delivered.
void applyEDokladyHeuristicFormatting(document::Document& d, const tConfigGroup& group, const NameFormatter& name) {
  const std::string country = d.PersonalData.Nationality;
  if (group.datasourceCzEdoklady.heuristicNameFormatting && name) {
    d.PersonalData.Surname = name(d.PersonalData.Surname, country);
    d.PersonalData.GivenNames = name(d.PersonalData.GivenNames, country);
  }
  if (group.datasourceCzEdoklady.heuristicAddressFormatting) {
    document::Address& a = d.PersonalData.Address;
    if (!a.Street.empty()) a.Street = heuristic::FormatStreet(a.Street, country);
    if (!d.PersonalData.PlaceOfBirth.empty())
      d.PersonalData.PlaceOfBirth = heuristic::FormatCity(d.PersonalData.PlaceOfBirth, country);
  }
}

// One flow's state between ticks.
class EDokladyPoll {
 public:
  // The ids, group and signer are the poll's own, but `deps` is kept by reference and has to
  // outlive the polling.
  EDokladyPoll(TransactionProcessor& p, const EDokladyFlowDeps& deps, std::string id, std::string backendID,
               tConfigGroup group, TLSCertificateSigner signer)
      : p_(p),
        deps_(deps),
        id_(std::move(id)),
        backendID_(std::move(backendID)),
        group_(std::move(group)),
        signer_(std::move(signer)) {}

  PollAction Tick(const TransactionPtr& stored) {
    edoklady::SetLogger(deps_.Logger);
    edoklady::TServerTransaction server(backendID_);
    // Logged before the request, so a poll that times out or fails still leaves its trace in the
    // transaction.
    p_.addTransactionLog(stored, "API_CALL", "Querying eDoklady backend");
    lib::Duration timeout = p_.config().GetTransactionPollTimeout();
    if (timeout <= lib::Duration::zero()) timeout = kDefaultPollTimeout;
    BoundedCall how;
    lib::Status st = CallWithDeadline(p_, timeout, how, [&](const lib::ContextPtr& ctx) { return server.Get(ctx, signer_); });
    if (!st.ok()) {
      // The client reports a missing transaction only through this exact text, so a change of its
      // wording would turn the end into endless retries up to the idle limit. A call cut short by
      // the deadline or the stop is left to RetryFailedPoll.
      if (!how.ownDeadline && !how.stopped && st.message() == "unexpected response code: 404") {
        p_.sendTransactionMessage(stored, "Transakce nebyla nalezena na serveru eDoklady");
        p_.markTransactionFailure(stored, kErrorNotFound, "Transaction not found on backend");
        return PollAction::kStop;
      }
      return RetryFailedPoll(p_, stored, how, st.error(), "eDoklady");
    }

    // Reached by answered polls only. Failed ones leave LastUsage where it was, so an API that
    // stays away lets the transaction run into its idle time.
    const lib::Time now = p_.clock().Now();
    p_.store().Mutate(stored, [&](document::Transaction& t) { t.TransactionInfo.LastUsage = now; });
    if (Act(stored, server)) return EndPolling(p_, id_, stored);
    p_.store().Set(id_, stored);
    return PollAction::kContinue;
  }

 private:
  void SetStatus(std::string_view status) { SetFlowStatus(p_, id_, status); }

  // What the state word means; true when it ends the flow.
  bool Act(const TransactionPtr& stored, const edoklady::TServerTransaction& server) {
    // Compared as plain text, so case and spelling have to match the API's words exactly.
    const std::string& state = server.State;
    if (state == kStateOpen) {
      SetStatus(kStatusProcessing);
      remembered_ = state;
      return false;
    }
    if (state == kStateWaiting) {
      SetStatus(kStatusWaiting);
      // Told on entering the state, not on each poll: for OPEN, WAITING, WAITING the second poll
      // sends the text and the third finds the state remembered. A return to OPEN would make the
      // next wait announce itself again.
      if (remembered_ != kStateWaiting) p_.sendTransactionMessage(stored, "Čekání na potvrzení v aplikaci eDoklady...");
      remembered_ = state;
      return false;
    }
    if (state == kStateReceived) {
      // This check also keeps the precondition of parseEDokladyResult, which takes the first
      // result without looking whether there is one.
      if (server.ResultStatus != "SUCCESS" || server.Results.empty()) {
        p_.sendTransactionMessage(stored, "Ověření eDoklady selhalo nebo bylo zrušeno");
        p_.markTransactionFailure(stored, kErrorBackendFailed, "Transaction failed or canceled");
        return true;
      }
      p_.addTransactionLog(stored, "DATA_RECEIVED", lib::Sprintf("Received %d result(s)", server.Results.size()));
      p_.sendTransactionMessage(stored, "Zpracování přijatých dat...");
      (void)parseEDokladyResult(p_, stored, server);
      p_.runPostProcessing(stored, group_);
      // Post-processing may itself have failed the transaction; confirming it then would overwrite
      // that outcome.
      if (p_.statusOf(stored) != kStatusFailed) p_.markTransactionReadyForConfirmation(stored);
      return true;
    }
    for (const EndState& e : kEndStates) {
      if (state != e.state) continue;
      p_.sendTransactionMessage(stored, e.progress);
      p_.markTransactionFailure(stored, state, "Transaction: " + state);
      return true;
    }
    if (state == kStateFinished) {
      // The API closed the presentation without handing over a result: the
      // transaction fails, so that the desktop learns of its end.
      p_.markTransactionFailure(stored, state, "Transaction: " + state);
      return true;
    }
    // A word that matches none of the above changes no status, and the next tick asks again.
    return false;
  }

  TransactionProcessor& p_;
  const EDokladyFlowDeps& deps_;
  const std::string id_, backendID_;
  const tConfigGroup group_;
  const TLSCertificateSigner signer_;
  std::string remembered_;  // the last of "OPEN" and "WAITING_FOR_RESPONSE" seen
};

}  // namespace

void processEDokladyTransaction(TransactionProcessor& p, const TransactionPtr& tx, const EDokladyFlowDeps& deps) {
  // Leaves the record untouched, without even a start entry in its log.
  if (tx == nullptr || p.stopped()) return;
  p.addTransactionLog(tx, kLogProcessorStart, "eDoklady processor started");
  std::string id, groupUUID, datasetUUID, backendID;
  bool specimen = false;
  // Copied in one callback, so the values belong to one state of the record and the slower checks
  // below run outside it.
  p.store().Read(tx, [&](const document::Transaction& t) {
    id = t.TransactionInfo.ID;
    groupUUID = t.TransactionInfo.GroupUUID;
    datasetUUID = t.TransactionInfo.DatasetUUID;
    specimen = t.TransactionInfo.IsSpecimen;
    // RawData may be absent. The backend id then stays empty and is judged later, since a specimen
    // has none.
    if (t.Document.RawData) {
      auto it = t.Document.RawData->find("edoklady_backend_id");
      if (it != t.Document.RawData->end()) backendID = it->second;
    }
  });

  auto group = p.config().getGroupByUUID(groupUUID);
  if (!group.ok()) {
    p.markTransactionFailure(tx, kErrorConfig, lib::Sprintf("Group not found: %v", group.error()));
    return;
  }
  // Points into `group`, so it is valid only as long as that group stays in place.
  const tCZDataset* dataset = FindDataset(group->datasourceCzEdoklady.datasets, datasetUUID);
  if (dataset == nullptr) {
    p.markTransactionFailure(tx, kErrorConfig, "Dataset not found in group");
    return;
  }

  // Placed after the group and dataset checks, whose results it uses, and before signer and
  // backend id, which a specimen does not need.
  if (specimen) {
    SpecimenRequest req;
    req.DataSource = std::string(kSource);
    req.DocumentType = "ID-CZ";
    req.DatasetFields = dataset->fields;
    req.FormatNames = group->datasourceCzEdoklady.heuristicNameFormatting;
    req.FormatAddress = group->datasourceCzEdoklady.heuristicAddressFormatting;
    p.runSpecimenFlow(tx, id, &*group, req);
    return;
  }

  // Calling an empty std::function would throw; an unset hook becomes an ordinary signer error
  // instead.
  auto signer = deps.SignerForGroup ? deps.SignerForGroup(*group)
                                    : lib::Result<TLSCertificateSigner>(lib::Error("no certificate signers"));
  if (!signer.ok()) {
    p.markTransactionFailure(tx, kErrorSigner, lib::Sprintf("Failed to create signer: %v", signer.error()));
    return;
  }
  if (backendID.empty()) {
    p.markTransactionFailure(tx, kErrorConfig, "Missing backend transaction ID");
    return;
  }

  PollingFrame frame;
  frame.Tick = p.config().GetTransactionProcessorTickInterval();
  frame.ExpiryText = std::string(kEDokladyExpiredText);
  // The group is moved away here, so neither `group` nor `dataset` may be used below.
  EDokladyPoll poll(p, deps, id, backendID, std::move(*group), std::move(*signer));
  // The lambda holds `poll` by reference, which works because the frame runs on this task until
  // the flow has ended.
  p.runPollingFrame(tx, frame, [&poll](const TransactionPtr& stored) { return poll.Tick(stored); });
}

lib::Status parseEDokladyResult(TransactionProcessor& p, const TransactionPtr& tx,
                                const edoklady::TServerTransaction& server) {
  const edoklady::TServerTransactionResult& r = server.Results.front();
  auto raw = lib::ToJSON(r);
  if (raw.ok()) {
    if (auto tree = json::Parse(*raw); tree.ok()) p.writeDebugJSON("debug-edoklady.json", *tree);
  } else if (p.logger() != nullptr) {
    p.logger()->Errorf("Failed to marshal eDoklady raw result: %v", raw.error());
  }
  std::string groupUUID;
  p.store().Read(tx, [&](const document::Transaction& t) { groupUUID = t.TransactionInfo.GroupUUID; });
  // A group that cannot be found here costs only the formatting; the mapping goes on with the
  // values as delivered.
  auto group = p.config().getGroupByUUID(groupUUID);
  const std::string capturedAt = lib::FormatRFC3339(p.clock().Now().Local());
  const NameFormatter& name = p.nameFormatter();

  // The whole document is filled in one change, so readers of the store do not meet a half-mapped
  // person.
  p.store().Mutate(tx, [&](document::Transaction& t) {
    document::Document& d = t.Document;
    d.DocumentDetails.DocumentType = "ID";
    d.DocumentDetails.DocumentNumber = r.DocumentNumber;
    d.DocumentDetails.IssuingCountry = "CZE";
    // Creates the map if it is missing and keeps existing entries, such as the backend id.
    d.EnsureRawData();
    (*d.RawData)["capturedAt"] = capturedAt;
    if (raw.ok()) (*d.RawData)["edoklady_response"] = *raw;

    document::PersonalData& pd = d.PersonalData;
    pd.Surname = r.FamilyName;
    pd.GivenNames = r.GivenName;
    pd.DateOfBirth = r.BirthDate;
    pd.PlaceOfBirth = r.BirthPlace;
    pd.Sex = r.Sex;
    pd.Nationality = r.Nationality;
    pd.PersonalNumber = r.PersonalNumber;
    pd.Title = r.Title;
    pd.MaritalStatus = r.MaritalStatus;
    // Unlike the fields above, which are overwritten even with empty text, an address already
    // present survives an empty answer.
    if (!r.ResidentAddress.empty()) pd.Address.Raw = r.ResidentAddress;
    // Has to follow the assignments above: it rewrites the names in place and passes the
    // nationality as the country.
    if (group.ok()) applyEDokladyHeuristicFormatting(d, *group, name);

    d.DocumentDetails.IssuingAuthority = r.IssuingAuthority;
    d.DocumentDetails.DateOfIssue = r.IssueDate;
    d.DocumentDetails.DateOfExpiry = r.ExpiryDate;
    d.DocumentDetails.ChangeOfData = r.ChangeOfData;
    d.DocumentDetails.OfficialRecords = r.OfficialRecords;
    populateEDokladyBiometricData(d, r);
    d.AdditionalData["edoklady_document_name"] = json::Value(r.DocumentName);
    // Runs after DateOfBirth is set, which the age depends on.
    populateEDokladyAgeChecks(d, r, p.clock());
  });
  (void)p.saveTransactionWithRetry(tx, "parseEDokladyResult");
  return {};
}

}  // namespace kestova::server::flows
