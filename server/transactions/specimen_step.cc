/*
 * Builds a complete document from a catalogue specimen and puts it in place of the transaction's
 * own. The data source gives a list of accepted types, each matching document of an enabled
 * specimen becomes a candidate, and one is drawn at random. The copy helpers then fill a local
 * document, mostly through the dataset's field filter, and formatting and age flags follow because
 * they work on the copied values or the person. Only the finished document reaches the store, so
 * an error on the way leaves the transaction as it was.
 */
#include "server/transactions/specimen_step.h"

#include <map>
#include <mutex>
#include <random>
#include <utility>

#include "document/document.h"
#include "heuristic-parser/capitalisation.h"
#include "images/images.h"
#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/catalogues/specimens/specimen.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {
namespace {

// The specimen document types each data source accepts. A full-page scan
// also takes a driving licence.
const std::map<std::string, std::vector<std::string>, std::less<>>& SourceTypes() {
  // Built once on first use, which the language makes thread-safe for a local static. The map is
  // never deleted, so references into it stay valid even while other statics are destroyed at
  // exit.
  static const auto* table = [] {
    const std::vector<std::string> mrz = {
        "ID-CZ",    "Passport-CZ", "ID-PL",    "Passport-PL", "ID-EE",    "Passport-EE",
        "ID-LV",    "Passport-LV", "ID-LT",    "Passport-LT", "ID-SK",    "Passport-SK",
        "ID-DE",    "Passport-DE", "Passport-Generic", "ID-Generic", "ResidencePermit"};
    std::vector<std::string> fullpage = mrz;
    // Inserts before the last entry: the 17 types end with ResidencePermit, so DrivingLicense gets
    // index 16 and ResidencePermit moves to 17. This order shows in the error text that lists the
    // compatible types.
    fullpage.insert(fullpage.end() - 1, "DrivingLicense");
    return new std::map<std::string, std::vector<std::string>, std::less<>>{
        {"CZ_EDOKLADY", {"ID-CZ", "eID-CZ"}},
        {"CZ_MOJEID", {"ID-CZ", "eID-CZ"}},
        {"PL_MOBYWATEL", {"mObywatel-PL"}},
        {"EE_SMARTID", {"Smart-ID", "ID-EE", "ID-LV", "ID-LT"}},
        {"MRZ", mrz},
        {"FULLPAGE_SCANNER", std::move(fullpage)},
    };
  }();
  return *table;
}

// The views do not own their text. The table fills them from string literals, which live as long
// as the process; a temporary string here would dangle.
struct TypeEntry {
  std::string_view documentType;
  std::string_view issuingCountry;  // "": the person's nationality
};

const std::map<std::string_view, TypeEntry, std::less<>>& TypeTable() {
  static const std::map<std::string_view, TypeEntry, std::less<>> table = {
      {"ID-CZ", {"ID", "CZE"}},
      {"Passport-CZ", {"PASSPORT", "CZE"}},
      {"eID-CZ", {"ID", "CZE"}},
      {"ID-PL", {"ID", "POL"}},
      {"Passport-PL", {"PASSPORT", "POL"}},
      {"mObywatel-PL", {"ID", "POL"}},
      {"ID-EE", {"ID", "EST"}},
      {"Passport-EE", {"PASSPORT", "EST"}},
      {"ID-LV", {"ID", "LVA"}},
      {"Passport-LV", {"PASSPORT", "LVA"}},
      {"ID-LT", {"ID", "LTU"}},
      {"Passport-LT", {"PASSPORT", "LTU"}},
      {"Smart-ID", {"ID", ""}},
      {"ID-SK", {"ID", "SVK"}},
      {"Passport-SK", {"PASSPORT", "SVK"}},
      {"ID-DE", {"ID", "DEU"}},
      {"Passport-DE", {"PASSPORT", "DEU"}},
      {"Passport-Generic", {"PASSPORT", ""}},
      {"ID-Generic", {"ID", ""}},
      {"DrivingLicense", {"DRIVING_LICENSE", ""}},
      {"ResidencePermit", {"RESIDENCE_PERMIT", ""}},
  };
  return table;
}

struct Picks {
  std::mutex mu;
  std::mt19937_64 gen{std::random_device{}()};  // guarded by mu
};

Picks& ThePicks() {
  static Picks picks;
  return picks;
}

// Returns an index from 0 to n - 1, both included, so n = 3 gives 0, 1 or 2. n must be at least 1,
// since n - 1 would wrap around for 0; the caller returns on an empty candidate list first.
std::size_t Pick(std::size_t n) {
  Picks& p = ThePicks();
  std::lock_guard lock(p.mu);
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(p.gen);
}

// A value guarded by filter key K is copied without a filter, when K is not
// in it, or when its level is above 0.
class FieldFilter {
 public:
  // Only a reference is kept, so the levels must outlive the filter. Here they belong to the
  // request, which lasts for the whole step.
  explicit FieldFilter(const std::optional<tFieldLevels>& levels) : levels_(levels) {}
  bool Allows(std::string_view key) const {
    if (!levels_) return true;
    auto it = levels_->find(std::string(key));
    // With the levels {"portrait": 0, "givenName": 1}, portrait is blocked, givenName passes, and
    // familyName passes because it is not listed. A negative level blocks like 0.
    return it == levels_->end() || it->second > 0;
  }
  void Copy(std::string& target, const std::string& value, std::string_view key) const {
    // An empty value leaves the target as it is instead of clearing it.
    if (!value.empty() && Allows(key)) target = value;
  }

 private:
  const std::optional<tFieldLevels>& levels_;
};

void copySpecimenPersonalData(document::Document& doc, const tSpecimenPerson& p, const FieldFilter& f) {
  document::PersonalData& pd = doc.PersonalData;
  f.Copy(pd.Surname, p.LastName, "familyName");
  f.Copy(pd.GivenNames, p.FirstName, "givenName");
  f.Copy(pd.DateOfBirth, p.DateOfBirth, "birthDate");
  f.Copy(pd.PlaceOfBirth, p.PlaceOfBirth, "birthPlace");
  f.Copy(pd.Sex, p.Sex, "sex");
  f.Copy(pd.Nationality, p.Nationality, "nationality");
  f.Copy(pd.PersonalNumber, p.BirthNumber, "personalNumber");
  f.Copy(pd.Title, p.Title, "title");
  f.Copy(pd.MaritalStatus, p.MaritalStatus, "maritalStatus");
  f.Copy(pd.Address.Raw, p.Address, "residentAddress");
}

void copySpecimenDocumentDetails(document::Document& doc, const tSpecimenDocument& d, const FieldFilter& f) {
  document::DocumentDetails& dd = doc.DocumentDetails;
  f.Copy(dd.IssuingAuthority, d.IssuingAuthority, "issuingAuthority");
  f.Copy(dd.DateOfIssue, d.IssueDate, "issueDate");
  f.Copy(dd.DateOfExpiry, d.ExpiryDate, "expiryDate");
  f.Copy(dd.ChangeOfData, d.TextField("changeOfData"), "changeOfData");
  f.Copy(dd.OfficialRecords, d.TextField("officialRecords"), "officialRecords");
}

void copySpecimenBiometricData(document::Document& doc, const tSpecimenPerson& p, const FieldFilter& f,
                               logging::Logger* log) {
  if (!p.Portrait.empty() && f.Allows("portrait")) {
    std::optional<lib::Error> failure;
    doc.BiometricData.PortraitPhoto = resizePortraitTo7x9(p.Portrait, &failure);
    // A failed resize does not end the step: it is logged if there is a logger, and the call's
    // return value has been stored either way.
    if (failure && log != nullptr) log->Errorf("resizePortraitTo7x9: %v", *failure);
  }
  if (!p.Signature.empty() && f.Allows("signatureUsualMark")) {
    // A signature without the "data:" prefix is taken as base64 of a PNG. One that is already a
    // data URL keeps its own media type.
    doc.BiometricData.Signature =
        lib::StartsWith(p.Signature, "data:") ? p.Signature : "data:image/png;base64," + p.Signature;
  }
}

// Not filtered: the machine-readable lines go to the raw data, and "pesel",
// then "personalCode", overwrite the personal number.
void copySpecimenDocumentFields(document::Document& doc, const tSpecimenDocument& d) {
  // RawData must already hold a map, because it is dereferenced without a check. Lines that are
  // empty are left out, so no key with an empty value appears.
  for (const char* key : {"mrzLine1", "mrzLine2", "mrzLine3"}) {
    std::string line = d.TextField(key);
    if (!line.empty()) (*doc.RawData)[key] = std::move(line);
  }
  // The order decides the winner: with both codes present, personalCode is written last and stays.
  // The function must also run after the personal data copy, or the birth number would replace the
  // code.
  for (const char* key : {"pesel", "personalCode"}) {
    std::string code = d.TextField(key);
    if (!code.empty()) doc.PersonalData.PersonalNumber = std::move(code);
  }
}

void calculateSpecimenAgeFlags(document::Document& doc, std::int64_t age, const FieldFilter& f) {
  document::PostProcessing& pp = doc.PostProcessing;
  // Runs parallel to limits below: entry i of one belongs to entry i of the other, so a new age
  // must be added to both at the same position.
  const std::pair<const char*, bool*> flags[] = {
      {"ageOver15", &pp.AgeOver15}, {"ageOver18", &pp.AgeOver18}, {"ageOver21", &pp.AgeOver21},
      {"ageOver60", &pp.AgeOver60}, {"ageOver65", &pp.AgeOver65}};
  const int limits[] = {15, 18, 21, 60, 65};
  // The limit itself counts as reached: at 18 the flags for 15 and 18 are true and the one for 21
  // is false. A blocked flag keeps the value it had in the new document.
  for (std::size_t i = 0; i < std::size(flags); ++i)
    if (f.Allows(flags[i].first)) *flags[i].second = age >= limits[i];
}

}  // namespace

const std::vector<std::string>& SpecimenTypesForDataSource(std::string_view dataSource) {
  // A static empty list, so that the returned reference stays valid for an unknown source too.
  static const std::vector<std::string> none;
  auto it = SourceTypes().find(dataSource);
  return it == SourceTypes().end() ? none : it->second;
}

std::string SpecimenDocumentType(std::string_view specimenType) {
  auto it = TypeTable().find(specimenType);
  return std::string(it == TypeTable().end() ? "ID" : it->second.documentType);
}

std::string SpecimenIssuingCountry(std::string_view specimenType) {
  auto it = TypeTable().find(specimenType);
  return std::string(it == TypeTable().end() ? "" : it->second.issuingCountry);
}

void SeedSpecimenPicks(std::uint64_t seed) {
  Picks& p = ThePicks();
  // The generator is shared by all transactions, so reseeding takes the same lock as picking.
  std::lock_guard lock(p.mu);
  p.gen.seed(seed);
}

lib::Status GenerateSpecimenDocument(TransactionProcessor& processor, const TransactionPtr& tx,
                                     const SpecimenRequest& req, const tSystemDatabase* db) {
  if (tx == nullptr) return lib::Error("no transaction");
  // A null database is turned into an error result, so that it leaves through the same check and
  // message prefix as a failed read.
  auto specimens = db != nullptr ? GetEnabledSpecimens(*db) : lib::Result<std::vector<tDatabaseSpecimen>>(
                                                                  ErrDatabaseNotAvailable());
  if (!specimens.ok()) return lib::Errorf("failed to get specimens: %w", specimens.error());

  std::vector<std::string> compatible = SpecimenTypesForDataSource(req.DataSource);
  // A source without an entry falls back to the single type of the request. If that is empty too,
  // only a document with an empty type could match.
  if (compatible.empty()) compatible = {req.DocumentType};

  struct Candidate {
    // Both pointers refer into the specimens read above, which must stay alive and unchanged until
    // the document is built.
    const tSpecimenDocument* document;
    const tSpecimenPerson* person;
  };
  std::vector<Candidate> candidates;
  for (const tDatabaseSpecimen& s : *specimens) {
    if (!s.Documents) continue;
    for (const tSpecimenDocument& d : *s.Documents)
      for (const std::string& type : compatible)
        if (d.Type == type) {
          // One entry per document, not per person: a specimen with two suitable documents is
          // twice as likely to be drawn as one with a single document. The break keeps a document
          // from being entered twice.
          candidates.push_back({&d, &s.Person});
          break;
        }
  }
  if (candidates.empty()) {
    return lib::Errorf("no enabled specimen found for data source %s (compatible types: %s)", req.DataSource,
                       lib::FormatList(compatible));
  }
  const Candidate chosen = candidates[Pick(candidates.size())];
  const tSpecimenDocument& sd = *chosen.document;
  const tSpecimenPerson& person = *chosen.person;
  const FieldFilter filter(req.DatasetFields);
  // Read once, so the capture time and the age refer to the same moment.
  const lib::Time now = processor.clock().Now();

  document::Document doc = document::NewDocument(SpecimenDocumentType(sd.Type), sd.DocumentNumber);
  std::string country = SpecimenIssuingCountry(sd.Type);
  // Uses the person's nationality directly, so the issuing country is filled even when the filter
  // blocks the nationality field.
  doc.DocumentDetails.IssuingCountry = !country.empty() ? country : person.Nationality;
  // Creates the map that the entries below and copySpecimenDocumentFields write into.
  doc.RawData.emplace();
  (*doc.RawData)["capturedAt"] = lib::FormatRFC3339(now);
  (*doc.RawData)["specimen"] = "true";
  (*doc.RawData)["specimenDocType"] = sd.Type;
  (*doc.RawData)["dataSource"] = req.DataSource;

  copySpecimenPersonalData(doc, person, filter);
  copySpecimenDocumentDetails(doc, sd, filter);
  copySpecimenBiometricData(doc, person, filter, processor.logger());
  copySpecimenDocumentFields(doc, sd);

  document::PersonalData& pd = doc.PersonalData;
  // Formatting comes after the copies because it rewrites the copied names and uses the copied
  // nationality, which the filter may have kept out.
  if (req.FormatNames) {
    pd.Surname = heuristic::FormatName(pd.Surname, pd.Nationality);
    pd.GivenNames = heuristic::FormatName(pd.GivenNames, pd.Nationality);
  }
  if (req.FormatAddress && !pd.PlaceOfBirth.empty())
    pd.PlaceOfBirth = heuristic::FormatCity(pd.PlaceOfBirth, pd.Nationality);

  doc.AdditionalData["specimen"] = json::Value(true);
  doc.AdditionalData["specimenDocType"] = json::Value(sd.Type);

  auto age = person.GetAgeOn(now);
  // If the age cannot be worked out it counts as 0, which leaves each age flag that passes the
  // filter false.
  const std::int64_t years = age.ok() ? *age : 0;
  doc.PostProcessing.Age = years;
  calculateSpecimenAgeFlags(doc, years, filter);

  // The document is moved into the record, so doc must not be read after this. The replacement is
  // total: raw data received before the step is gone.
  processor.store().Mutate(tx, [&](document::Transaction& t) { t.Document = std::move(doc); });
  // Saving comes after the change, so that the copy is taken from a record that already has the
  // new document. The step's own status does not depend on it.
  processor.saveTransactionWithRetry(tx, "GenerateSpecimenDocument");
  return {};
}

}  // namespace kestova::server
