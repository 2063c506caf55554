// The data of a test render: a flat map of 28 texts that an administrator's
// template addresses as top-level keys ({{.FamilyName}} gives "Novak").
#pragma once

#include "lib/time.h"
#include "server/catalogues/templateengine/value.h"

namespace kestova::templateengine {

// "Timestamp" is `now` as "2006-01-02 15:04:05".
Value TestRenderSample(const lib::Time& now);

}  // namespace kestova::templateengine
