// The data sources a desktop may start a transaction from, as GetDataSources
// lists them: each source of the group's `dataSourceEnabled` with its fixed
// texts, its picture and its enabled datasets.
//
//   std::vector<server::JSONDataSource> list = server::BuildDataSources(group);
//   lib::Result<std::string> text = server::DataSourcesJSON(list);   // "[]" for none
//
// The sources are examined in the order "CZ_EDOKLADY", "PL_MOBYWATEL",
// "CZ_MOJEID", "EE_SMARTID", "FULLPAGE_SCANNER", "MRZ" and listed in the
// order of `dataSourceEnabled`. The four identity services are listed even
// without an enabled dataset; the full-page scanner and the MRZ reader only
// with one.
#pragma once

#include <string>
#include <vector>

#include "lib/error.h"
#include "lib/record.h"
#include "server/core/platform/config/group.h"

namespace kestova::server {

struct JSONDataset {
  std::string UUID;         // "uuid"
  std::string DisplayName;  // "displayName": the dataset's name
  bool IsVirtualSpecimen = false;
  bool IsDefault = false;
  tFieldLevels Fields;  // MRZ and full-page datasets only; left out when empty
  static const lib::RecordInfo& Describe();
};

struct JSONDataSource {
  std::string ID;  // "id"
  std::string DisplayName;
  std::string DisplayDescription;  // left out when empty
  std::string IconPNG;             // "iconPng": Base64 of the source's PNG picture
  std::vector<JSONDataset> Datasets;
  static const lib::RecordInfo& Describe();
};

// The sources of one group, in the order of its dataSourceEnabled list (an
// id listed twice takes its later place); empty when that list is.
std::vector<JSONDataSource> BuildDataSources(const tConfigGroup& group);

// The compact JSON list; fails only when the writer does.
lib::Result<std::string> DataSourcesJSON(const std::vector<JSONDataSource>& sources);

}  // namespace kestova::server
