// The upload of the workstation's stored crash reports, shared by the
// driver and the desktop program: once per run, after the first set-up of
// the server link, every crash folder is packed into one ZIP and posted to
// "<serverUrl>/api/crash-report?deviceId=<id>"; the folders that were packed
// are deleted after an answer with status 200, otherwise they wait for the
// next run.
//
//   crashupload::Uploader up({.Log = log, .GetSettings = [&] { return current(); }});
//   ...                                  // first link set-up done:
//   up.MarkFirstConnectDone();
//   up.checkAndUploadCrashReports();     // starts the upload task
//
// A program that keeps the once-per-run flag itself (under its own
// `crashUploadLock`) hands both to the uploader instead. The request body
// is streamed: a packing thread writes the multipart body into a socket
// pair that libcurl reads with chunked transfer, so the package is never
// held whole in memory.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::crashupload {

// What one upload needs, read at the moment of the upload.
struct Settings {
  std::string ServerURL;  // as configured; "" when none
  bool ValidateCert = true;
  std::string DeviceID;
};

struct Options {
  logging::Logger* Log = nullptr;  // never null
  std::function<Settings()> GetSettings;
  // The desktop program also warns when closing the answer body or the
  // pipe's write end fails.
  bool CloseWarnings = false;
  // The whole exchange.
  lib::Duration Timeout = std::chrono::seconds(300);
  // The program's own once-per-run flag and its lock; null: the uploader's.
  std::mutex* CrashUploadLock = nullptr;
  const bool* FirstConnectDone = nullptr;
};

// The query value of the device id: "/" (a terminal-server session's id)
// becomes "_", then the text is percent-encoded.
std::string DeviceIDQueryValue(std::string_view deviceID);

class Uploader {
 public:
  explicit Uploader(Options opts);
  ~Uploader();  // waits for a running upload
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Sets the uploader's own firstConnectDone.
  void MarkFirstConnectDone();
  // Starts the upload task unless one was started (and did not fail) or the
  // first link set-up has not happened yet.
  void checkAndUploadCrashReports();
  // One upload, on the calling thread.
  lib::Status uploadCrashReports();
  // Waits for a started upload task to end.
  void Wait();

 private:
  Options opts_;
  std::mutex ownLock_;
  bool ownFirstConnectDone_ = false;  // guarded by *lock_
  std::mutex* lock_;                  // crashUploadLock
  const bool* firstConnectDone_;      // guarded by *lock_
  bool crashReportsSent_ = false;     // guarded by *lock_

  std::mutex taskMu_;
  std::thread task_;  // guarded by taskMu_
};

}  // namespace kestova::crashupload
