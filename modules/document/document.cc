/*
 * Describes the document and transaction records field by field for JSON output, creates new
 * documents and turns documents and whole transactions into indented JSON. Each Describe returns a
 * table that pairs a member with its JSON key, a flag that governs when it is written and, for
 * many fields, a Czech title and explanation. The two ToJSONIndent methods log what they are about
 * to write and pass the record to SerializeIndented, which calls lib::ToJSON. All logging goes
 * through one module-wide logger pointer, and document numbers are masked before they are logged.
 */
#include "document/document.h"

#include <atomic>

#include "lib/record_builder.h"
#include "logging/logger.h"

namespace kestova::document {

namespace {
// Shared by the whole module and null until SetLogger is called, which means no logging. The
// atomic makes replacing the pointer safe between threads, but it does not keep the logger alive:
// the module does not own it, so it must outlive every call that may still use it.
std::atomic<logging::Logger*> g_logger{nullptr};
}  // namespace

// Passing null turns logging off again. The pointer is stored first and then used for one line, so
// the new logger itself records that it was installed.
void SetLogger(logging::Logger* logger) {
  g_logger.store(logger);
  if (logger != nullptr) logger->Debug("Document module logger set");
}

// Callers take the result into a local variable once and test that, so a SetLogger on another
// thread cannot put a null between the test and the use.
logging::Logger* ModuleLogger() { return g_logger.load(); }

// Keeps enough of a number to recognise it in a log without giving it away: "AB1234567" becomes
// "AB1***567". The middle is always three stars, so the length of the number is not shown either.
// Empty input stays empty, which lets a reader see that no number was present.
std::string MaskDocumentNumber(std::string_view number) {
  if (number.empty()) return "";
  // With six characters, the first three and the last three together would be the entire number,
  // so short ones are hidden completely. Seven is the shortest length that shows anything, and
  // then one character is hidden.
  if (number.size() <= 6) return "***";
  std::string out(number.substr(0, 3));
  out += "***";
  out += number.substr(number.size() - 3);
  return out;
}

// Keeps the year alone, so a date in 1990 gives "1990-**-**". The first four characters are taken
// as they stand, without a check that they are digits, so the input has to begin with the year.
std::string MaskDateOfBirth(std::string_view date) {
  if (date.empty()) return "";
  // Too short to hold a year, and substr would hand back the whole text, so nothing of it is
  // shown.
  if (date.size() < 4) return "****-**-**";
  std::string out(date.substr(0, 4));
  out += "-**-**";
  return out;
}

// Record tables. Members are listed in the order they are written.

const lib::RecordInfo& Address::Describe() {
  using Self = Address;
  // Built on the first call and then reused; C++ makes this first call safe between threads, and
  // the reference stays valid until the program ends. The other tables follow the same pattern. In
  // the texts, the part before the first comma is a short title and the rest an explanation, which
  // may contain commas of its own, so a title must not contain one.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("Address")
          .KESTOVA_FIELD(Raw, "raw", kOmitEmpty, "Adresa (raw),Nezpracovaná adresa jako jeden řetězec.")
          .KESTOVA_FIELD(Street, "street", kOmitEmpty, "Ulice,Název ulice.")
          .KESTOVA_FIELD(HouseNumber, "houseNumber", kOmitEmpty, "Číslo domu,Číslo popisné nebo orientační.")
          .KESTOVA_FIELD(City, "city", kOmitEmpty, "Město,Město nebo obec.")
          .KESTOVA_FIELD(PostalCode, "postalCode", kOmitEmpty, "PSČ,Poštovní směrovací číslo.")
          .KESTOVA_FIELD(Country, "country", kOmitEmpty, "Stát,Kód státu (ISO 3166-1 alpha-3).")
          .KESTOVA_FIELD(Region, "region", kOmitEmpty, "Kraj,Kraj nebo region.")
          .KESTOVA_FIELD(District, "district", kOmitEmpty, "Okres,Okres.")
          .KESTOVA_FIELD(Municipality, "municipality", kOmitEmpty, "Část obce,Městská část nebo čtvrť.")
          .KESTOVA_FIELD(Latitude, "latitude", kOmitEmpty, "Zeměpisná šířka,GPS souřadnice - zeměpisná šířka.")
          .KESTOVA_FIELD(Longitude, "longitude", kOmitEmpty, "Zeměpisná délka,GPS souřadnice - zeměpisná délka.")
          .KESTOVA_FIELD(Confidence, "confidence", kOmitEmpty, "Důvěryhodnost,Důvěryhodnost validace adresy (0-100%).")
          .KESTOVA_FIELD(Source, "source", kOmitEmpty, "Zdroj validace,Název služby, která adresu validovala.")
          .Build();
  return info;
}

const lib::RecordInfo& PersonalData::Describe() {
  using Self = PersonalData;
  // Address is the one member marked kAlways, while everything inside an address is kOmitEmpty.
  // Readers can thus count on the address key, but not on any key below it.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("PersonalData")
          .KESTOVA_FIELD(Surname, "surname", kOmitEmpty, "Příjmení,Příjmení držitele dokladu.")
          .KESTOVA_FIELD(GivenNames, "givenNames", kOmitEmpty, "Jméno,Křestní jméno nebo jména držitele dokladu.")
          .KESTOVA_FIELD(DateOfBirth, "dateOfBirth", kOmitEmpty, "Datum narození,Datum narození ve formátu RRRR-MM-DD.")
          .KESTOVA_FIELD(PlaceOfBirth, "placeOfBirth", kOmitEmpty, "Místo narození,Místo narození držitele dokladu.")
          .KESTOVA_FIELD(Sex, "sex", kOmitEmpty, "Pohlaví,Pohlaví držitele dokladu (M, F, nebo X).")
          .KESTOVA_FIELD(Nationality, "nationality", kOmitEmpty, "Státní příslušnost,Kód státní příslušnosti (ISO 3166-1 alpha-3).")
          .KESTOVA_FIELD(PersonalNumber, "personalNumber", kOmitEmpty, "Rodné číslo,Rodné číslo nebo jiný osobní identifikátor.")
          .KESTOVA_FIELD(Title, "title", kOmitEmpty, "Titul,Akademický nebo jiný titul.")
          .KESTOVA_FIELD(MaritalStatus, "maritalStatus", kOmitEmpty, "Rodinný stav,Rodinný stav držitele dokladu.")
          .KESTOVA_FIELD(Address, "address", kAlways, "Adresa,Adresa trvalého pobytu.")
          .Build();
  return info;
}

const lib::RecordInfo& DocumentDetails::Describe() {
  using Self = DocumentDetails;
  // Only the type is always written; the number and the rest may be missing. NewDocument fills
  // just the type and the number. The dates are described as text with year, month and day in that
  // order.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("DocumentDetails")
          .KESTOVA_FIELD(DocumentType, "documentType", kAlways, "Typ dokladu,Typ dokladu (např. ID, PASSPORT, DRIVING_LICENSE).")
          .KESTOVA_FIELD(DocumentNumber, "documentNumber", kOmitEmpty, "Číslo dokladu,Číslo dokladu.")
          .KESTOVA_FIELD(IssuingCountry, "issuingCountry", kOmitEmpty, "Stát vydání,Kód země, která doklad vydala (ISO 3166-1 alpha-3).")
          .KESTOVA_FIELD(IssuingAuthority, "issuingAuthority", kOmitEmpty, "Orgán vydání,Orgán, který doklad vydal.")
          .KESTOVA_FIELD(DateOfIssue, "dateOfIssue", kOmitEmpty, "Datum vydání,Datum vydání dokladu ve formátu RRRR-MM-DD.")
          .KESTOVA_FIELD(DateOfExpiry, "dateOfExpiry", kOmitEmpty, "Datum platnosti,Datum platnosti dokladu ve formátu RRRR-MM-DD.")
          .KESTOVA_FIELD(ChangeOfData, "changeOfData", kOmitEmpty, "Změna údajů,Informace o změně údajů v dokladu.")
          .KESTOVA_FIELD(OfficialRecords, "officialRecords", kOmitEmpty, "Úřední záznamy,Úřední záznamy týkající se dokladu.")
          .Build();
  return info;
}

const lib::RecordInfo& BiometricData::Describe() {
  using Self = BiometricData;
  // PortraitIsPlaceholder has no JSON key and is marked kNever, so it serves code in this process
  // only. Someone who reads the JSON cannot tell from it whether the portrait is a placeholder.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("BiometricData")
          .KESTOVA_FIELD(PortraitPhoto, "portraitPhoto", kOmitEmpty, "Fotografie,Fotografie držitele ve formátu base64.")
          .KESTOVA_FIELD(Signature, "signature", kOmitEmpty, "Podpis,Podpis držitele ve formátu base64.")
          .KESTOVA_FIELD(PortraitIsPlaceholder, "", kNever)
          .Build();
  return info;
}

const lib::RecordInfo& PostProcessing::Describe() {
  using Self = PostProcessing;
  // The age limits are separate members beside Age, and the table only names them. Whoever sets
  // Age must set the flags to match, since nothing here derives one from the other.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("PostProcessing")
          .KESTOVA_FIELD(Age, "age", kOmitEmpty, "Věk,Věk držitele dokladu.")
          .KESTOVA_FIELD(AgeOver15, "ageOver15", kOmitEmpty, "Věk nad 15,Indikuje, zda je držitel starší 15 let.")
          .KESTOVA_FIELD(AgeOver18, "ageOver18", kOmitEmpty, "Věk nad 18,Indikuje, zda je držitel starší 18 let.")
          .KESTOVA_FIELD(AgeOver21, "ageOver21", kOmitEmpty, "Věk nad 21,Indikuje, zda je držitel starší 21 let.")
          .KESTOVA_FIELD(AgeOver60, "ageOver60", kOmitEmpty, "Věk nad 60,Indikuje, zda je držitel starší 60 let.")
          .KESTOVA_FIELD(AgeOver65, "ageOver65", kOmitEmpty, "Věk nad 65,Indikuje, zda je držitel starší 65 let.")
          .Build();
  return info;
}

const lib::RecordInfo& ScoreAdjustment::Describe() {
  using Self = ScoreAdjustment;
  // The fields have no title or explanation, as the field macro also accepts just a member, a key
  // and a flag. Reason and Delta are both kAlways, so an entry shows its amount even when that is
  // 0.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ScoreAdjustment")
                                          .KESTOVA_FIELD(Reason, "reason", kAlways)
                                          .KESTOVA_FIELD(Delta, "delta", kAlways)
                                          .KESTOVA_FIELD(Source, "source", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& TrustScore::Describe() {
  using Self = TrustScore;
  // Both scores are always written, so a score of 0 stays visible instead of looking like a
  // missing value. The adjustments may be left out, which leaves the two numbers without the steps
  // between them. The range 0-100 appears in the text only; the table does not check it.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("TrustScore")
          .KESTOVA_FIELD(Score, "score", kAlways, "Skóre důvěryhodnosti,Aktuální skóre důvěryhodnosti transakce (0-100).")
          .KESTOVA_FIELD(InitialScore, "initialScore", kAlways, "Počáteční skóre,Počáteční skóre důvěryhodnosti podle zdroje dat.")
          .KESTOVA_FIELD(Adjustments, "adjustments", kOmitEmpty)
          .Build();
  return info;
}

const lib::RecordInfo& ValidationResult::Describe() {
  using Self = ValidationResult;
  // This table is also used inside three others, for online, sanctions and address checks, through
  // their kFlatten entry. A key renamed or added here therefore changes those outputs too, and
  // must not clash with a key that they define themselves, such as country or matches.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("ValidationResult")
          .KESTOVA_FIELD(CheckType, "checkType", kAlways, "Typ kontroly,Typ provedené validace (např. EXPIRY_DATE, MRZ_CHECKSUM).")
          .KESTOVA_FIELD(Status, "status", kAlways, "Stav validace,Stav výsledku validace (PASS, FAIL, WARNING, SKIPPED, ERROR).")
          .KESTOVA_FIELD(Message, "message", kOmitEmpty, "Zpráva,Zpráva s výsledkem validace.")
          .KESTOVA_FIELD(Details, "details", kOmitEmpty, "Detaily,Technické detaily výsledku validace.")
          .KESTOVA_FIELD(CheckedAt, "checkedAt", kAlways, "Čas kontroly,Čas, kdy byla validace provedena.")
          .KESTOVA_FIELD(DurationMs, "durationMs", kOmitEmpty, "Doba trvání,Doba trvání validace v milisekundách.")
          .KESTOVA_FIELD(ServiceName, "serviceName", kOmitEmpty, "Název služby,Název služby použitý pro online kontrolu.")
          .Build();
  return info;
}

const lib::RecordInfo& OnlineCheckResult::Describe() {
  using Self = OnlineCheckResult;
  // The flattened part has no key of its own: its fields stand next to documentFound and the
  // others instead of in a nested object. As it is listed first, the common fields come before the
  // specific ones.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("OnlineCheckResult")
          .KESTOVA_FIELD(ValidationResult, "", kFlatten)
          .KESTOVA_FIELD(DocumentFound, "documentFound", kAlways, "Doklad nalezen,Indikuje, zda byl doklad nalezen v databázi.")
          .KESTOVA_FIELD(IsValid, "isValid", kAlways, "Doklad platný,Indikuje, zda je doklad platný (není na stoplistu).")
          .KESTOVA_FIELD(Country, "country", kAlways, "Země kontroly,Země, ve které byla provedena online kontrola.")
          .KESTOVA_FIELD(ResponseCode, "responseCode", kOmitEmpty, "HTTP kód odpovědi,HTTP response code z online služby.")
          .Build();
  return info;
}

const lib::RecordInfo& SanctionsMatch::Describe() {
  using Self = SanctionsMatch;
  // The list source is the only optional field here; a match always carries the entity, its score
  // and the fields it was found on. EntityID has no Czech text, unlike its neighbours.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("SanctionsMatch")
          .KESTOVA_FIELD(EntityID, "entityId", kAlways)
          .KESTOVA_FIELD(EntityName, "entityName", kAlways, "Jméno entity,Jméno entity nalezené v sankčním seznamu.")
          .KESTOVA_FIELD(MatchScore, "matchScore", kAlways, "Skóre shody,Skóre shody s entitou v sankčním seznamu (0-100).")
          .KESTOVA_FIELD(MatchedOn, "matchedOn", kAlways, "Shodná pole,Pole, na kterých se shoda našla.")
          .KESTOVA_FIELD(ListSource, "listSource", kOmitEmpty, "Zdroj seznamu,Zdroj sankčního seznamu.")
          .Build();
  return info;
}

const lib::RecordInfo& SanctionsCheckResult::Describe() {
  using Self = SanctionsCheckResult;
  // The highest score and the matches may be left out, while matchFound is always there. Readers
  // should therefore decide by matchFound and not by the presence of a score.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("SanctionsCheckResult")
          .KESTOVA_FIELD(ValidationResult, "", kFlatten)
          .KESTOVA_FIELD(MatchFound, "matchFound", kAlways, "Shoda nalezena,Indikuje, zda byla nalezena shoda v sankčním seznamu.")
          .KESTOVA_FIELD(HighestMatchScore, "highestMatchScore", kOmitEmpty, "Nejvyšší skóre shody,Nejvyšší skóre shody nalezené v sankčním seznamu (0-100).")
          .KESTOVA_FIELD(Matches, "matches", kOmitEmpty, "Shody,Nalezené shody v sankčním seznamu.")
          .Build();
  return info;
}

const lib::RecordInfo& AddressValidationResult::Describe() {
  using Self = AddressValidationResult;
  // Both addresses are written in every case, even when nothing was changed, so a reader can
  // compare them without first looking at wasModified.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("AddressValidationResult")
          .KESTOVA_FIELD(ValidationResult, "", kFlatten)
          .KESTOVA_FIELD(OriginalAddress, "originalAddress", kAlways, "Původní adresa,Původní adresa před validací.")
          .KESTOVA_FIELD(ValidatedAddress, "validatedAddress", kAlways, "Validovaná adresa,Opravená nebo validovaná adresa.")
          .KESTOVA_FIELD(WasModified, "wasModified", kAlways, "Adresa upravena,Indikuje, zda byla adresa upravena.")
          .Build();
  return info;
}

const lib::RecordInfo& ValidationResults::Describe() {
  using Self = ValidationResults;
  // The score, the data source type, the overall status and the decision on automatic processing
  // are always present. The results of single checks are kOmitEmpty, so a reader must be ready for
  // any of them to be missing and should take the verdict from overallStatus.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("ValidationResults")
          .KESTOVA_FIELD(TrustScore, "trustScore", kAlways, "Skóre důvěryhodnosti,Celkové skóre důvěryhodnosti transakce.")
          .KESTOVA_FIELD(DataSourceType, "dataSourceType", kAlways, "Typ datasource,Typ datasource použitý pro transakci.")
          .KESTOVA_FIELD(OnlineChecks, "onlineChecks", kOmitEmpty, "Online kontroly,Výsledky online kontrol dokladů (stoplisty).")
          .KESTOVA_FIELD(SanctionsCheck, "sanctionsCheck", kOmitEmpty, "Kontrola sankcí,Výsledek kontroly EU sankcí.")
          .KESTOVA_FIELD(AddressValidation, "addressValidation", kOmitEmpty, "Validace adresy,Výsledek validace adresy.")
          .KESTOVA_FIELD(GeneralValidations, "generalValidations", kOmitEmpty, "Obecné validace,Výsledky obecných validací dokladu.")
          .KESTOVA_FIELD(OverallStatus, "overallStatus", kAlways, "Celkový stav,Souhrnný stav všech validací (PASS, WARNING, FAIL).")
          .KESTOVA_FIELD(CanAutoProcess, "canAutoProcess", kAlways, "Lze automaticky zpracovat,Indikuje, zda lze transakci automaticky dokončit.")
          .Build();
  return info;
}

const lib::RecordInfo& Document::Describe() {
  using Self = Document;
  // The two scans are marked kNever and stay in memory only, so JSON made from a document does not
  // contain them. The four main parts are always written even if nothing has been filled in,
  // whereas raw data, validation results and additional data appear only when they have content.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("Document")
          .KESTOVA_FIELD(RawData, "rawData", kOmitEmpty)
          .KESTOVA_FIELD(PersonalData, "personalData", kAlways, "Osobní údaje,Osobní údaje držitele dokladu.")
          .KESTOVA_FIELD(DocumentDetails, "documentDetails", kAlways, "Detaily dokladu,Detaily o samotném dokladu.")
          .KESTOVA_FIELD(BiometricData, "biometricData", kAlways, "Biometrická data,Biometrická data z dokladu.")
          .KESTOVA_FIELD(PostProcessing, "postProcessing", kAlways, "Výsledky zpracování,Data z postprocessingu a transformací.")
          .KESTOVA_FIELD(ValidationResults, "validationResults", kOmitEmpty, "Výsledky validací,Výsledky všech validací a skóre důvěryhodnosti.")
          .KESTOVA_FIELD(AdditionalData, "additionalData", kOmitEmpty)
          .KESTOVA_FIELD(ScanFront, "", kNever)
          .KESTOVA_FIELD(ScanBack, "", kNever)
          .Build();
  return info;
}

const lib::RecordInfo& FileOutputConfig::Describe() {
  using Self = FileOutputConfig;
  // Every field may be left out, the enabled switch included, so a reader has to treat a missing
  // key as a setting that was not given.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("FileOutputConfig")
                                          .KESTOVA_FIELD(Enabled, "enabled", kOmitEmpty)
                                          .KESTOVA_FIELD(Path, "path", kOmitEmpty)
                                          .KESTOVA_FIELD(WriteMode, "writeMode", kOmitEmpty)
                                          .KESTOVA_FIELD(PhotoPath, "photoPath", kOmitEmpty)
                                          .KESTOVA_FIELD(PhotoFormat, "photoFormat", kOmitEmpty)
                                          .KESTOVA_FIELD(SignaturePath, "signaturePath", kOmitEmpty)
                                          .KESTOVA_FIELD(SignatureFormat, "signatureFormat", kOmitEmpty)
                                          .KESTOVA_FIELD(PostWriteCommand, "postWriteCommand", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& APIServerOutputConfig::Describe() {
  using Self = APIServerOutputConfig;
  // Like the file settings, this block can come out without a single key. Output still writes it
  // under apiServerConfig, so its presence does not mean that the server output is switched on.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("APIServerOutputConfig")
                                          .KESTOVA_FIELD(Enabled, "enabled", kOmitEmpty)
                                          .KESTOVA_FIELD(Port, "port", kOmitEmpty)
                                          .KESTOVA_FIELD(Endpoint, "endpoint", kOmitEmpty)
                                          .KESTOVA_FIELD(RequireAuth, "requireAuth", kOmitEmpty)
                                          .KESTOVA_FIELD(APIKey, "apiKey", kOmitEmpty)
                                          .KESTOVA_FIELD(Synchronous, "synchronous", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& APIClientOutputConfig::Describe() {
  using Self = APIClientOutputConfig;
  // The retry settings are three separate fields, and each is left out on its own when empty; a
  // retryCount can thus appear without a retryOnFailure.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("APIClientOutputConfig")
                                          .KESTOVA_FIELD(Enabled, "enabled", kOmitEmpty)
                                          .KESTOVA_FIELD(URL, "url", kOmitEmpty)
                                          .KESTOVA_FIELD(Method, "method", kOmitEmpty)
                                          .KESTOVA_FIELD(Headers, "headers", kOmitEmpty)
                                          .KESTOVA_FIELD(Timeout, "timeout", kOmitEmpty)
                                          .KESTOVA_FIELD(RetryOnFailure, "retryOnFailure", kOmitEmpty)
                                          .KESTOVA_FIELD(RetryCount, "retryCount", kOmitEmpty)
                                          .KESTOVA_FIELD(RetryDelay, "retryDelay", kOmitEmpty)
                                          .KESTOVA_FIELD(ValidateServerCert, "validateServerCert", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& Output::Describe() {
  using Self = Output;
  // Each way of output has a value of its own and a settings block: file with fileConfig,
  // apiServer with apiServerConfig, apiClient with apiClientConfig. The blocks are always written
  // and the values only when not empty, so the settings can be read even for an output that is not
  // in use.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("Output")
                                          .KESTOVA_FIELD(File, "file", kOmitEmpty)
                                          .KESTOVA_FIELD(FilePortraitPhoto, "filePortraitPhoto", kOmitEmpty)
                                          .KESTOVA_FIELD(FileSignature, "fileSignature", kOmitEmpty)
                                          .KESTOVA_FIELD(FileConfig, "fileConfig", kAlways)
                                          .KESTOVA_FIELD(APIServer, "apiServer", kOmitEmpty)
                                          .KESTOVA_FIELD(APIServerConfig, "apiServerConfig", kAlways)
                                          .KESTOVA_FIELD(APIClient, "apiClient", kOmitEmpty)
                                          .KESTOVA_FIELD(APIClientConfig, "apiClientConfig", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& TransactionInfo::Describe() {
  using Self = TransactionInfo;
  // No field is guaranteed to appear, not even the id, so readers must check before they use one.
  // The id and the custom id given by the user are separate keys and neither replaces the other.
  // According to their texts, error and errorCode belong to transactions whose status is FAILED.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("TransactionInfo")
          .KESTOVA_FIELD(ID, "id", kOmitEmpty, "ID transakce,Unikátní identifikátor transakce.")
          .KESTOVA_FIELD(CustomTransactionID, "customTransactionId", kOmitEmpty, "Vlastní ID transakce,Vlastní identifikátor transakce zadaný uživatelem (API server).")
          .KESTOVA_FIELD(CustomTransactionTimestamp, "customTransactionTimestamp", kOmitEmpty, "Vlastní časová značka,Vlastní časová značka zadaná uživatelem (API server).")
          .KESTOVA_FIELD(DatasetUUID, "datasetUuid", kOmitEmpty)
          .KESTOVA_FIELD(DataSourceType, "dataSourceType", kOmitEmpty, "Typ datasource,Identifikátor typu datasource (např. CZ_EDOKLADY, MRZ, PL_MOBYWATEL, CZ_MOJEID).")
          .KESTOVA_FIELD(DeviceID, "deviceId", kOmitEmpty)
          .KESTOVA_FIELD(DeviceHostname, "deviceHostname", kOmitEmpty, "Hostname zařízení,Hostname zařízení, které transakci zahájilo.")
          .KESTOVA_FIELD(DeviceType, "deviceType", kOmitEmpty, "Typ zařízení,Typ zařízení (např. Desktop, TerminalServer).")
          .KESTOVA_FIELD(GroupUUID, "groupUuid", kOmitEmpty)
          .KESTOVA_FIELD(IsSpecimen, "isSpecimen", kOmitEmpty)
          .KESTOVA_FIELD(Status, "status", kOmitEmpty, "Stav transakce,Aktuální stav transakce.")
          .KESTOVA_FIELD(StatusCheckCount, "statusCheckCount", kOmitEmpty)
          .KESTOVA_FIELD(CreatedAt, "createdAt", kOmitEmpty)
          .KESTOVA_FIELD(LastUsage, "lastUsage", kOmitEmpty)
          .KESTOVA_FIELD(CompletedAt, "completedAt", kOmitEmpty)
          .KESTOVA_FIELD(Error, "error", kOmitEmpty, "Chybová zpráva,Chybová zpráva pokud je stav transakce FAILED.")
          .KESTOVA_FIELD(ErrorCode, "errorCode", kOmitEmpty, "Kód chyby,Kód chyby pokud je stav transakce FAILED.")
          .KESTOVA_FIELD(Metadata, "metadata", kOmitEmpty)
          .KESTOVA_FIELD(Log, "log", kOmitEmpty)
          .Build();
  return info;
}

const lib::RecordInfo& Transaction::Describe() {
  using Self = Transaction;
  // The key does not follow the member name here: TransactionInfo is written as "transaction".
  // Document and TransactionInfo use a field macro of their own, while Output uses the common one,
  // so keep that difference when fields are added or moved.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("Transaction")
          .KESTOVA_TRANSACTION_FIELD(Document, "document", kAlways, "Document,Data z dokladu (osobní údaje, detaily dokladu, biometrická data, postprocessing)")
          .KESTOVA_FIELD(Output, "output", kAlways)
          .KESTOVA_TRANSACTION_FIELD(TransactionInfo, "transaction", kAlways, "TransactionInfo,Metadata transakce (ID, status, timestamps, device info, log)")
          .Build();
  return info;
}

const lib::RecordInfo& QRReportTemplateData::Describe() {
  using Self = QRReportTemplateData;
  // The end of the code's validity and the time of the report are always written; the code itself
  // and the names may be missing. A template must therefore cope with a validity time that has no
  // code beside it.
  static const lib::RecordInfo info =
      lib::RecordBuilder<Self>("QRReportTemplateData")
          .KESTOVA_FIELD(Hostname, "hostname", kOmitEmpty, "Název počítače,Hostname zařízení které vygenerovalo QR kód")
          .KESTOVA_FIELD(DeviceID, "deviceId", kOmitEmpty, "ID zařízení,Unikátní identifikátor zařízení")
          .KESTOVA_FIELD(QRCodeDataURL, "qrCodeDataUrl", kOmitEmpty, "QR kód (data URL),Base64 data URL pro zobrazení QR kódu v HTML img tagu")
          .KESTOVA_FIELD(QRCodeValidTo, "qrCodeValidTo", kAlways, "Platnost QR kódu do,Datum a čas do kdy je QR kód platný")
          .KESTOVA_FIELD(VirtualServiceID, "virtualServiceId", kOmitEmpty, "ID virtuální přepážky,Identifikátor virtuální přepážky v eDoklady")
          .KESTOVA_FIELD(VirtualServiceName, "virtualServiceName", kOmitEmpty, "Název virtuální přepážky,Název virtuální přepážky v eDoklady")
          .KESTOVA_FIELD(Timestamp, "timestamp", kAlways, "Časové razítko,Čas vygenerování reportu")
          .Build();
  return info;
}

const lib::RecordInfo& DocumentExport::Describe() {
  using Self = DocumentExport;
  // Places the transaction and the output side by side at the top level and keeps both keys in
  // every case.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("DocumentExport")
                                          .KESTOVA_FIELD(Transaction, "transaction", kAlways)
                                          .KESTOVA_FIELD(Output, "output", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& DocumentConfirm::Describe() {
  using Self = DocumentConfirm;
  // Takes over the parts of a document one by one and leaves out the biometric and raw data. For
  // the scans there are only two flags that say whether they are available, never the images. A
  // new part added to Document does not show up here by itself; it needs its own line.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("DocumentConfirm")
                                          .KESTOVA_FIELD(Transaction, "transaction", kAlways)
                                          .KESTOVA_FIELD(PersonalData, "personalData", kAlways)
                                          .KESTOVA_FIELD(DocumentDetails, "documentDetails", kAlways)
                                          .KESTOVA_FIELD(PostProcessing, "postProcessing", kAlways)
                                          .KESTOVA_FIELD(ValidationResults, "validationResults", kOmitEmpty)
                                          .KESTOVA_FIELD(AdditionalData, "additionalData", kOmitEmpty)
                                          .KESTOVA_FIELD(ScanFrontAvailable, "scanFrontAvailable", kOmitEmpty)
                                          .KESTOVA_FIELD(ScanBackAvailable, "scanBackAvailable", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& StartTransactionData::Describe() {
  using Self = StartTransactionData;
  // The QR code, its validity and the session are left out when empty, so a start without a code
  // gives an answer without those keys. This differs from the report data above, where
  // qrCodeValidTo is always written.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("StartTransactionData")
                                          .KESTOVA_FIELD(TransactionID, "transactionId", kAlways)
                                          .KESTOVA_FIELD(DataSourceID, "dataSourceId", kAlways)
                                          .KESTOVA_FIELD(DatasetUUID, "datasetUuid", kAlways)
                                          .KESTOVA_FIELD(Status, "status", kAlways)
                                          .KESTOVA_FIELD(QRCode, "qrCode", kOmitEmpty)
                                          .KESTOVA_FIELD(QRCodeValidTo, "qrCodeValidTo", kOmitEmpty)
                                          .KESTOVA_FIELD(SessionID, "sessionId", kOmitEmpty)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(Message, "message", kOmitEmpty)
                                          .Build();
  return info;
}

// Operations.

Document NewDocument(std::string_view document_type, std::string_view document_number) {
  // Read once, so that both messages go to the same logger or neither is written, even if the
  // logger is replaced meanwhile.
  logging::Logger* log = ModuleLogger();
  if (log != nullptr) {
    // The number is masked for the log only; the document below receives it in full.
    log->Debug("NewDocument: creating new document", "documentType", document_type, "documentNumber",
               MaskDocumentNumber(document_number));
  }
  Document doc;
  // The views are copied into strings, so the document does not depend on the caller's buffers.
  // Neither value is checked, and empty text is accepted. All other members keep their default
  // values.
  doc.DocumentDetails.DocumentType = std::string(document_type);
  doc.DocumentDetails.DocumentNumber = std::string(document_number);
  if (log != nullptr) {
    // The time goes into the log message only and is not stored in the document. Without a logger
    // the clock is not read at all.
    log->Debug("NewDocument: document created", "documentType", document_type, "createdAt",
               lib::SystemClock().Now());
  }
  return doc;
}

// Call this before writing into RawData, which is empty in a new document unless its type says
// otherwise. Data already present is kept, so repeated calls do no harm.
void Document::EnsureRawData() {
  if (!RawData) RawData.emplace();
}

namespace {

// The common last step of both ToJSONIndent methods, written as a template because the two records
// share no type. It returns either the text or the error of lib::ToJSON unchanged. The messages
// carry the size or the error but never the text itself, as that holds personal data.
template <class R>
lib::Result<std::string> SerializeIndented(const R& rec) {
  logging::Logger* log = ModuleLogger();
  auto text = lib::ToJSON(rec, /*indent=*/true);
  if (!text.ok()) {
    // The debug line is only a trace; the caller learns of the failure from the returned error and
    // has to handle it.
    if (log != nullptr) log->Debug("ToJSONIndent: serialization failed", "error", text.error());
    return text.error();
  }
  if (log != nullptr) {
    // The size counts bytes, not characters, so Czech letters with accents count more than once in
    // UTF-8.
    log->Debug("ToJSONIndent: serialization successful", "dataSize",
               static_cast<std::int64_t>(text->size()));
  }
  return text;
}

}  // namespace

// Logs the type and the masked number first, so a failure reported by the helper can be matched to
// a document. The helper fetches the logger again for its own message, so a change in between can
// send the two lines to different loggers.
lib::Result<std::string> Document::ToJSONIndent() const {
  if (logging::Logger* log = ModuleLogger()) {
    log->Debug("ToJSONIndent: serializing document with indentation", "documentType",
               DocumentDetails.DocumentType, "documentNumber",
               MaskDocumentNumber(DocumentDetails.DocumentNumber));
  }
  return SerializeIndented(*this);
}

// Names the transaction by its id alone and so needs no masking. The text covers the document, the
// output and the transaction details, while Document::ToJSONIndent gives the document only.
lib::Result<std::string> Transaction::ToJSONIndent() const {
  if (logging::Logger* log = ModuleLogger()) {
    log->Debug("ToJSONIndent: serializing transaction with indentation", "transactionID",
               TransactionInfo.ID);
  }
  return SerializeIndented(*this);
}

}  // namespace kestova::document
