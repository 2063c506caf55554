/*
 * Asks the eDoklady API for a presentation at a virtual service counter and follows it to its
 * result. Creation posts the counter's id with the wanted documents and yields a transaction that
 * knows only its new id. Get reads the state by that id and, once a response has been received,
 * fetches the result from a second path and maps its credentials through two tables of member
 * pointers. GetWait repeats Get on the package clock, while Cancel only sets the atomic flag that
 * Get checks before calling. The record descriptions at the end fix the JSON keys of requests and
 * results.
 */
#include "server/identity/edoklady/server_transaction.h"

#include "lib/json.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "server/core/http/router/api.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/internal.h"
#include "server/identity/edoklady/virtual_service.h"

namespace kestova::server::edoklady {

namespace {

// Ends in a slash so that the escaped transaction id can follow directly; Get appends "/result" to
// the same path for the second call.
constexpr std::string_view kTransactionsPath = "/integration/presentation/server/transactions/";

using Self = TServerTransactionResult;

// The result's attributes by their name in the answer.
struct TextAttribute {
  // Pairs a credential name with the member it fills, so one loop serves all text attributes.
  std::string_view name;
  std::string Self::*member;
};
// Names are matched exactly, case included, and values are copied as the text received, the
// portrait too. A new attribute needs a member in the result, a row here and a field in Describe,
// or it is missing from the JSON.
constexpr TextAttribute kTextAttributes[] = {
    {"portrait", &Self::Portait},
    {"family_name", &Self::FamilyName},
    {"given_name", &Self::GivenName},
    {"resident_address", &Self::ResidentAddress},
    {"personal_number", &Self::PersonalNumber},
    {"birth_date", &Self::BirthDate},
    {"birth_place", &Self::BirthPlace},
    {"nationality", &Self::Nationality},
    {"sex", &Self::Sex},
    {"signature_usual_mark", &Self::Signature},
    {"document_number", &Self::DocumentNumber},
    {"issue_date", &Self::IssueDate},
    {"expiry_date", &Self::ExpiryDate},
    {"issuing_authority", &Self::IssuingAuthority},
    {"change_of_data", &Self::ChangeOfData},
    {"official_records", &Self::OfficialRecords},
    {"marital_status", &Self::MaritalStatus},
    {"title", &Self::Title},
};
struct FlagAttribute {
  std::string_view name;
  // Optional, so that "not presented" stays distinct from false.
  std::optional<bool> Self::*member;
};
constexpr FlagAttribute kFlagAttributes[] = {
    {"age_over_15", &Self::Age15}, {"age_over_18", &Self::Age18}, {"age_over_21", &Self::Age21},
    {"age_over_60", &Self::Age60}, {"age_over_65", &Self::Age65},
};

// The states that keep GetWait polling. Everything else ends the wait, "CANCELED" and states
// unknown to this code included.
bool IsPending(std::string_view state) { return state == "OPEN" || state == "WAITING_FOR_RESPONSE"; }

}  // namespace

// Builds one result from a flat list of credentials. Names found in neither table are dropped, and
// members without a credential keep their defaults: empty text or no flag.
TServerTransactionResult MapObtainedDocument(const wire::ObtainedDocument& doc) {
  TServerTransactionResult out;
  out.DocumentName = doc.DocumentName;
  for (const wire::Credential& c : doc.ObtainedCredentials) {
    for (const TextAttribute& a : kTextAttributes) {
      // A repeated name overwrites the earlier value, so "title" sent as "Mgr." and then "Bc."
      // ends as "Bc.".
      if (c.Name == a.name) out.*a.member = c.Value;
    }
    for (const FlagAttribute& a : kFlagAttributes) {
      // The comparison is evaluated before the assignment. Only the exact text "true" gives true;
      // "True" gives false, but the flag still counts as present.
      if (c.Name == a.name) out.*a.member = c.Value == "true";
    }
  }
  // Done after the loop, so that each runs once, on the last value received. A missing nationality
  // stays empty and logs no warning.
  out.Nationality = normalizeNationality(out.Nationality);
  out.Sex = normalizeSex(out.Sex);
  return out;
}

// Written out because std::atomic cannot be copied. Declaring it also leaves the class without an
// implicit move, so moves copy too. A new member has to be added here and in the assignment below.
TServerTransaction::TServerTransaction(const TServerTransaction& o)
    : ID(o.ID), State(o.State), ValidTo(o.ValidTo), ResultStatus(o.ResultStatus), Results(o.Results),
      cancelRequest_(o.cancelRequest_.load()) {}

TServerTransaction& TServerTransaction::operator=(const TServerTransaction& o) {
  if (this == &o) return *this;
  ID = o.ID;
  State = o.State;
  ValidTo = o.ValidTo;
  ResultStatus = o.ResultStatus;
  Results = o.Results;
  // The flag's value is copied, not shared: a copy of a cancelled transaction is cancelled, but a
  // later Cancel on one leaves the other running.
  cancelRequest_.store(o.cancelRequest_.load());
  return *this;
}

// Posts the request and returns a transaction with nothing but its ID set; State stays empty until
// the first Get.
lib::Result<TServerTransaction> TVirtualService::CreateServerTransaction(
    const lib::ContextPtr& ctx, const std::optional<std::vector<ServerFlowDocumentRequest>>& requests,
    const TLSCertificateSigner& signer) const {
  auto log = internal::Log();
  if (log) {
    log->Debug("Creating server transaction", "virtualServiceID", ID, "documentRequestsCount",
               requests ? requests->size() : std::size_t{0});
  }
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("virtualServiceCounterId");
  w.String(ID);
  w.Key("requestDocuments");
  // No list at all is sent as null, while an empty list is sent as [].
  if (requests) {
    w.BeginArray();
    for (const auto& r : *requests) lib::WriteJSON(r, w);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
  // The writer keeps its failure until asked, so one check here covers all the writes above and
  // stops a broken body from being sent.
  if (!w.status().ok()) {
    if (log) log->Error("Failed to marshal transaction request", "error", w.status().message());
    return w.status().error();
  }
  auto res = apiCall(ctx, "/integration/presentation/server/requestPresentation", "", "POST", body, signer);
  if (!res.ok()) return res.error();
  // Only 201 counts as created; even a 200 is reported as an error.
  if (res->Status != 201) return UnexpectedStatus(res->Status);
  auto created = wire::Decode<wire::CreatedTransaction>(res->Body);
  if (!created.ok()) return created.error();
  TServerTransaction tx(created->TransactionID);
  if (log) log->Debug("Server transaction created", "transactionID", tx.ID, "virtualServiceID", ID);
  return tx;
}

// Makes one call for the state and a second only when a response is there. A failed first call or
// decoding leaves all fields as they were.
lib::Status TServerTransaction::Get(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Get server transaction started", "transactionID", ID);
  // Looked at once, on entry: a Cancel that arrives during a call takes effect at the next Get.
  // Cancellation is no error, so callers must read State.
  if (cancelRequest_.load()) {
    if (log) log->Debug("Transaction cancelled by request", "transactionID", ID);
    State = "CANCELED";
    return {};
  }
  // Built before ID is overwritten from the answer, so both calls use the id the caller started
  // with.
  const std::string path = std::string(kTransactionsPath) + EscapePathSegment(ID);
  auto res = apiCall(ctx, path, "", "GET", std::nullopt, signer);
  if (!res.ok()) return res.error();
  if (res->Status != 200) return UnexpectedStatus(res->Status);
  auto state = wire::Decode<wire::TransactionState>(res->Body);
  if (!state.ok()) return state.error();
  ID = state->ID;
  State = state->State;
  ValidTo = state->ValidTo;
  if (log) {
    log->Debug("Transaction state updated", "transactionID", ID, "state", State, "validTo",
               ValidTo ? lib::FormatRFC3339Nano(*ValidTo) : std::string());
  }
  // An exact match: "response_received" stops here as well, with no second call.
  if (State != "RESPONSE_RECEIVED") return {};

  if (log) log->Debug("Fetching transaction results", "transactionID", ID);
  auto result = apiCall(ctx, path + "/result", "", "GET", std::nullopt, signer);
  // State already says "RESPONSE_RECEIVED" at this point, so after an error it alone does not mean
  // that Results are filled. Another Get repeats both calls.
  if (!result.ok()) return result.error();
  if (result->Status != 200) return UnexpectedStatus(result->Status);
  auto decoded = wire::Decode<wire::TransactionResult>(result->Body);
  if (!decoded.ok()) return decoded.error();
  // Stored without being judged; the documents are mapped whatever it says, and the caller has to
  // compare it with "SUCCESS".
  ResultStatus = decoded->PresentationResult;
  if (log) {
    log->Debug("Transaction results parsed", "transactionID", ID, "resultStatus", ResultStatus, "documentsCount",
               decoded->ObtainedDocuments.size());
  }
  // Collected aside and then moved in, so a repeated Get replaces the earlier documents instead of
  // adding to them.
  std::vector<TServerTransactionResult> mapped;
  for (const wire::ObtainedDocument& doc : decoded->ObtainedDocuments) mapped.push_back(MapObtainedDocument(doc));
  Results = std::move(mapped);
  return {};
}

void TServerTransaction::Cancel() {
  if (auto log = internal::Log()) log->Debug("Cancelling transaction", "transactionID", ID);
  // No method clears the flag again. A running GetWait notices it at its next Get, after the
  // current pause.
  cancelRequest_.store(true);
}

// Has no time limit of its own: it goes on until the state moves, a Get fails or the transaction
// is cancelled.
lib::Status TServerTransaction::GetWait(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer) {
  auto log = internal::Log();
  if (log) log->Debug("Waiting for transaction to complete", "transactionID", ID);
  // Read once, so a clock set during the wait is not picked up.
  const Settings s = CurrentSettings();
  const lib::Clock& clock = s.Clock != nullptr ? *s.Clock : lib::SystemClock();
  // The pause comes first, so even a finished transaction takes 2 s to report.
  for (;;) {
    // The pause itself does not watch the caller's context; each Get does.
    clock.SleepFor(std::chrono::seconds(2), *lib::Background());
    if (auto st = Get(ctx, signer); !st.ok()) return st;
    if (!IsPending(State)) break;
    if (log) log->Debug("Transaction still pending", "transactionID", ID, "state", State);
  }
  if (log) log->Debug("Transaction completed", "transactionID", ID, "finalState", State);
  // Success means only that the state is no longer pending; it may well be "FAILED".
  return {};
}

std::string normalizeSex(std::string_view sex) {
  const std::string up = lib::AsciiUpper(lib::TrimSpace(sex));
  if (up == "F" || up == "FEMALE") return "F";
  if (up == "M" || up == "MALE") return "M";
  // Returns the input itself, not the trimmed upper-case copy: " x " keeps its spaces.
  return std::string(sex);
}

std::string normalizeNationality(std::string_view nationality) {
  // Leaves before the lookup, so an attribute that was not presented causes no warning.
  if (nationality.empty()) return {};
  auto log = internal::Log();
  const iso3166::Converter* conv = internal::Countries();
  if (conv == nullptr) {
    if (log) log->Warn("Country converter not initialized, returning original nationality value");
    return std::string(nationality);
  }
  std::string code = conv->CountryNameToCode(nationality);
  // An empty code means the converter does not know the text.
  if (!code.empty()) {
    if (log) log->Debug("Nationality converted", "original", nationality, "iso3", code);
    return code;
  }
  if (log) log->Warnf("Failed to convert nationality to ISO code, keeping original: %s", nationality);
  return std::string(nationality);
}

// Built on the first call and kept for the life of the program. The keys are those sent to the
// API, and a false intentToRetain is written out as well.
const lib::RecordInfo& ServerFlowDocumentRequestAttributes::Describe() {
  using Self = ServerFlowDocumentRequestAttributes;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ServerFlowDocumentRequestAttributes")
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(IntentToRetain, "intentToRetain", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& ServerFlowDocumentRequest::Describe() {
  using Self = ServerFlowDocumentRequest;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ServerFlowDocumentRequest")
                                          .KESTOVA_FIELD(DocumentName, "documentName", kAlways)
                                          .KESTOVA_FIELD(Attributes, "attributes", kAlways)
                                          .Build();
  return info;
}

// The keys are the member names, not the API's attribute names: "family_name" comes in and
// "FamilyName" goes out. Readers of the JSON depend on them, "Portait" included. Absent texts are
// written as "" and absent flags as null.
const lib::RecordInfo& TServerTransactionResult::Describe() {
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("TServerTransactionResult")
                                          .KESTOVA_FIELD(DocumentName, "DocumentName", kAlways)
                                          .KESTOVA_FIELD(Portait, "Portait", kAlways)
                                          .KESTOVA_FIELD(FamilyName, "FamilyName", kAlways)
                                          .KESTOVA_FIELD(GivenName, "GivenName", kAlways)
                                          .KESTOVA_FIELD(ResidentAddress, "ResidentAddress", kAlways)
                                          .KESTOVA_FIELD(PersonalNumber, "PersonalNumber", kAlways)
                                          .KESTOVA_FIELD(BirthDate, "BirthDate", kAlways)
                                          .KESTOVA_FIELD(BirthPlace, "BirthPlace", kAlways)
                                          .KESTOVA_FIELD(Nationality, "Nationality", kAlways)
                                          .KESTOVA_FIELD(Sex, "Sex", kAlways)
                                          .KESTOVA_FIELD(Signature, "Signature", kAlways)
                                          .KESTOVA_FIELD(DocumentNumber, "DocumentNumber", kAlways)
                                          .KESTOVA_FIELD(IssueDate, "IssueDate", kAlways)
                                          .KESTOVA_FIELD(ExpiryDate, "ExpiryDate", kAlways)
                                          .KESTOVA_FIELD(IssuingAuthority, "IssuingAuthority", kAlways)
                                          .KESTOVA_FIELD(ChangeOfData, "ChangeOfData", kAlways)
                                          .KESTOVA_FIELD(OfficialRecords, "OfficialRecords", kAlways)
                                          .KESTOVA_FIELD(MaritalStatus, "MaritalStatus", kAlways)
                                          .KESTOVA_FIELD(Title, "Title", kAlways)
                                          .KESTOVA_FIELD(Age15, "Age15", kAlways)
                                          .KESTOVA_FIELD(Age18, "Age18", kAlways)
                                          .KESTOVA_FIELD(Age21, "Age21", kAlways)
                                          .KESTOVA_FIELD(Age60, "Age60", kAlways)
                                          .KESTOVA_FIELD(Age65, "Age65", kAlways)
                                          .Build();
  return info;
}

}  // namespace kestova::server::edoklady
