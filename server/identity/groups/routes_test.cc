// The group routes behind the real router and serve loop, asked over
// loopback, on a real "config.json" in a temporary data folder, which each
// test reads back.
#include "server/identity/groups/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "lib/uuid.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;

// Both UUIDs also stand as plain text in kConfig, and Team B's again in upper case in the refusal
// table. Change one and the others must follow.
constexpr char kDefaultUUID[] = "0a1b2c3d-0000-4000-8000-000000000001";
constexpr char kTeamBUUID[] = "0a1b2c3d-0000-4000-8000-000000000002";

// Default and "Team B" with secrets and a mObywatel locale.
const char kConfig[] = R"({
  "grpcServerPort": 51201,
  "groups": [
    {"uuid": "0a1b2c3d-0000-4000-8000-000000000001", "name": "Default", "serverUrl": "http://srv-1:51201"},
    {"uuid": "0a1b2c3d-0000-4000-8000-000000000002", "name": "Team B", "serverUrl": "http://srv-1:51201",
     "color": "#abcdef",
     "datasourceCzMojeId": {"clientId": "client", "clientSecret": "mojeid-secret"},
     "datasourcePlMobywatel": {"apiKey": "pl-key", "locale": "pl", "pollingInterval": 3},
     "addressValidation": {"hereApiKey": "here-key", "tomtomApiKey": "tomtom-key"},
     "dataOutputApiServer": {"enabled": true, "port": 8080, "requireAuth": true, "authUsername": "api",
                             "authPassword": "long-password"},
     "datasourceCzEdoklady": {"datasets": [{"uuid": "d1", "name": "Občanka", "fields": {"portrait": 1}}]}}
  ]
})";

// One call of a notify function. The defaulted comparison lets a test compare the whole list at
// once, so the order of the calls is checked along with their content.
struct Notice {
  std::string kind, group, event;
  bool operator==(const Notice&) const = default;
};

// Each test gets its own folder, configuration and server. Requests travel through the router to
// the group handlers, and a test can then look at four results: the reply, the file on disk, the
// running cfg_ and the recorded notices.
class GroupRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteFile(dir_.Path("config.json"), kConfig);
    // The environment names the data folder, the clock and the log, so it has to be in place
    // before Load, which takes "config.json" from that folder.
    cfg_.env = kestova::testing::TestConfigEnvironment(dir_.path(), &clock_, log_.logger.get());
    ASSERT_TRUE(cfg_.Load().ok());
    GroupRoutesOptions o;
    o.config = &cfg_;
    // Both functions only record, under different kinds, so a test can tell the desktops' notices
    // from the drivers'.
    o.notifyClients = [this](const std::string& g, std::string_view e) { Record("clients", g, e); };
    o.notifyDrivers = [this](const std::string& g, std::string_view e) { Record("drivers", g, e); };
    o.logger = log_.logger.get();
    o.clock = &clock_;
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, GroupHandlers(std::move(o)));
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");
    // Writes no reply, so requests that carry no session still get through to the group handlers.
    ro.checkSession = [](Request&, Response&) {};
    ro.env.appLog = log_.logger.get();  // the responders' lines
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }

  // Runs on whichever thread handles the request, hence the lock. Tests read the list right after
  // a reply, so they count on the routes calling both notify functions before that reply arrives.
  void Record(const char* kind, const std::string& g, std::string_view e) {
    std::lock_guard lock(mu_);
    notices_.push_back({kind, g, std::string(e)});
  }
  // Returns a copy taken under the lock, so that the caller can compare it without holding
  // anything.
  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

  kestova::testing::RoutedReply Send(const std::string& method, const std::string& path, const std::string& body = "") {
    return served_->Send(method, "/api/v1" + path, body);
  }

  // The groups as "config.json" holds them now.
  std::vector<tConfigGroup> FileGroups() {
    // Parsed afresh into a separate tConfig and not read from cfg_, so that a change made only in
    // memory cannot pass for a saved one.
    tConfig file;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has a result. The same holds for the helpers below.
    EXPECT_TRUE(lib::FromJSON(testutil::ReadFile(dir_.Path("config.json")), file).ok());
    return file.groups;
  }
  // Gives nullopt when the file has no such group. Several tests dereference the result at once,
  // so they must ask only for a group that is stored.
  std::optional<tConfigGroup> FileGroup(const std::string& uuid) {
    for (tConfigGroup& g : FileGroups())
      if (g.uuid == uuid) return g;
    return std::nullopt;
  }
  // Decodes the "group" member of a reply. When the body does not parse or has no such member, the
  // test is marked failed and an empty group comes back, so that the caller can run on.
  static tConfigGroup ReplyGroup(const kestova::testing::RoutedReply& r) {
    tConfigGroup g;
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    if (!v.ok()) return g;
    const json::Value* found = v->Find("group");
    EXPECT_NE(found, nullptr) << r.body;
    if (found == nullptr) return g;
    json::Value group = *found;
    EXPECT_TRUE(lib::FromValue(group, g).ok()) << r.body;
    return g;
  }
  // The stored Team B as the pages get it, to edit and send back.
  std::string TeamBAsShown() {
    // Takes the detail reply apart and writes only its "group" member out again, which is the
    // shape a PUT expects. An unusable reply gives "", on which the callers' substring checks
    // fail.
    auto r = Send("GET", std::string("/group/") + kTeamBUUID);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = json::Parse(r.body);
    if (!v.ok() || v->Find("group") == nullptr) return "";
    auto text = json::Serialize(*v->Find("group"));
    return text.ok() ? *text : "";
  }

  // The handlers hold pointers to the configuration, the clock and the log. Members are destroyed
  // in reverse order, so these stand before served_ in order to outlive the server.
  testutil::TempDir dir_;
  // Stands still unless a test advances it, which allows modifiedAt to be compared for equality
  // and not just for being recent.
  lib::FakeClock clock_{lib::Time::DateLocal(2025, 6, 1, 12, 0, 0)};
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  tConfig cfg_;
  int port_ = kestova::testing::FreePort();
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
  std::mutex mu_;
  std::vector<Notice> notices_;
};

// Follows one create through newGroupFrom: what is trimmed, what is dropped, which defaults are
// filled in, and where the group lands in the file.
TEST_F(GroupRoutesTest, CreateTrimsStoresAndSendsNothing) {
  // The spaces around the name and the slash at the end of the URL are there to be cut off. The
  // color is sent because a create does not take it over, so it must come back empty.
  auto r = Send("POST", "/group", R"({"name":" Team A ","serverUrl":"https://srv:51201/","color":"#ffffff"})");
  ASSERT_EQ(r.status, 201) << r.body;
  const tConfigGroup created = ReplyGroup(r);
  EXPECT_EQ(created.name, "Team A");
  EXPECT_EQ(created.serverUrl, "https://srv:51201");
  EXPECT_EQ(created.color, "");
  EXPECT_TRUE(lib::isValidUUID(created.uuid)) << created.uuid;
  EXPECT_EQ(created.modifiedAt, clock_.Now());
  // Also fixes the order of the keys: "status" first, then the group beginning with its "uuid".
  EXPECT_THAT(r.body, HasSubstr(R"({"status":"success","group":{"uuid":")"));

  const std::vector<tConfigGroup> file = FileGroups();
  // The two groups of kConfig plus the new one, which is appended and therefore found at index 2.
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2].uuid, created.uuid);
  EXPECT_EQ(file[2].name, "Team A");
  // The request says nothing about the scanner, so this port can only come from
  // applyGroupDefaults.
  EXPECT_EQ(file[2].datasourceFullpageScanner.acuant.httpPort, 10300);
  EXPECT_TRUE(Notices().empty());
  EXPECT_THAT(log_.text(), HasSubstr("API-Groups created new group: Team A (URL: https://srv:51201)"));

  auto list = Send("GET", "/group");
  EXPECT_EQ(list.status, 200);
  // The list keeps the stored order, so it opens with Default although a group was just added.
  EXPECT_THAT(list.body, HasSubstr(R"({"status":"success","groups":[{"uuid":")" + std::string(kDefaultUUID)));
}

// Each row is one refusal with its exact body. The long form carries "status":"error" and the
// short form only "error"; which one is used depends on the check that refuses and not just on the
// method.
TEST_F(GroupRoutesTest, RefusalsInBothFormsStoreNothing) {
  // Kept as raw bytes, so that the comparison after the loop would notice even a rewrite that
  // changed nothing but the layout.
  const std::string before = testutil::ReadFile(dir_.Path("config.json"));
  // One character over the limit of 40.
  const std::string k41(41, 'n');
  struct Case {
    const char* method;
    std::string path, body;
    int status;
    std::string reply;
  };
  const std::string team_b = std::string("/group/") + kTeamBUUID;
  // Some rows turn on letter case. "team b" collides with "Team B" because names are compared
  // folded, yet "default" is refused for Default because that name is compared exactly. A UUID in
  // upper case finds nothing, since UUIDs are matched as written.
  const Case cases[] = {
      {"POST", "/group", R"({"name":")" + k41 + R"(","serverUrl":"x"})", 400,
       R"({"status":"error","error":"group name must be 1-40 characters"})"},
      {"PUT", team_b, R"({"name":")" + k41 + R"("})", 400, R"({"error":"group name must be 1-40 characters"})"},
      {"POST", "/group", R"({"name":"team b","serverUrl":"x"})", 409,
       R"({"status":"error","error":"a group with this name already exists"})"},
      {"POST", "/group", R"({"name":"Team C"})", 400, R"({"status":"error","error":"server URL is required"})"},
      {"POST", "/group", R"({"name":"Team C","serverUrl":"x","desktop":{"windowsHotkey":"ctrl+c"}})", 400,
       R"({"error":"invalid Windows keyboard shortcut: this shortcut (Ctrl+C) is reserved by the system and cannot be overridden"})"},
      {"PUT", team_b, R"({"desktop":{"windowsHotkey":"ctrl+c"}})", 400,
       R"({"error":"invalid Windows keyboard shortcut: this shortcut (Ctrl+C) is reserved by the system and cannot be overridden"})"},
      {"PUT", std::string("/group/") + kDefaultUUID, R"({"name":"default"})", 403,
       R"({"error":"cannot change the name of the Default group"})"},
      {"DELETE", std::string("/group/") + kDefaultUUID, "", 403, R"({"error":"Default group cannot be deleted"})"},
      {"GET", "/group/0A1B2C3D-0000-4000-8000-000000000002", "", 404,
       R"({"status":"error","error":"Group not found"})"},
      {"PUT", "/group/0A1B2C3D-0000-4000-8000-000000000002", "{}", 404, R"({"error":"group not found"})"},
      {"DELETE", "/group/0A1B2C3D-0000-4000-8000-000000000002", "", 404, R"({"error":"group not found"})"},
      {"PUT", team_b, R"({"dataOutputApiServer":{"enabled":true,"port":80}})", 400,
       R"({"error":"API server port must be in the range 1024-65535"})"},
      {"POST", "/group", R"({"name":"Team C","serverUrl":[1]})", 400,
       R"({"status":"error","error":"invalid request format"})"},
  };
  for (const Case& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.body;
  }
  EXPECT_EQ(testutil::ReadFile(dir_.Path("config.json")), before);
  // The running configuration is looked at too: a refusal must not leave a half-made group or a
  // new name in memory.
  EXPECT_EQ(cfg_.groups.size(), 2u);
  EXPECT_EQ(cfg_.groups[1].name, "Team B");
  EXPECT_TRUE(Notices().empty());
  // The standard form is logged, the short form is not.
  EXPECT_THAT(log_.text(), HasSubstr("group name must be 1-40 characters"));
  EXPECT_THAT(log_.text(), ::testing::Not(HasSubstr("cannot change the name")));
}

// A change is checked in full before any of it is applied. The body holds a new name, a new color
// and an emptied dataset list, all acceptable, followed by one value that is not.
TEST_F(GroupRoutesTest, RefusedChangeLeavesEveryKey) {
  const tConfigGroup before = *FileGroup(kTeamBUUID);
  // Only retryDelay fails, being 0 where 1 to 60 is allowed. It is the very last check of
  // checkGroupChange, so everything else has already passed when the refusal comes.
  auto r = Send("PUT", std::string("/group/") + kTeamBUUID,
                R"({"name":"Renamed","color":"#000000","datasourceCzEdoklady":{"datasets":[]},)"
                R"("dataOutputApiClient":{"enabled":true,"url":"https://x/y","method":"POST","timeout":30,)"
                R"("retryOnFailure":true,"retryCount":3,"retryDelay":0}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"delay between attempts must be in the range 1-60 seconds"})");
  EXPECT_EQ(*FileGroup(kTeamBUUID), before);
  tConfigGroup running;
  {
    // Copies the running Team B, at index 1 as in kConfig, under the shared lock, and compares it
    // after the lock is released.
    std::shared_lock lock(cfg_.lock);
    running = cfg_.groups[1];
  }
  EXPECT_EQ(running, before);
}

TEST_F(GroupRoutesTest, ChangeAppliesDefaultsSavesAndNotifies) {
  struct Case {
    std::int64_t mrz, mobile, wantMrz, wantMobile;
  };
  // The two scores have different rules. The MRZ score is replaced by 80 when outside 60-100, so
  // 59 and 101 become 80 while 60 and 100 stay. The mobile reader's score is replaced only when it
  // is 0, so 59 and 1 stay.
  const Case cases[] = {{59, 59, 80, 59}, {60, 0, 60, 80}, {100, 100, 100, 100}, {101, 1, 80, 1}};
  for (const Case& c : cases) {
    // Gives each round its own time, so that a modifiedAt left over from the round before would be
    // noticed.
    clock_.Advance(std::chrono::seconds(1));
    auto r = Send("PUT", std::string("/group/") + kTeamBUUID,
                  lib::Sprintf(R"({"datasourceMrz":{"autoProcessMinScore":%d,"quendraLedIdle":{"color":""}},)"
                               R"("datasourceMobileReader":{"autoProcessMinScore":%d},)"
                               R"("datasourcePlMobywatel":{"locale":"en","apiKey":"********"}})",
                               c.mrz, c.mobile));
    ASSERT_EQ(r.status, 200) << r.body;
    const tConfigGroup g = *FileGroup(kTeamBUUID);
    EXPECT_EQ(g.datasourceMrz.autoProcessMinScore, c.wantMrz) << c.mrz;
    EXPECT_EQ(g.datasourceMobileReader.autoProcessMinScore, c.wantMobile) << c.mobile;
    // The empty color in the request marks the light as unset, which brings in the default color
    // and brightness together.
    EXPECT_EQ(g.datasourceMrz.quendraLedIdle, (tConfigLED{"#00FF00", 50}));
    EXPECT_EQ(g.datasourceFullpageScanner.acuant.httpPort, 10300);
    EXPECT_EQ(g.datasourceFullpageScanner.acuant.wsPort, 10301);
    EXPECT_EQ(g.modifiedAt, clock_.Now());
    EXPECT_EQ(g.name, "Team B");  // no name: the stored one stays
    EXPECT_EQ(g.color, "#abcdef");
    EXPECT_EQ(g.datasourcePlMobywatel.locale, "pl");  // never taken by a change
    EXPECT_EQ(g.datasourcePlMobywatel.pollingInterval, 3);
    // The request sent the mask for this key, so the stored key must have been put back before
    // saving.
    EXPECT_EQ(g.datasourcePlMobywatel.apiKey, "pl-key");
    EXPECT_EQ(ReplyGroup(r).datasourceMrz.autoProcessMinScore, c.wantMrz);
  }
  const Notice clients{"clients", kTeamBUUID, "NEW-CONFIG-AVAILABLE"};
  const Notice drivers{"drivers", kTeamBUUID, "NEW-CONFIG-AVAILABLE"};
  // Four accepted changes, each telling the desktops first and the drivers second, with nothing
  // sent twice.
  EXPECT_EQ(Notices(), (std::vector<Notice>{clients, drivers, clients, drivers, clients, drivers, clients, drivers}));
  EXPECT_THAT(log_.text(), HasSubstr("API-Groups updated group: Team B (URL: http://srv-1:51201)"));
}

// Covers the three ways a secret meets the mask: hidden in replies, kept when a change sends the
// mask back, and stored as empty when a create sends it.
TEST_F(GroupRoutesTest, SecretsAreMaskedAndKept) {
  const std::string shown = TeamBAsShown();
  EXPECT_THAT(shown, HasSubstr(R"("clientSecret":"********")"));
  EXPECT_THAT(shown, HasSubstr(R"("apiKey":"********")"));
  EXPECT_THAT(shown, HasSubstr(R"("authPassword":"********")"));
  EXPECT_THAT(shown, HasSubstr(R"("hereApiKey":"********")"));
  EXPECT_THAT(shown, HasSubstr(R"("tomtomApiKey":"********")"));
  // These are the five secrets set in kConfig. They are looked for in the list as well as in the
  // single group, since each route has to mask its own reply.
  for (const char* secret : {"mojeid-secret", "pl-key", "long-password", "here-key", "tomtom-key"}) {
    EXPECT_THAT(shown, ::testing::Not(HasSubstr(secret)));
    EXPECT_THAT(Send("GET", "/group").body, ::testing::Not(HasSubstr(secret)));
  }

  // The page's own reply sent back: the stored password still passes its
  // length check, and every stored secret stays.
  auto put = Send("PUT", std::string("/group/") + kTeamBUUID, shown);
  ASSERT_EQ(put.status, 200) << put.body;
  // The reply to a change is built from a group that holds the real secrets again, so it needs
  // masking just like a read.
  EXPECT_THAT(put.body, ::testing::Not(HasSubstr("long-password")));
  const tConfigGroup g = *FileGroup(kTeamBUUID);
  EXPECT_EQ(g.datasourceCzMojeId.clientSecret, "mojeid-secret");
  EXPECT_EQ(g.datasourcePlMobywatel.apiKey, "pl-key");
  EXPECT_EQ(g.dataOutputApiServer.authPassword, "long-password");
  EXPECT_EQ(g.addressValidation.hereApiKey, "here-key");
  EXPECT_EQ(g.addressValidation.tomtomApiKey, "tomtom-key");

  // A create stores the mask as nothing.
  auto post = Send("POST", "/group",
                   R"({"name":"Team C","serverUrl":"x","datasourceCzMojeId":{"clientSecret":"********"},)"
                   R"("addressValidation":{"hereApiKey":"new-key"}})");
  ASSERT_EQ(post.status, 201) << post.body;
  const tConfigGroup created = *FileGroup(ReplyGroup(post).uuid);
  // A new group has no stored value the mask could stand for, so the eight asterisks must not end
  // up as the secret itself.
  EXPECT_EQ(created.datasourceCzMojeId.clientSecret, "");
  EXPECT_EQ(created.addressValidation.hereApiKey, "new-key");
  EXPECT_THAT(post.body, HasSubstr(R"("hereApiKey":"********")"));
}

TEST_F(GroupRoutesTest, DeleteKeepsTheOrderOfTheOthers) {
  // Puts a group behind Team B, so that the delete takes one from the middle and both neighbours
  // can be checked.
  auto a = Send("POST", "/group", R"({"name":"Team A","serverUrl":"x"})");
  ASSERT_EQ(a.status, 201);
  auto r = Send("DELETE", std::string("/group/") + kTeamBUUID);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","message":"group has been deleted"})");
  const std::vector<tConfigGroup> file = FileGroups();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0].name, "Default");
  EXPECT_EQ(file[1].name, "Team A");
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(Send("GET", std::string("/group/") + kTeamBUUID).status, 404);
}

// A folder in place of the file makes every save fail.
TEST_F(GroupRoutesTest, AFailedSaveKeepsTheChangeRunningAndSendsNothing) {
  // The file has to go first, because mkdir fails on a name that already exists.
  ASSERT_EQ(std::remove(dir_.Path("config.json").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.Path("config.json").c_str(), 0755), 0);
  // Keeps the folder from being empty, so that a plain remove cannot clear it out of the way.
  testutil::WriteFile(dir_.Path("config.json/keep"), "x");
  auto put = Send("PUT", std::string("/group/") + kTeamBUUID, R"({"color":"#000000"})");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.body, R"({"error":"failed to save configuration"})");
  EXPECT_THAT(log_.text(), HasSubstr("API-Groups error while saving configuration: "));
  EXPECT_TRUE(Notices().empty());
  EXPECT_EQ(ReplyGroup(Send("GET", std::string("/group/") + kTeamBUUID)).color, "#000000");

  auto post = Send("POST", "/group", R"({"name":"Team C","serverUrl":"x"})");
  EXPECT_EQ(post.status, 500);
  EXPECT_EQ(Send("DELETE", std::string("/group/") + kTeamBUUID).status, 500);
  // Both failed requests took effect in the running configuration: Team C was added and Team B is
  // gone.
  auto list = Send("GET", "/group");
  EXPECT_THAT(list.body, HasSubstr("Team C"));
  EXPECT_THAT(list.body, ::testing::Not(HasSubstr("Team B")));
}

// Looking for the name and adding the group must be one step under the lock. If they were apart,
// both requests could find the name free and both would get 201.
TEST_F(GroupRoutesTest, ConcurrentCreatesOfOneName) {
  for (int round = 0; round < 5; ++round) {
    // A fresh name for each round, so that a 409 can only come from the other thread and not from
    // an earlier round.
    const std::string body = lib::Sprintf(R"({"name":"Parallel %d","serverUrl":"x"})", round);
    std::atomic<int> go{0};
    kestova::testing::RoutedReply replies[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::thread([&, i] {
        // Each thread counts itself in and waits for the other, so that the two requests start as
        // close together as possible.
        ++go;
        while (go.load() < 2) std::this_thread::yield();
        // Each thread writes only its own slot, and the slots are read after both joins, so no
        // lock is needed.
        replies[i] = Send("POST", "/group", body);
      });
    }
    for (auto& t : threads) t.join();
    // Either thread may win, so the two statuses are compared without regard to order.
    std::multiset<int> statuses = {replies[0].status, replies[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{201, 409})) << replies[0].body << " " << replies[1].body;
  }
  // Two groups from kConfig and one winner from each of the five rounds.
  EXPECT_EQ(FileGroups().size(), 7u);
}

}  // namespace
}  // namespace kestova::server
