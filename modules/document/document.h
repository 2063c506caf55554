// The identity-document and transaction records: the one vocabulary in
// which the server, the desktop program and the output templates speak.
//
//   document::Document doc = document::NewDocument("ID", "123456789");
//   doc.PersonalData.Surname = "Nováková";
//   auto vr = std::make_shared<document::ValidationResults>();
//   vr->TrustScore.Score = vr->TrustScore.InitialScore = 100;
//   vr->AdjustScore(-20, "EXPIRED", "EXPIRY_CHECK");
//   doc.ValidationResults = vr;
//   lib::Result<std::string> text = doc.ToJSONIndent();
//
// Every record is described once (member name, JSON key, written rule,
// template tag) by its Describe(); lib::ToJSON / lib::FromJSON write and read
// the JSON form, lib::View addresses members by name for templates.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base64.h"
#include "lib/error.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::document {

struct Address {
  std::string Raw;
  std::string Street;
  std::string HouseNumber;
  std::string City;
  std::string PostalCode;
  std::string Country;
  std::string Region;
  std::string District;
  std::string Municipality;
  double Latitude = 0;
  double Longitude = 0;
  double Confidence = 0;
  std::string Source;
  static const lib::RecordInfo& Describe();
};

struct PersonalData {
  std::string Surname;
  std::string GivenNames;
  std::string DateOfBirth;  // YYYY-MM-DD
  std::string PlaceOfBirth;
  std::string Sex;
  std::string Nationality;
  std::string PersonalNumber;
  std::string Title;
  std::string MaritalStatus;
  document::Address Address;
  static const lib::RecordInfo& Describe();
};

struct DocumentDetails {
  std::string DocumentType;
  std::string DocumentNumber;
  std::string IssuingCountry;
  std::string IssuingAuthority;
  std::string DateOfIssue;
  std::string DateOfExpiry;
  std::string ChangeOfData;
  std::string OfficialRecords;
  static const lib::RecordInfo& Describe();
};

struct BiometricData {
  std::string PortraitPhoto;  // Base64
  std::string Signature;      // Base64
  // Set by the engine when PortraitPhoto holds its own placeholder picture
  // rather than a photograph of the holder; whoever replaces the portrait
  // clears it. Kept in memory only: never part of the JSON form.
  bool PortraitIsPlaceholder = false;
  static const lib::RecordInfo& Describe();
};

struct PostProcessing {
  std::int64_t Age = 0;
  bool AgeOver15 = false;
  bool AgeOver18 = false;
  bool AgeOver21 = false;
  bool AgeOver60 = false;
  bool AgeOver65 = false;
  static const lib::RecordInfo& Describe();
};

struct ScoreAdjustment {
  std::string Reason;
  std::int64_t Delta = 0;
  std::string Source;
  static const lib::RecordInfo& Describe();
};

struct TrustScore {
  std::int64_t Score = 0;
  std::int64_t InitialScore = 0;
  std::vector<ScoreAdjustment> Adjustments;  // in the order applied
  static const lib::RecordInfo& Describe();
};

// The result of one check; also the flattened first member of the three
// check results below.
struct ValidationResult {
  std::string CheckType;
  std::string Status;
  std::string Message;
  std::string Details;
  lib::Time CheckedAt;
  std::int64_t DurationMs = 0;
  std::string ServiceName;
  static const lib::RecordInfo& Describe();
};

struct OnlineCheckResult {
  document::ValidationResult ValidationResult;
  bool DocumentFound = false;
  bool IsValid = false;
  std::string Country;
  std::string ResponseCode;
  static const lib::RecordInfo& Describe();
};

struct SanctionsMatch {
  std::string EntityID;
  std::string EntityName;
  std::int64_t MatchScore = 0;
  std::optional<std::vector<std::string>> MatchedOn;  // null when absent
  std::string ListSource;
  static const lib::RecordInfo& Describe();
};

struct SanctionsCheckResult {
  document::ValidationResult ValidationResult;
  bool MatchFound = false;
  std::int64_t HighestMatchScore = 0;
  std::vector<SanctionsMatch> Matches;
  static const lib::RecordInfo& Describe();
};

struct AddressValidationResult {
  document::ValidationResult ValidationResult;
  Address OriginalAddress;
  Address ValidatedAddress;
  bool WasModified = false;
  static const lib::RecordInfo& Describe();
};

// Everything the checks found, with the trust score. The four score
// operations keep score, adjustments, status and auto-process flag
// consistent; the holder of the transaction serialises calls.
struct ValidationResults {
  document::TrustScore TrustScore;
  std::string DataSourceType;
  std::vector<OnlineCheckResult> OnlineChecks;
  std::shared_ptr<SanctionsCheckResult> SanctionsCheck;
  std::shared_ptr<AddressValidationResult> AddressValidation;
  std::vector<ValidationResult> GeneralValidations;
  std::string OverallStatus;  // "PASS", "WARNING", "FAIL"
  bool CanAutoProcess = false;

  // Records the adjustment (the requested delta) and applies it, keeping
  // the score within 0..100.
  void AdjustScore(std::int64_t delta, std::string_view reason, std::string_view source);
  // Drops the score to 0, recording minus the previous score.
  void SetScoreToZero(std::string_view reason, std::string_view source);
  // Appends a copy; a found, invalid document zeroes the score and fails.
  void AddOnlineCheckResult(const OnlineCheckResult& result);
  // Keeps the shared record itself and applies the sanctions rules.
  void SetSanctionsCheckResult(std::shared_ptr<SanctionsCheckResult> result);

  static const lib::RecordInfo& Describe();

 private:
  void updateCanAutoProcess();
};

struct Document {
  std::optional<std::map<std::string, std::string>> RawData;
  document::PersonalData PersonalData;
  document::DocumentDetails DocumentDetails;
  document::BiometricData BiometricData;
  document::PostProcessing PostProcessing;
  std::shared_ptr<document::ValidationResults> ValidationResults;
  std::map<std::string, json::Value> AdditionalData;
  lib::Bytes ScanFront;  // never part of the JSON form
  lib::Bytes ScanBack;

  // Creates an empty RawData map when there is none.
  void EnsureRawData();
  // The JSON text, two-space indented.
  lib::Result<std::string> ToJSONIndent() const;
  // The holder's age in full years on today's local date; 0 without a date
  // of birth; 0 and the error for a malformed date.
  lib::Result<std::int64_t> GetAge() const;
  lib::Result<std::int64_t> GetAge(const lib::Clock& clock) const;

  static const lib::RecordInfo& Describe();
};

struct FileOutputConfig {
  bool Enabled = false;
  std::string Path;
  std::string WriteMode;
  std::string PhotoPath;
  std::string PhotoFormat;
  std::string SignaturePath;
  std::string SignatureFormat;
  std::string PostWriteCommand;
  static const lib::RecordInfo& Describe();
};

struct APIServerOutputConfig {
  bool Enabled = false;
  std::int64_t Port = 0;
  std::string Endpoint;
  bool RequireAuth = false;
  std::string APIKey;
  bool Synchronous = false;
  static const lib::RecordInfo& Describe();
};

struct APIClientOutputConfig {
  bool Enabled = false;
  std::string URL;
  std::string Method;
  std::string Headers;
  std::int64_t Timeout = 0;
  bool RetryOnFailure = false;
  std::int64_t RetryCount = 0;
  std::int64_t RetryDelay = 0;
  bool ValidateServerCert = false;
  static const lib::RecordInfo& Describe();
};

struct Output {
  std::string File;
  std::string FilePortraitPhoto;
  std::string FileSignature;
  FileOutputConfig FileConfig;
  std::string APIServer;
  APIServerOutputConfig APIServerConfig;
  std::string APIClient;
  APIClientOutputConfig APIClientConfig;
  static const lib::RecordInfo& Describe();
};

struct TransactionInfo {
  std::string ID;
  std::string CustomTransactionID;
  std::string CustomTransactionTimestamp;
  std::string DatasetUUID;
  std::string DataSourceType;
  std::string DeviceID;
  std::string DeviceHostname;
  std::string DeviceType;
  std::string GroupUUID;
  bool IsSpecimen = false;
  std::string Status;
  std::int64_t StatusCheckCount = 0;
  std::optional<lib::Time> CreatedAt;
  std::optional<lib::Time> LastUsage;
  std::optional<lib::Time> CompletedAt;
  std::string Error;
  std::string ErrorCode;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Log;
  static const lib::RecordInfo& Describe();
};

struct Transaction {
  document::Document Document;
  document::Output Output;
  document::TransactionInfo TransactionInfo;

  // The JSON text, two-space indented; the form stored in the system
  // database.
  lib::Result<std::string> ToJSONIndent() const;
  lib::Result<std::int64_t> GetAge() const { return Document.GetAge(); }
  lib::Result<std::int64_t> GetAge(const lib::Clock& clock) const { return Document.GetAge(clock); }

  static const lib::RecordInfo& Describe();
};

// The text of the export reply (compact JSON).
struct DocumentExport {
  TransactionInfo Transaction;
  document::Output Output;
  static const lib::RecordInfo& Describe();
};

// The text of the confirmation view (compact JSON).
struct DocumentConfirm {
  TransactionInfo Transaction;
  document::PersonalData PersonalData;
  document::DocumentDetails DocumentDetails;
  document::PostProcessing PostProcessing;
  std::shared_ptr<document::ValidationResults> ValidationResults;
  std::map<std::string, json::Value> AdditionalData;
  bool ScanFrontAvailable = false;
  bool ScanBackAvailable = false;
  static const lib::RecordInfo& Describe();
};

// The text returned when a transaction is started (compact JSON).
struct StartTransactionData {
  std::string TransactionID;
  std::string DataSourceID;
  std::string DatasetUUID;
  std::string Status;
  std::string QRCode;
  std::string QRCodeValidTo;
  std::string SessionID;
  std::string CreatedAt;
  std::string Message;
  static const lib::RecordInfo& Describe();
};

// The record over which the eDoklady QR print report is rendered. Its
// texts are left out of the JSON form when empty; the two points in time
// are always written.
struct QRReportTemplateData {
  std::string Hostname;
  std::string DeviceID;
  std::string QRCodeDataURL;
  lib::Time QRCodeValidTo;
  std::string VirtualServiceID;
  std::string VirtualServiceName;
  lib::Time Timestamp;
  static const lib::RecordInfo& Describe();
};

// Sets the type and number; every other member stays empty.
Document NewDocument(std::string_view document_type, std::string_view document_number);

// The module's debug lines go to this logger; none while it is unset.
// Set once during start-up.
void SetLogger(logging::Logger* logger);
logging::Logger* ModuleLogger();

// Masks for log lines: 1-6 bytes give "***", longer numbers keep their
// first and last three bytes around "***"; a date of birth keeps its year.
std::string MaskDocumentNumber(std::string_view number);
std::string MaskDateOfBirth(std::string_view date);

}  // namespace kestova::document
