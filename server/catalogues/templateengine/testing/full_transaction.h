// A transaction with every member set (each list with one element, each
// map with one entry, every reference present) and the kind of export
// template administrators write, for the tests and the benchmark.
#pragma once

#include <string_view>

#include "document/document.h"

namespace kestova::templateengine::testing {

document::Transaction FullTransaction();

// A JSON export over the transaction: fields, conditions, a loop over the
// online checks, printf and time formatting; no translation.
extern const std::string_view kExportTemplate;

}  // namespace kestova::templateengine::testing
