// What post-processing and its address step share about the validation
// results of a document.
#pragma once

#include <cstdint>

#include "document/document.h"
#include "lib/time.h"

namespace kestova::server {

// The document's validation results; a document without any gets new ones
// with the data source's initial trust score. Call inside a change under
// the store's write lock.
document::ValidationResults& ValidationResultsOf(document::Transaction& t);

// Whole milliseconds from `start` to `end`.
std::int64_t MillisBetween(const lib::Time& start, const lib::Time& end);

}  // namespace kestova::server
