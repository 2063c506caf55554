/*
 * Carries a finished transaction's record out of the desktop: into a cache, into files, to an HTTP
 * endpoint and, after the data file, to a started program. exportHandler is the path through it:
 * fetch, check against the last finished export, fill the cache, then run the file and push
 * stages, with page events telling the view how far it is. A failed stage does not stop the other,
 * and the mark against a second export is set only when neither failed. The App is held by
 * reference and gets hooks that capture this object, so it must outlive the exporter. Pauses,
 * retries and the command's deadline run on the App's clock; commands run on tasks of commands_,
 * which the destructor waits for.
 */
#include "desktop/export.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "desktop/split_quoted.h"
#include "httpclient/httpclient.h"
#include "lib/base64.h"
#include "lib/context.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"
#include "logging/logger.h"

// Passed to the started program, which thus gets the desktop's own environment.
extern char** environ;

namespace kestova::desktop {

namespace {

// Compared with >= once the line break and one carriage return are off, so the longest accepted
// line has 65535 bytes.
constexpr std::size_t kMaxHeaderLine = 64 * 1024;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

// Moves both ends inwards until they meet, so text of nothing but blanks gives an empty string.
// The result is a copy and may outlive the viewed text.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 text, pass through whatever the
// locale.
std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// First letter and each letter after a hyphen upper case, the rest lower.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  // Starts true so that the first letter is treated like one after a hyphen: "x-api-KEY" becomes
  // "X-Api-Key".
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Set after the current character is done, so it speaks of the next one. A digit clears it
    // too: "x-1a" gives "X-1a".
    up = c == '-';
  }
  return out;
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  // strchr would also match the terminating zero for c == 0, but the range check above has already
  // refused that.
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool HasControl(std::string_view v) {
  // Read as unsigned, so that bytes from 0x80 up do not turn negative and count as control
  // characters; UTF-8 values pass, and so does a tab.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// The configured header lines, or the push's error.
lib::Result<httpclient::Headers> ParseHeaders(const std::string& text) {
  httpclient::Headers out;
  // Blank text means no configured headers and returns before the length check, however long it
  // is.
  if (Trim(text).empty()) return out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    // A view into text, which outlives the loop. Without a final line break the last line runs to
    // the end of the text.
    std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Measured before trimming, so blanks around the header count as well. The first bad line ends
    // the parse, and the headers read before it are not returned.
    if (line.size() >= kMaxHeaderLine) {
      return lib::Errorf("apiClientHeaderParseError: %w",
                         lib::Error(lib::Sprintf("header line too long (%d bytes)", line.size())));
    }
    const std::string trimmed = Trim(line);
    if (trimmed.empty()) continue;
    // The first colon divides the line, so a value may hold more of them: "x-api-key: a:b" gives
    // the name X-Api-Key and the value "a:b".
    const std::size_t colon = trimmed.find(':');
    if (colon == std::string::npos) return lib::Errorf("apiClientHeaderInvalidFormat: %s", trimmed);
    const std::string name = Trim(std::string_view(trimmed).substr(0, colon));
    const std::string value = Trim(std::string_view(trimmed).substr(colon + 1));
    if (name.empty()) return lib::Error("apiClientHeaderInvalidKey");
    // A name that is no header token, or a value with a control character
    // (a carriage return would start a header of its own), is refused.
    bool token = true;
    for (unsigned char c : name) token = token && IsTokenChar(c);
    if (!token || HasControl(value)) return lib::Errorf("apiClientHeaderInvalidFormat: %s", trimmed);
    // Appended rather than merged: a name configured twice stays in the list twice, in the order
    // of the lines.
    out.emplace_back(CanonicalHeaderName(name), value);
  }
  return out;
}

// A URL that a request can be built from: a scheme of letters, digits and
// "+-." followed by "://", a host, and no blank or control character.
bool BuildableURL(const std::string& url) {
  const std::size_t sep = url.find("://");
  // Position 0 means that nothing stands before "://", so there is no scheme.
  if (sep == std::string::npos || sep == 0) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') ||
                                                                                   c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  if (sep + 3 >= url.size() || url[sep + 3] == '/') return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Makes each leading part of the path in turn: for "a/b/c" first a, then a/b, then a/b/c. Parts
// that exist are no error, and an empty path stands for the current folder, where nothing needs
// making.
lib::Status MakeFolder(const std::string& dir) {
  if (dir.empty()) return {};
  std::string cur;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t slash = dir.find('/', pos);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    pos = slash + 1;
    // A leading slash gives an empty first part, which names nothing that could be made.
    if (cur.empty() || cur == "." || cur == "..") continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return lib::SysError("mkdir", cur, errno);
    // EEXIST is also the answer when a plain file has the name, so stat tells the two apart. The
    // file is then reported as ENOTDIR under its own path.
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return lib::SysError("mkdir", cur, ENOTDIR);
  }
  return {};
}

// "a/b.txt" gives "a", "/b.txt" gives "/", and a bare "b.txt" gives an empty string, which
// MakeFolder accepts.
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes the whole file, created or truncated with 0644.
lib::Status WriteWhole(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return lib::SysError("open", path, errno);
  lib::Status st = lib::WriteAll(fd, bytes, path);
  // The descriptor is closed after a failed write too, and the write's error wins over the one
  // from close.
  if (::close(fd) != 0 && st.ok()) st = lib::SysError("close", path, errno);
  return st;
}

}  // namespace

TransactionExport::TransactionExport(App& app, ExportOptions opts)
    : app_(app), opts_(std::move(opts)), cache_(kExportCacheTTL, app.clock) {
  if (!opts_.fetch) {
    // Looks at app_.link on each call, not once here, so a link set up after this object is used
    // as well.
    opts_.fetch = [this]() -> lib::Result<ExportResult> {
      if (!app_.link) return lib::Error("gRPC Desktop client is not initialized");
      return app_.link->grpcGetTransactionExport();
    };
  }
  app_.hooks.exportHandler = [this] { return exportHandler(); };
  // Tells two cases apart: nullopt when nothing is cached, an empty string when a record is cached
  // that has no decoded API output.
  app_.hooks.exportCacheGet = [this]() -> std::optional<std::string> {
    auto [cached, ok] = Get();
    if (!ok) return std::nullopt;
    return cached.APIOutput;
  };
  app_.hooks.clearExportCache = [this] { clearExportCache(); };
}

// The hooks are taken out before the wait, so that they no longer lead here while running commands
// finish. The commands use app_ and opts_, so they must end before the members are destroyed.
TransactionExport::~TransactionExport() {
  app_.hooks.exportHandler = nullptr;
  app_.hooks.exportCacheGet = nullptr;
  app_.hooks.clearExportCache = nullptr;
  commands_.Wait();
}

// Without a link the event is dropped and the export goes on.
void TransactionExport::event(const EventData& values) {
  if (app_.link) app_.link->windowTransactionEvent("export", values);
}

void TransactionExport::sleep(lib::Duration d) { app_.clock->SleepFor(d, *lib::Background()); }

void TransactionExport::setExportCache(const ExportFiles& files, const document::DocumentExport& data) {
  exportCacheData v;
  v.ExportData = data;
  v.ExportFiles = files;
  if (!data.Output.APIServer.empty()) {
    auto decoded = lib::Base64Decode(data.Output.APIServer);
    // A reply that cannot be decoded is logged and left empty; the record and its files are cached
    // all the same.
    if (!decoded.ok()) {
      app_.log->Error("API Server: Failed to decode API output from template", "error", decoded.error().message());
    } else {
      v.APIOutput = std::move(*decoded);
    }
  }
  // Taken before the move below, after which v may no longer be read for its content.
  const bool hasOutput = !v.APIOutput.empty();
  cache_.Set(std::move(v));
  app_.log->Info("API Server: Export data cached", "ttl", "5m", "hasApiOutput", hasOutput);
}

void TransactionExport::clearExportCache() {
  cache_.Clear();
  app_.log->Debug("API Server: Export cache cleared");
}

// Returns the error of the failed stage, or both texts in one. After any failure no mark is set,
// so the next call with the same transaction runs both stages again, including one that had
// succeeded.
lib::Status TransactionExport::exportHandler() {
  Shell* shell = app_.shell;
  auto fetched = opts_.fetch();
  if (!fetched.ok()) {
    const std::string text = fetched.error().message();
    // The error goes to the page only if a window exists and is not closing. Otherwise it becomes
    // a system notification, and with no shell at all just the log has it.
    if (shell == nullptr || shell->windowTransactionClosingGet() || !shell->windowTransactionExists()) {
      if (shell) shell->showSystemNotification("Export failed", lib::Sprintf("Transaction export failed: %s", text));
    } else {
      event({json::Value("fileError"), json::Value(text)});
    }
    app_.log->Error("Failed to get transaction export data", "error", text);
    return fetched.error();
  }
  const document::DocumentExport& data = fetched->Data;
  const std::string id = data.Transaction.ID;
  {
    std::lock_guard g(doneMu_);
    // A record without an id never matches and is exported each time. The comparison is strict:
    // after 4:59 the export is skipped, after exactly 5:00 it runs again. A skipped export still
    // sends DONE to the view and leaves the cache as it is.
    if (!id.empty() && id == lastDoneID_ && lastDoneAt_ && app_.clock->Now().Sub(*lastDoneAt_) < kExportCacheTTL) {
      app_.log->Info("Export: transaction already exported, skipping", "transactionID", id);
      event({json::Value("DONE")});
      return {};
    }
  }
  // Cached before the outputs run, so that the record can be read even while they work or after
  // they fail.
  setExportCache(fetched->ExportFiles, data);
  sleep(std::chrono::milliseconds(500));

  // Kept apart so that a failed file stage does not prevent the push and both can be reported at
  // the end.
  std::optional<lib::Error> fileErr, apiErr;
  if (data.Output.FileConfig.Enabled) {
    event({json::Value("fileStart")});
    if (lib::Status st = exportFile(fetched->ExportFiles, data); !st.ok()) {
      event({json::Value("fileError"), json::Value(st.message())});
      app_.log->Debug("File export failed", "error", st.message());
      fileErr = st.error();
    } else {
      sleep(std::chrono::milliseconds(500));
      event({json::Value("fileDone")});
    }
  }
  if (data.Output.APIClientConfig.Enabled) {
    event({json::Value("APIStart")});
    if (lib::Status st = exportAPIClient(data); !st.ok()) {
      event({json::Value("APIError"), json::Value(st.message())});
      app_.log->Debug("API client export failed", "error", st.message());
      apiErr = st.error();
    } else {
      // The push has no event of its own for success; after this pause DONE follows, unless the
      // file stage failed.
      sleep(std::chrono::milliseconds(500));
    }
  }
  if (fileErr && apiErr) return lib::Errorf("file: %s; api: %s", fileErr->message(), apiErr->message());
  if (fileErr) return *fileErr;
  if (apiErr) return *apiErr;
  // The time is taken at the end of the export, not at the fetch, so slow outputs do not use up
  // the five minutes.
  if (!id.empty()) {
    std::lock_guard g(doneMu_);
    lastDoneID_ = id;
    lastDoneAt_ = app_.clock->Now();
  }
  event({json::Value("DONE")});
  return {};
}

lib::Status TransactionExport::exportFile(const ExportFiles& files, const document::DocumentExport& data) {
  const document::FileOutputConfig& cfg = data.Output.FileConfig;
  if (!cfg.Enabled) return {};
  if (cfg.Path.empty()) return lib::Error("export path not defined");
  const std::string dir = FolderOf(cfg.Path);
  if (!dir.empty()) {
    struct stat st {};
    // Only a missing folder is made. Another stat failure is passed over here and shows when the
    // file is opened.
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
      if (!MakeFolder(dir).ok()) return lib::Error("fileExportPathNotExists");
    }
  }
  // The checks on the content come before the file is opened, because opening it for replacement
  // truncates it: an empty or undecodable output leaves the old file as it was.
  if (data.Output.File.empty()) {
    return lib::Error("fileExportTemplateEmpty: no template output from server (check TemplateID configuration)");
  }
  auto bytes = lib::Base64Decode(data.Output.File);
  if (!bytes.ok()) return lib::Errorf("fileExportAppendBase64DecodeError: %w", bytes.error());
  if (bytes->empty()) return lib::Error("fileExportTemplateEmpty: template produced empty output");

  // An exact comparison: "Append" or an unknown mode replaces the file.
  if (cfg.WriteMode == "append") {
    // O_APPEND puts each write at the end the file has at that moment. No separator is added
    // between records.
    int fd = ::open(cfg.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return lib::Errorf("fileExportAppendError: %w", lib::SysError("open", cfg.Path, errno));
    lib::Status st = lib::WriteAll(fd, *bytes, cfg.Path);
    if (::close(fd) != 0) {
      app_.log->Warn("fileExport: Failed to close file", "path", cfg.Path, "error",
                     lib::SysError("close", cfg.Path, errno).message());
    }
    if (!st.ok()) return lib::Errorf("fileExportAppendWriteError: %w", st.error());
  } else if (lib::Status st = WriteWhole(cfg.Path, *bytes); !st.ok()) {
    return lib::Errorf("fileExportWriteError: %w", st.error());
  }

  // The command follows the photo and the signature, so that it finds them
  // written; it starts whenever the data file was written.
  struct CommandAfter {
    TransactionExport* self;
    const std::string& command;
    // Runs on each return below, so a failed photo or signature does not hold the command back.
    // The reference points into data, which lives through this call, and startCommand copies the
    // text for its task.
    ~CommandAfter() {
      if (!Trim(command).empty()) self->startCommand(command);
    }
  } after{this, cfg.PostWriteCommand};

  // A name the server did not send gives an empty string, which exportBinaryFile skips.
  auto file = [&](const char* name) -> std::string {
    auto it = files.find(name);
    return it == files.end() ? std::string() : it->second;
  };
  if (lib::Status st = exportBinaryFile(cfg.PhotoPath, file("portrait"), "fileExportPhotoPathError",
                                        "fileExportPhotoWriteError");
      !st.ok()) {
    return st;
  }
  return exportBinaryFile(cfg.SignaturePath, file("signature"), "fileExportSignaturePathError",
                          "fileExportSignatureWriteError");
}

lib::Status TransactionExport::exportBinaryFile(const std::string& path, const std::string& bytes,
                                                const std::string& dirKey, const std::string& writeKey) {
  // A blank path means that this output is not wanted, and empty bytes that there is nothing to
  // write. Both count as success, and the path is not touched.
  if (Trim(path).empty()) return {};
  if (bytes.empty()) {
    app_.log->Debug("exportBinaryFile: skipping export, no data available", "path", path);
    return {};
  }
  if (lib::Status st = MakeFolder(FolderOf(path)); !st.ok()) return lib::Errorf("%s: %w", dirKey, st.error());
  if (lib::Status st = WriteWhole(path, bytes); !st.ok()) return lib::Errorf("%s: %w", writeKey, st.error());
  return {};
}

lib::Status TransactionExport::exportAPIClient(const document::DocumentExport& data) {
  const document::APIClientOutputConfig& cfg = data.Output.APIClientConfig;
  if (!cfg.Enabled) return {};
  if (cfg.URL.empty()) return lib::Error("apiClientUrlNotDefined");
  auto payload = lib::Base64Decode(data.Output.APIClient);
  if (!payload.ok()) return lib::Errorf("apiClientPayloadDecodeError: %w", payload.error());
  std::string method = Upper(Trim(cfg.Method));
  if (method.empty()) method = "POST";
  // Compared after trimming and upper-casing, so " patch " is accepted as PATCH.
  if (method != "POST" && method != "PUT" && method != "PATCH") {
    return lib::Errorf("apiClientUnsupportedMethod: %s", method);
  }
  auto headers = ParseHeaders(cfg.Headers);
  if (!headers.ok()) return headers.error();
  bool hasType = false;
  for (const auto& [k, v] : *headers) hasType = hasType || lib::EqualFoldAscii(k, "Content-Type");
  if (!hasType) {
    // Judged by the first byte alone: "[1]" is sent as JSON, while a payload that starts with a
    // blank is not. A configured Content-Type goes before this guess.
    const bool json = !payload->empty() && ((*payload)[0] == '{' || (*payload)[0] == '[');
    headers->emplace_back("Content-Type", json ? "application/json" : "application/octet-stream");
  }

  httpclient::ClientOptions copts;
  copts.Timeout = std::chrono::seconds(cfg.Timeout > 0 ? cfg.Timeout : 10);
  copts.Proxy = httpclient::ProxyMode::kNone;
  copts.Version = httpclient::HTTPVersion::kHTTP1;
  copts.InsecureSkipVerify = !cfg.ValidateServerCert;
  copts.UserAgent = lib::Sprintf("%s/%s", kAppName, kAppVersion);
  const httpclient::Client client(copts);

  int attempts = 1;
  // The first try counts too: a RetryCount of 2 makes 3 attempts. The cap of 1000 keeps the value
  // within an int.
  if (cfg.RetryOnFailure && cfg.RetryCount >= 1) attempts = static_cast<int>(std::min<std::int64_t>(cfg.RetryCount, 1000)) + 1;
  const lib::Duration delay = std::chrono::seconds(cfg.RetryDelay > 0 ? cfg.RetryDelay : 5);

  if (!BuildableURL(cfg.URL)) {
    return lib::Errorf("apiClientRequestCreateError: %w", lib::Error(lib::Sprintf("parse %q: invalid URL", cfg.URL)));
  }
  // Set by each failing pass. As attempts is at least 1, it holds an error whenever the loop runs
  // out.
  std::optional<lib::Error> last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // The pause stands before a repetition, so the last failure returns without waiting.
    if (attempt > 1) sleep(delay);
    httpclient::Request req;
    req.Method = method;
    req.URL = cfg.URL;
    req.Header = *headers;
    req.Body = *payload;
    auto res = client.Do(lib::Background(), req);
    if (!res.ok()) {
      last = lib::Errorf("apiClientRequestError: %w", res.error());
      app_.log->Error(lib::Sprintf("API client request attempt %d failed: %s", attempt, res.error().message()));
      continue;
    }
    // Each status outside 200 to 299 is repeated like a failed connection, 4xx included.
    if (res->Status < 200 || res->Status > 299) {
      last = lib::Error(lib::Sprintf("apiClientUnexpectedStatus: %d", res->Status));
      app_.log->Error(lib::Sprintf("API client request attempt %d failed with status %d", attempt, res->Status));
      continue;
    }
    app_.log->Info("API client export successful", "statusCode", res->Status);
    return {};
  }
  app_.log->Error(lib::Sprintf("API client export failed: %s", last->message()));
  return *last;
}

// ---- The post-write command

void TransactionExport::startCommand(const std::string& command) {
  // The command is captured by value, since the caller's record may be gone by the time the task
  // runs.
  commands_.Go([this, command] { runCommand(command); });
}

// Works on a task with no caller to answer to, so its failures go to the log.
void TransactionExport::runCommand(const std::string& command) {
  std::vector<std::string> tokens = SplitQuoted(command, opts_.splitDiagnostics);
  if (tokens.empty()) {
    app_.log->Error("externalApp: empty command after parsing");
    return;
  }
  std::string program = tokens[0];
  std::string workdir;
  // "/opt/t/x.sh" runs in "/opt/t". A bare name has no slash, keeps the current folder and is
  // searched for in PATH by posix_spawnp.
  if (const std::size_t slash = program.rfind('/'); slash != std::string::npos) {
    workdir = slash == 0 ? "/" : program.substr(0, slash);
    if (workdir == ".") workdir.clear();
    // The program is named from the desktop's own folder, also after the
    // change of folder.
    if (program[0] != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) program = std::string(cwd) + "/" + program;
    }
  }

  // Returns nothing, so that "return fail(...)" can end this function. It takes stdout before
  // stderr.
  auto fail = [&](const std::string& error, const std::string& out, const std::string& err) {
    app_.log->Error("externalApp: command failed", "error", error, "stderr", err, "stdout", out);
  };
  // Close-on-exec keeps these ends out of programs started at the same time by other tasks; a
  // stray write end there would hold back the end of file. The copies made by dup2 in the child do
  // not carry the flag.
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail(lib::SysError("pipe", "", errno).message(), "", "");
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    // Saved first, because the calls to close may change errno.
    const int e = errno;
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return fail(lib::SysError("pipe", "", e).message(), "", "");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // The change of folder happens in the child, so the desktop and its other threads stay where
  // they are.
  if (!workdir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workdir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that the kill reaches what the program started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  // The child would inherit the calling thread's mask; emptied, it lets through signals that are
  // blocked here.
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Each attribute set above takes effect only if its flag is named here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  // The pointers lead into program and tokens, so neither may change before the spawn. The
  // arguments pass as they are, with no shell to expand them.
  argv.push_back(program.data());
  for (std::size_t i = 1; i < tokens.size(); ++i) argv.push_back(tokens[i].data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  // The write ends are closed here whether or not the spawn worked: while this process held one,
  // the read loop would not see the end of file.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The spawn returns the error number itself and need not set errno.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return fail(lib::Sprintf("exec: %q: %s", tokens[0], lib::ErrnoText(rc)), "", "");
  }

  // The deadline on the program's clock: the watcher kills the group unless
  // the program has ended (it is not reaped before `ended` is set, so its id
  // cannot be taken by another process meanwhile).
  std::mutex mu;
  bool ended = false;     // guarded by mu
  bool timedOut = false;  // guarded by mu
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  const lib::Time deadline = app_.clock->Now().Add(opts_.commandTimeout);
  std::thread watcher([&, ctx = ctx] {
    if (!app_.clock->SleepUntil(deadline, *ctx)) return;
    std::lock_guard g(mu);
    if (ended) return;
    // A negative id addresses the whole group, which has the program's id because the group was
    // set as 0.
    timedOut = true;
    ::kill(-pid, SIGKILL);
  });

  std::string out, err;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* bufs[2] = {&out, &err};
  // Both pipes are read in one loop. Draining one to its end first could leave the program blocked
  // on the other once that is full.
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN, since a closed pipe may report a hang-up alone.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        bufs[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll passes over negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard g(mu);
    ended = true;
  }
  // mu is free again here; a join under the lock would wait forever for a watcher that needs it.
  cancel();
  watcher.join();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // Tested before the status, because a killed program would otherwise be logged as ended by a
  // signal. The watcher has been joined, so mu is not needed.
  if (timedOut) {
    app_.log->Error("externalApp: command timeout exceeded", "timeout", lib::FormatDuration(opts_.commandTimeout),
                    "command", command);
    return;
  }
  if (WIFSIGNALED(status)) return fail(lib::Sprintf("signal: %s", ::strsignal(WTERMSIG(status))), out, err);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail(lib::Sprintf("exit status %d", WEXITSTATUS(status)), out, err);
  }
  // Reached with exit status 0. A program that wrote to both streams gets two lines, a warning
  // with both texts and then its stdout alone.
  if (!err.empty()) app_.log->Warn("externalApp: stderr output", "stderr", err, "stdout", out);
  if (!out.empty()) {
    app_.log->Info("externalApp: stdout output", "stdout", out);
  }
}

}  // namespace kestova::desktop
