// Small steps the identity-service flows share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestova::server::flows {

template <class Dataset>
const Dataset* FindDataset(const std::vector<Dataset>& datasets, std::string_view uuid) {
  for (const Dataset& d : datasets)
    if (d.uuid == uuid) return &d;
  return nullptr;
}

// A picture for the document: kept when it already is a data URL (at least
// "data:" and one more byte), else `prefix` ("data:image/jpeg;base64,")
// and the Base64 text.
inline std::string DataURL(const std::string& value, std::string_view prefix) {
  if (value.size() >= 5 && value.starts_with("data:")) return value;
  return std::string(prefix) + value;
}

}  // namespace kestova::server::flows
