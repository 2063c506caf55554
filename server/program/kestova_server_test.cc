// The Kestova-Server binary, run in temporary data folders.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base64.h"
#include "lib/json.h"
#include "proto/Kestova-Server.grpc.pb.h"
#include "server/catalogues/templates/template_store.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/port.h"
#include "testutil/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "testutil/tree.h"

extern char** environ;

namespace {

namespace testutil = kestova::testutil;

using ::testing::HasSubstr;
using testutil::FreePort;
using Clock = std::chrono::steady_clock;

// The default program for ServerProcess. The HTTP fixture passes another path instead, because
// there the program has to run from a folder of the test's choosing.
const std::string kBinary = testutil::BuildPath(KESTOVA_SERVER_BINARY);
const std::string kVersion = std::string(KESTOVA_EXPECTED_VERSION).empty() ? "dev" : KESTOVA_EXPECTED_VERSION;

// A running Kestova-Server with its standard output and error in files.
class ServerProcess : public testutil::Process {
 public:
  ServerProcess(const std::vector<std::string>& args, const std::vector<std::string>& env_overrides,
                const std::string& out_prefix, const std::string& binary = kBinary)
      : testutil::Process(Words(binary, args), env_overrides, out_prefix) {}

 private:
  // Static because it runs inside the base class initialiser, before the object itself exists. The
  // program's path comes first, as the command line's word zero, followed by the arguments.
  static std::vector<std::string> Words(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<std::string> words = {binary};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }
};

// Polls (in real time) until the file holds `text`; the bound only keeps a
// broken build from hanging.
::testing::AssertionResult WaitForText(const std::string& path, const std::string& text, int times = 1) {
  return testutil::WaitUntil(
             [&] {
               // The whole file is read again on every poll, so text appended by a running program
               // is seen without keeping a position.
               const std::string content = testutil::ReadFile(path);
               int found = 0;
               // Counts occurrences from the start of the file. The application log grows across
               // restarts, so a caller waiting for the second start passes times = 2; with 1 it
               // would be satisfied at once by the first start's line.
               for (auto pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + 1)) ++found;
               return found >= times;
             },
             std::chrono::seconds(60))
         << " (waiting for " << times << " x \"" << text << "\" in " << path << ")";
}

::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  // The index only moves forward, so one pass decides the order. Lines may lie between the wanted
  // ones, but each must match in full: A, x, B satisfies {A, B}, while B, A fails. Stepping past a
  // match means that a text wanted twice needs two lines.
  std::size_t i = 0;
  for (const std::string& w : want) {
    while (i < lines.size() && lines[i] != w) ++i;
    if (i == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << w;
    ++i;
  }
  return ::testing::AssertionSuccess();
}

// Runs a program to its end and gives its standard output.
std::string Capture(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's standard output becomes the pipe, and its copy of the read end is closed. Standard
  // error is left alone and goes wherever the test's own goes.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // The argument vector needs writable char pointers, so it points into this copy. The copy must
  // stay unchanged until the spawn is done.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Looks the program up in PATH when the name has no slash. The exit status is not passed on, so
  // callers judge by the output alone; a program that could not be started gives empty text.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to be closed before reading. While it stayed open, read would never
  // report the end of the output and the loop below would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  // Waiting comes after reading, because a child that fills the pipe blocks until someone drains
  // it. Without a child the pid is still 0, and waitpid(0) would wait for another child of the
  // process group, such as a server under test.
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

// Gives each test its own temporary folder, with the server's data folder "data" inside it. That
// folder is not created here, so tests can check that a command left it alone. Several programs
// may be started on it one after another, and they share one application log, which Ready relies
// on to count starts.
class KestovaServerTest : public ::testing::Test {
 protected:
  std::string data() const { return dir_.Path("data"); }
  std::string appLog() const { return dir_.Path("data/logs/application.log"); }
  // The initial administrator password is fixed here because KilledAfterTest later logs in over
  // HTTP with the same text.
  std::vector<std::string> Env() const {
    return {"KSSERVICE_DATA_DIR=" + data(), "KESTOVA_INITIAL_ADMIN_PASSWORD=correct-horse-battery"};
  }
  // The n-th start in this data folder has started every component.
  bool Ready(int start = 1) const {
    return WaitForText(appLog(), "All server components started successfully", start);
  }

  // A first start writes the configuration; it then moves to a free port on
  // loopback only, with whatever `edit` changes besides. For
  // ASSERT_NO_FATAL_FAILURE.
  void FirstStartOnLoopback(int* port, const std::function<void(kestova::json::Value&)>& edit = {}) {
    {
      // The braces matter: the program has to be gone before its configuration file is rewritten
      // and before another process opens the same database.
      ServerProcess first({}, Env(), dir_.Path("setup"));
      ASSERT_TRUE(Ready()) << first.out();
      first.Signal(SIGTERM);
      ASSERT_EQ(first.Wait(), 0);
    }
    auto config = kestova::json::Parse(testutil::ReadFile(data() + "/config.json"));
    ASSERT_TRUE(config.ok());
    *port = FreePort();
    // The default port may be in use on a shared machine, and two tests may run at once, so a free
    // one is written in. The address list is narrowed to loopback as well.
    config->Set("grpcServerPort", *port);
    config->Set("grpcServerAddress", kestova::json::Value::Array{"127.0.0.1"});
    // Runs after the port and address are set, so a caller sees the final values and could still
    // override them.
    if (edit) edit(*config);
    std::string text;
    kestova::json::Writer w(text, /*indent=*/true);
    w.Write(*config);
    testutil::WriteFile(data() + "/config.json", text);
  }

  testutil::TempDir dir_;
};

// Covers one whole life of the program: a start in an empty place, the files it leaves, and a stop
// whose log shows the order in which the parts went down.
TEST_F(KestovaServerTest, FirstStartCreatesTheDatabaseAndSIGINTStopsInOrder) {
  ServerProcess server({}, Env(), dir_.Path("server"));
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(Ready()) << server.out();
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.out() << server.err();

  EXPECT_THAT(server.out(), HasSubstr("Starting Kestova-Server version " + kVersion));
  // Only the owner may read or write the database file.
  EXPECT_EQ(testutil::FileMode(dir_.Path("data/system.db")), 0600);
  // The -n option is needed because the database is a single file and not a folder; -a lists every
  // named table in it.
  const std::string stat = Capture({"mdb_stat", "-a", "-n", dir_.Path("data/system.db")});
  for (const char* bucket :
       {"devices", "certificates", "specimens", "templates", "sessions", "translations", "transactions"}) {
    EXPECT_THAT(stat, HasSubstr(std::string("Status of ") + bucket + "\n")) << stat;
  }
  // Other lines may come between these. What counts is that the schedulers and the watcher are
  // stopped before the databases are closed, and that the success line comes last.
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()),
                      {"Stopping service...", "Termination signal sent", "Task scheduler stopped",
                       "Stopping database watcher", "Stopping server components...", "Scheduler stopped",
                       "System database closed", "Database closed", "Server stopped successfully"}));
  // FileMode gives -1 for a path that does not exist, so this checks presence for files and
  // folders alike.
  for (const char* file : {"install/index.json", "backup", "error-reports", "installation.json", "config.json"}) {
    EXPECT_NE(testutil::FileMode(data() + "/" + file), -1) << file;
  }
}

// The first start sets up the local CA and the server certificate; later
// starts serve TLS 1.3 with them, and -firstrun keeps the CA it finds.
TEST_F(KestovaServerTest, AFreshDataFolderServesTLSWithItsOwnCertificates) {
  {
    ServerProcess first({}, Env(), dir_.Path("first"));
    ASSERT_TRUE(Ready()) << first.out();
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait(), 0);
  }
  std::string config = testutil::ReadFile(dir_.Path("data/config.json"));
  EXPECT_THAT(config, HasSubstr("\"initialized\": true"));
  // Exactly one certificate is listed, by its 36-character UUID.
  EXPECT_THAT(config, ::testing::ContainsRegex("\"grpcServerCerts\": \\[\n    \"[0-9a-f-]{36}\"\n  \\]"));
  EXPECT_THAT(config, HasSubstr("\"grpcServerTlsVersions\": [\n    \"1.3\"\n  ]"));
  const std::string log = testutil::ReadFile(appLog());
  const std::string marker = "[Init] Kestova Local CA generated successfully (UUID: ";
  const std::size_t at = log.find(marker);
  ASSERT_NE(at, std::string::npos) << log;
  // A UUID in text form is 36 characters long. It is kept to prove, after the -firstrun start at
  // the end, that the CA is still the same one.
  const std::string ca_uuid = log.substr(at + marker.size(), 36);

  // The default port may be taken on a shared machine: move to a free one.
  const std::string default_port = "\"grpcServerPort\": 51201";
  ASSERT_NE(config.find(default_port), std::string::npos);
  const int port = FreePort();
  // The text is patched in place instead of being parsed and written again, so everything else
  // stays byte for byte as the program wrote it.
  config.replace(config.find(default_port), default_port.size(), "\"grpcServerPort\": " + std::to_string(port));
  testutil::WriteFile(dir_.Path("data/config.json"), config);

  ServerProcess second({}, Env(), dir_.Path("second"));
  ASSERT_TRUE(Ready(2)) << second.out();
  // The readiness line alone is not enough: the components report success before the port is open,
  // and openssl would then be refused.
  ASSERT_TRUE(WaitForText(appLog(), "Starting TLS server (with HTTP->HTTPS redirect) on 0.0.0.0:" + std::to_string(port)));
  const std::string target = "127.0.0.1:" + std::to_string(port);
  // The shell is there for the redirections. An empty standard input makes s_client quit after the
  // handshake instead of waiting for something to send.
  const std::string shown = Capture({"sh", "-c", "openssl s_client -connect " + target + " -showcerts </dev/null 2>/dev/null"});
  EXPECT_THAT(shown, HasSubstr("New, TLSv1.3, Cipher is"));
  std::vector<std::string> pems;
  for (std::size_t pos = shown.find("-----BEGIN CERTIFICATE-----"); pos != std::string::npos;
       pos = shown.find("-----BEGIN CERTIFICATE-----", pos + 1)) {
    const std::string end = "-----END CERTIFICATE-----\n";
    // The length runs from the BEGIN line to the end of the END line, newline included, so each
    // piece is a complete PEM file.
    pems.push_back(shown.substr(pos, shown.find(end, pos) + end.size() - pos));
  }
  // The server's own certificate comes first and the local CA second; the two files written below
  // depend on that order.
  ASSERT_EQ(pems.size(), 2u) << shown;
  testutil::WriteFile(dir_.Path("leaf.pem"), pems[0]);
  testutil::WriteFile(dir_.Path("ca.pem"), pems[1]);
  const std::string leaf = Capture({"openssl", "x509", "-in", dir_.Path("leaf.pem"), "-noout", "-subject", "-issuer",
                                    "-ext", "subjectAltName"});
  // Zero-filled, with one byte less offered to gethostname, so the name stays terminated even if
  // it has to be cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_THAT(leaf, HasSubstr("subject=C = CZ, O = Kestova, CN = Kestova Server\n"));
  EXPECT_THAT(leaf, HasSubstr("issuer=C = CZ, O = Kestova, CN = Kestova Local CA\n"));
  EXPECT_THAT(leaf, HasSubstr("    DNS:localhost, DNS:localhost.localdomain, DNS:" + std::string(host)));
  EXPECT_THAT(leaf, HasSubstr(", IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"));
  // Checks the chain as a TLS client would: the leaf has to lead to this CA and be allowed for
  // server use.
  EXPECT_EQ(Capture({"openssl", "verify", "-CAfile", dir_.Path("ca.pem"), "-purpose", "sslserver", dir_.Path("leaf.pem")}),
            dir_.Path("leaf.pem") + ": OK\n");
  EXPECT_EQ(Capture({"curl", "-sk", "--noproxy", "*", "https://" + target + "/health/ready"}),
            R"({"status":"ready","checks":{"database":"ok"}})");
  // Plain HTTP on the TLS port is answered with a redirect to the same host, port, path and query,
  // so "?x=1" has to survive.
  EXPECT_EQ(Capture({"curl", "-s", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                     "http://" + target + "/healthz?x=1"}),
            "301 https://" + target + "/healthz?x=1");
  second.Signal(SIGINT);
  EXPECT_EQ(second.Wait(), 0);

  ServerProcess again({"-firstrun"}, Env(), dir_.Path("again"));
  ASSERT_TRUE(Ready(3)) << again.out();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
  // The repeated first-time set-up has to name the CA remembered from the first start and still
  // run to its end.
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()),
                      {"[Init] Primary CA already exists: Kestova Local CA (UUID: " + ca_uuid +
                           "), skipping certificate generation",
                       "[Init] First-time initialization completed successfully"}));
  // The set-up also leaves settings edited by hand alone: the port is still the one patched in
  // above.
  EXPECT_THAT(testutil::ReadFile(dir_.Path("data/config.json")),
              HasSubstr("\"grpcServerPort\": " + std::to_string(port)));
}

// The first program keeps running throughout, so the second meets a held database lock. It has to
// fail with exit code 1 and a message naming the database, leaving the first able to stop
// normally.
TEST_F(KestovaServerTest, ASecondInstanceOnTheSameDataFolderExitsWithTheDatabaseError) {
  ServerProcess first({}, Env(), dir_.Path("first"));
  ASSERT_TRUE(Ready()) << first.out();

  ServerProcess second({}, Env(), dir_.Path("second"));
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_THAT(second.out(), HasSubstr("Failed to create Server instance: failed to open database: "));
  // It waited for the lock time-out (5 s by default) before it gave up.
  EXPECT_GE(second.elapsed(), std::chrono::seconds(4));

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST_F(KestovaServerTest, UnknownServiceActionsFailWithoutTouchingTheDataFolder) {
  for (const char* action : {"pause", "continue"}) {
    ServerProcess cmd({"-service", action}, Env(), dir_.Path(std::string("cmd-") + action));
    EXPECT_EQ(cmd.Wait(), 1);
    EXPECT_THAT(cmd.err(), HasSubstr(std::string("Executing service command: ") + action + "\n"));
    EXPECT_THAT(cmd.err(), HasSubstr(std::string("Error executing service command '") + action +
                                     "': Unknown action " + action + "\n"));
  }
  // Service commands are settled before the data folder is set up, so a mistyped action leaves no
  // trace on disk.
  EXPECT_EQ(testutil::FileMode(data()), -1);
}

TEST_F(KestovaServerTest, ServiceInstallAndUninstallDriveSystemd) {
  ::mkdir(dir_.Path("bin").c_str(), 0755);
  ::mkdir(dir_.Path("units").c_str(), 0755);
  testutil::WriteFile(dir_.Path("bin/systemctl"), "#!/bin/sh\necho \"$*\" >> \"$FAKE_SYSTEMCTL_LOG\"\n");
  ::chmod(dir_.Path("bin/systemctl").c_str(), 0755);
  std::vector<std::string> env = Env();
  // The folder with the fake comes first, so it is found before the system's program; the rest of
  // PATH stays usable.
  env.push_back("PATH=" + dir_.Path("bin") + ":" + std::getenv("PATH"));
  env.push_back("KESTOVA_SYSTEMD_UNIT_DIR=" + dir_.Path("units"));
  env.push_back("FAKE_SYSTEMCTL_LOG=" + dir_.Path("calls"));

  ServerProcess install({"-service", "install", "-debug"}, env, dir_.Path("install"));
  EXPECT_EQ(install.Wait(), 0) << install.err();
  EXPECT_THAT(install.err(), HasSubstr("Service command 'install' was successfully executed\n"));
  EXPECT_THAT(install.out(), HasSubstr("Debug log level was forced via -debug parameter"));
  // The unit names the program by its resolved path, so the expected text has to be resolved in
  // the same way, symbolic links included.
  char real[PATH_MAX];
  ASSERT_NE(realpath(kBinary.c_str(), real), nullptr);
  const std::string unit = testutil::ReadFile(dir_.Path("units/KestovaServer.service"));
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + std::string(real) + "\"\n"));
  EXPECT_THAT(unit, HasSubstr("Description=Kestova Server - central device and service management\n"));

  // Also covers the "-name=value" form of the flag; the install above used two separate words.
  ServerProcess uninstall({"-service=uninstall"}, env, dir_.Path("uninstall"));
  EXPECT_EQ(uninstall.Wait(), 0) << uninstall.err();
  EXPECT_EQ(testutil::FileMode(dir_.Path("units/KestovaServer.service")), -1);
  // Order matters here. Installing reloads so that systemd sees the new unit and then enables it;
  // uninstalling stops and disables the unit first and reloads once the file is gone.
  EXPECT_EQ(testutil::ReadFile(dir_.Path("calls")),
            "daemon-reload\nenable KestovaServer.service\n"
            "stop KestovaServer.service\ndisable KestovaServer.service\ndaemon-reload\n");
  EXPECT_EQ(testutil::FileMode(data()), -1);
}

TEST_F(KestovaServerTest, DebugFlagForcesDebugLevelAndKeepsTheDumpFiles) {
  ::mkdir(data().c_str(), 0700);
  // Stands in for a dump left by an earlier debug run. The content is irrelevant, only whether the
  // file survives each start.
  testutil::WriteFile(dir_.Path("data/debug-mrz.json"), "{}");

  ServerProcess debug({"-debug"}, Env(), dir_.Path("debug"));
  ASSERT_TRUE(Ready()) << debug.out();
  debug.Signal(SIGTERM);
  EXPECT_EQ(debug.Wait(), 0);
  EXPECT_THAT(debug.out(),
              HasSubstr("Debug log level was forced via -debug parameter; log level values in configuration will be "
                        "ignored"));
  EXPECT_THAT(debug.out(), HasSubstr("Command line flags parsed, version: " + kVersion + ", conlog: false, debug: true"));
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()),
                      {"Debug log level is active (forced by -debug parameter), logs may contain sensitive data!",
                       "Log level: INFO (overridden to debug via -debug)"}));
  EXPECT_NE(testutil::FileMode(dir_.Path("data/debug-mrz.json")), -1);

  // A start without the flag removes the dump.
  ServerProcess plain({}, Env(), dir_.Path("plain"));
  ASSERT_TRUE(Ready(2)) << plain.out();
  plain.Signal(SIGINT);
  EXPECT_EQ(plain.Wait(), 0);
  // The two starts share one data folder, so the only difference between keeping and removing the
  // dump is the flag.
  EXPECT_EQ(testutil::FileMode(dir_.Path("data/debug-mrz.json")), -1);
}

TEST_F(KestovaServerTest, ADataFolderThatCannotBeCreatedEndsTheStart) {
  // Nothing can be created under /proc.
  ServerProcess server({}, {"KSSERVICE_DATA_DIR=/proc/kestova-test/data"}, dir_.Path("server"));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.err(), HasSubstr("Failed to initialize data directory: initializing application data directory: "));
  // The failure comes before the version line is logged, since the log itself belongs in the data
  // folder.
  EXPECT_THAT(server.out(), ::testing::Not(HasSubstr("Starting Kestova-Server version")));
}

TEST_F(KestovaServerTest, AFlagThatDoesNotExistEndsWithUsage) {
  ServerProcess bad({"-bogus"}, Env(), dir_.Path("bad"));
  // A wrong flag ends with 2, apart from the 1 used for failed starts, and the usage text lists
  // the real flags.
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_THAT(bad.err(), HasSubstr("flag provided but not defined: -bogus\n"));
  EXPECT_THAT(bad.err(), HasSubstr("  -firstrun\n"));
  EXPECT_EQ(testutil::FileMode(data()), -1);
}

TEST_F(KestovaServerTest, SealedDataWithoutItsKeyFileRefusesToStart) {
  ::mkdir(data().c_str(), 0700);
  // A configuration without installation.json beside it looks like data whose key file was lost.
  // The program has to stop instead of quietly making a new file, and the last check confirms that
  // none appeared.
  testutil::WriteFile(dir_.Path("data/config.json"), "{}");
  ServerProcess server({}, Env(), dir_.Path("server"));
  EXPECT_EQ(server.Wait(), 1);
  EXPECT_THAT(server.err(), HasSubstr("Failed to load installation settings: "));
  EXPECT_EQ(testutil::FileMode(dir_.Path("data/installation.json")), -1);
}

// ---------------------------------------------------------------------------
// The administrator HTTP API of the running program, spoken to with curl.

struct HTTPReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Names are stored in lower case, so ask in lower case. An absent header and an empty one both
  // give "".
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One request with curl (no "Expect: 100-continue"); status 0 when nothing
// came back. The first start gave the server its own certificate, so the
// port speaks TLS (the local CA is not at hand here, hence -k).
HTTPReply Curl(int port, const std::string& method, const std::string& path, std::vector<std::string> args = {}) {
  std::vector<std::string> cmd = {"curl", "-s", "-k", "-i", "--max-time", "20", "-H", "Expect:", "-X", method};
  // Extra arguments follow the defaults and precede the URL, so a test can add headers or a body,
  // or the --compressed option.
  cmd.insert(cmd.end(), args.begin(), args.end());
  cmd.push_back("https://127.0.0.1:" + std::to_string(port) + path);
  const std::string out = Capture(cmd);
  HTTPReply r;
  const std::size_t end = out.find("\r\n\r\n");
  // Without a complete header block the reply stays at status 0. The wait loops use that to tell
  // "not listening yet" from any real answer.
  if (end == std::string::npos || out.compare(0, 5, "HTTP/") != 0) return r;
  r.body = out.substr(end + 4);
  std::size_t pos = out.find("\r\n");
  // Reads the number after the first space: "HTTP/1.1 404 Not Found" gives 404.
  r.status = std::atoi(out.c_str() + out.find(' ') + 1);
  while (pos < end) {
    // `pos` sits on the line break before the next header. The last header's line break is the
    // first half of the blank line, which is exactly `end`, so the loop stops there and never
    // reads into the body.
    const std::size_t next = out.find("\r\n", pos + 2);
    const std::string line = out.substr(pos + 2, next - pos - 2);
    pos = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  return r;
}

constexpr char kIndexPage[] = "<!doctype html><title>Kestova</title>";
constexpr char kHashedJS[] = "export const shell = 'kestova';\n";

// An installation in a temporary folder: the program in web/ with
// "admin.tgz" beside it and in bare/ without, one data folder whose server
// listens on a free loopback port.
class KestovaServerHTTPTest : public KestovaServerTest {
 protected:
  void SetUp() override {
    // mkdir makes one level at a time, so "site" has to come before the folders inside it.
    for (const char* d : {"web", "bare", "site", "site/assets", "site/docs"}) ::mkdir(dir_.Path(d).c_str(), 0755);
    for (const char* d : {"web", "bare"}) {
      const std::string copy = dir_.Path(std::string(d) + "/Kestova-Server");
      // The program finds "admin.tgz" beside its own file, so it runs from a copy.
      if (::link(kBinary.c_str(), copy.c_str()) != 0) {
        // A hard link is tried first because it costs nothing, but it fails across file systems;
        // then the bytes are copied. The copy starts without the execute bit, hence the chmod that
        // follows.
        testutil::WriteFile(copy, testutil::ReadFile(kBinary));
      }
      ::chmod(copy.c_str(), 0755);
    }
    testutil::WriteFile(dir_.Path("site/index.html"), kIndexPage);
    testutil::WriteFile(dir_.Path("site/assets/app.js"), "let answer = 42;\n");
    testutil::WriteFile(dir_.Path("site/docs/index.html"), "<p>docs</p>");
    // A hashed build asset with its compressed forms beside it.
    testutil::WriteFile(dir_.Path("site/assets/index-BXk3a9_Z.js"), kHashedJS);
    Capture({"gzip", "-k", "-9", dir_.Path("site/assets/index-BXk3a9_Z.js")});
    // Deliberately not real brotli: the plain text shows in the reply and proves which of the
    // stored forms was sent.
    testutil::WriteFile(dir_.Path("site/assets/index-BXk3a9_Z.js.br"), "brotli form");
    // Has to run before tar, which records this time in the archive. The test later expects it
    // back as Last-Modified.
    Capture({"touch", "-d", "2024-05-06 07:08:09 UTC", dir_.Path("site/assets/app.js")});
    Capture({"tar", "-czf", dir_.Path("web/admin.tgz"), "-C", dir_.Path("site"), "."});

    // A fatal assertion only leaves the helper it is in. The wrapper passes it on, so SetUp stops
    // too instead of going on with port 0.
    ASSERT_NO_FATAL_FAILURE(FirstStartOnLoopback(&port_));
  }

  // Starts the program from web/ or bare/ and waits until its port answers.
  std::unique_ptr<ServerProcess> Start(const std::string& folder) {
    // The set-up's start is already counted, so the first call here waits for the second readiness
    // line in the shared log.
    ++starts_;
    auto p = std::make_unique<ServerProcess>(std::vector<std::string>{}, Env(), dir_.Path(folder + "-run"),
                                             dir_.Path(folder + "/Kestova-Server"));
    // A program that never became ready is still returned, so the test fails on its own
    // expectations and the process object cleans up as usual.
    if (!Ready(starts_)) return p;
    (void)testutil::WaitUntil([&] { return Curl(port_, "GET", "/healthz").status != 0; }, std::chrono::seconds(30));
    return p;
  }

  std::string httpLog() const { return dir_.Path("data/logs/http.log"); }

  int port_ = 0;
  int starts_ = 1;  // the set-up's start
};

TEST_F(KestovaServerHTTPTest, WebPagesFromTheArchiveBesideTheProgram) {
  auto server = Start("web");
  HTTPReply root = Curl(port_, "GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, kIndexPage);
  EXPECT_EQ(root.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(root.header("cache-control"), "no-cache");

  // A page of the web application that is no file: the same page, never cached.
  HTTPReply spa = Curl(port_, "GET", "/devices/overview");
  EXPECT_EQ(spa.status, 200);
  EXPECT_EQ(spa.body, kIndexPage);
  EXPECT_EQ(spa.header("content-type"), "text/html; charset=utf-8");
  // Unlike "/", which may be stored and revalidated, a page served for an unknown path must not be
  // stored at all.
  EXPECT_EQ(spa.header("cache-control"), "no-cache, no-store, must-revalidate");

  HTTPReply js = Curl(port_, "GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "let answer = 42;\n");
  EXPECT_EQ(js.header("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.header("last-modified"), "Mon, 06 May 2024 07:08:09 GMT");
  HTTPReply unchanged = Curl(port_, "GET", "/assets/app.js", {"-H", "If-Modified-Since: Mon, 06 May 2024 07:08:09 GMT"});
  // The date equals the file's time to the second, so the server answers "not modified" and sends
  // no body.
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  HTTPReply part = Curl(port_, "GET", "/assets/app.js", {"-H", "Range: bytes=4-9"});
  EXPECT_EQ(part.status, 206);
  // Byte positions count from 0 and include both ends. In "let answer = 42;\n" bytes 4 to 9 are
  // the six letters of "answer", and the whole file has 17 bytes.
  EXPECT_EQ(part.body, "answer");
  EXPECT_EQ(part.header("content-range"), "bytes 4-9/17");
  // The compressed forms over the real port, chosen by Accept-Encoding.
  HTTPReply br = Curl(port_, "GET", "/assets/index-BXk3a9_Z.js", {"-H", "Accept-Encoding: gzip, deflate, br"});
  EXPECT_EQ(br.status, 200);
  EXPECT_EQ(br.body, "brotli form");
  EXPECT_EQ(br.header("content-encoding"), "br");
  // The reply depends on Accept-Encoding, so caches have to be told. The same header is expected
  // further down on the uncompressed form.
  EXPECT_EQ(br.header("vary"), "Accept-Encoding");
  EXPECT_EQ(br.header("content-type"), "text/javascript; charset=utf-8");
  // 31536000 seconds are 365 days. Such a long life suits a name that carries a hash, because
  // changed content gets a new name.
  EXPECT_EQ(br.header("cache-control"), "public, max-age=31536000, immutable");
  // curl asks for gzip and unpacks it: the file's own bytes come out.
  HTTPReply gz = Curl(port_, "GET", "/assets/index-BXk3a9_Z.js", {"--compressed", "-H", "Accept-Encoding: gzip"});
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.header("content-encoding"), "gzip");
  EXPECT_EQ(gz.body, kHashedJS);
  HTTPReply plain = Curl(port_, "GET", "/assets/index-BXk3a9_Z.js", {"-H", "Accept-Encoding: identity"});
  EXPECT_EQ(plain.body, kHashedJS);
  EXPECT_EQ(plain.header("content-encoding"), "");
  EXPECT_EQ(plain.header("vary"), "Accept-Encoding");
  HTTPReply docs = Curl(port_, "GET", "/docs/");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "<p>docs</p>");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  // The log is read after the program has ended, so everything it wrote is there.
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()), {"Loading admin interface from archive: " + dir_.Path("web/admin.tgz"),
                                              "Admin interface successfully loaded from archive"}));
}

// The same program with no archive beside it: pages give a plain 503, while the API keeps
// answering in JSON.
TEST_F(KestovaServerHTTPTest, WithoutTheArchiveOnlyTheAPIAnswers) {
  auto server = Start("bare");
  HTTPReply root = Curl(port_, "GET", "/");
  EXPECT_EQ(root.status, 503);
  EXPECT_EQ(root.body, "Web interface is not available. API endpoints are still accessible at /api/*");
  EXPECT_EQ(root.header("content-type"), "text/plain; charset=utf-8");
  HTTPReply api = Curl(port_, "GET", "/api/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, R"({"error":"endpoint not found"})");
  EXPECT_EQ(api.header("content-type"), "application/json; charset=utf-8");
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()), {"Web interface will not be available, API interface will work normally"}));
}

TEST_F(KestovaServerHTTPTest, UnknownPathsRedirectsAndTheRequestLog) {
  auto server = Start("web");
  // Two ways to miss: a path that does not exist, and an existing path with a method it does not
  // offer. Both give the same 404, not a 405, as the 401 for GET on the second path shows by
  // contrast.
  for (const char* method : {"GET", "DELETE"}) {
    const std::string path = std::string(method) == "GET" ? "/api/v1/unknown" : "/api/v1/config";
    HTTPReply r = Curl(port_, method, path);
    EXPECT_EQ(r.status, 404) << method << " " << path;
    EXPECT_EQ(r.body, R"({"error":"endpoint not found"})") << method << " " << path;
  }
  // Without a login session nothing under /api/v1 reaches its handler.
  HTTPReply config = Curl(port_, "GET", "/api/v1/config");
  EXPECT_EQ(config.status, 401);
  EXPECT_EQ(config.body, R"({"status":"error","error":"unauthorized"})");

  HTTPReply metrics = Curl(port_, "GET", "/api/v1/metrics/");
  EXPECT_EQ(metrics.status, 301);
  EXPECT_EQ(metrics.header("location"), "/api/v1/metrics");
  HTTPReply delete_all = Curl(port_, "POST", "/api/v1/crash-reports/delete-all/");
  // A redirected GET may use 301, but a POST needs 307, which makes the client repeat the method
  // and body instead of turning the request into a GET.
  EXPECT_EQ(delete_all.status, 307);
  EXPECT_EQ(delete_all.header("location"), "/api/v1/crash-reports/delete-all");

  HTTPReply ws = Curl(port_, "GET", "/ws", {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket"});
  EXPECT_EQ(ws.status, 401);

  // A claimed forwarded address is not believed.
  Curl(port_, "GET", "/api/v1/unknown?x=1", {"-H", "X-Forwarded-For: 192.0.2.7"});
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  const std::string log = testutil::ReadFile(httpLog());
  // The duration's unit varies with its size, so the pattern allows all four. The address at the
  // end is the real peer, and lines end in CR LF.
  EXPECT_THAT(log, ::testing::ContainsRegex(
                       R"(\[WARNING\] GET /api/v1/unknown - 404 - [0-9.]+(ns|µs|ms|s) - 127\.0\.0\.1)" "\r\n"));
  EXPECT_THAT(log, HasSubstr("[WARNING] DELETE /api/v1/config - 404 - "));
  EXPECT_THAT(log, ::testing::ContainsRegex(R"(\[WARNING\] GET /api/v1/unknown\?x=1 - 404 - \S+ - 127\.0\.0\.1)" "\r\n"));
  // The address claimed in X-Forwarded-For must not appear anywhere, although the request carrying
  // it is logged.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("192.0.2.7")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("/ws")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("metrics")));  // the router's own redirects are not logged
}

TEST_F(KestovaServerHTTPTest, LoginSizeGuardAndRateLimit) {
  auto server = Start("web");
  const std::vector<std::string> json = {"-H", "Content-Type: application/json"};
  // Taken before the first request leaves, so the server's own time for that attempt cannot be
  // earlier. The bounds at the end rest on this.
  const auto first = Clock::now();
  std::vector<std::string> big = json;
  // One byte over the limit of 1024. The refused request still counts as a login attempt, which is
  // why the loop below starts at 2.
  big.insert(big.end(), {"--data-binary", std::string(1025, ' ')});
  HTTPReply too_large = Curl(port_, "POST", "/api/login", big);
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body, R"j({"status":"error","error":"request is too large (max 1 KB)"})j");
  EXPECT_EQ(too_large.header("content-type"), "application/json; charset=utf-8");

  std::vector<std::string> login = json;
  login.insert(login.end(), {"--data-binary", R"({"username":"admin","password":"wrong"})"});
  // Attempts 2 to 5 may fail for any other reason, but they must not be limited yet; the sixth is
  // the first to be.
  for (int i = 2; i <= 5; ++i) EXPECT_NE(Curl(port_, "POST", "/api/login", login).status, 429) << "attempt " << i;
  std::this_thread::sleep_until(first + std::chrono::milliseconds(500));
  HTTPReply sixth = Curl(port_, "POST", "/api/login", login);
  EXPECT_EQ(sixth.status, 429);
  // The server saw the first attempt after `first`: within a second of it
  // the wait is 899 whole seconds.
  if (Clock::now() - first < std::chrono::seconds(1)) {
    // 14 minutes and 59 seconds are 14 * 60 + 59 = 899 seconds, so the text and the number have to
    // agree.
    EXPECT_EQ(sixth.body,
              "{\"error\":\"Příliš mnoho pokusů o přihlášení. Zkuste to prosím znovu za 14 minut a 59 sekund.\","
              "\"retryAfter\":899}");
  } else {
    // Later the wait is shorter by the whole seconds that have passed.
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first).count();
    const std::size_t at = sixth.body.find("\"retryAfter\":");
    ASSERT_NE(at, std::string::npos) << sixth.body;
    // 13 is the length of "retryAfter": with its quotes and colon, so the number starts right
    // there.
    const long wait = std::strtol(sixth.body.c_str() + at + 13, nullptr, 10);
    EXPECT_LE(wait, 899) << sixth.body;
    // On a slow machine the exact second is unknown. If 2 whole seconds have passed, anything from
    // 897 to 899 is accepted.
    EXPECT_GE(wait, 899 - passed) << sixth.body;
  }
  server->Signal(SIGTERM);
  EXPECT_EQ(server->Wait(), 0);
  EXPECT_THAT(testutil::LogFileMessages(appLog()), ::testing::Contains("API Error [POST /api/login]: request body exceeds 1024 bytes"));
  EXPECT_THAT(testutil::ReadFile(appLog()),
              HasSubstr("[WARNING] API Error [POST /api/login]: request body exceeds 1024 bytes\r\n"));
  EXPECT_THAT(testutil::ReadFile(httpLog()), HasSubstr("[WARNING] POST /api/login - 429 - "));
}

// The value of a string member of installation.json, "" when absent.
std::string InstallationSetting(const std::string& file, const std::string& key) {
  // A plain text search instead of a JSON parse. It takes what lies between the next two quotes
  // after the key's colon, so it suits string values without escaped quotes, such as a secret in
  // hexadecimal digits.
  const std::string text = testutil::ReadFile(file);
  const std::string quoted = "\"" + key + "\"";
  auto pos = text.find(quoted);
  if (pos == std::string::npos) return "";
  pos = text.find('"', text.find(':', pos + quoted.size()));
  return text.substr(pos + 1, text.find('"', pos + 1) - pos - 1);
}

TEST_F(KestovaServerTest, TheSupportSecretComesFromTheEnvironmentOrOnceFromTheInstallation) {
  const std::string installation = dir_.Path("data/installation.json");
  // A malformed value ends the start and is shown nowhere.
  std::vector<std::string> env = Env();
  env.push_back("KESTOVA_SUPPORT_SECRET=not-a-secret-value");
  ServerProcess bad({}, env, dir_.Path("bad"));
  EXPECT_EQ(bad.Wait(), 1);
  EXPECT_THAT(bad.err(), HasSubstr("Failed to set up the support secret: KESTOVA_SUPPORT_SECRET must be exactly 64 "
                                   "hexadecimal digits"));
  // Both streams are searched, because an error message could easily quote the bad value.
  EXPECT_THAT(bad.out() + bad.err(), ::testing::Not(HasSubstr("not-a-secret-value")));
  EXPECT_EQ(InstallationSetting(installation, "supportSecret"), "");

  // Without it the installation makes one of its own, once, and says that
  // support login is unavailable; -firstrun keeps it.
  const std::string warning = "Support login is unavailable until a support secret is provisioned (KESTOVA_SUPPORT_SECRET)";
  ServerProcess first({}, Env(), dir_.Path("first"));
  // The failed start above never logged readiness, so this is still the first line to wait for,
  // and the later starts count 2 and 3.
  ASSERT_TRUE(Ready()) << first.out();
  first.Signal(SIGINT);
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_THAT(first.out(), HasSubstr(warning));
  const std::string stored = InstallationSetting(installation, "supportSecret");
  EXPECT_EQ(stored.size(), 64u);
  // The program may announce that it made a secret, but the value itself must not reach the
  // console or the log.
  EXPECT_THAT(first.out() + testutil::ReadFile(appLog()), ::testing::Not(HasSubstr(stored)));

  ServerProcess again({"-firstrun"}, Env(), dir_.Path("again"));
  ASSERT_TRUE(Ready(2)) << again.out();
  again.Signal(SIGINT);
  EXPECT_EQ(again.Wait(), 0);
  EXPECT_EQ(InstallationSetting(installation, "supportSecret"), stored);

  // A provisioned secret is used as it is and never written back.
  env = Env();
  // 64 valid hexadecimal digits, and certain to be told apart from the stored secret, which has to
  // come out unchanged at the end.
  env.push_back("KESTOVA_SUPPORT_SECRET=" + std::string(64, 'a'));
  ServerProcess provisioned({}, env, dir_.Path("provisioned"));
  ASSERT_TRUE(Ready(3)) << provisioned.out();
  provisioned.Signal(SIGINT);
  EXPECT_EQ(provisioned.Wait(), 0);
  EXPECT_THAT(provisioned.out(), ::testing::Not(HasSubstr(warning)));
  EXPECT_EQ(InstallationSetting(installation, "supportSecret"), stored);
}

// A workstation program's first calls over TLS: the caller is registered in
// the group "Default", tracked and logged, and its Events stream opens with
// a heartbeat.
TEST_F(KestovaServerTest, AWorkstationIsRegisteredOverTLSAndItsCallsAreLogged) {
  int port = 0;
  std::string defaultGroup;
  // The editing hook is used here only to read: it notes the UUID of the group "Default" from the
  // configuration the first start wrote. The database check at the end needs it.
  ASSERT_NO_FATAL_FAILURE(FirstStartOnLoopback(&port, [&](kestova::json::Value& config) {
    for (const auto& g : config.Find("groups")->as_array()) {
      if (g.Find("name")->as_string() == "Default") defaultGroup = g.Find("uuid")->as_string();
    }
  }));
  ASSERT_FALSE(defaultGroup.empty());

  ServerProcess server({}, Env(), dir_.Path("server"));
  ASSERT_TRUE(Ready(2)) << server.out();
  const std::string target = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(WaitForText(appLog(), "on 127.0.0.1:" + std::to_string(port)));
  // The local CA is the second certificate of the chain the port shows.
  const std::string shown = Capture({"sh", "-c", "openssl s_client -connect " + target + " -showcerts </dev/null 2>/dev/null"});
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  // The search starts one character past the first match, which makes this the second certificate.
  const std::size_t second = shown.find(begin, shown.find(begin) + 1);
  ASSERT_NE(second, std::string::npos) << shown;
  const std::string end = "-----END CERTIFICATE-----\n";
  const std::string ca = shown.substr(second, shown.find(end, second) + end.size() - second);

  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = ca;
  // Connects by name, since the server certificate lists "localhost" and this client does check
  // it. The only trusted root is the CA just taken from the port.
  auto channel = grpc::CreateChannel("localhost:" + std::to_string(port), grpc::SslCredentials(tls));
  auto desktop = ::Desktop::NewStub(channel);
  auto identify = [](grpc::ClientContext& ctx) {
    ctx.AddMetadata("x-device-id", "W1");
    ctx.AddMetadata("x-class", "DESKTOP");
    ctx.AddMetadata("x-hostname", "PC1");
    ctx.AddMetadata("x-device-type", "DESKTOP");
    ctx.AddMetadata("x-app-name", "Kestova-Desktop");
    ctx.AddMetadata("x-app-version", "1.0.0");
  };
  {
    grpc::ClientContext ctx;
    identify(ctx);
    ::GetCurrentCzEdokladyQRResponse reply;
    grpc::Status st = desktop->GetCurrentCzEdokladyQR(&ctx, ::Empty(), &reply);
    // This refusal comes from the called method itself, so it proves that TLS, the metadata check
    // and the registration were all passed.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(st.error_message(), "CZ eDoklady data source is not enabled");
  }
  {
    grpc::ClientContext ctx;
    identify(ctx);
    auto stream = desktop->Events(&ctx);
    ::Event ev;
    ASSERT_TRUE(stream->Read(&ev));
    EXPECT_THAT(ev.message(), HasSubstr("\"Message\":\"HEARTBEAT\""));
    // Ends the stream in the regular way: the client says it has no more to send and then collects
    // the final status.
    stream->WritesDone();
    (void)stream->Finish();
  }
  {
    grpc::ClientContext ctx;  // no class: refused before any handler
    ctx.AddMetadata("x-device-id", "W1");
    ::DesktopConfigResponse reply;
    grpc::Status st = desktop->GetConfig(&ctx, ::Empty(), &reply);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "Missing required metadata: x-device-id and x-class are required");
  }
  // Waits until the server has noticed the stream's end, so that the stop signal does not overtake
  // this log line.
  ASSERT_TRUE(WaitForText(appLog(), "Events stream: unregistered connection W1 (device=W1)"));
  server.Signal(SIGINT);
  ASSERT_EQ(server.Wait(), 0);

  const std::string grpcLog = testutil::ReadFile(data() + "/logs/grpc.log");
  EXPECT_THAT(grpcLog, ::testing::ContainsRegex("\\[WARNING\\] /Desktop/GetCurrentCzEdokladyQR - [0-9.]+(ns|µs|ms|s) - "
                                                "code=FailedPrecondition message=CZ eDoklady data source is not "
                                                "enabled\r\n"));
  EXPECT_THAT(grpcLog, HasSubstr("[WARNING] /Desktop/GetConfig - "));
  EXPECT_THAT(testutil::LogFileMessages(appLog()), ::testing::Contains("Desktop device W1 automatically registered via interceptor"));
  // The record in the system database, in the group "Default".
  const std::string devices = Capture({"mdb_dump", "-n", "-p", "-s", "devices", data() + "/system.db"});
  // mdb_dump starts each key and value line with a space, so this matches the whole key "W1" and
  // not a longer one.
  EXPECT_THAT(devices, HasSubstr(" W1\n"));
  EXPECT_THAT(devices, HasSubstr("\"group\":\"" + defaultGroup + "\""));
}

// The workstation programs' side of the link: a desktop and its driver as
// gRPC clients of the running program, over TLS without certificate
// validation (as with "validateCert" false).
constexpr char kMRZDataset[] = "0b7d6a1c-0000-4000-8000-0000000000aa";
// The file output's template, stored before the program starts.
constexpr char kFileTemplate[] = "0b7d6a1c-0000-4000-8000-0000000000bb";
// A 4 x 5 PNG picture: small enough to reach the desktop byte for byte.
constexpr char kFacePNG[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAQAAAAFCAIAAADtz9qMAAAAEElEQVR4nGNocFCAIwYyOABAnxGB+RKHOAAAAABJRU5ErkJggg==";

std::shared_ptr<grpc::Channel> UnverifiedTLSChannel(int port) {
  grpc::experimental::TlsChannelCredentialsOptions opts;
  // Three settings are needed to accept any certificate: no chain check, no host check per call,
  // and a verifier that replaces the default host name check.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::experimental::TlsCredentials(opts));
}

// Desktop and driver share one device ID and differ in class, type and program name. Call it
// before the RPC starts, on a fresh context each time, because a gRPC client context serves one
// call only.
void Identify(grpc::ClientContext& ctx, bool driver) {
  ctx.AddMetadata("x-device-id", "E2E-PC");
  ctx.AddMetadata("x-class", driver ? "DRIVER" : "DESKTOP");
  ctx.AddMetadata("x-hostname", "E2E-PC");
  ctx.AddMetadata("x-device-type", driver ? "DRIVER" : "DESKTOP");
  ctx.AddMetadata("x-app-name", driver ? "Kestova-Desktop-Driver" : "Kestova-Desktop");
  ctx.AddMetadata("x-app-version", "1.0.0");
}

// An open Events stream whose messages a reader thread collects.
class EventsOf {
 public:
  EventsOf(const std::shared_ptr<grpc::Channel>& channel, bool driver)
      : desktop_(::Desktop::NewStub(channel)), driver_(::DesktopDriver::NewStub(channel)) {
    Identify(ctx_, driver);
    stream_ = driver ? driver_->Events(&ctx_) : desktop_->Events(&ctx_);
    reader_ = std::thread([this] {
      ::Event ev;
      // Read blocks without the lock, which is taken just to append. It returns false once the
      // stream is cancelled or the server goes away, and then the thread ends by itself.
      while (stream_->Read(&ev)) {
        std::lock_guard lock(mu_);
        messages_.push_back(ev.message());
        cv_.notify_all();
      }
    });
  }
  ~EventsOf() {
    // Cancelling makes the blocked Read return. Without it the join below would wait for as long
    // as the server keeps the stream open.
    ctx_.TryCancel();
    reader_.join();
  }
  // Waits for the next event of this type, skipping the others.
  bool WaitFor(const std::string& type) {
    const std::string wanted = "\"Message\":\"" + type + "\"";
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      // Messages are consumed, matching or not. With HEARTBEAT and TRANSACTION-START queued,
      // waiting for the second drops the first, so a test has to wait for events in the order they
      // arrive.
      while (!messages_.empty()) {
        const bool match = messages_.front().find(wanted) != std::string::npos;
        messages_.pop_front();
        if (match) return true;
      }
      return false;
    });
  }

 private:
  std::unique_ptr<::Desktop::Stub> desktop_;
  std::unique_ptr<::DesktopDriver::Stub> driver_;
  grpc::ClientContext ctx_;
  // Declared after the context and so destroyed before it, since a gRPC context has to outlive its
  // call.
  std::unique_ptr<grpc::ClientReaderWriter<::Event, ::Event>> stream_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> messages_;  // guarded by mu_
  std::thread reader_;
};

// A data folder whose default group reads MRZ with one dataset, stores its
// transactions, and has the placeholder portrait for women.
class KestovaServerDesktopTest : public KestovaServerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FirstStartOnLoopback(&port_, [](kestova::json::Value& config) {
      config.Set("saveTransactions", true);
      kestova::json::Value& group = config.Find("groups")->as_array().at(0);
      // Everything below changes the first group in the list, the one a newly registered desktop
      // is expected to land in.
      group.Set("dataSourceEnabled", kestova::json::Value::Array{"MRZ"});
      kestova::json::Value dataset;
      dataset.Set("uuid", kMRZDataset);
      dataset.Set("name", "Pas");
      dataset.Set("enabled", true);
      group.Find("datasourceMrz")->Set("defaultDataSet", kMRZDataset);
      group.Find("datasourceMrz")->Set("datasets", kestova::json::Value::Array{dataset});
      kestova::json::Value file;
      file.Set("enabled", true);
      file.Set("path", "C:\\export\\out.txt");
      file.Set("templateId", kFileTemplate);
      group.Set("dataOutputFile", file);
    }));
    {
      // The test writes to the database directly, which works only while no program holds it. The
      // braces release it again before a test starts the server.
      kestova::server::tSystemDatabase db(data() + "/system.db");
      ASSERT_TRUE(db.Open(std::chrono::seconds(5)).ok());
      // Three fields joined by bars: transaction ID, surname and trust score. The export check
      // later expects exactly this line.
      kestova::server::tTemplate t{
          .ID = kFileTemplate,
          .Name = "Soubor",
          .Format = "txt",
          .Content = "{{.TransactionInfo.ID}}|{{.Document.PersonalData.Surname}}|"
                     "{{.Document.ValidationResults.TrustScore.Score}}"};
      ASSERT_TRUE(kestova::server::saveTemplate(db, t, kestova::lib::SystemClock()).ok());
    }
    ::mkdir((data() + "/faces").c_str(), 0755);
    // Chosen by the document's sex: the sample passport says F, so this picture has to come back
    // as the portrait.
    testutil::WriteFile(data() + "/faces/F.png", *kestova::lib::Base64Decode(kFacePNG));
  }

  // The desktop's first call registers it, so that its driver pairs with it.
  static void RegisterDesktop(::Desktop::Stub& desktop) {
    grpc::ClientContext ctx;
    Identify(ctx, false);
    // Bounds the call, so a server that accepts but never answers fails the test instead of
    // hanging it.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    ::Empty empty;
    ::DesktopConfigResponse cfg;
    grpc::Status st = desktop.GetConfig(&ctx, empty, &cfg);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(cfg.unregistered());
  }

  // The driver's read of the sample passport.
  static void SendSampleMRZ(::DesktopDriver::Stub& driver) {
    grpc::ClientContext ctx;
    Identify(ctx, true);
    ::MRZDataRequest req;
    req.set_readerid("quendra");
    req.add_mrzlines("P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<");
    // Two lines of 44 characters, as on a passport. Here the birth date 740812 and its check digit
    // 2 are followed by F, which selects the placeholder picture.
    req.add_mrzlines("L898902C36UTO7408122F1204159ZE184226B<<<<<10");
    ::Empty empty;
    grpc::Status st = driver.SendMRZData(&ctx, req, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  int port_ = 0;
};

TEST_F(KestovaServerDesktopTest, ADesktopRunsTheMRZRoadAgainstTheProgram) {
  ServerProcess server({}, Env(), dir_.Path("run"));
  ASSERT_TRUE(Ready(2)) << server.out();
  // The components are started before the port is opened.
  ASSERT_TRUE(WaitForText(appLog(), "Server listening on address 127.0.0.1:" + std::to_string(port_)))
      << server.out();
  auto channel = UnverifiedTLSChannel(port_);
  auto desktop = ::Desktop::NewStub(channel);
  auto driver = ::DesktopDriver::NewStub(channel);
  ::Empty empty;
  // Has to come before the driver's stream opens: the driver is matched to a desktop that is
  // already registered.
  ASSERT_NO_FATAL_FAILURE(RegisterDesktop(*desktop));
  EventsOf desktopEvents(channel, false);
  EventsOf driverEvents(channel, true);
  // The heartbeats show that both streams are open, so no transaction event can be sent before
  // someone listens for it.
  ASSERT_TRUE(desktopEvents.WaitFor("HEARTBEAT"));
  ASSERT_TRUE(driverEvents.WaitFor("HEARTBEAT"));

  {
    grpc::ClientContext ctx;
    Identify(ctx, false);
    ::StartOnlineTransactionRequest req;
    req.set_datasetuuid(kMRZDataset);
    ::StartOnlineTransactionResponse res;
    grpc::Status st = desktop->StartOnlineTransaction(&ctx, req, &res);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_THAT(res.transactionjson(), HasSubstr("\"status\":\"WAITING_FOR_MRZ\""));
  }
  ASSERT_TRUE(desktopEvents.WaitFor("TRANSACTION-START"));
  ASSERT_NO_FATAL_FAILURE(SendSampleMRZ(*driver));
  ASSERT_TRUE(desktopEvents.WaitFor("TRANSACTION-CONFIRM"));
  // The flow stores its copy before it announces the confirmation.
  auto storedCopy = [&] { return Capture({"mdb_dump", "-n", "-p", "-s", "transactions", data() + "/system.db"}); };
  EXPECT_THAT(storedCopy(), HasSubstr(R"(\"status\": \"CONFIRM\")"));
  {
    grpc::ClientContext ctx;
    Identify(ctx, false);
    ::DocumentConfirmResponse res;
    ASSERT_TRUE(desktop->GetTransactionConfirm(&ctx, empty, &res).ok());
    EXPECT_EQ(res.error(), "");
    EXPECT_THAT(res.confirmdatajson(), HasSubstr("\"surname\":\"ERIKSSON\""));
    // Post-processing ran: the read's initial trust score, no checks enabled.
    EXPECT_THAT(res.confirmdatajson(), HasSubstr(R"("trustScore":{"score":80,"initialScore":80)"));
    ASSERT_EQ(res.previewimages().count("portrait"), 1u);
    // The picture is compared byte for byte, which holds because it is small enough to be passed
    // on without scaling.
    EXPECT_EQ(res.previewimages().at("portrait"), *kestova::lib::Base64Decode(kFacePNG));
  }
  {
    grpc::ClientContext ctx;
    Identify(ctx, false);
    grpc::Status st = desktop->CompleteTransaction(&ctx, empty, &empty);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  ASSERT_TRUE(desktopEvents.WaitFor("TRANSACTION-EXPORT"));
  {
    grpc::ClientContext ctx;
    Identify(ctx, false);
    ::DocumentExportResponse res;
    ASSERT_TRUE(desktop->GetTransactionExport(&ctx, empty, &res).ok());
    EXPECT_EQ(res.error(), "");
    EXPECT_THAT(res.exportdatajson(), HasSubstr("\"status\":\"COMPLETED\""));
    EXPECT_THAT(res.exportdatajson(), HasSubstr("\"apiServerConfig\":{}"));
    // The file output was rendered from the group's stored template.
    auto exported = kestova::json::Parse(res.exportdatajson());
    ASSERT_TRUE(exported.ok());
    const kestova::json::Value* file = exported->Find("output")->Find("file");
    ASSERT_NE(file, nullptr) << res.exportdatajson();
    const std::string id = exported->Find("transaction")->Find("id")->as_string();
    // The template filled in: the ID from the same export, the surname from the passport and the
    // score of 80 seen at confirmation.
    EXPECT_EQ(*kestova::lib::Base64Decode(file->as_string()), id + "|ERIKSSON|80");
  }

  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(InOrder(testutil::LogFileMessages(appLog()), {"Started transaction cleanup for Desktop service",
                                              "Stopping transaction cleanup"}));
  // The stored copy followed the operator's decision.
  // (The record's text is a JSON string inside the entry, hence the escapes.)
  EXPECT_THAT(storedCopy(), HasSubstr(R"(\"status\": \"COMPLETED\")"));
}

// A read's result reached the desktop (and, with `decide`, the operator's
// confirmation was acknowledged), then the program was killed at once: the
// next start still has the transaction's copy, with the `status` it had.
class KilledAfterTest : public KestovaServerDesktopTest,
                        public ::testing::WithParamInterface<std::pair<bool, const char*>> {};

TEST_P(KilledAfterTest, TheNextStartHasTheCopyOfWhatTheDesktopWasTold) {
  // `decide` says whether the operator confirms before the kill, and `status` is what the stored
  // copy then has to show.
  const auto [decide, status] = GetParam();
  {
    ServerProcess server({}, Env(), dir_.Path("run"));
    ASSERT_TRUE(Ready(2)) << server.out();
    ASSERT_TRUE(WaitForText(appLog(), "Server listening on address 127.0.0.1:" + std::to_string(port_)))
        << server.out();
    auto channel = UnverifiedTLSChannel(port_);
    auto desktop = ::Desktop::NewStub(channel);
    auto driver = ::DesktopDriver::NewStub(channel);
    ::Empty empty;
    ASSERT_NO_FATAL_FAILURE(RegisterDesktop(*desktop));
    EventsOf desktopEvents(channel, false);
    EventsOf driverEvents(channel, true);
    ASSERT_TRUE(desktopEvents.WaitFor("HEARTBEAT"));
    ASSERT_TRUE(driverEvents.WaitFor("HEARTBEAT"));
    // A read without a waiting transaction starts one with the default dataset.
    ASSERT_NO_FATAL_FAILURE(SendSampleMRZ(*driver));
    ASSERT_TRUE(desktopEvents.WaitFor("TRANSACTION-CONFIRM"));
    if (decide) {
      grpc::ClientContext ctx;
      Identify(ctx, false);
      grpc::Status st = desktop->CompleteTransaction(&ctx, empty, &empty);
      ASSERT_TRUE(st.ok()) << st.error_message();
    }
    // SIGKILL cannot be caught, so no shutdown code gets to save anything. Whatever the next start
    // finds was already stored when the desktop received its event or reply.
    server.Signal(SIGKILL);
    // Wait gives -1 for a program ended by a signal, in contrast to the exit codes checked
    // elsewhere.
    EXPECT_EQ(server.Wait(), -1);
  }

  ServerProcess again({}, Env(), dir_.Path("again"));
  // The third readiness line: the set-up wrote the first and the killed program the second.
  ASSERT_TRUE(Ready(3)) << again.out();
  ASSERT_TRUE(testutil::WaitUntil([&] { return Curl(port_, "GET", "/healthz").status != 0; }, std::chrono::seconds(30)));
  const std::string jar = dir_.Path("cookies");
  HTTPReply login = Curl(port_, "POST", "/api/login",
                         {"-c", jar, "-H", "Content-Type: application/json", "--data-binary",
                          R"({"user":"admin","password":"correct-horse-battery"})"});
  ASSERT_EQ(login.status, 200) << login.body;
  // The cookie file written by the login is sent back here, because paths under /api/v1 refuse a
  // request without a session.
  HTTPReply copies = Curl(port_, "GET", "/api/v1/diagnostics/bucket/transactions", {"-b", jar});
  ASSERT_EQ(copies.status, 200) << copies.body;
  // The record's text is a JSON string inside the entry, hence the escapes.
  EXPECT_THAT(copies.body, HasSubstr(std::string(R"(\"status\": \")") + status + R"(\")"));
  EXPECT_THAT(copies.body, HasSubstr(R"(\"surname\": \"ERIKSSON\")"));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), 0);
}

// The last argument turns the flag into a readable test name; the names have to differ between the
// two parameters.
INSTANTIATE_TEST_SUITE_P(, KilledAfterTest,
                         ::testing::Values(std::pair<bool, const char*>{false, "CONFIRM"},
                                           std::pair<bool, const char*>{true, "COMPLETED"}),
                         [](const auto& info) { return info.param.first ? "TheOperatorsDecision" : "TheResult"; });

}  // namespace
