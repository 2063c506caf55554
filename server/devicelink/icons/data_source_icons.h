// The pictures of the six data sources that the desktop shows in its list
// of sources, drawn in code and encoded as PNG once, at the first use.
//
//   const server::DataSourceIcon* icon = server::FindDataSourceIcon("MRZ");
//   if (icon != nullptr) reply.iconPng = icon->base64;      // the same text every call
//
// Sizes and PNG kinds: eDoklady and mObywatel 256 x 256 RGBA, mojeID
// 225 x 225 with a palette, Smart-ID 512 x 512 RGBA, the full-page scanner
// and the MRZ reader 1024 x 1024 RGB (grained, so that they weigh about a
// megabyte each, like photographs).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base64.h"

namespace kestova::server {

struct DataSourceIcon {
  std::string id;  // the data source id
  int width = 0;
  int height = 0;
  lib::Bytes png;      // the PNG file
  std::string base64;  // its standard Base64 text, with padding
  std::string error;   // why the picture could not be made; png and base64 are then empty
};

// All six, in the order of the sources' ids "CZ_EDOKLADY", "PL_MOBYWATEL",
// "CZ_MOJEID", "EE_SMARTID", "FULLPAGE_SCANNER", "MRZ". Built on the first
// call (a few hundred milliseconds), then shared read-only by every thread.
const std::vector<DataSourceIcon>& DataSourceIcons();

// The icon of one source, or nullptr for an unknown id.
const DataSourceIcon* FindDataSourceIcon(std::string_view id);

}  // namespace kestova::server
