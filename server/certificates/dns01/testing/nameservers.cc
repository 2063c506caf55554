#include "server/certificates/dns01/testing/nameservers.h"

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <random>

#include "httpclient/httpclient.h"
#include "lib/base64.h"
#include "lib/context.h"
#include "lib/format.h"
#include "lib/text.h"
#include "testutil/wait.h"

namespace kestova::server::acme::testing {

namespace {

// The path of `program` on PATH or in the system folders, "" when absent.
std::string Find(const std::string& program) {
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (const std::string& dir : lib::Split(path, ":")) {
    if (dir.empty()) continue;
    const std::string full = dir + "/" + program;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// knotd pins each UDP worker to one CPU of the machine (worker i to CPU i),
// whatever CPUs it was started on. A query that the kernel hands to a worker
// on a CPU that other work keeps busy, outside the CPUs this test may use,
// waits for that CPU, and Pebble's validation gives each query only 2 s and
// no second try. Every thread of the server goes back to this test's CPUs.
void KeepOnOurCPUs(pid_t pid) {
  cpu_set_t ours;
  CPU_ZERO(&ours);
  if (sched_getaffinity(0, sizeof ours, &ours) != 0) return;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
    if (tid > 0) sched_setaffinity(tid, sizeof ours, &ours);
  }
}

std::string Missing(const std::string& program, const std::string& package) {
  return lib::Sprintf("%s not found: install the Debian package %s", program, package);
}

std::string RandomSecret() {
  std::random_device rd;
  std::string raw(32, '\0');
  for (char& c : raw) c = static_cast<char>(rd() & 0xff);
  return lib::Base64Encode(raw);
}

// Runs a short command to its end; its exit code and output.
int Run(const std::vector<std::string>& argv, const std::string& out_prefix, std::string* out = nullptr,
        std::string* err = nullptr) {
  testutil::Process p(argv, {}, out_prefix);
  if (!p.ok()) return -1;
  int rc = p.Wait();
  if (out != nullptr) *out = p.out();
  if (err != nullptr) *err = p.err();
  return rc;
}

constexpr const char* kZoneHead =
    "$TTL 60\n"
    "@ SOA ns1 hostmaster 1 3600 900 604800 60\n"
    "@ NS ns1\n"
    "ns1 A 127.0.0.1\n";

}  // namespace

std::vector<std::string> Dig(const std::string& address, int port, const std::string& name, const std::string& type) {
  static std::atomic<int> seq{0};
  testutil::TempDir dir;
  std::string out;
  const std::string dig = Find("dig");
  if (dig.empty()) return {};
  if (Run({dig, "@" + address, "-p", std::to_string(port), "+short", "+norecurse", "+time=2", "+tries=1", name, type},
          dir.Path("dig" + std::to_string(seq++)), &out) != 0) {
    return {};
  }
  std::vector<std::string> lines;
  for (const std::string& l : lib::Split(out, "\n")) {
    if (!l.empty() && l.rfind(";;", 0) != 0) lines.push_back(l);
  }
  return lines;
}

KnotServer::KnotServer(Options opts) {
  const std::string knotd = Find("knotd");
  if (knotd.empty()) {
    error_ = Missing("knotd", "knot");
    return;
  }
  if (Find("dig").empty()) {
    error_ = Missing("dig", "bind9-dnsutils");
    return;
  }
  secret_ = RandomSecret();
  const std::string d = dir_.path();
  std::filesystem::create_directories(dir_.Path("run"));
  std::filesystem::create_directories(dir_.Path("db"));
  testutil::WriteFile(dir_.Path("example.test.zone"), std::string("$ORIGIN example.test.\n") + kZoneHead);
  testutil::WriteFile(dir_.Path("open.test.zone"),
                      std::string("$ORIGIN open.test.\n") + kZoneHead + opts.OpenZoneRecords + "\n");
  // A free port may be taken by another test before knotd binds it: such a
  // start is ended and tried again at another port.
  bool ready = false;
  for (int attempt = 0;; ++attempt) {
    port_ = FreePort();
    const std::string conf = lib::Sprintf(
        "server:\n"
        "    rundir: \"%s/run\"\n"
        "    listen: 127.0.0.1@%d\n"
        "log:\n"
        "  - target: stderr\n"
        "    any: info\n"
        "database:\n"
        "    storage: \"%s/db\"\n"
        // No disk sync of each update: the tests need no durability, and on a
        // machine busy writing each synced update takes its time.
        "    journal-db-mode: asynchronous\n"
        "key:\n"
        "  - id: %s\n"
        "    algorithm: hmac-sha256\n"
        "    secret: %s\n"
        "acl:\n"
        "  - id: upd_acl\n"
        "    key: %s\n"
        "    action: update\n"
        "  - id: open_acl\n"
        "    address: 127.0.0.1\n"
        "    action: update\n"
        "template:\n"
        "  - id: default\n"
        "    storage: \"%s\"\n"
        "    zonefile-sync: -1\n"
        "    journal-content: all\n"
        "zone:\n"
        "  - domain: example.test\n"
        "    file: example.test.zone\n"
        "    acl: upd_acl\n"
        "  - domain: open.test\n"
        "    file: open.test.zone\n"
        "    acl: open_acl\n",
        d, port_, d, key_name_, secret_, key_name_, d);
    testutil::WriteFile(dir_.Path("knot.conf"), conf);
    proc_ = std::make_unique<testutil::Process>(std::vector<std::string>{knotd, "-c", dir_.Path("knot.conf")},
                                                std::vector<std::string>{}, dir_.Path("knotd"));
    if (!proc_->ok()) {
      error_ = "knotd did not start";
      return;
    }
    bool taken = false;
    ready = testutil::WaitUntil([&] {
      if (proc_->err().find("in use") != std::string::npos) {
        taken = true;
        return true;
      }
      return !Dig("example.test.", "SOA").empty() && !Dig("open.test.", "SOA").empty();
    }, std::chrono::seconds(30));
    if (!taken || attempt == 4) {
      if (taken) ready = false;
      break;
    }
    proc_->Signal(SIGTERM);
    proc_->Wait();
    proc_.reset();
  }
  if (!ready) {
    error_ = "knotd never answered: " + proc_->err();
    return;
  }
  KeepOnOurCPUs(proc_->pid());
}

KnotServer::~KnotServer() {
  if (proc_ && proc_->ok()) {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
}

std::string KnotServer::Log() const { return proc_ ? proc_->err() : std::string(); }

std::vector<std::string> KnotServer::Dig(const std::string& name, const std::string& type) const {
  return testing::Dig("127.0.0.1", port_, name, type);
}

PowerDNSServer::PowerDNSServer(const std::string& zone) {
  const std::string pdns = Find("pdns_server");
  if (pdns.empty()) {
    error_ = Missing("pdns_server", "pdns-server");
    return;
  }
  const std::string schema = "/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql";
  if (access(schema.c_str(), R_OK) != 0) {
    error_ = Missing(schema, "pdns-backend-sqlite3");
    return;
  }
  const std::string sqlite = Find("sqlite3");
  if (sqlite.empty()) {
    error_ = Missing("sqlite3", "sqlite3");
    return;
  }
  if (Find("dig").empty()) {
    error_ = Missing("dig", "bind9-dnsutils");
    return;
  }
  const std::string db = dir_.Path("pdns.db");
  std::string err;
  if (Run({sqlite, "-init", schema, db, ".quit"}, dir_.Path("sqlite"), nullptr, &err) != 0) {
    error_ = "creating the PowerDNS database failed: " + err;
    return;
  }
  httpclient::Client http({.Timeout = std::chrono::seconds(5), .Proxy = httpclient::ProxyMode::kNone});
  const httpclient::Headers key = {{"X-API-Key", api_key_}};
  // A free port may be taken by another test before the server binds it:
  // such a start is ended and tried again at other ports.
  for (int attempt = 0;; ++attempt) {
    dns_port_ = FreePort();
    web_port_ = FreePort();
    proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{pdns,
                                 "--no-config",
                                 "--daemon=no",
                                 "--guardian=no",
                                 "--disable-syslog",
                                 "--write-pid=no",
                                 "--socket-dir=" + dir_.path(),
                                 "--launch=gsqlite3",
                                 "--gsqlite3-database=" + db,
                                 "--local-address=127.0.0.1",
                                 "--local-port=" + std::to_string(dns_port_),
                                 "--api=yes",
                                 "--api-key=" + api_key_,
                                 "--webserver=yes",
                                 "--webserver-address=127.0.0.1",
                                 "--webserver-port=" + std::to_string(web_port_),
                                 "--webserver-allow-from=127.0.0.0/8"},
        std::vector<std::string>{}, dir_.Path("pdns"));
    if (!proc_->ok()) {
      error_ = "pdns_server did not start";
      return;
    }
    bool taken = false;
    auto up = testutil::WaitUntil([&] {
      if (proc_->err().find("already in use") != std::string::npos) {
        taken = true;
        return true;
      }
      auto res = http.Do(lib::Background(), {.URL = APIURL() + "/api/v1/servers/localhost", .Header = key});
      return res.ok() && res->Status == 200;
    }, std::chrono::seconds(30));
    if (up && !taken) break;
    if (!taken || attempt == 4) {
      error_ = "the PowerDNS interface never answered: " + proc_->err();
      return;
    }
    proc_->Signal(SIGTERM);
    proc_->Wait();
    proc_.reset();
  }
  httpclient::Request create{.Method = "POST",
                             .URL = APIURL() + "/api/v1/servers/localhost/zones",
                             .Header = {{"X-API-Key", api_key_}, {"Content-Type", "application/json"}},
                             .Body = lib::Sprintf(R"({"name":"%s","kind":"Native","nameservers":["ns1.%s"]})", zone,
                                                  zone)};
  auto res = http.Do(lib::Background(), create);
  if (!res.ok() || res->Status != 201) {
    error_ = "creating the zone failed: " + (res.ok() ? std::to_string(res->Status) + " " + res->Body
                                                      : res.error().message());
    return;
  }
  if (!testutil::WaitUntil([&] { return !Dig(zone, "SOA").empty(); }, std::chrono::seconds(30))) {
    error_ = "PowerDNS never answered for the zone: " + proc_->err();
  }
}

PowerDNSServer::~PowerDNSServer() {
  if (proc_ && proc_->ok()) {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
}

std::vector<std::string> PowerDNSServer::Dig(const std::string& name, const std::string& type) const {
  return testing::Dig("127.0.0.1", dns_port_, name, type);
}

}  // namespace kestova::server::acme::testing
