// Process-wide references of the server program, set once during start-up
// and read by the other parts of the server, and the values fixed when the
// program loads.
//
//   logging::Logger* log = server::AppLogger();        // never null after the entry started
//   server::Server* srv = server::CurrentServer();     // null until the run sequence built it
//   if (server::MatchesPattern(server::ValidationPattern::kGroupName, name)) ...
//
// Loggers handed out by AppLogger() stay valid for the whole process: a
// replaced logger is closed by its owner but never destroyed, because
// modules that were given it at start-up (the crash handler) keep its
// address.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

class program;
class Server;
class tSystemDatabase;
class GRPCConnections;
struct tConfig;

// The current application logger: the start-up console logger until the run
// sequence replaces it with the `Server`'s; null before the entry set one.
logging::Logger* AppLogger();
// Makes `logger` the application logger. The previous one is kept alive
// (not closed: its owner decides that).
void SetAppLogger(std::shared_ptr<logging::Logger> logger);

// The data folder, set by initDatadir ("" before).
std::string DataDir();
void SetDataDir(std::string dir);

// The one configuration record of the process.
tConfig& ProcessConfig();

// The running program (set by its Start) and the Server with its database
// and connection table (set by the run sequence); null when there is none.
program* CurrentProgram();
void SetCurrentProgram(program* p);
Server* CurrentServer();
tSystemDatabase* CurrentDB();
GRPCConnections* CurrentGRPCConns();
void SetCurrentServer(Server* s);
void SetCurrentGRPCConns(GRPCConnections* conns);
// Clears the references that still point at `p` or `s` (their owners go away).
void ForgetProgram(const program* p);
void ForgetServer(const Server* s);

// The local time when the program loaded (server up-time).
lib::Time ProcessStartTime();
// The load time plus 7 days, RFC 3339 with seconds and zone offset: the
// validity shown for the specimen entry of the eDoklady virtual services.
const std::string& SpecimenValidityText();

// Patterns set when the program loads.
enum class ValidationPattern {
  kCrashReportDeviceID,  // ^[A-Za-z0-9_-]+$
  kGroupName,            // ^[a-zA-Z0-9\p{L} _\-.,()]{1,40}$
  kDatasetName,          // the same text as kGroupName
  kTranslationKey,       // ^[a-zA-Z0-9\p{L}\s_\-.,()]{1,60}$
  kLowerCaseUUID,        // ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$
};
// Whether the whole text matches (counted in characters, UTF-8).
bool MatchesPattern(ValidationPattern pattern, std::string_view text);
std::string_view PatternText(ValidationPattern pattern);

}  // namespace kestova::server
