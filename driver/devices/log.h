// Lines of the devices package's logger (`Log()`); nothing is written while
// none is set.
#pragma once

#include "driver/devices/manager.h"
#include "logging/logger.h"

namespace kestova::driver::devices {

template <class... A>
void debug(logging::Message m, const A&... a) {
  if (logging::Logger* log = Log()) log->Debug(m, a...);
}
template <class... A>
void info(logging::Message m, const A&... a) {
  if (logging::Logger* log = Log()) log->Info(m, a...);
}
template <class... A>
void warn(logging::Message m, const A&... a) {
  if (logging::Logger* log = Log()) log->Warn(m, a...);
}

}  // namespace kestova::driver::devices
