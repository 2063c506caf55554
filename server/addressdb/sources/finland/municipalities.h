// The Finnish municipality and region codes: three-digit municipality codes
// of the national classification (current and former municipalities) and
// the two-digit region codes, each to its Finnish name.
#pragma once

#include <array>
#include <span>
#include <string_view>

namespace kestova::addressdb::finland {

// The name of a municipality or region code; "" for an unknown one.
std::string_view MunicipalityName(std::string_view code);
std::string_view RegionName(std::string_view code);

namespace internal {
struct MunicipalityRow {
  std::string_view code;
  std::string_view name;
};
// Every row of the generated table, in code order.
std::span<const MunicipalityRow> MunicipalityRows();
}  // namespace internal

}  // namespace kestova::addressdb::finland
