// The flock(2) wait of the store files (internal to sysdb).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "lib/error.h"

namespace kestova::server {

// Takes flock(fd, op) (LOCK_SH or LOCK_EX), polling until `deadline`, or
// without end when there is none; gives up at once on a failure other than a
// lock held elsewhere. Time-out: "%s is in use by another process: timeout"
// (path, ErrDatabaseLockTimeout).
lib::Status WaitForFileLock(int fd, int op, std::optional<std::chrono::steady_clock::time_point> deadline,
                            const std::string& path);

// strerror_r's text of an errno value.
std::string ErrnoText(int err);

}  // namespace kestova::server
