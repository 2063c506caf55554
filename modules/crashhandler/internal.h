// Pieces shared by the ordinary crash path and the fatal-signal path. All
// functions here are async-signal-safe unless their comment says otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "crashhandler/crash_text.h"

namespace kestova::crashhandler::internal {

// A buffered writer over a file descriptor with caller-provided storage.
class FdOut {
 public:
  FdOut(int fd, char* buf, std::size_t cap) : fd_(fd), buf_(buf), cap_(cap) {}
  void Put(std::string_view s);
  // Writes what is buffered; false once any write has failed.
  bool Flush();
  int error() const { return err_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
  int err_ = 0;
};

// Writes all bytes, retrying short writes; 0 or the errno of the failure.
int WriteAll(int fd, const char* data, std::size_t len);

// Creates `path` and its missing parents; the last component gets exactly
// `mode` when it is created here, parents get 0755 (less the umask).
// Returns 0 or an errno.
int MakeDirs(const char* path, mode_t mode);

// Opens (creating it with exactly `mode` when missing) the folder `id` inside
// the crash folder `crash_dir`, which is created with its parents when
// missing. Neither is followed when it is a symbolic link. Returns the
// folder's descriptor, or -1 with *err set.
int OpenCrashFolder(const char* crash_dir, const char* id, mode_t crash_dir_mode, mode_t mode,
                    int* err);

// Creates (or truncates) the file `name` in the folder `dir_fd` with exactly
// `mode`, refusing a symbolic link. Returns the descriptor or -1 with *err.
int CreateCrashFile(int dir_fd, const char* name, mode_t mode, int* err);

// Live threads of the process, from /proc/self/stat; at least 1.
std::uint64_t ThreadCount();
// Logical processors this process may run on; at least 1.
std::uint64_t CpuCount();
// The host name, or empty text.
void HostName(FixedText<256>& out);
// Appends the NUL-separated command line of this process (truncated to the
// buffer); returns the length.
std::size_t ReadCommandLine(char* buf, std::size_t cap);

// A crash time from Unix seconds, milliseconds and the zone's offset east of UTC.
Stamp StampFromUnix(std::int64_t sec, int millis, int offset_seconds);

// What the fatal-signal path needs, prepared while the program is healthy.
struct FatalSetup {
  std::string crash_dir;
  std::string app_name;
  std::string app_version;
  mode_t dir_mode = 0700;
  mode_t file_mode = 0600;
  std::string build_info;  // the first block of environment.txt
  std::string last_gc;     // the LastGC time text
};

// Copies the setup into static storage, precomputes the local-time offsets
// for the coming years, loads the unwinder, gives the calling thread an
// alternate signal stack and installs the fatal-signal handlers. Not
// async-signal-safe; called from Init.
void ArmFatalPath(const FatalSetup& setup);

// True for the first caller in the process; later callers (another thread
// failing at the same moment) must not write a second crash folder.
bool ClaimFatalPath();

// Writes a crash folder for `value` and the banner, using only
// async-signal-safe calls. Requires ArmFatalPath; does nothing without it.
void WriteFatalCrash(std::string_view value);

}  // namespace kestova::crashhandler::internal
