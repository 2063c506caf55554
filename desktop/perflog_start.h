// The desktop program's performance log as its start-up runs it: the
// perflog module with the data folder, 100 buffered records and a flush
// every 5 s; the returned function closes it.
#pragma once

#include "desktop/entry.h"

namespace kestova::desktop {

PerfLogStarter DefaultPerfLogStarter();

}  // namespace kestova::desktop
