// The backups wired into the program as Kestova-Server wires it, spoken to
// over HTTP with a login: a backup and a restore with their notification
// and logout, the daily task on the program's clock, and servers killed at
// the steps of a backup and a restore, then started again.
#include "server/program/wire_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "crashhandler/zip_writer.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/core/admin/sessions/sessions_test_util.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/maintenance.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/passwords/passwords.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/program/wire_certificates.h"
#include "server/program/wire_core.h"
#include "server/program/wire_http.h"
#include "server/program/wire_sessions.h"
#include "server/operations/tunnel/testing/fake_portal.h"
#include "lib/base64.h"
#include "x509/test_certs.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using ::testing::HasSubstr;
using sessions_testing::CookieOf;
using sessions_testing::Exchange;
using sessions_testing::LoginBody;
using testing::Reply;
using testutil::WaitUntil;

constexpr std::chrono::seconds kWait(60);

std::shared_ptr<Subsystems> Wired() {
  auto components = std::make_shared<Subsystems>();
  WireHTTP(*components);
  WireOperations(*components);
  WireSessions(*components);
  return components;
}

constexpr char kStarted[] = "All server components started successfully";

// The program over a data folder, served on a loopback port.
class RunningServer {
 public:
  RunningServer(const std::string& dir, int port, lib::FakeClock& clock,
                std::shared_ptr<Subsystems> components = Wired())
      : dir_(dir) {
    ProgramOptions po;
    po.DataDir = dir;
    po.Config = &cfg_;
    po.Components = std::move(components);
    po.Clock = &clock;
    po.InitialPasswordHash = *HashPassword(sessions_testing::kInitialPassword, 4);
    po.Exit = [](int code) { ADD_FAILURE() << "exit " << code; };
    prog_ = std::make_unique<program>(std::move(po));
    // Earlier starts in the same data folder wrote the line too.
    const std::size_t starts = Starts();
    EXPECT_TRUE(prog_->Start().ok());
    started_ = WaitUntil([&] { return Starts() > starts; }, kWait);
    if (!started_) return;
    kestova::testing::TestServerOptions so;
    so.config.addresses = {"127.0.0.1"};
    so.config.port = static_cast<unsigned>(port);
    so.http = prog_->router().get();
    front_ = std::make_unique<kestova::testing::TestServer>(std::move(so));
    started_ = front_->WaitListening(1);
    listen_failed_ = !started_;
  }
  ~RunningServer() {
    (void)prog_->Stop();
    front_.reset();
    prog_->Wait();
  }
  bool started() const { return started_; }
  // The program started but its port could not be bound.
  bool listen_failed() const { return listen_failed_; }
  std::string Log() const { return testutil::ReadFile(dir_ + "/logs/application.log"); }
  std::size_t Starts() const {
    const std::string log = Log();
    std::size_t n = 0;
    for (auto at = log.find(kStarted); at != std::string::npos; at = log.find(kStarted, at + 1)) ++n;
    return n;
  }
  program& prog() { return *prog_; }
  tConfig& config() { return cfg_; }

 private:
  std::string dir_;
  tConfig cfg_;
  std::unique_ptr<program> prog_;
  std::unique_ptr<kestova::testing::TestServer> front_;
  bool started_ = false;
  bool listen_failed_ = false;
};

std::string Login(int port) {
  Reply login = Exchange(port, "POST", "/api/login", {{"Content-Type", "application/json"}},
                         LoginBody("admin", sessions_testing::kInitialPassword));
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_THAT(login.body, HasSubstr(R"("status":"success")"));
  return CookieOf(login);
}

// An archive as a backup writes it, of a configuration that names its
// group `group` and a database holding the device `device`.
std::string BackupOf(const std::string& dir, const std::string& config_text, const std::string& group,
                     const std::string& device) {
  auto config = json::Parse(config_text);
  EXPECT_TRUE(config.ok());
  json::Value* groups = config->Find("groups");
  EXPECT_NE(groups, nullptr);
  (*groups).as_array()[0].Set("name", json::Value(group));
  config->Set("saveTransactions", json::Value(true));
  const std::string made = dir + "/made-" + device;
  std::filesystem::create_directories(made);
  {
    tSystemDatabase db(made + "/system.db", SystemDatabaseOptions{.DataDir = made});
    EXPECT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    lib::Status put = db.updateOperation([&](WriteTxn& txn) -> lib::Status {
      auto bucket = getBucket(txn, kDevicesBucket);
      if (!bucket.ok()) return bucket.error();
      return bucket->Put(device, "{\"deviceId\":\"" + device + "\"}");
    });
    EXPECT_TRUE(put.ok()) << put.message();
    db.CloseFinal();
  }
  std::string out;
  const crashhandler::Writer sink = [&out](std::string_view b) -> lib::Status {
    out.append(b);
    return {};
  };
  crashhandler::ZipStreamWriter zip(sink);
  EXPECT_TRUE(zip.CreateEntry("config.json").ok());
  EXPECT_TRUE(zip.Write(*json::Serialize(*config, true)).ok());
  EXPECT_TRUE(zip.CreateEntry("system.db").ok());
  EXPECT_TRUE(zip.Write(testutil::ReadFile(made + "/system.db")).ok());
  EXPECT_TRUE(zip.Close().ok());
  return out;
}

bool HasDevice(const tSystemDatabase& db, const std::string& device) {
  bool found = false;
  lib::Status st = db.viewOperation([&](ReadTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kDevicesBucket);
    if (!bucket.ok()) return bucket.error();
    auto value = bucket->Get(device);
    if (!value.ok()) return value.error();
    found = value->has_value();
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return found;
}

// A support portal whose certificate the process trusts: the roots file,
// named by SSL_CERT_FILE, holds it.
std::unique_ptr<tunnel::testing::FakePortal> TrustedPortal(const std::string& roots_file) {
  auto key = testcerts::NewKey(testcerts::KeyType::kEC);
  testcerts::CertOptions co;
  co.subject_alt_name = "IP:127.0.0.1";
  const std::string cert = testcerts::CertificatePEM(testcerts::SelfSigned(key, co));
  testutil::WriteFile(roots_file, cert);
  ::setenv("SSL_CERT_FILE", roots_file.c_str(), 1);
  return std::make_unique<tunnel::testing::FakePortal>(cert, testcerts::PKCS8PEM(key));
}

class WireOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto startup = testutil::CapturedLogger::New();
    SetAppLogger(std::shared_ptr<logging::Logger>(std::move(startup.logger)));
    data_ = dir_.Path("data");
    std::filesystem::create_directories(data_);
    port_ = kestova::testing::FreePort();
  }

  testutil::TempDir dir_;
  std::string data_;
  int port_ = 0;
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 2, 23, 59, 0)};
};

TEST_F(WireOperationsTest, ABackupAndARestoreThroughTheProgram) {
  RunningServer server(data_, port_, clock_);
  ASSERT_TRUE(server.started()) << server.Log();
  const std::string cookie = Login(port_);

  // A page's WebSocket hears of the new backup.
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_)});
  timeval tv{20, 0};
  setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws.set_option(websocket::stream_base::decorator(
      [cookie](websocket::request_type& req) { req.set(beast::http::field::cookie, cookie); }));
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/ws");
  ASSERT_TRUE(WaitUntil([&] { return server.prog().hub() && server.prog().hub()->ClientCount() == 1; }, kWait));

  Reply made = Exchange(port_, "POST", "/api/v1/backups", {{"Cookie", cookie}}, R"({"name":"weekly"})");
  EXPECT_EQ(made.status, 201) << made.body;
  EXPECT_THAT(made.body, HasSubstr(R"("filename":"weekly.zip")"));
  beast::flat_buffer buf;
  beast::error_code ec;
  ws.read(buf, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"({"type":"badge_refresh"})");
  EXPECT_EQ(Exchange(port_, "GET", "/api/v1/backups").status, 401);

  testutil::WriteFile(data_ + "/backup/restore-me.zip",
                      BackupOf(dir_.path(), testutil::ReadFile(data_ + "/config.json"), "Restored group", "W7"));
  Reply restored = Exchange(port_, "POST", "/api/v1/backups/restore/restore-me.zip", {{"Cookie", cookie}});
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(restored.body,
            R"({"status":"success","message":"backup was successfully restored and configuration loaded",)"
            R"("requireLogout":true})");
  // The login is gone; a new one sees the restored settings and devices.
  EXPECT_EQ(Exchange(port_, "GET", "/api/v1/backups", {{"Cookie", cookie}}).status, 401);
  const std::string again = Login(port_);
  Reply config = Exchange(port_, "GET", "/api/v1/config", {{"Cookie", again}});
  EXPECT_EQ(config.status, 200);
  EXPECT_THAT(config.body, HasSubstr(R"("saveTransactions":true)"));
  EXPECT_THAT(testutil::ReadFile(data_ + "/config.json"), HasSubstr("Restored group"));
  EXPECT_TRUE(HasDevice(*server.prog().server()->DB, "W7"));
  for (const char* left : {"temp_restore", "config.json.before_restore", "system.db.before_restore"}) {
    EXPECT_EQ(testutil::FileMode(data_ + "/" + left), -1) << left;
  }
  Reply list = Exchange(port_, "GET", "/api/v1/backups", {{"Cookie", again}});
  EXPECT_THAT(list.body, HasSubstr(R"("filename":"weekly.zip")"));
  ws.close(websocket::close_code::normal, ec);
}

// The daily task runs at 00:01 of the program's clock: an automatic backup,
// the clean-up of old ones and "badge_refresh".
// The diagnostics routes behind the login: the browser shows the own login
// session's id only masked, and no gRPC client is connected.
TEST_F(WireOperationsTest, TheDiagnosticsRoutesAreWired) {
  RunningServer server(data_, port_, clock_);
  ASSERT_TRUE(server.started()) << server.Log();
  EXPECT_EQ(Exchange(port_, "GET", "/api/v1/diagnostics/bucket/sessions").status, 401);
  const std::string cookie = Login(port_);

  Reply sessions = Exchange(port_, "GET", "/api/v1/diagnostics/bucket/sessions", {{"Cookie", cookie}});
  EXPECT_EQ(sessions.status, 200) << sessions.body;
  EXPECT_THAT(sessions.body, ::testing::ContainsRegex(R"("key":"[^"*]{4}\*{4}[^"*]{4}")"));
  EXPECT_THAT(sessions.body, ::testing::ContainsRegex(R"("id":"[^"*]{4}\*{4}[^"*]{4}")"));
  EXPECT_THAT(sessions.body, HasSubstr(R"("count":1})"));

  Reply conns = Exchange(port_, "GET", "/api/v1/diagnostics/grpc-connections", {{"Cookie", cookie}});
  EXPECT_EQ(conns.status, 200);
  EXPECT_EQ(conns.body, R"({"status":"success","count":0,"connections":[]})");
}

TEST_F(WireOperationsTest, TheDailyTaskRunsOnTheProgramsClock) {
  std::filesystem::create_directories(data_ + "/backup");
  testutil::WriteFile(data_ + "/backup/auto_old.zip", "x");
  const lib::Time old = lib::Time::DateLocal(2025, 5, 1);
  const timespec times[2] = {{old.Unix(), 0}, {old.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (data_ + "/backup/auto_old.zip").c_str(), times, 0), 0);
  RunningServer server(data_, port_, clock_);
  ASSERT_TRUE(server.started()) << server.Log();
  ASSERT_TRUE(WaitUntil([&] { return server.Log().find("Daily task 'automatic-backup' scheduled") != std::string::npos; }, kWait));
  // Exactly the moment due: the scheduler's loop runs it whether or not it
  // already sleeps.
  clock_.Set(lib::Time::DateLocal(2025, 6, 3, 0, 1, 0));
  ASSERT_TRUE(WaitUntil([&] {
    return server.Log().find("[Scheduler] Daily task 'automatic-backup' completed successfully") != std::string::npos;
  }, kWait)) << server.Log();
  EXPECT_EQ(testutil::FileMode(data_ + "/backup/auto_2025-06-03_00-01-00.zip"), 0600);
  EXPECT_EQ(testutil::FileMode(data_ + "/backup/auto_old.zip"), -1);
  EXPECT_THAT(server.Log(), HasSubstr("[AutoBackup] Cleaned up 1 old automatic backup(s)"));
}

// The crash reports through the program: a workstation's upload, the list
// and delete-all behind the login, and the periodic clean-up on the
// program's clock.
TEST_F(WireOperationsTest, CrashReportsThroughTheProgram) {
  std::filesystem::create_directories(data_ + "/error-reports");
  const std::string old = data_ + "/error-reports/crash-report_OLD_2023-01-01_00-00-00.zip";
  testutil::WriteFile(old, "x");
  const lib::Time long_ago = lib::Time::DateLocal(2023, 1, 1);
  const timespec times[2] = {{long_ago.Unix(), 0}, {long_ago.Unix(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old.c_str(), times, 0), 0);
  RunningServer server(data_, port_, clock_);
  ASSERT_TRUE(server.started()) << server.Log();

  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"report\"; filename=\"crash-report.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\nPK report\r\n--b--\r\n";
  Reply up = Exchange(port_, "POST", "/api/crash-report?deviceId=WS-DRIVER-1",
                      {{"Content-Type", "multipart/form-data; boundary=b"}}, body);
  EXPECT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.body, R"({"status":"success","message":"crash report received successfully",)"
                     R"("filename":"crash-report_WS-DRIVER-1_2025-06-02_23-59-00.zip","size":9})");
  EXPECT_EQ(testutil::ReadFile(data_ + "/error-reports/crash-report_WS-DRIVER-1_2025-06-02_23-59-00.zip"), "PK report");

  EXPECT_EQ(Exchange(port_, "GET", "/api/v1/crash-reports").status, 401);
  const std::string cookie = Login(port_);
  Reply list = Exchange(port_, "GET", "/api/v1/crash-reports", {{"Cookie", cookie}});
  EXPECT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr(R"("deviceId":"WS-DRIVER-1","timestamp":"2025-06-02_23-59-00","size":9,)"));
  EXPECT_THAT(list.body, HasSubstr(R"("appType":"DESKTOP_DRIVER"})"));

  // The first periodic pass, one minute after the start, removes the report
  // older than a year (the default retention).
  ASSERT_TRUE(WaitUntil([&] { return server.Log().find("Started periodic crash report cleanup") != std::string::npos; }, kWait));
  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(WaitUntil([&] {
    return server.Log().find("cleanupOldCrashReports: Deleted old report crash-report_OLD_2023-01-01_00-00-00.zip") !=
           std::string::npos;
  }, kWait)) << server.Log();
  EXPECT_EQ(testutil::FileMode(old), -1);
  EXPECT_THAT(server.Log(), ::testing::Not(HasSubstr("Crash report clean-up is not available yet")));

  Reply all = Exchange(port_, "POST", "/api/v1/crash-reports/delete-all", {{"Cookie", cookie}});
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, R"({"status":"success","message":"All crash reports deleted successfully","deleted":1})");
}

// ---------------------------------------------------------------------------
// Killed servers. Each server runs in a child process: this test program
// started afresh (fork and exec), so that no lock another thread of the test
// held at the fork is left locked in it. It stops at the named step and is
// killed there.

const char* const kBackupSteps[] = {"backup-written"};
const char* const kRestoreSteps[] = {"restore-extracted",    "restore-closed",       "restore-config-set-aside",
                                     "restore-db-set-aside", "restore-config-placed", "restore-db-placed",
                                     "restore-loaded",       "restore-opened",        "restore-sessions-deleted"};

// The child's orders, one a line: data folder, port, step, marker file.
constexpr char kChildVariable[] = "KESTOVA_KILLED_SERVER_CHILD";

// Runs a server in a child until it is killed (or the test's process ends);
// `stop_at` names the step at which it writes `marker` and waits. The child
// writes "started-<pid>" beside the data folder: "yes", or why it did not
// start ("listen" when its port was taken, "start" otherwise).
pid_t ForkServer(const std::string& data, int port, const std::string& stop_at, const std::string& marker) {
  // Everything the child needs is made before the fork: after it, only exec.
  const std::string orders = lib::Sprintf("%s=%s\n%d\n%s\n%s", kChildVariable, data, port, stop_at, marker);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(orders.c_str()));
  env.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=KilledServerChild.Serve";
  char* argv[] = {self.data(), filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // A test that fails before it kills the child must not leave it behind
  // (it would hold CTest's output open until the test's time-out).
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::execve(argv[0], argv, env.data());
  ::_exit(127);
}

// The child's side: run only when the killed-server test starts this
// program with its orders.
TEST(KilledServerChild, Serve) {
  const char* orders = std::getenv(kChildVariable);
  if (orders == nullptr) GTEST_SKIP() << "only the killed-server test runs this, in its child";
  const std::vector<std::string> lines = lib::Split(orders, "\n");
  ASSERT_EQ(lines.size(), 4u);
  const std::string& data = lines[0];
  const int port = std::atoi(lines[1].c_str());
  const std::string stop_at = lines[2];
  const std::string marker = lines[3];
  auto startup = testutil::CapturedLogger::New();
  SetAppLogger(std::shared_ptr<logging::Logger>(std::move(startup.logger)));
  if (!stop_at.empty()) {
    SetBackupCheckpoint([stop_at, marker](std::string_view step) {
      if (step != stop_at) return;
      testutil::WriteFile(marker, std::string(step));
      for (;;) ::pause();
    });
  }
  recoverInterruptedRestore(data, nullptr);  // as the entry does before a start
  lib::FakeClock clock(lib::Time::DateLocal(2025, 6, 2, 12, 0, 0));
  {
    RunningServer server(data, port, clock);
    testutil::WriteFile(data + "/../started-" + std::to_string(::getpid()),
                        server.started() ? "yes" : server.listen_failed() ? "listen" : "start");
    ::sleep(600);
  }
  std::_Exit(0);
}

// What the child wrote once its start ended; it gives up on its own after
// its waits, so this waits a little longer than those.
std::string ChildStart(pid_t pid, const std::string& data) {
  std::string got;
  WaitUntil([&] {
    got = testutil::ReadFile(data + "/../started-" + std::to_string(pid));
    return !got.empty();
  }, 3 * kWait);
  return got;
}

void Kill(pid_t pid);

// Forks a server as ForkServer does and waits for its start; a port that
// another process took in the meantime is replaced by a new one. The pid, or
// -1 when no start succeeded.
pid_t StartChild(const std::string& data, int& port, const std::string& stop_at = "",
                 const std::string& marker = "") {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const pid_t pid = ForkServer(data, port, stop_at, marker);
    const std::string start = ChildStart(pid, data);
    if (start == "yes") return pid;
    Kill(pid);
    if (start != "listen") break;
    port = kestova::testing::FreePort();
  }
  return -1;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

TEST_F(WireOperationsTest, KilledInTheMiddleOfABackupOrARestoreTheNextStartHasWholeFiles) {
  // The state before: one start makes the configuration and the database.
  {
    const pid_t first = StartChild(data_, port_);
    ASSERT_NE(first, -1);
    Kill(first);
  }
  recoverInterruptedRestore(data_, nullptr);
  const std::string config_before = testutil::ReadFile(data_ + "/config.json");
  const std::string db_before = testutil::ReadFile(data_ + "/system.db");
  const std::string archive = BackupOf(dir_.path(), config_before, "Restored group", "W7");
  std::filesystem::create_directories(data_ + "/backup");

  std::vector<std::string> steps(std::begin(kBackupSteps), std::end(kBackupSteps));
  steps.insert(steps.end(), std::begin(kRestoreSteps), std::end(kRestoreSteps));
  for (const std::string& step : steps) {
    SCOPED_TRACE(step);
    const bool backup = lib::StartsWith(step, "backup-");
    testutil::WriteFile(data_ + "/backup/restore-me.zip", archive);
    const std::string marker = dir_.Path("reached-" + step);
    const pid_t child = StartChild(data_, port_, step, marker);
    ASSERT_NE(child, -1);
    const std::string cookie = Login(port_);
    Reply reply;
    std::thread request([&] {
      if (backup) {
        reply = Exchange(port_, "POST", "/api/v1/backups", {{"Cookie", cookie}}, R"({"name":"half"})");
      } else {
        reply = Exchange(port_, "POST", "/api/v1/backups/restore/restore-me.zip", {{"Cookie", cookie}});
      }
    });
    const bool reached = WaitUntil([&] { return testutil::FileMode(marker) != -1; }, kWait);
    Kill(child);
    request.join();
    ASSERT_TRUE(reached) << reply.status << " " << reply.body;

    // The next start.
    const pid_t next = StartChild(data_, port_);
    ASSERT_NE(next, -1);
    const std::string again = Login(port_);
    Reply list = Exchange(port_, "GET", "/api/v1/backups", {{"Cookie", again}});
    EXPECT_EQ(list.status, 200);
    EXPECT_THAT(list.body, ::testing::Not(HasSubstr("half")));
    Kill(next);

    // Both files whole: both from before, or both from the backup.
    const std::string config = testutil::ReadFile(data_ + "/config.json");
    const bool after = config.find("Restored group") != std::string::npos;
    {
      tSystemDatabase db(data_ + "/system.db", SystemDatabaseOptions{.DataDir = data_});
      ASSERT_TRUE(db.Open(std::chrono::seconds(5)).ok());
      EXPECT_EQ(HasDevice(db, "W7"), after);
      db.CloseFinal();
    }
    EXPECT_EQ(after, step == "restore-db-placed" || step == "restore-loaded" || step == "restore-opened" ||
                         step == "restore-sessions-deleted");
    EXPECT_FALSE(interruptedRestorePending(data_));
    for (const auto& e : std::filesystem::directory_iterator(data_ + "/backup")) {
      EXPECT_FALSE(lib::IsAtomicFileTemp(e.path().filename().string())) << e.path();
    }

    // Back to the state before for the next step.
    testutil::WriteFile(data_ + "/config.json", config_before);
    testutil::WriteFile(data_ + "/system.db", db_before);
  }
}

TEST_F(WireOperationsTest, APutOfTheConfigurationWithANewTokenRestartsTheTunnel) {
  // The first start makes the listener's certificate, which the route
  // requires among the settings it is sent.
  SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
  auto components = Wired();
  WireCore(*components);
  WireCertificates(*components);
  auto made = TrustedPortal(dir_.Path("roots.pem"));
  tunnel::testing::FakePortal& portal = *made;
  ASSERT_TRUE(portal.ok());
  auto token = [&](const std::string& client) {
    return lib::Base64Encode(
        lib::Sprintf(R"({"serverUrl":"%s","clientId":"%s","key":"k-%s"})", portal.URL(), client, client));
  };
  testutil::WriteFile(data_ + "/config.json",
                      lib::Sprintf(R"({"grpcServerAddress":["127.0.0.1"],"grpcServerPort":%d,)"
                                   R"("remoteSupportEnabled":true,"remoteSupportToken":"%s"})",
                                   port_, token("first")));
  std::string log;
  {
    RunningServer server(data_, port_, clock_, components);
    ASSERT_TRUE(server.started()) << server.Log();
    ASSERT_TRUE(portal.WaitConnections(1)) << server.Log();
    std::string uuid;
    {
      std::shared_lock lock(server.config().lock);
      ASSERT_EQ(server.config().grpcServerCerts.size(), 1u) << server.Log();
      uuid = server.config().grpcServerCerts[0];
    }
    const std::string cookie = Login(port_);
    auto put = [&](const std::string& remote_support) {
      return Exchange(port_, "PUT", "/api/v1/config", {{"Content-Type", "application/json"}, {"Cookie", cookie}},
                      lib::Sprintf(R"({"grpcServerAddress":["127.0.0.1"],"grpcServerPort":%d,"grpcServerCerts":["%s"],)"
                                   R"("grpcServerTlsVersions":["1.3"],"user":"admin","logLevel":"INFO",)"
                                   R"("transactionMaxIdleTime":15,%s})",
                                   port_, uuid, remote_support));
    };

    // The token sent back masked, as the page shows it: nothing changes.
    Reply same = put(R"("remoteSupportEnabled":true,"remoteSupportToken":"********")");
    ASSERT_EQ(same.status, 200) << same.body;
    // A new token: the old connection closes and one with the new token opens.
    Reply changed = put(lib::Sprintf(R"("remoteSupportEnabled":true,"remoteSupportToken":"%s")", token("second")));
    ASSERT_EQ(changed.status, 200) << changed.body;
    ASSERT_TRUE(portal.WaitEnded(1)) << server.Log();
    ASSERT_TRUE(portal.WaitConnections(2)) << server.Log();
    const auto handshakes = portal.Handshakes();
    ASSERT_EQ(handshakes.size(), 2u);
    EXPECT_EQ(handshakes[0].authorization, "Bearer " + token("first"));
    EXPECT_EQ(handshakes[1].target, "/ws/tunnel/second");
    EXPECT_EQ(handshakes[1].authorization, "Bearer " + token("second"));

    // Switched off: the tunnel closes and none opens.
    Reply off = put(R"("remoteSupportEnabled":false,"remoteSupportToken":"********")");
    ASSERT_EQ(off.status, 200) << off.body;
    ASSERT_TRUE(portal.WaitEnded(2)) << server.Log();
    log = server.Log();
  }
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(portal.Handshakes().size(), 2u);
  // The masked token changed nothing.
  std::size_t changes = 0;
  for (auto at = log.find("API-Config detected remote support change"); at != std::string::npos;
       at = log.find("API-Config detected remote support change", at + 1)) {
    ++changes;
  }
  EXPECT_EQ(changes, 2u);
  EXPECT_THAT(log, HasSubstr("API-Config detected remote support change (tokenChanged=true, enabledChanged=false)"));
  EXPECT_THAT(log, HasSubstr("API-Config remote support has been started"));
  EXPECT_THAT(log, HasSubstr("API-Config detected remote support change (tokenChanged=false, enabledChanged=true)"));
  EXPECT_THAT(log, HasSubstr("API-Config remote support has been stopped (disabled or token removed)"));
  EXPECT_THAT(log, HasSubstr("Remote support client initialized (serverURL=" + portal.URL() + ", clientID=second)"));
  for (const std::string& secret : {token("first"), token("second"), std::string("k-first"), std::string("k-second")}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret))) << secret;
  }
}

}  // namespace
}  // namespace kestova::server

namespace kestova::server {
namespace {

// The collector runs with the program: its first sample is there when the
// server serves, and the stop ends it.
TEST_F(WireOperationsTest, InstallersBadgesLogsAndTheUpdateCheckThroughTheProgram) {
  RunningServer server(data_, port_, clock_);
  ASSERT_TRUE(server.started()) << server.Log();
  EXPECT_EQ(Exchange(port_, "GET", "/api/v1/badges").status, 401);
  const std::string cookie = Login(port_);

  Reply badges = Exchange(port_, "GET", "/api/v1/badges", {{"Cookie", cookie}});
  EXPECT_EQ(badges.status, 200);
  EXPECT_THAT(badges.body, HasSubstr(R"("templates":{"count":0,"severity":"warn","label":"Žádné šablony"},)"
                                     R"("backups":{"count":0,"severity":"info","label":"Žádné zálohy"}}})"));

  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"version\"\r\n\r\n1.2.0\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"os\"\r\n\r\nWindows\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"setup.exe\"\r\n\r\nMZ setup\r\n--b--\r\n";
  Reply up = Exchange(port_, "POST", "/api/v1/installer",
                      {{"Cookie", cookie}, {"Content-Type", "multipart/form-data; boundary=b"}}, body);
  EXPECT_EQ(up.status, 201) << up.body;
  Reply list = Exchange(port_, "GET", "/api/v1/installer", {{"Cookie", cookie}});
  EXPECT_EQ(list.body, R"({"status":"success","installers":[{"filename":"setup.exe","version":"1.2.0",)"
                       R"("os":"Windows","status":"Release","size":8}]})");
  Reply got = Exchange(port_, "GET", "/api/v1/installer/download/setup.exe", {{"Cookie", cookie}});
  EXPECT_EQ(got.body, "MZ setup");

  Reply updates = Exchange(port_, "GET", "/api/v1/updates/check", {{"Cookie", cookie}});
  EXPECT_EQ(updates.body, R"({"status":"disabled","channel":"","message":"Automatic updates are disabled"})");

  ASSERT_TRUE(WaitUntil([&] { return server.Log().find("uploaded new installer") != std::string::npos; }, kWait));
  // The text before the first colon is the entry's source; the search looks
  // into the message.
  Reply logs = Exchange(port_, "GET", "/api/v1/logs?search=SETUP.EXE%20(os", {{"Cookie", cookie}});
  EXPECT_EQ(logs.status, 200);
  EXPECT_THAT(logs.body, HasSubstr(R"j("message":"setup.exe (OS: Windows, Version: 1.2.0)",)j"
                                   R"j("source":"API-Installer uploaded new installer","type":"application"}],"count":1,)j"));
  Reply types = Exchange(port_, "GET", "/api/v1/logs/types", {{"Cookie", cookie}});
  EXPECT_THAT(types.body, HasSubstr(R"("id":"grpc")"));
}

TEST_F(WireOperationsTest, TheMetricsCollectorRunsWithTheServer) {
  std::string log;
  {
    RunningServer server(data_, port_, clock_);
    ASSERT_TRUE(server.started()) << server.Log();
    EXPECT_THAT(server.Log(), HasSubstr("Metrics collector started"));
    EXPECT_EQ(Exchange(port_, "GET", "/api/v1/metrics").status, 401);
    Reply metrics = Exchange(port_, "GET", "/api/v1/metrics?hours=1", {{"Cookie", Login(port_)}});
    EXPECT_EQ(metrics.status, 200) << metrics.body;
    auto v = json::Parse(metrics.body);
    ASSERT_TRUE(v.ok()) << metrics.body;
    EXPECT_EQ(v->Find("status")->as_string(), "success");
    EXPECT_EQ(v->Find("detailedCPU")->as_array().size(), 1u) << metrics.body;
    EXPECT_EQ(v->Find("detailedMemory")->as_array().size(), 1u) << metrics.body;
    EXPECT_GT(v->Find("detailedMemory")->as_array()[0].Find("rss")->as_double(), 0) << metrics.body;
    EXPECT_THAT(server.Log(), ::testing::Not(HasSubstr("Metrics collector stopped")));
  }
  log = testutil::ReadFile(data_ + "/logs/application.log");
  EXPECT_THAT(log, HasSubstr("Metrics collector stopped"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("Metrics collector is not available yet")));
}

// The tunnel as the program wires it: started from the configuration,
// replaying into the program's own routes, and restarted with a new token.
TEST_F(WireOperationsTest, TheRemoteSupportTunnelReplaysIntoTheProgramAndTakesANewToken) {
  auto made = TrustedPortal(dir_.Path("roots.pem"));
  tunnel::testing::FakePortal& portal = *made;
  ASSERT_TRUE(portal.ok());
  auto token = [&](const std::string& client) {
    return lib::Base64Encode(lib::Sprintf(R"({"serverUrl":"%s","clientId":"%s"})", portal.URL(), client));
  };
  testutil::WriteFile(data_ + "/config.json",
                      lib::Sprintf(R"({"grpcServerAddress":["127.0.0.1"],"grpcServerPort":%d,)"
                                   R"("remoteSupportEnabled":true,"remoteSupportToken":"%s"})",
                                   port_, token("first")));
  std::string log;
  {
    RunningServer server(data_, port_, clock_);
    ASSERT_TRUE(server.started()) << server.Log();
    ASSERT_TRUE(portal.WaitConnections(1)) << server.Log();
    EXPECT_EQ(portal.Handshakes()[0].target, "/ws/tunnel/first");

    // The program's own session check answers a replay without a cookie.
    portal.Send(R"({"type":"http_request","requestId":"b1","method":"GET","path":"/api/v1/badges"})");
    ASSERT_TRUE(portal.WaitMessages(1)) << server.Log();
    auto badges = json::Parse(portal.Messages()[0]);
    ASSERT_TRUE(badges.ok());
    EXPECT_EQ(badges->Find("status")->as_number().i, 401) << portal.Messages()[0];
    auto body = lib::Base64Decode(badges->Find("body")->as_string());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, R"({"status":"error","error":"unauthorized"})");

    // What PUT /api/v1/config does on a changed token (its route needs a
    // served certificate, which this program does not make): stop, then start.
    std::shared_ptr<OperationsComponent> ops = server.prog().server()->components().operations;
    ASSERT_NE(ops, nullptr);
    ops->StopRemoteSupport();
    ASSERT_TRUE(ops->InitRemoteSupport(token("second")).ok());
    ASSERT_TRUE(portal.WaitEnded(1)) << server.Log();
    ASSERT_TRUE(portal.WaitConnections(2)) << server.Log();
    EXPECT_EQ(portal.Handshakes()[1].target, "/ws/tunnel/second");
    log = server.Log();
  }
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_THAT(log, HasSubstr("Remote support client initialized (serverURL=" + portal.URL() + ", clientID=second)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token("first"))));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(token("second"))));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("unauthorized")));
}

}  // namespace
}  // namespace kestova::server
