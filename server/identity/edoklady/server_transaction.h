// Server-flow presentations: one request of the relying party, made at a
// virtual service counter, for identity attributes of the person who scans
// the counter's QR code with the eDoklady application.
//
//   auto tx = counter.CreateServerTransaction(ctx, {{{"org.iso.18013.5.1.CZ.mID", attrs}}}, signer);
//   edoklady::TServerTransaction poll(tx->ID);     // later, from the stored id
//   if (auto st = poll.Get(ctx, signer); !st.ok()) ...
//   if (poll.State == "RESPONSE_RECEIVED" && poll.ResultStatus == "SUCCESS") use(poll.Results);
//   std::string json = *lib::ToJSON(poll.Results[0]);
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "lib/time.h"
#include "server/certificates/signers/signer.h"
#include "server/identity/edoklady/wire.h"

namespace kestova::server::edoklady {

struct ServerFlowDocumentRequestAttributes {
  std::string Name;
  bool IntentToRetain = false;
  static const lib::RecordInfo& Describe();
};

// One document asked for in a presentation.
struct ServerFlowDocumentRequest {
  std::string DocumentName;
  std::vector<ServerFlowDocumentRequestAttributes> Attributes;
  static const lib::RecordInfo& Describe();
};

// One presented document. The age flags are absent (null in JSON) when the
// attribute was not presented.
struct TServerTransactionResult {
  std::string DocumentName;
  std::string Portait;
  std::string FamilyName;
  std::string GivenName;
  std::string ResidentAddress;
  std::string PersonalNumber;
  std::string BirthDate;
  std::string BirthPlace;
  std::string Nationality;  // normalizeNationality
  std::string Sex;          // normalizeSex
  std::string Signature;
  std::string DocumentNumber;
  std::string IssueDate;
  std::string ExpiryDate;
  std::string IssuingAuthority;
  std::string ChangeOfData;
  std::string OfficialRecords;
  std::string MaritalStatus;
  std::string Title;
  std::optional<bool> Age15;
  std::optional<bool> Age18;
  std::optional<bool> Age21;
  std::optional<bool> Age60;
  std::optional<bool> Age65;
  static const lib::RecordInfo& Describe();
};

// One presentation; owned by its caller. Only Cancel may come from another
// task.
class TServerTransaction {
 public:
  TServerTransaction() = default;
  explicit TServerTransaction(std::string id) : ID(std::move(id)) {}
  TServerTransaction(const TServerTransaction& o);
  TServerTransaction& operator=(const TServerTransaction& o);

  std::string ID;
  std::string State;  // as last read, or "CANCELED" after Cancel
  std::optional<lib::Time> ValidTo;
  std::string ResultStatus;  // "presentationResult"
  std::vector<TServerTransactionResult> Results;

  // Reads the state and, on "RESPONSE_RECEIVED", the result. After Cancel
  // it makes no call and sets "CANCELED". Errors: the call's,
  // "unexpected response code: %d", the JSON decoder's.
  lib::Status Get(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer);
  // Local cancellation; no call.
  void Cancel();
  // Get every 2 s (the package clock) until the state is neither "OPEN" nor
  // "WAITING_FOR_RESPONSE", or a Get fails.
  lib::Status GetWait(const lib::ContextPtr& ctx, const TLSCertificateSigner& signer);

 private:
  std::atomic<bool> cancelRequest_{false};
};

// " m " -> "M", " female " -> "F"; anything else unchanged.
std::string normalizeSex(std::string_view sex);
// A country name or code -> its alpha-3 code; unknown texts unchanged (with
// a warning), and unchanged before the first SetLogger.
std::string normalizeNationality(std::string_view nationality);

// The mapped document of one obtained document of the result answer.
TServerTransactionResult MapObtainedDocument(const wire::ObtainedDocument& doc);

}  // namespace kestova::server::edoklady
