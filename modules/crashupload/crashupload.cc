/*
 * Uploads the stored crash reports in one streamed POST. checkAndUploadCrashReports decides under
 * *lock_ whether to start, then runs uploadCrashReports on a background thread; a failure there
 * clears crashReportsSent_, so a later call can try again. The upload uses a second thread:
 * packBody writes the multipart body into one end of a socket pair while the HTTP client reads the
 * other through req.Stream. After the exchange the packer is joined, and its result is weighed
 * against the server's status before reports are deleted.
 */
#include "crashupload/crashupload.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>

#include "crashhandler/crashhandler.h"
#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "logging/logger.h"

namespace kestova::crashupload {

namespace {

// A boundary of 30 random bytes in hex, as multipart writers make them.
std::string randomBoundary() {
  // Each byte gives two digits (0xaf becomes "af"), 60 in all, within the 70 characters multipart
  // allows. Randomness makes it very unlikely that the package contains the boundary.
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    const unsigned b = rd() & 0xff;
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

// Writes into the body pipe; `readerGone` is set when the write failed
// because the request's reading end had been shut.
lib::Status sendAll(int fd, std::string_view data, bool* readerGone) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed reader into EPIPE; without it SIGPIPE could end the process.
    // send may take only a part, so the loop drops what was taken and goes on. It blocks while the
    // socket buffer is full, which holds packing to the reader's pace.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE || errno == ECONNRESET) *readerGone = true;
      return lib::SysError("write", "pipe", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The packing task's result. `cutShort`: the body stopped because its
// reader was gone, which happens only once the exchange has ended.
struct Packed {
  lib::Status status;
  bool cutShort = false;
};

// The packing task: the multipart body with the package as its one file
// part, written into `fd`; closes `fd` whatever the outcome.
Packed packBody(int fd, const std::string& boundary, const std::vector<std::string>& ids, logging::Logger* log,
                bool closeWarnings) {
  log->Debug("uploadCrashReports: Starting crash report package creation");
  Packed result;
  bool* gone = &result.cutShort;
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"report\"; filename=\"crash-report.zip\""
                           "\r\nContent-Type: application/octet-stream\r\n\r\n";
  if (lib::Status st = sendAll(fd, head, gone); !st.ok()) {
    log->Error("uploadCrashReports: Failed to create form file", "error", st.message());
    result.status = lib::Errorf("failed to create form file: %w", st.error());
  } else if (lib::Status st = crashhandler::CreateReportPackage(
                 [fd, gone](std::string_view piece) { return sendAll(fd, piece, gone); }, ids);
             !st.ok()) {
    log->Error("uploadCrashReports: Failed to create report package", "error", st.message());
    result.status = lib::Errorf("failed to create report package: %w", st.error());
  } else if (lib::Status st = sendAll(fd, "\r\n--" + boundary + "--\r\n", gone); !st.ok()) {
    log->Error("uploadCrashReports: Failed to close multipart writer", "error", st.message());
    result.status = lib::Errorf("failed to close multipart writer: %w", st.error());
  } else {
    log->Debug("uploadCrashReports: Crash report package created successfully");
  }
  // Closing gives the reader its end of file, after a failure as well. A truncated body can
  // therefore look finished to the client, so the packing status must be checked even when an
  // answer arrives.
  if (::close(fd) != 0 && closeWarnings) {
    log->Warn("uploadCrashReports: Failed to close pipe writer", "error", lib::ErrnoText(errno));
  }
  return result;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

}  // namespace

std::string DeviceIDQueryValue(std::string_view deviceID) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : deviceID) {
    // "_" needs no encoding, so "ab/c d" becomes "ab_c%20d". The unsigned cast prevents negative
    // indexes into kHex for bytes from 0x80 up; each gets its own escape, so "é" in UTF-8 becomes
    // %C3%A9.
    const auto c = static_cast<unsigned char>(ch == '/' ? '_' : ch);
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

Uploader::Uploader(Options opts) : opts_(std::move(opts)) {
  // Both pointers may refer to this object's own members, so it must not be copied. A lock or flag
  // given in the options has to outlive the uploader.
  lock_ = opts_.CrashUploadLock != nullptr ? opts_.CrashUploadLock : &ownLock_;
  firstConnectDone_ = opts_.FirstConnectDone != nullptr ? opts_.FirstConnectDone : &ownFirstConnectDone_;
}

Uploader::~Uploader() { Wait(); }

void Uploader::MarkFirstConnectDone() {
  std::lock_guard g(*lock_);
  // Has no effect when Options::FirstConnectDone was given, since that flag is then read instead.
  ownFirstConnectDone_ = true;
}

void Uploader::Wait() {
  std::thread t;
  {
    std::lock_guard g(taskMu_);
    // Taken out under taskMu_ but joined without it, so taskMu_ stays free during the upload. The
    // caller must not hold *lock_: a failing task needs it before it can end.
    t.swap(task_);
  }
  if (t.joinable()) t.join();
}

void Uploader::checkAndUploadCrashReports() {
  std::lock_guard g(*lock_);
  if (crashReportsSent_) {
    opts_.Log->Debug("checkAndUploadCrashReports: Crash reports already sent, skipping");
    return;
  }
  if (!*firstConnectDone_) {
    opts_.Log->Debug("checkAndUploadCrashReports: First heartbeat not yet successful, skipping");
    return;
  }
  // Set before the thread starts, so calls made while the upload runs are skipped. It stays set
  // after success, which includes finding no reports.
  crashReportsSent_ = true;
  opts_.Log->Debug("checkAndUploadCrashReports: Initiating crash report upload");
  std::lock_guard t(taskMu_);
  // Assigning to a joinable thread would end the program. Joining with *lock_ held cannot
  // deadlock: an old task found here has already cleared crashReportsSent_ and released *lock_.
  if (task_.joinable()) task_.join();  // an earlier task that failed has ended its work
  task_ = std::thread([this] {
    if (lib::Status st = uploadCrashReports(); !st.ok()) {
      opts_.Log->Error("checkAndUploadCrashReports: Failed to upload crash reports", "error", st.message());
      std::lock_guard g(*lock_);
      crashReportsSent_ = false;
    }
  });
}

// Does not touch *lock_ or crashReportsSent_, so a direct call neither checks nor sets the
// once-per-run state.
lib::Status Uploader::uploadCrashReports() {
  logging::Logger* log = opts_.Log;
  log->Debug("uploadCrashReports: Starting crash report upload process");
  auto reports = crashhandler::GetCrashReports();
  if (!reports.ok()) {
    log->Error("uploadCrashReports: Failed to get crash reports", "error", reports.error().message());
    return lib::Errorf("failed to get crash reports: %w", reports.error());
  }
  if (reports->empty()) {
    log->Debug("uploadCrashReports: No crash reports to upload");
    return {};
  }
  log->Info(lib::Sprintf("uploadCrashReports: Found %d crash report(s) to upload", reports->size()));
  const Settings settings = opts_.GetSettings ? opts_.GetSettings() : Settings{};
  if (settings.ServerURL.empty()) {
    log->Error("uploadCrashReports: Server URL not configured");
    return lib::Error("server URL not configured");
  }
  std::vector<std::string> ids;
  // The same ids go to packing and deletion, so a new report stored during the upload is not
  // deleted unsent.
  for (const crashhandler::CrashReport& r : *reports) ids.push_back(r.ID);

  const std::string url =
      lib::Sprintf("%s/api/crash-report?deviceId=%s", settings.ServerURL, DeviceIDQueryValue(settings.DeviceID));
  log->Debug(lib::Sprintf("uploadCrashReports: Upload URL: %s", url));
  int pipe[2];
  // A socket pair rather than a pipe, because send and shutdown work only on sockets. SOCK_CLOEXEC
  // keeps executed child programs from holding the write end open, which would delay the end of
  // file.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pipe) != 0) {
    const lib::Error e = lib::SysError("socketpair", "pipe", errno);
    log->Error("uploadCrashReports: Failed to create HTTP request", "error", e.message());
    return lib::Errorf("failed to create request: %w", e);
  }
  const int readEnd = pipe[0];
  const std::string boundary = randomBoundary();
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Header = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  req.Stream = [readEnd](char* buf, std::size_t cap) -> lib::Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(readEnd, buf, cap);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return lib::SysError("read", "pipe", errno);
    }
  };

  // The one-place queue of the packing task's result: setting it never waits.
  std::promise<Packed> packed;
  std::future<Packed> packedResult = packed.get_future();
  // The packer owns pipe[1] and borrows packed, boundary and ids from this frame, so it must be
  // joined before they go away.
  std::thread packer([&packed, writeEnd = pipe[1], &boundary, &ids, log, warn = opts_.CloseWarnings] {
    packed.set_value(packBody(writeEnd, boundary, ids, log, warn));
  });

  log->Info("uploadCrashReports: Uploading crash reports to server...");
  httpclient::ClientOptions copts;
  copts.Timeout = opts_.Timeout;
  copts.InsecureSkipVerify = !settings.ValidateCert;
  copts.Version = httpclient::HTTPVersion::kHTTP1;
  copts.UserAgent = "Kestova-Desktop";
  copts.MaxBodyBytes = 1 << 20;
  const auto started = std::chrono::steady_clock::now();
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  lib::Result<httpclient::Response> res = httpclient::Client(copts).Do(ctx, req);
  cancel();
  // The packing task ends once its reader is gone.
  ::shutdown(readEnd, SHUT_RDWR);
  // Has to follow the shutdown, which makes a packer blocked in send on a full socket fail with
  // EPIPE. It also precedes the error return, since destroying a joinable thread ends the program.
  packer.join();
  ::close(readEnd);
  if (!res.ok()) {
    log->Error("uploadCrashReports: Failed to upload crash reports", "error", res.error().message());
    return lib::Errorf("failed to upload crash reports: %w", res.error());
  }
  log->Debug(lib::Sprintf("uploadCrashReports: Upload completed in %v",
                          lib::FormatDuration(std::chrono::steady_clock::now() - started)));
  // A server that refuses the upload may answer before it has read the
  // body; the client then stops sending, and the packing task, whose reader
  // is shut after the exchange, fails on the pipe if it had not finished by
  // then. The server's answer is then what ended the upload. A body cut
  // short under a 200, and any packing failure of its own, still decides.
  if (Packed p = packedResult.get(); !p.status.ok() && !(p.cutShort && res->Status != 200)) {
    // A 413 with the body cut short skips this and reaches the status check; a 200 with a cut body
    // lands here, and the reports are kept.
    log->Error("uploadCrashReports: Package creation failed", "error", p.status.message());
    return p.status;
  }
  if (res->Status != 200) {
    const std::string status = res->Reason.empty() ? std::to_string(res->Status)
                                                   : lib::Sprintf("%d %s", res->Status, res->Reason);
    log->Error(lib::Sprintf("uploadCrashReports: Server returned error: %s - %s", status, res->Body));
    return lib::Errorf("server returned error: %s - %s", status, res->Body);
  }
  log->Info("uploadCrashReports: Crash reports uploaded successfully");
  // A failed deletion is only logged. Returning an error would clear crashReportsSent_ and allow
  // the same reports to be sent again in this run.
  if (lib::Status st = crashhandler::DeleteCrashReports(ids); !st.ok()) {
    log->Warn("uploadCrashReports: Failed to delete crash reports after upload", "error", st.message());
  } else {
    log->Info("uploadCrashReports: Local crash reports deleted");
  }
  return {};
}

}  // namespace kestova::crashupload
