// Crash capture: an unexpected fault becomes a crash folder of five text
// files under <data folder>/crash, and crash folders are later packed into
// one ZIP file, the crash-report package.
//
//   int main(int argc, char** argv) {
//     ...
//     if (auto st = crashhandler::Init(data_dir, "Kestova-Server", version, logger.get(),
//                                      crashhandler::FolderAccess::kPrivate);
//         !st.ok()) { ... }
//     try {
//       return run();
//     } catch (...) {
//       const std::exception_ptr fault = std::current_exception();
//       std::string dir;
//       if (crashhandler::IsInitialized()) dir = crashhandler::HandlePanic(fault);
//       logger->Error("Application crashed", "panic", crashhandler::DescribeFault(fault),
//                     "crashDir", dir);
//       return 1;
//     }
//   }
//
// After a successful Init the module also catches what main cannot: an
// exception that escapes any thread or any other call of std::terminate
// (same crash folder, then exit code 1), and the fatal signals SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE and SIGILL, for which it writes what it safely can
// (the allocator figures stay 0) and ends the process with exit code 1. The
// thread that calls Init gets an alternate signal stack, so that a stack
// overflow on it is caught as well.
//
// Crash folders are crash_YYYY-MM-DD_HH-MM-SS_<pid> (local time). The files
// and folders are never world-writable: in a private data folder folders are
// 0700 and files 0600; in a shared workstation folder, where several users'
// programs write and delete crash reports, folders are 0777 and files 0644.
//
// Stored crash reports are listed with GetCrashReports and removed with
// DeleteCrashReports (the named ones) or DeleteAllCrashReports.
//
// One process-wide mutex serialises Init, IsInitialized, HandlePanic,
// CreateReportPackage and the listing and deletion of reports; the package
// writer is called with it held and must not call back into this module.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "crashhandler/crash_text.h"
#include "crashhandler/zip_writer.h"
#include "lib/error.h"
#include "lib/time.h"
#include "logging/logger.h"

namespace kestova::crashhandler {

// The build's architecture as crash reports name it ("amd64" on x86-64).
inline constexpr std::string_view kArchitecture = internal::kArchitecture;

enum class FolderAccess {
  kPrivate,  // the server's own data folder: owner only
  kShared,   // the workstation folder shared by the users' programs
};

// Keeps the settings, creates <dataDir>/crash and arms the terminate and
// fatal-signal handlers. An empty version becomes "unknown". The logger may
// be null: trace lines then go to the standard error output. `clock` is the
// time source of HandlePanic (the system clock when null) and must outlive
// the module; the fatal-signal path always reads the system time.
lib::Status Init(std::string_view dataDir, std::string_view appName, std::string_view appVersion,
                 logging::Logger* logger, FolderAccess access, const lib::Clock* clock = nullptr);

// Writes a crash folder for the caught fault (its what() for a standard
// exception, and its type name) and prints the crash banner to the standard
// error output. Returns the folder's path, or "" when no folder was written
// (not initialised, or the folder could not be created). Never ends the
// process and never rethrows.
std::string HandlePanic(std::exception_ptr fault);

bool IsInitialized();

// The fault's text as crash_info.txt gives it: what() of a standard
// exception, a thrown text as it is, else "exception of type <type>".
std::string DescribeFault(std::exception_ptr fault);

// Streams a ZIP of the named crash folders (names, not paths; an empty list
// means every folder in <dataDir>/crash, in name order) to `writer`. Only
// regular files are packed; symbolic links and other special files are
// skipped. The archive is completed also when packing fails; a partial
// package is the caller's to discard. Crash folders are never changed.
lib::Status CreateReportPackage(const Writer& writer, const std::vector<std::string>& reportIDs);

// One stored crash report: a sub-folder of <dataDir>/crash.
struct CrashReport {
  std::string ID;      // the sub-folder's name
  std::string Path;    // the crash folder joined with the name
  lib::Time Timestamp;  // the sub-folder's modification time (local)
};

// The sub-folders of the crash folder in name order (that is, crash order);
// plain files are ignored and a missing crash folder gives an empty list.
lib::Result<std::vector<CrashReport>> GetCrashReports();

// Removes every sub-folder of the crash folder with its content. A folder
// that cannot be removed is logged and skipped; the call still succeeds.
lib::Status DeleteAllCrashReports();

// Removes the named sub-folders only (names as GetCrashReports gives them),
// so that a report written after a package was made is kept. Missing ones
// are skipped; a folder that cannot be removed is logged and skipped.
lib::Status DeleteCrashReports(const std::vector<std::string>& reportIDs);

}  // namespace kestova::crashhandler
