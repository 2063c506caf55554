#include "logging/fallback.h"

#include <unistd.h>

#include <string>

#include "lib/fs.h"
#include "lib/time.h"

namespace kestova::logging {

void StderrLine(std::string_view text) {
  std::string line = lib::FormatLayout(lib::SystemClock().Now(), "2006/01/02 15:04:05 ");
  line += text;
  line += '\n';
  // Written directly rather than through StderrWriter(): the crash handler
  // calls this during exit, when static objects may already be gone.
  (void)lib::WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

}  // namespace kestova::logging
