// Wiring of the address databases into the server program: the source
// manager over "addresses" of the data folder, the national sources of the
// source table, the status refresh, the automatic updater and the clean-up
// of the progress table.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "server/core/lifecycle/subsystems.h"

namespace kestova::addressdb::source {
class AddressSource;
}

namespace kestova::server {

// One national source in registration order; a row without `make` is a
// country not part of this build and is not registered.
struct AddressSourceRow {
  std::string_view id;
  std::string_view label;  // the word of its registration failure line
  int intervalHours;       // its default automatic-update interval
  std::shared_ptr<addressdb::source::AddressSource> (*make)(Server& srv);
};

// The sixteen rows.
const std::vector<AddressSourceRow>& AddressSourceTable();

// Fills the address database slot.
void WireAddresses(Subsystems& subsystems);

}  // namespace kestova::server
