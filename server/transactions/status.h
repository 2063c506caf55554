// The vocabulary every part of the server uses for a transaction's life:
// the nine status texts, the final states, the allowed status changes, the
// error codes with their texts, and the categories of the transaction log.
//
//   if (server::IsFinalStatus(info.Status)) ...
//   store.UpdateIfNotStatus(id, server::FinalStatuses(), change);
//   server::IsTransitionAllowed("CONFIRM", "COMPLETED");        // true
//   server::IsTransitionAllowed("CANCELED", "CONFIRM");         // false
//
// Every status test compares the whole text exactly ("CANCELED" has one L;
// the error code "CANCELLED" of a mobile session has two and is no status).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::server {

// Statuses.
inline constexpr std::string_view kStatusWaitingForMRZ = "WAITING_FOR_MRZ";
inline constexpr std::string_view kStatusWaitingForFullpageScanner = "WAITING_FOR_FULLPAGE_SCANNER";
inline constexpr std::string_view kStatusProcessing = "PROCESSING";
inline constexpr std::string_view kStatusWaiting = "WAITING";
inline constexpr std::string_view kStatusPostprocessing = "POSTPROCESSING";
inline constexpr std::string_view kStatusConfirm = "CONFIRM";
inline constexpr std::string_view kStatusCompleted = "COMPLETED";
inline constexpr std::string_view kStatusFailed = "FAILED";
inline constexpr std::string_view kStatusCanceled = "CANCELED";

// All nine statuses, active ones first, in the order of a transaction's life.
std::span<const std::string_view> TransactionStatuses();
bool IsKnownStatus(std::string_view status);
// "COMPLETED", "FAILED" and "CANCELED".
bool IsFinalStatus(std::string_view status);
// The final statuses as the exclusion list of TransactionStore::UpdateIfNotStatus.
const std::vector<std::string>& FinalStatuses();

// One row of the table of status changes.
struct StatusTransition {
  enum class From {
    kNone,       // the transaction is created with `to`
    kListed,     // from each status in `from`
    kAnyActive,  // from every status that is not final
    kAny,        // from every status, final ones too
  };
  From kind;
  std::vector<std::string_view> from;  // kListed only
  std::string_view to;
  std::string_view trigger;
};

const std::vector<StatusTransition>& StatusTransitions();
// Whether the table holds the change; `from` is empty for a creation.
bool IsTransitionAllowed(std::string_view from, std::string_view to);

// Error codes of the engine and the device link.
inline constexpr std::string_view kErrorProcessorPanic = "PROCESSOR_PANIC";
inline constexpr std::string_view kErrorDBSave = "DB_SAVE_ERROR";
inline constexpr std::string_view kErrorTimeout = "TIMEOUT";
inline constexpr std::string_view kErrorMRZParse = "MRZ_PARSE_ERROR";
inline constexpr std::string_view kErrorSpecimen = "SPECIMEN_ERROR";
inline constexpr std::string_view kErrorFullpageScannerParse = "FULLPAGE_SCANNER_PARSE_ERROR";
inline constexpr std::string_view kErrorFullpageScanner = "FULLPAGE_SCANNER_ERROR";
inline constexpr std::string_view kErrorNoDefaultDataset = "NO_DEFAULT_DATASET";
inline constexpr std::string_view kErrorConfirmationTimeout = "CONFIRMATION_TIMEOUT";
inline constexpr std::string_view kErrorCanceled = "CANCELED";
inline constexpr std::string_view kErrorEUSanctionsFailed = "EU_SANCTIONS_FAILED";
inline constexpr std::string_view kErrorConfig = "CONFIG_ERROR";
inline constexpr std::string_view kErrorSigner = "SIGNER_ERROR";
inline constexpr std::string_view kErrorNotFound = "NOT_FOUND";
inline constexpr std::string_view kErrorBackendFailed = "BACKEND_FAILED";
inline constexpr std::string_view kErrorParse = "PARSE_ERROR";
inline constexpr std::string_view kErrorSession = "SESSION_ERROR";
inline constexpr std::string_view kErrorSessionCancelled = "CANCELLED";
inline constexpr std::string_view kErrorExpired = "EXPIRED";
inline constexpr std::string_view kErrorNoData = "NO_DATA";
inline constexpr std::string_view kErrorUnknownStatus = "UNKNOWN_STATUS";
inline constexpr std::string_view kErrorUserRefused = "USER_REFUSED";
inline constexpr std::string_view kErrorWrongVC = "WRONG_VC";
inline constexpr std::string_view kErrorDocumentUnusable = "DOCUMENT_UNUSABLE";
inline constexpr std::string_view kErrorMojeIDNoCode = "MOJEID_NO_CODE";
inline constexpr std::string_view kErrorMojeIDConfig = "MOJEID_CONFIG_ERROR";
inline constexpr std::string_view kErrorMojeIDTokenFailed = "MOJEID_TOKEN_FAILED";
inline constexpr std::string_view kErrorMojeIDUserInfoFailed = "MOJEID_USERINFO_FAILED";
inline constexpr std::string_view kErrorMojeIDParseFailed = "MOJEID_PARSE_FAILED";

// Error texts that go with the codes ("%v": the cause's text, "%d": a number).
inline constexpr std::string_view kTextProcessorPanic = "Processor panic: %v";
inline constexpr std::string_view kTextDBSave = "Database save failed after %d attempts: %v";
inline constexpr std::string_view kTextTransactionExpired = "Transaction expired";
inline constexpr std::string_view kTextParseFailed = "Parse failed: %v";
inline constexpr std::string_view kTextSpecimenFailed = "Specimen generation failed: %v";
inline constexpr std::string_view kTextNoDefaultDataset =
    "Není nakonfigurován výchozí MRZ dataset. Prosím nakonfigurujte výchozí dataset v nastavení skupiny.";
inline constexpr std::string_view kTextConfirmationTimeout = "Transakce nebyla potvrzena v časovém limitu";
inline constexpr std::string_view kTextCanceledByClient = "Transaction was canceled by client";
inline constexpr std::string_view kTextEUSanctionsFailed = "EU sanctions check failed: %v";

// One row of the table of error codes. A code that a source supplies (the
// eDoklady state, a service's own code, "MOJEID_" with the returned error)
// is written as a pattern in angle brackets.
struct ErrorCodeInfo {
  std::string_view code;
  std::string_view text;
  std::string_view set_by;
};
const std::vector<ErrorCodeInfo>& TransactionErrorCodes();

// Log categories written by the processor itself.
inline constexpr std::string_view kLogFailure = "FAILURE";
inline constexpr std::string_view kLogNotify = "NOTIFY";
inline constexpr std::string_view kLogWarning = "WARNING";
inline constexpr std::string_view kLogAutoprocess = "AUTOPROCESS";
inline constexpr std::string_view kLogComplete = "COMPLETE";
inline constexpr std::string_view kLogDBSave = "DB_SAVE";
inline constexpr std::string_view kLogDBSaveFailed = "DB_SAVE_FAILED";
inline constexpr std::string_view kLogStatusChange = "STATUS_CHANGE";
inline constexpr std::string_view kLogProcessorStart = "PROCESSOR_START";
inline constexpr std::string_view kLogMRZParse = "MRZ_PARSE";

// The nine categories whose lines the desktop may see.
std::span<const std::string_view> ClientLogCategories();

}  // namespace kestova::server
