/*
 * Blanks those fields of a transaction's document that the settings of its dataset hold back. The
 * public prepare functions copy the transaction out of the store, look up the field levels by
 * group, dataset and data source, and clear the listed members in the copy, so the stored
 * transaction keeps its values. The output and confirm variants differ only in the highest level
 * they blank. The configuration is read under its shared lock, and the levels are returned by
 * value so that they can be used after the lock is released. Where no levels are found, nothing is
 * blanked.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "server/core/platform/config/config.h"
#include "server/devicelink/release_filter.h"
#include "server/transactions/document_member.h"

namespace kestova::server {
namespace {

using document::Document;

// Each known key and the document members it blanks, in the order the
// filter walks them. A photograph hidden takes its placeholder mark along.
struct ReleaseField {
  std::string_view key;
  // A row that names one member leaves the second entry empty, and Blankers skips it.
  std::array<std::string_view, 2> members;  // "" ends the list
};

constexpr ReleaseField kReleaseFields[] = {
    {"familyName", {"PersonalData.Surname"}},
    {"givenName", {"PersonalData.GivenNames"}},
    {"birthDate", {"PersonalData.DateOfBirth"}},
    {"birthPlace", {"PersonalData.PlaceOfBirth"}},
    {"sex", {"PersonalData.Sex"}},
    {"nationality", {"PersonalData.Nationality"}},
    {"personalNumber", {"PersonalData.PersonalNumber"}},
    {"title", {"PersonalData.Title"}},
    {"maritalStatus", {"PersonalData.MaritalStatus"}},
    {"residentAddress", {"PersonalData.Address"}},
    {"documentType", {"DocumentDetails.DocumentType"}},
    {"documentNumber", {"DocumentDetails.DocumentNumber"}},
    {"issuingCountry", {"DocumentDetails.IssuingCountry"}},
    {"issuingAuthority", {"DocumentDetails.IssuingAuthority"}},
    {"issueDate", {"DocumentDetails.DateOfIssue"}},
    {"expiryDate", {"DocumentDetails.DateOfExpiry"}},
    {"changeOfData", {"DocumentDetails.ChangeOfData"}},
    {"officialRecords", {"DocumentDetails.OfficialRecords"}},
    {"portrait", {"BiometricData.PortraitPhoto", "BiometricData.PortraitIsPlaceholder"}},
    {"signatureUsualMark", {"BiometricData.Signature"}},
    {"age", {"PostProcessing.Age"}},
    {"ageOver15", {"PostProcessing.AgeOver15"}},
    {"ageOver18", {"PostProcessing.AgeOver18"}},
    {"ageOver21", {"PostProcessing.AgeOver21"}},
    {"ageOver60", {"PostProcessing.AgeOver60"}},
    {"ageOver65", {"PostProcessing.AgeOver65"}},
};
// The number is repeated in the type of kReleaseFieldKeys, which is filled by index from this
// table. A new row means changing both.
static_assert(std::size(kReleaseFields) == 26);

// The blankers: the members of each row, found once in the document's
// description.
struct FieldBlanker {
  // Points to the literal in kReleaseFields, which lives as long as the program.
  std::string_view key;
  std::vector<DocumentMember> members;
  void Blank(Document& d) const {
    for (const DocumentMember& m : members) m.ClearIn(d);
  }
};

// Built on the first call and shared afterwards. The initialisation of a local static is
// thread-safe, and the list is constant from then on, so readers need no lock.
const std::vector<FieldBlanker>& Blankers() {
  static const std::vector<FieldBlanker> blankers = [] {
    std::vector<FieldBlanker> out;
    for (const ReleaseField& f : kReleaseFields) {
      FieldBlanker b{f.key, {}};
      // Each name in the table has to be one that DocumentMember::Find knows, since its result is
      // dereferenced without a test.
      for (std::string_view name : f.members)
        if (!name.empty()) b.members.push_back(*DocumentMember::Find(name));
      out.push_back(std::move(b));
    }
    return out;
  }();
  return blankers;
}

// The mapped key of each attribute, all at the output level; nothing for an
// empty list.
std::optional<tFieldLevels> AttributeLevels(const std::vector<std::string>& attributes,
                                            const std::map<std::string, std::string, std::less<>>& keys) {
  // No value means that there is nothing to filter by, and callers then leave the document as it
  // is.
  if (attributes.empty()) return std::nullopt;
  tFieldLevels levels;
  for (const std::string& a : attributes) {
    auto it = keys.find(a);
    // An attribute without a mapping keeps its own name. With the mojeID map, "given_name" and
    // "other" give the keys "givenName" and "other", and the latter has no effect because no
    // blanker has that key.
    levels[it != keys.end() ? it->second : a] = kReleaseLevelOutput;
  }
  return levels;
}

// The result points into the configuration, so it may be used only while cfg.lock is held. The
// first dataset with the id wins; null means there is none.
template <class Dataset>
const Dataset* FindDataset(const std::vector<Dataset>& datasets, std::string_view uuid) {
  for (const Dataset& ds : datasets)
    if (ds.uuid == uuid) return &ds;
  return nullptr;
}

// For sources whose datasets store levels directly. Returns a copy, and treats a dataset with no
// fields like a missing one.
template <class Dataset>
std::optional<tFieldLevels> FieldsOf(const std::vector<Dataset>& datasets, std::string_view uuid) {
  const Dataset* ds = FindDataset(datasets, uuid);
  if (ds == nullptr || ds->fields.empty()) return std::nullopt;
  return ds->fields;
}

// Picks the section of the group that belongs to the data source. An unlisted source yields no
// levels. The caller holds cfg.lock.
std::optional<tFieldLevels> LevelsIn(const tConfigGroup& g, std::string_view datasetUUID, std::string_view dataSource) {
  if (dataSource == "MRZ") return FieldsOf(g.datasourceMrz.datasets, datasetUUID);
  if (dataSource == "CZ_EDOKLADY") return FieldsOf(g.datasourceCzEdoklady.datasets, datasetUUID);
  if (dataSource == "FULLPAGE_SCANNER") return FieldsOf(g.datasourceFullpageScanner.datasets, datasetUUID);
  if (dataSource == "CZ_MOJEID") {
    // These datasets, like those of mObywatel below, list attribute names and no levels, so the
    // names are first translated into field keys.
    const tCZMojeIDDataset* ds = FindDataset(g.datasourceCzMojeId.datasets, datasetUUID);
    return ds != nullptr ? AttributeLevels(ds->attributes, mojeIDClaimMap()) : std::nullopt;
  }
  if (dataSource == "PL_MOBYWATEL") {
    const tPLDataset* ds = FindDataset(g.datasourcePlMobywatel.datasets, datasetUUID);
    return ds != nullptr ? AttributeLevels(ds->requestedAttributes, mObywatelAttributeMap()) : std::nullopt;
  }
  return std::nullopt;
}

// Blanks every known field listed at `maxBlanked` or below.
void ApplyLevels(const tConfig& cfg, document::Transaction* tx, std::int64_t maxBlanked) {
  if (tx == nullptr) return;
  const document::TransactionInfo& info = tx->TransactionInfo;
  // The lock is taken and released inside this call; the blanking below works on the returned copy
  // of the levels.
  std::optional<tFieldLevels> levels = getDatasetFields(cfg, info.GroupUUID, info.DatasetUUID, info.DataSourceType);
  if (!levels) return;
  for (const FieldBlanker& f : Blankers()) {
    auto it = levels->find(std::string(f.key));
    // With sex at 0 and age at 1, a limit of 1 blanks both and a limit of 0 blanks only sex. A
    // field that is not listed is left alone.
    if (it != levels->end() && it->second <= maxBlanked) f.Blank(tx->Document);
  }
}

std::shared_ptr<document::ValidationResults> CopyValidationResults(
    const std::shared_ptr<document::ValidationResults>& src) {
  if (src == nullptr) return nullptr;
  // Copying the struct copies only the pointers to the two nested results. Each is replaced by an
  // object of its own, so a change to the copy cannot reach the stored transaction.
  auto out = std::make_shared<document::ValidationResults>(*src);
  if (src->SanctionsCheck) out->SanctionsCheck = std::make_shared<document::SanctionsCheckResult>(*src->SanctionsCheck);
  if (src->AddressValidation)
    out->AddressValidation = std::make_shared<document::AddressValidationResult>(*src->AddressValidation);
  return out;
}

// Shared by both prepare functions, which differ only in the filter they pass. A null transaction
// gives no value.
std::optional<document::Transaction> Prepare(const tConfig& cfg, const TransactionStore& store,
                                             const TransactionPtr& tx,
                                             void (*apply)(const tConfig&, document::Transaction*)) {
  if (tx == nullptr) return std::nullopt;
  std::optional<document::Transaction> copy;
  // Copied inside Read, so the transaction is accessed only through the store; the filter then
  // works on the private copy.
  store.Read(tx, [&](const document::Transaction& t) { copy = CopyTransactionWithoutScans(t); });
  // The copy carries the portrait and its placeholder mark as they were.
  std::string portrait = copy->Document.BiometricData.PortraitPhoto;
  // Saved before the filter runs, because hiding the portrait clears this mark together with the
  // picture.
  const bool placeholder = copy->Document.BiometricData.PortraitIsPlaceholder;
  apply(cfg, &*copy);
  document::BiometricData& bio = copy->Document.BiometricData;
  // Puts a placeholder picture back if the filter removed it. A real photograph has no such mark
  // and stays blank, and a portrait that was empty from the start is not touched.
  if (bio.PortraitPhoto.empty() && placeholder && !portrait.empty()) {
    bio.PortraitPhoto = std::move(portrait);
    bio.PortraitIsPlaceholder = true;
  }
  return copy;
}

}  // namespace

// Taken from the table, so the keys and their order cannot drift away from the rows that do the
// blanking.
const std::array<std::string_view, 26> kReleaseFieldKeys = [] {
  std::array<std::string_view, 26> keys;
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kReleaseFields[i].key;
  return keys;
}();

// "name" and "given_name" both lead to givenName. The keys phone and email have no row in
// kReleaseFields, so they blank nothing.
const std::map<std::string, std::string, std::less<>>& mojeIDClaimMap() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"name", "givenName"},      {"given_name", "givenName"},    {"family_name", "familyName"},
      {"birthdate", "birthDate"}, {"address", "residentAddress"}, {"phone", "phone"},
      {"email", "email"},
  };
  return m;
}

// "personal_id" and "pesel" share one key, so a dataset listing both still gives a single entry.
const std::map<std::string, std::string, std::less<>>& mObywatelAttributeMap() {
  static const std::map<std::string, std::string, std::less<>> m = {
      {"first_name", "givenName"},
      {"family_name", "familyName"},
      {"birth_date", "birthDate"},
      {"personal_id", "personalNumber"},
      {"pesel", "personalNumber"},
      {"nationality", "nationality"},
      {"sex", "sex"},
      {"portrait_photo", "portrait"},
  };
  return m;
}

std::optional<tFieldLevels> getDatasetFields(const tConfig& cfg, std::string_view groupUUID,
                                             std::string_view datasetUUID, std::string_view dataSource) {
  if (datasetUUID.empty()) return std::nullopt;
  // Held until the levels have been copied out, since LevelsIn follows pointers into the groups.
  // The caller must not hold this lock already.
  std::shared_lock lock(cfg.lock);
  for (const tConfigGroup& g : cfg.groups)
    if (g.uuid == groupUUID) return LevelsIn(g, datasetUUID, dataSource);
  return std::nullopt;
}

// Blanks levels 0 and 1. The confirm variant below stops at 0, so a field at level 1 is still
// visible there but is absent from the output.
void applyFieldFilter(const tConfig& cfg, document::Transaction* tx) { ApplyLevels(cfg, tx, 1); }

void applyFieldFilterForConfirm(const tConfig& cfg, document::Transaction* tx) { ApplyLevels(cfg, tx, 0); }

std::optional<document::Transaction> prepareDocumentForOutput(const tConfig& cfg, const TransactionStore& store,
                                                              const TransactionPtr& tx) {
  return Prepare(cfg, store, tx, &applyFieldFilter);
}

std::optional<document::Transaction> prepareDocumentForConfirm(const tConfig& cfg, const TransactionStore& store,
                                                               const TransactionPtr& tx) {
  return Prepare(cfg, store, tx, &applyFieldFilterForConfirm);
}

// Members are copied one by one, and whatever is not named here stays at its default in the copy.
// A new member of Document has to be added to reach either result.
document::Transaction CopyTransactionWithoutScans(const document::Transaction& tx) {
  document::Transaction out;
  const Document& d = tx.Document;
  out.Document.RawData = d.RawData;
  out.Document.PersonalData = d.PersonalData;
  out.Document.DocumentDetails = d.DocumentDetails;
  out.Document.BiometricData = d.BiometricData;
  out.Document.PostProcessing = d.PostProcessing;
  // Held through a pointer, so a plain assignment would share the object with the stored
  // transaction.
  out.Document.ValidationResults = CopyValidationResults(d.ValidationResults);
  out.Document.AdditionalData = d.AdditionalData;
  out.Output = tx.Output;
  // The filter needs this part too: it reads the group, dataset and data source from the copy.
  out.TransactionInfo = tx.TransactionInfo;
  return out;
}

}  // namespace kestova::server
