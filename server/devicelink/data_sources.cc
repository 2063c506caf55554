/*
 * Builds the list of sources one group may use and writes it as JSON. BuildDataSources walks a
 * constant table of texts, skips what the group has not enabled, and asks DatasetsOf for the rest;
 * that picks the group's matching section and lets Enabled turn its datasets into records. The
 * finished list is then sorted into the group's own order. DataSourcesJSON is a separate later
 * step, which writes the records with the help of the field descriptions that the two Describe
 * methods return.
 */
#include <algorithm>
#include <map>
#include <string_view>

#include "lib/json.h"
#include "lib/record_builder.h"
#include "server/devicelink/icons/data_source_icons.h"
#include "server/devicelink/data_sources.h"

namespace kestova::server {

// The description is built on the first call and kept in a function-local static, which C++
// initialises once even when several threads arrive together, so the returned reference stays
// valid for later callers.
const lib::RecordInfo& JSONDataset::Describe() {
  using Self = JSONDataset;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("JSONDataset")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(DisplayName, "displayName", kAlways)
                                          .KESTOVA_FIELD(IsVirtualSpecimen, "isVirtualSpecimen", kAlways)
                                          .KESTOVA_FIELD(IsDefault, "isDefault", kAlways)
                                          .KESTOVA_FIELD(Fields, "fields", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& JSONDataSource::Describe() {
  using Self = JSONDataSource;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("JSONDataSource")
                                          .KESTOVA_FIELD(ID, "id", kAlways)
                                          .KESTOVA_FIELD(DisplayName, "displayName", kAlways)
                                          .KESTOVA_FIELD(DisplayDescription, "displayDescription", kOmitEmpty)
                                          .KESTOVA_FIELD(IconPNG, "iconPng", kAlways)
                                          .KESTOVA_FIELD(Datasets, "datasets", kAlways)
                                          .Build();
  return info;
}

namespace {

struct SourceText {
  // Must match a branch in DatasetsOf: an id without one would be given the MRZ datasets.
  std::string_view id;
  std::string_view displayName;
  std::string_view displayDescription;
  bool listedWithoutDatasets;
};

// In the order the sources are examined.
constexpr SourceText kSources[] = {
    {"CZ_EDOKLADY", "eDoklady CZ", "Online - Czech Republic", true},
    {"PL_MOBYWATEL", "mObywatel PL", "Online - Poland", true},
    {"CZ_MOJEID", "mojeID CZ", "Online - Czech Republic", true},
    {"EE_SMARTID", "Smart-ID", "Online - Estonia, Latvia, Lithuania", true},
    {"FULLPAGE_SCANNER", "Celostránkový scanner", "Celostránkový scanner dokumentů", false},
    {"MRZ", "MRZ Reader", "Machine Readable Zone scanner", false},
};

// The enabled datasets of one source. `fields` says whether the source's
// release levels travel with its datasets.
template <class Dataset, class Specimen, class Default>
std::vector<JSONDataset> Enabled(const std::vector<Dataset>& datasets, const Specimen& specimen,
                                 const Default& isDefault, bool fields) {
  std::vector<JSONDataset> out;
  for (const Dataset& ds : datasets) {
    if (!ds.enabled) continue;
    JSONDataset j;
    j.UUID = ds.uuid;
    j.DisplayName = ds.name;
    j.IsVirtualSpecimen = specimen(ds);
    j.IsDefault = isDefault(ds);
    // Tested at compile time for each dataset type, so that types without a `fields` member still
    // compile here; for those the flag has no effect.
    if constexpr (requires { ds.fields; }) {
      if (fields) j.Fields = ds.fields;
    }
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<JSONDataset> DatasetsOf(const tConfigGroup& g, std::string_view id) {
  auto specimen = [](const auto& ds) { return ds.isVirtualSpecimen; };
  // The returned predicate holds a reference to the uuid, not a copy. That works because each
  // argument is a string inside `g`, which outlives the call to Enabled; a temporary string would
  // dangle.
  auto defaultIs = [](const std::string& uuid) { return [&uuid](const auto& ds) { return ds.uuid == uuid; }; };
  if (id == "CZ_EDOKLADY") {
    return Enabled(g.datasourceCzEdoklady.datasets, specimen, defaultIs(g.datasourceCzEdoklady.defaultDataSet), false);
  }
  if (id == "PL_MOBYWATEL") {
    return Enabled(g.datasourcePlMobywatel.datasets, specimen, defaultIs(g.datasourcePlMobywatel.defaultDataset),
                   false);
  }
  if (id == "CZ_MOJEID") {
    return Enabled(g.datasourceCzMojeId.datasets, specimen, defaultIs(g.datasourceCzMojeId.defaultDataSet), false);
  }
  if (id == "EE_SMARTID") {
    return Enabled(
        g.datasourceEeSmartId.datasets, [](const auto&) { return false; },
        defaultIs(g.datasourceEeSmartId.defaultDataSet), false);
  }
  if (id == "FULLPAGE_SCANNER") {
    const std::string& def = g.datasourceFullpageScanner.defaultDataSet;
    // Two marks count as default here, so several datasets can carry it: with the group's default
    // "A" and isDefault set on "B", both A and B come out as default.
    return Enabled(
        g.datasourceFullpageScanner.datasets, specimen,
        [&def](const tFullpageScannerDataset& ds) { return ds.uuid == def || ds.isDefault; }, true);
  }
  return Enabled(g.datasourceMrz.datasets, specimen, defaultIs(g.datasourceMrz.defaultDataSet), true);
}

}  // namespace

std::vector<JSONDataSource> BuildDataSources(const tConfigGroup& group) {
  std::vector<JSONDataSource> out;
  for (const SourceText& s : kSources) {
    if (!group.IsDatasourceEnabled(s.id)) continue;
    std::vector<JSONDataset> datasets = DatasetsOf(group, s.id);
    if (datasets.empty() && !s.listedWithoutDatasets) continue;
    JSONDataSource src;
    src.ID = s.id;
    src.DisplayName = s.displayName;
    src.DisplayDescription = s.displayDescription;
    if (const DataSourceIcon* icon = FindDataSourceIcon(s.id)) src.IconPNG = icon->base64;
    src.Datasets = std::move(datasets);
    out.push_back(std::move(src));
  }
  if (!group.dataSourceEnabled.empty()) {
    std::map<std::string_view, std::size_t> position;
    // A later index overwrites an earlier one. For the list MRZ, CZ_MOJEID, MRZ the positions are
    // MRZ 2 and CZ_MOJEID 1, so CZ_MOJEID is listed first.
    for (std::size_t i = 0; i < group.dataSourceEnabled.size(); ++i) position[group.dataSourceEnabled[i]] = i;
    std::stable_sort(out.begin(), out.end(), [&position](const JSONDataSource& a, const JSONDataSource& b) {
      return position[a.ID] < position[b.ID];
    });
  }
  return out;
}

lib::Result<std::string> DataSourcesJSON(const std::vector<JSONDataSource>& sources) {
  // The pictures make up almost all of the text; room for them up front
  // spares the copies of a growing buffer.
  std::size_t size = 2;
  // An estimate, not a limit: 512 characters for each dataset and for the source's own texts. A
  // 4000-character picture with two datasets gives 2 + 4000 + 512 * 3 = 5538.
  for (const JSONDataSource& s : sources) size += s.IconPNG.size() + 512 * (s.Datasets.size() + 1);
  std::string out;
  out.reserve(size);
  json::Writer w(out);
  w.BeginArray();
  for (const JSONDataSource& s : sources) lib::WriteJSON(s, w);
  w.EndArray();
  // The writer is asked once, after the array is closed; on failure the partial text is dropped
  // and the error returned.
  if (!w.status().ok()) return w.status().error();
  return out;
}

}  // namespace kestova::server
