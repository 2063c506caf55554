// Lines from code that may run before (or without) a logger.
//
//   logging::Debugf(logger, "[DEBUG] Init: creating crash directory at %s", dir);
//   logging::Infof(logger, "Data directory created: %s", path);
//
// With a logger each line goes to it at the named level; with nullptr it is
// written to standard error as "2006/01/02 15:04:05 <text>\n" (local time),
// in one piece, so that lines of several threads or processes do not mix.
#pragma once

#include <string_view>

#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::logging {

// "<local date and time> <text>\n" on standard error. Failures are dropped:
// there is nowhere left to report them.
void StderrLine(std::string_view text);

template <class... A>
void Debugf(Logger* logger, Message format, const A&... args) {
  if (logger != nullptr) {
    logger->Debugf(format, args...);
  } else {
    StderrLine(lib::Sprintf(format.text, args...));
  }
}

template <class... A>
void Infof(Logger* logger, Message format, const A&... args) {
  if (logger != nullptr) {
    logger->Infof(format, args...);
  } else {
    StderrLine(lib::Sprintf(format.text, args...));
  }
}

template <class... A>
void Errorf(Logger* logger, Message format, const A&... args) {
  if (logger != nullptr) {
    logger->Errorf(format, args...);
  } else {
    StderrLine(lib::Sprintf(format.text, args...));
  }
}

}  // namespace kestova::logging
