// A program's data folder: where it lies, creation and access rights.
//
//   auto dir = datadir::Init("Kestova-Server", "KSSERVICE_DATA_DIR", logger,
//                            /*useElevation=*/true, /*privateDir=*/true);
//   if (!dir.ok()) return lib::Errorf("initializing application data directory: %w", dir.error());
//
// The folder is the environment variable's value when it is set and not
// empty (used as given), else the program's default folder. A missing folder
// is created with its parents; an existing one gets its access rights
// re-applied on every call. Three profiles exist:
//   private  the folder is 0700 and owned by the running user (the server);
//   public   the folder is 0755 and its sub-folders logs/, crash/ and
//            perflog/ are 0777 without the sticky bit, so that every session
//            of a workstation can append to and rotate the shared log and
//            delete uploaded crash folders. Files are left as their writers
//            made them;
//   user     the folder is 0755 and shares nothing (a workstation program
//            run by one user for that user alone).
// A program with its own folder rule resolves the path itself and calls
// InitAt:
//
//   if (auto st = datadir::InitAt(path, datadir::Profile::kPublic, logger, true); !st.ok()) ...
// A right that cannot be applied (a non-root program on a root-owned folder)
// is only traced; only a failed creation fails `Init`. Nothing goes through a
// shell: folders are made with mkdir(2) and chmod(2) directly.
//
// Trace lines go to the logger at debug level; without a logger they are
// written to standard error with a "2006/01/02 15:04:05 " prefix, as are the
// informational lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::datadir {

// The desktop program's application name. Its default folder is the one the
// driver and the configuration tool use, so all three programs of a
// workstation share "config.json" and "id.txt".
inline constexpr std::string_view kWorkstationAppName = "Kestova-Desktop";
inline constexpr std::string_view kWorkstationDataDir = "/opt/Kestova-Desktop";

// The sub-folders of a public folder that every user may write.
const std::vector<std::string>& SharedSubDirs();

enum class Profile { kPrivate, kPublic, kUser };

// Creates `path` with its parents when it is missing and secures it with the
// profile's rights, or re-applies them to an existing folder. With
// useElevation (always for the private profile) a new folder gets its final
// rights in one step. Error: "failed to create data directory: %w".
lib::Status InitAt(const std::string& path, Profile profile, logging::Logger* logger, bool useElevation);

// Resolves, creates and secures the data folder; returns its path. An empty
// envVarName skips the environment look-up. The folder is created with its
// final rights in one step when useElevation or privateDir is set.
// Errors: "AppName is required", "failed to create data directory: %w".
lib::Result<std::string> Init(std::string_view appName, std::string_view envVarName,
                              logging::Logger* logger, bool useElevation, bool privateDir);

// The default data folder of a program, computed only: $ProgramData (else
// /var/lib)/Pellion/<appName>, and kWorkstationDataDir for the desktop program.
std::string GetDataDir(std::string_view appName);

}  // namespace kestova::datadir
