/*
 * Serves requests straight through an HTTPRouter, with no socket, and checks the replies. Handlers
 * made by Named write their name and the route's parameters into the body, so the reply shows
 * which route won and what it captured. The routing tests share one fixture table; the chain tests
 * build a router each and record in a local vector the order in which the steps ran. Refused
 * patterns, client addresses, body limits and path joining are checked as well.
 */
#include "server/core/http/router/router.h"

// The router's public header leaves Beast and Asio out (only their users
// include them).
#if defined(BOOST_BEAST_CORE_DETAIL_CONFIG_HPP) || defined(BOOST_ASIO_DETAIL_CONFIG_HPP)
#error "router.h brings Boost.Beast or Boost.Asio"
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/http/router/router_test_util.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using testing::Reply;
using testing::Serve;

// A handler that answers its own name and the route's parameters.
HandlerFunc Named(std::string name) {
  // The name is captured by value because the handler outlives this call.
  return [name](Request& req, Response& res) {
    std::string body = name;
    for (const auto& [k, v] : req.Params()) body += " " + k + "=" + v;
    res.Write(200, "text/plain", body);
  };
}

class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added before the routes, since a chain holds only the middleware known when its route is
    // added; placed later, it would not count their requests.
    router_.Use([this](Request& req, Response& res) { ++middlewareRuns_; });
    ASSERT_TRUE(router_.Handle("GET", "/specimen/:uuid", {Named("detail")}).ok());
    // The parameter route is already in the table, so "/specimen/faces" can only win by
    // precedence, not by being added first.
    ASSERT_TRUE(router_.Handle("GET", "/specimen/faces", {Named("faces")}).ok());
    ASSERT_TRUE(router_.Handle("PUT", "/devices/*id", {Named("device")}).ok());
    ASSERT_TRUE(router_.Handle("GET", "/a/:x/c", {Named("param-c")}).ok());
    ASSERT_TRUE(router_.Handle("GET", "/a/b/d", {Named("static-d")}).ok());
    ASSERT_TRUE(router_.Handle("GET", "/metrics", {Named("metrics")}).ok());
    ASSERT_TRUE(router_.Handle("POST", "/crash-reports/delete-all", {Named("delete-all")}).ok());
    ASSERT_TRUE(router_.Handle("GET", "/diagnostics/bucket/:bucketName/entry/*key", {Named("entry")}).ok());
    // Answers 200 like the other handlers, so a miss shows in the body and not in the status.
    router_.NoRoute(Named("no-route"));
  }

  HTTPRouter router_{RequestEnv{}};
  int middlewareRuns_ = 0;
};

TEST_F(RoutingTest, PatternsAndPrecedence) {
  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/specimen/faces", "faces"},
      {"GET", "/specimen/3F2504E0", "detail uuid=3F2504E0"},
      {"GET", "/specimen/a%20b%2Fc", "detail uuid=a b/c"},  // decoded after matching
      {"GET", "/specimen/%zz", "detail uuid=%zz"},          // a malformed escape stays as sent
      {"PUT", "/devices/PC1/CLIENT7", "device id=/PC1/CLIENT7"},
      {"PUT", "/devices/PC1", "device id=/PC1"},
      {"GET", "/a/b/c", "param-c x=b"},  // the fixed "b" leads nowhere, so the parameter is tried
      {"GET", "/a/b/d", "static-d"},
      {"GET", "/diagnostics/bucket/devices/entry/PC1/CLIENT7", "entry bucketName=devices key=/PC1/CLIENT7"},
      {"GET", "/specimen", "no-route"},
      {"GET", "/specimen//faces", "no-route"},  // no path cleaning
      {"DELETE", "/metrics", "no-route"},       // no 405
      {"HEAD", "/metrics", "no-route"},
      {"GET", "/metrics?x=1", "metrics"},
  };
  for (const auto& c : cases) {
    Reply r = Serve(router_, c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(RoutingTest, TrailingSlashRedirectsBeforeAnyMiddleware) {
  struct Case {
    std::string method, target;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/metrics/", 301, "/metrics"},
      {"GET", "/metrics/?since=5", 301, "/metrics?since=5"},
      {"POST", "/crash-reports/delete-all/", 307, "/crash-reports/delete-all"},
      {"GET", "/specimen/faces/", 301, "/specimen/faces"},
  };
  for (const auto& c : cases) {
    Reply r = Serve(router_, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The query has to survive the redirect: "/metrics/?since=5" leads to "/metrics?since=5".
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
  }
  EXPECT_EQ(middlewareRuns_, 0);
  // Only a trailing slash is corrected, and only for the request's method.
  EXPECT_EQ(Serve(router_, "DELETE", "/metrics/").body, "no-route");
  EXPECT_EQ(Serve(router_, "GET", "/METRICS").body, "no-route");
  // Both misses went through the no-route chain, which includes the global middleware: one run
  // each, on top of none for the redirects.
  EXPECT_EQ(middlewareRuns_, 2);
}

TEST(RouterChainTest, ChainsAreFixedWhenRoutesAreAdded) {
  std::vector<std::string> seen;
  // Each step holds its name by value but `seen` by reference, so the vector is declared before
  // the router and outlives it.
  auto step = [&seen](std::string name) {
    return [&seen, name](Request&, Response&) { seen.push_back(name); };
  };
  HTTPRouter r{RequestEnv{}};
  r.Use(step("log"));
  RouteGroup api = r.Group("/api/v1", {step("login")});
  RouteGroup lists = api.Group("/manual-stoplists", {step("manager")});
  ASSERT_TRUE(lists.Handle("GET", "/:uuid", {step("guard"), step("handler")}).ok());
  // The list route's chain is already settled without "session"; "healthz", added next, gets it.
  r.Use(step("session"));
  ASSERT_TRUE(r.Handle("GET", "healthz", {step("health")}).ok());
  r.NoRoute(step("pages"));

  Serve(r, "GET", "/api/v1/manual-stoplists/x");
  EXPECT_THAT(seen, ElementsAre("log", "login", "manager", "guard", "handler"));
  seen.clear();
  Serve(r, "GET", "/healthz");
  EXPECT_THAT(seen, ElementsAre("log", "session", "health"));
  seen.clear();
  Serve(r, "GET", "/nothing");
  EXPECT_THAT(seen, ElementsAre("log", "session", "pages"));
}

TEST(RouterChainTest, AbortEndsTheChainAndNextRunsTheRestFirst) {
  std::vector<std::string> seen;
  HTTPRouter r{RequestEnv{}};
  r.Use([&seen](Request& req, Response& res) {
    // Next returns once the remaining steps are done, so the entry below is written last and
    // already sees the guard's 400.
    req.Next(res);
    seen.push_back("after " + std::to_string(res.Status()));
  });
  ASSERT_TRUE(r.Handle("GET", "/x",
                       {[&seen](Request& req, Response& res) {
                          seen.push_back("guard");
                          res.Write(400, "text/plain", "no");
                          // Stops the second step from running, while the middleware waiting in
                          // Next still finishes.
                          req.Abort();
                        },
                        [&seen](Request&, Response&) { seen.push_back("handler"); }})
                  .ok());
  Reply reply = Serve(r, "GET", "/x");
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(seen, ElementsAre("guard", "after 400"));
}

TEST(RouterChainTest, BrokenPatternsAreRefused) {
  HTTPRouter r{RequestEnv{}};
  ASSERT_TRUE(r.Handle("GET", "/templates/:id", {Named("a")}).ok());
  // Two names for the parameter at one place conflict within a method. The DELETE route below is
  // accepted because each method has a tree of its own.
  EXPECT_FALSE(r.Handle("GET", "/templates/:uuid", {Named("b")}).ok());
  EXPECT_TRUE(r.Handle("DELETE", "/templates/:uuid", {Named("c")}).ok());
  // A "*name" takes the rest of the path, so no segment may follow it; the next pattern fails
  // because its parameter has no name.
  EXPECT_FALSE(r.Handle("GET", "/files/*rest/more", {Named("d")}).ok());
  EXPECT_FALSE(r.Handle("GET", "/files/:", {Named("e")}).ok());
}

TEST(RouterChainTest, ClientAddressIsTheConnectionPeer) {
  HTTPRouter r{RequestEnv{}};
  ASSERT_TRUE(r.Handle("GET", "/ip", {[](Request& req, Response& res) { res.Write(200, "", req.ClientIP()); }}).ok());
  EXPECT_EQ(Serve(r, "GET", "/ip", {{"X-Forwarded-For", "203.0.113.9"}, {"X-Real-IP", "203.0.113.9"}}).body,
            "127.0.0.1");
  EXPECT_EQ(Serve(r, "GET", "/ip", {}, "", "[::1]:51000").body, "::1");
  // Brackets and port are removed from an IPv6 peer, but its zone stays.
  EXPECT_EQ(Serve(r, "GET", "/ip", {}, "", "[fe80::1%eth0]:443").body, "fe80::1%eth0");
}

TEST(RouterChainTest, BodyLimitFollowsTheRoutesSizeGuard) {
  HTTPRouter r{RequestEnv{}};
  ASSERT_TRUE(r.Handle("POST", "/installer", {Named("up")}, 526385152).ok());
  ASSERT_TRUE(r.Handle("POST", "/login", {Named("login")}, 1024).ok());
  auto limit = [&r](const std::string& method, const std::string& target) {
    // Only method and target are set, since the limit has to be known before a body is read.
    HTTPRequest h;
    h.method_string(method);
    h.target(target);
    return r.BodyLimit(h);
  };
  EXPECT_EQ(limit("POST", "/installer"), 526385152u);
  // The front door reads no more than the guard allows and leaves the
  // refusal, with its own reply, to the guard.
  EXPECT_EQ(limit("POST", "/login"), 1024u);
  // The path exists for POST alone, so PUT matches no route and gets the default.
  EXPECT_EQ(limit("PUT", "/installer"), HTTPHandler::kDefaultBodyLimit);
}

TEST(RouterPathsTest, JoinRoutePath) {
  EXPECT_EQ(JoinRoutePath("/", "healthz"), "/healthz");
  EXPECT_EQ(JoinRoutePath("/", "/ws"), "/ws");
  EXPECT_EQ(JoinRoutePath("/api/v1", "/config"), "/api/v1/config");
  // An empty route path adds no slash, which lets a group have a route at its bare prefix.
  EXPECT_EQ(JoinRoutePath("/api/v1/manual-stoplists", ""), "/api/v1/manual-stoplists");
  // The two slashes at the joint become one; the trailing one stays.
  EXPECT_EQ(JoinRoutePath("/api/v1/", "/x/"), "/api/v1/x/");
}

}  // namespace
}  // namespace kestova::server
