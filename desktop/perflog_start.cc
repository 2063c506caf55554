/*
 * Wraps the perflog module as a start function that opens the log and, only on success, hands back
 * the function that closes it.
 */
#include "desktop/perflog_start.h"

#include "perflog/perflog.h"

namespace kestova::desktop {

PerfLogStarter DefaultPerfLogStarter() {
  return [](const std::string& dataDir) -> lib::Result<std::function<lib::Status()>> {
    if (lib::Status st = perflog::Init(dataDir, /*enabled=*/true, 100, std::chrono::seconds(5)); !st.ok()) {
      return st.error();
    }
    return std::function<lib::Status()>([] { return perflog::Close(); });
  };
}

}  // namespace kestova::desktop
