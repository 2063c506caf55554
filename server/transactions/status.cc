/*
 * Keeps the transaction vocabulary as fixed tables and answers questions about it by linear
 * search. The status texts and log categories are compile-time arrays. The tables that need
 * vectors are function-local statics, built on first use and returned by reference, so callers
 * share one copy. The transition check walks the rule table row by row and leans on the
 * known-status and final-status tests for rules that name no source status. The error-code table
 * is reference data and decides nothing here.
 */
#include "server/transactions/status.h"

#include <algorithm>
#include <array>

namespace kestova::server {
namespace {

// This array also decides what IsKnownStatus accepts. A new status must be added here, with the
// array size raised, or the kAnyActive and kAny rows will refuse it as a source.
constexpr std::array<std::string_view, 9> kStatuses = {
    kStatusWaitingForMRZ, kStatusWaitingForFullpageScanner, kStatusProcessing,
    kStatusWaiting,       kStatusPostprocessing,            kStatusConfirm,
    kStatusCompleted,     kStatusFailed,                    kStatusCanceled};

constexpr std::array<std::string_view, 9> kClientCategories = {
    "START", "CREATE", "PROCESSOR_START", "STATUS_UPDATE", "DATA_RECEIVED",
    "COMPLETE", "FAILURE", "NOTIFY", "POSTPROCESSING"};

// Compares the text, not the address a view points to. An empty list matches nothing.
bool Contains(const std::vector<std::string_view>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

std::span<const std::string_view> TransactionStatuses() { return kStatuses; }

// Empty text is not known, which keeps a creation, passed as an empty `from`, out of the
// kAnyActive and kAny rows.
bool IsKnownStatus(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

// False does not prove that a status is active: empty or unknown text gives false too.
// IsTransitionAllowed therefore pairs this test with IsKnownStatus.
bool IsFinalStatus(std::string_view status) {
  return status == kStatusCompleted || status == kStatusFailed || status == kStatusCanceled;
}

// Holds owned strings because the store takes its status lists as vectors of std::string. The same
// three names are written out in IsFinalStatus; change both together, or exclusion by this list
// and the store's final-state filters will disagree.
const std::vector<std::string>& FinalStatuses() {
  static const std::vector<std::string> list = {std::string(kStatusCompleted), std::string(kStatusFailed),
                                                std::string(kStatusCanceled)};
  return list;
}

const std::vector<StatusTransition>& StatusTransitions() {
  using F = StatusTransition::From;
  // Rows with the same target add up: one accepting row is enough, so row order does not affect
  // the answer. PROCESSING and WAITING lead to each other, so a session may go back and forth. Out
  // of a final status the last row alone applies, and it leads to FAILED.
  static const std::vector<StatusTransition> table = {
      {F::kNone, {}, kStatusWaitingForMRZ, "a desktop starts an MRZ transaction"},
      {F::kNone, {}, kStatusWaitingForFullpageScanner, "a desktop starts a full-page transaction"},
      {F::kNone, {}, kStatusProcessing,
       "a desktop starts an identity-service transaction; a driver sends an MRZ read or a scan of its own"},
      {F::kNone, {}, kStatusFailed, "a driver's MRZ read in a group without a default MRZ dataset"},
      {F::kListed, {kStatusWaitingForMRZ}, kStatusProcessing, "the desktop's driver sends an MRZ read"},
      {F::kListed, {kStatusWaitingForFullpageScanner}, kStatusProcessing, "the driver sends the scan result"},
      {F::kListed, {kStatusProcessing}, kStatusWaiting, "an identity-service session waits for the person"},
      {F::kListed, {kStatusWaiting}, kStatusProcessing, "an identity-service session is open again"},
      {F::kListed, {kStatusProcessing}, kStatusPostprocessing, "performPostProcessing"},
      {F::kListed, {kStatusPostprocessing, kStatusProcessing}, kStatusConfirm,
       "markTransactionReadyForConfirmation without automatic processing"},
      {F::kListed, {kStatusPostprocessing, kStatusProcessing}, kStatusCompleted,
       "markTransactionReadyForConfirmation with automatic processing allowed"},
      {F::kListed, {kStatusConfirm}, kStatusCompleted, "the operator confirms"},
      {F::kAnyActive, {}, kStatusCanceled,
       "the operator cancels; a new transaction of the same device"},
      {F::kAnyActive, {}, kStatusFailed,
       "markTransactionFailure; the desktop's queue waited 300 s without an end"},
      {F::kAny, {}, kStatusFailed, "the database copy could not be written (markTransactionAsFailed)"},
  };
  return table;
}

// COMPLETED to FAILED is true through the kAny row, although the kAnyActive row refuses it.
// WAITING to CONFIRM is false, because the CONFIRM row lists just POSTPROCESSING and PROCESSING.
// PROCESSING to PROCESSING is false too: keeping the same status needs a row like any other
// change.
bool IsTransitionAllowed(std::string_view from, std::string_view to) {
  using F = StatusTransition::From;
  for (const StatusTransition& t : StatusTransitions()) {
    if (t.to != to) continue;
    switch (t.kind) {
      case F::kNone:
        if (from.empty()) return true;
        // Leaves the switch, not the loop, since a later row with the same target may still
        // accept. WAITING_FOR_MRZ to PROCESSING fails here and succeeds on the next PROCESSING
        // row.
        break;
      case F::kListed:
        if (Contains(t.from, from)) return true;
        break;
      case F::kAnyActive:
        // The known test is needed because IsFinalStatus is false for empty or misspelt text,
        // which would otherwise count as active.
        if (IsKnownStatus(from) && !IsFinalStatus(from)) return true;
        break;
      case F::kAny:
        if (IsKnownStatus(from)) return true;
        break;
    }
  }
  return false;
}

// A code is not a unique key: CONFIG_ERROR has five rows and TIMEOUT two, told apart by their
// text. Texts with %v or %d are templates and will not equal a finished message.
const std::vector<ErrorCodeInfo>& TransactionErrorCodes() {
  static const std::vector<ErrorCodeInfo> table = {
      {kErrorProcessorPanic, kTextProcessorPanic, "fault guard of the flows"},
      {kErrorDBSave, kTextDBSave, "markTransactionAsFailed"},
      {kErrorTimeout, kTextTransactionExpired, "idle expiry of the polling frame"},
      {kErrorTimeout, "Smart-ID session timed out", "Smart-ID flow"},
      {kErrorMRZParse, kTextParseFailed, "MRZ flow"},
      {kErrorSpecimen, kTextSpecimenFailed, "MRZ, full-page and eDoklady flows"},
      {kErrorFullpageScannerParse, kTextParseFailed, "full-page flow"},
      {kErrorFullpageScanner, "<the error text that the driver reported>", "full-page scan result"},
      {kErrorNoDefaultDataset, kTextNoDefaultDataset, "a driver's MRZ read"},
      {kErrorConfirmationTimeout, kTextConfirmationTimeout, "the driver queue"},
      {kErrorCanceled, kTextCanceledByClient, "CancelTransaction"},
      {kErrorEUSanctionsFailed, kTextEUSanctionsFailed, "post-processing"},
      {kErrorConfig, "Group not found: %v", "eDoklady, mObywatel and Smart-ID flows"},
      {kErrorConfig, "Dataset not found in group", "eDoklady, mObywatel and Smart-ID flows"},
      {kErrorConfig, "Missing API key", "eDoklady, mObywatel and Smart-ID flows"},
      {kErrorConfig, "Missing Relying Party credentials", "eDoklady, mObywatel and Smart-ID flows"},
      {kErrorConfig, "Missing backend transaction ID", "eDoklady, mObywatel and Smart-ID flows"},
      {kErrorSigner, "Failed to create signer: %v", "eDoklady flow"},
      {kErrorNotFound, "Transaction not found on backend", "eDoklady flow"},
      {kErrorBackendFailed, "Transaction failed or canceled", "eDoklady flow"},
      {"<eDoklady state: FAILED, TIMEOUT, CANCELED, UNFINISHED>", "Transaction: <state>", "eDoklady flow"},
      {kErrorParse, "Failed to parse result: %v", "eDoklady, mObywatel and Smart-ID flows"},
      {kErrorSession, "No session ID in transaction", "mObywatel flow"},
      {kErrorSession, "No session ID or secret in transaction", "Smart-ID flow"},
      {kErrorSessionCancelled, "Session cancelled by user", "mObywatel flow"},
      {kErrorExpired, "Session expired", "mObywatel flow"},
      {kErrorNoData, "Session completed but no data received", "mObywatel flow"},
      {kErrorUnknownStatus, "Unknown session status: <status>", "mObywatel flow"},
      {"<the service's error code>", "<the service's error text>", "mObywatel flow"},
      {kErrorUserRefused, "User refused the authentication", "Smart-ID flow"},
      {kErrorWrongVC, "Wrong verification code selected", "Smart-ID flow"},
      {kErrorDocumentUnusable, "Document is unusable", "Smart-ID flow"},
      {"<the Smart-ID end result>", "Smart-ID authentication failed: <end result>", "Smart-ID flow"},
      {"MOJEID_<the returned error>", "<the returned error description>", "MojeID callback"},
      {kErrorMojeIDNoCode, "No authorization code", "MojeID callback"},
      {kErrorMojeIDConfig, "Missing credentials", "MojeID callback"},
      {kErrorMojeIDTokenFailed, "Token exchange failed: %v", "MojeID callback"},
      {kErrorMojeIDUserInfoFailed, "UserInfo failed: %v", "MojeID callback"},
      {kErrorMojeIDParseFailed, "Parse failed: %v", "MojeID callback"},
  };
  return table;
}

// The view points into a constant array, so it stays valid for the whole run. WARNING, DB_SAVE and
// STATUS_CHANGE are among the categories left out.
std::span<const std::string_view> ClientLogCategories() { return kClientCategories; }

}  // namespace kestova::server
