// The administrator API under load with wrk: the whole route table with real
// login sessions in a real system database, behind the front door on a
// loopback port. Two runs of GET /api/v1/iso3166/countries: without a session
// (the login check answers 401) and with one (the session is read, refreshed
// in the database and the handler answers). Needs wrk (apt-get install wrk).
//
//   ./build/bench/admin_api_wrk [seconds=10] [connections=32] [threads=2]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "iso3166/iso3166.h"
#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/config/config.h"
#include "server/core/listener/testing/test_server.h"
#include "server/core/listener/testing/testing.h"
#include "server/core/passwords/passwords.h"
#include "server/core/router/guards.h"
#include "server/core/router/routes.h"
#include "server/core/sessions/login.h"
#include "server/core/sessions/session_store.h"
#include "server/core/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace {

using namespace kestova;
namespace kt = kestova::testing;

// Everything runs on one stack of locals: database, session store, limiter, handlers, router and
// front door are built in that order, each using those before it, so the reverse order of
// destruction ends the users first. A login through curl then yields the cookie for the second wrk
// run. A failed setup step that is checked, a login without a cookie or a failed wrk run returns
// 1; 0 means both runs finished.
int Run(int seconds, int connections, int threads) {
  testutil::TempDir dir;
  logging::LoggerOptions lo;
  lo.DataDir = dir.path();
  lo.LogFileName = "application.log";
  lo.Level = logging::kWarn;
  lo.FileOutput = true;
  auto log = logging::Logger::New(std::move(lo));
  if (!log.ok()) return 1;
  server::SystemDatabaseOptions dbo;
  dbo.DataDir = dir.path();
  // A borrowed pointer: log is declared before the database and so outlives it.
  dbo.Logger = log->get();
  server::tSystemDatabase db(dir.Path("system.db"), dbo);
  if (auto st = db.Open(std::chrono::seconds(5)); !st.ok()) {
    std::fprintf(stderr, "open database: %s\n", st.message().c_str());
    return 1;
  }
  server::tConfig cfg;
  cfg.user = "admin";
  // Hashes the same password that the curl login below sends; the two literals must change
  // together, or no session cookie comes back.
  cfg.pwdHash = *server::HashPassword("bench-password", 4);
  auto store = server::NewBoltSessionStore(db, 604800, {.logger = log->get()});
  // One limiter serves both the login handler and the router options, so the two work on the same
  // state.
  server::ipRateLimiter limiter(server::kLoginRateWindow);

  server::HandlerRegistry handlers;
  handlers.Register("apiLoginPOST", server::apiLoginPOST(store, {.config = &cfg, .limiter = &limiter}));
  handlers.Register("apiISO3166CountriesGET", [](server::Request& req, server::Response& res) {
    res.JSONText(200, iso3166::apiISO3166CountriesGET(req.Query("lang").value_or("")));
  });
  server::RouterOptions ro;
  ro.env = {.appLog = log->get(), .httpLog = nullptr};
  ro.limiter = &limiter;
  ro.archivePath = dir.Path("missing.tgz");
  ro.sessionMiddleware = server::SessionMiddleware(store);
  ro.checkSession = server::checkSessionMiddleware(store);
  ro.websocketAuth = server::websocketAuthMiddleware(store);
  auto router = server::setupHTTPRouter(ro, handlers);
  if (!router.ok()) return 1;

  kt::TestServerOptions so;
  so.config.addresses = {"127.0.0.1"};
  so.config.port = kt::FreePort();
  so.http = router->get();
  // Read before so is moved into the server; afterwards its config may no longer hold the port.
  const int port = static_cast<int>(so.config.port);
  kt::TestServer front(std::move(so));
  // curl is started only after this wait, or the login could reach the port before anything
  // listens on it.
  front.WaitListening(1);

  const std::string base = lib::Sprintf("http://127.0.0.1:%d", port);
  // -i puts the response headers into the output, which is where the cookie is looked for;
  // --noproxy keeps a proxy set in the environment from taking the loopback request.
  auto login = kt::RunCommand({"curl", "-s", "-i", "--noproxy", "*", "-H", "Content-Type: application/json", "-d",
                               R"({"user":"admin","password":"bench-password"})", base + "/api/login"});
  const auto at = login.output.find("login=");
  if (at == std::string::npos) {
    std::fprintf(stderr, "login failed:\n%s\n", login.output.c_str());
    return 1;
  }
  // Keeps the name and value and drops the attributes: "login=abc; Path=/" becomes "login=abc".
  // With no semicolon the length runs past the end and substr takes the rest of the output.
  const std::string cookie = login.output.substr(at, login.output.find(';', at) - at);

  const std::string url = base + "/api/v1/iso3166/countries";
  const std::string secs = std::to_string(seconds) + "s";
  for (const bool authenticated : {false, true}) {
    // With the default arguments this gives wrk -t2 -c32 -d10s --latency.
    std::vector<std::string> argv = {"wrk", "-t" + std::to_string(threads), "-c" + std::to_string(connections),
                                     "-d" + secs, "--latency"};
    if (authenticated) {
      argv.push_back("-H");
      argv.push_back("Cookie: " + cookie);
    }
    argv.push_back(url);
    std::string command;
    // The quotes are for the printed line only, so that it can be pasted into a shell. RunCommand
    // gets the vector, where the cookie header with its space is already one argument.
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + (a.find(' ') != std::string::npos ? "'" + a + "'" : a);
    std::printf("== %s\n$ %s\n", authenticated ? "with a session" : "without a session", command.c_str());
    auto r = kt::RunCommand(argv, "", std::chrono::seconds(seconds + 60));
    if (r.exitCode != 0) {
      std::fprintf(stderr, "wrk failed (%d):\n%s\n", r.exitCode, r.output.c_str());
      return 1;
    }
    std::printf("%s\n", r.output.c_str());
  }
  db.CloseFinal();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are positional: setting the threads means giving the seconds and connections
  // too.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  const int connections = argc > 2 ? std::atoi(argv[2]) : 32;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 2;
  return Run(seconds, connections, threads);
}
