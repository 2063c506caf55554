// The call chain behind both services, exercised by real gRPC clients over
// loopback against a real system database file.
#include "server/devicelink/chain.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/peer_addresses.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// Listed first in the test configuration, which is where the tests expect new devices to land.
constexpr const char* kDefaultGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
// Gives the configuration a second group, so that one remains when a test deletes the default.
constexpr const char* kOtherGroup = "5d0c5c6e-8f0a-4c1e-9a51-2b7f3c9d4e10";

// Answers GetConfig and the desktop's Events with the caller that the
// chain resolved, and GetDataSources as a method the server does not serve;
// a test may hold the stream open until released, or run code inside the
// handler.
class EchoingDesktop : public grpcDesktop {
 public:
  using grpcDesktop::grpcDesktop;
  // This method needs a heartbeat, so its UNIMPLEMENTED answer doubles as a sign that a call got
  // past the authorisation and reached the handler.
  grpc::Status GetDataSources(const CallerIdentity&, grpc::ServerContextBase*, const ::Empty*,
                              ::DataSourcesResponse*) override {
    return proto::MethodNotImplemented("GetDataSources");
  }
  // Replies with the resolved id, group name and type, as in "W1 Default DESKTOP", so a test can
  // read from the client what the chain put into the caller.
  grpc::Status GetConfig(const CallerIdentity& caller, grpc::ServerContextBase*, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    const deviceContext& dc = caller.Device;
    reply->set_configjson(dc.DeviceID + " " + dc.Group.name + " " + dc.DeviceType);
    std::function<void(const CallerIdentity&)> hook;
    {
      // The hook is copied under the lock and called after it is released, so a slow hook does not
      // hold up SetSeen or other calls.
      std::lock_guard lock(mu_);
      hook = seen_;
    }
    if (hook) hook(caller);
    return grpc::Status::OK;
  }
  // The reactor belongs to itself once returned: it deletes itself in Done.
  proto::EventsReactor<CallerIdentity>* NewEvents(grpc::CallbackServerContext*) override { return new Echo(this); }
  // Set while the server runs: the stream reaches the hook only through the
  // network, an order ThreadSanitizer cannot see, so it is handed over under
  // a lock.
  void SetInside(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    inside_ = std::move(hook);
  }
  std::function<void()> Inside() {
    std::lock_guard lock(mu_);
    return inside_;
  }
  // The caller of each GetConfig, handed over the same way.
  void SetSeen(std::function<void(const CallerIdentity&)> hook) {
    std::lock_guard lock(mu_);
    seen_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::function<void()> inside_;                       // guarded by mu_
  std::function<void(const CallerIdentity&)> seen_;  // guarded by mu_

  // The stream: a greeting with the caller's id, the hook once it went
  // out, then reads until the client ends its side.
  class Echo final : public proto::EventsReactor<CallerIdentity> {
   public:
    // The owner must outlive its streams; the fixture declares the server after the service, so
    // the server is destroyed first.
    explicit Echo(EchoingDesktop* owner) : owner_(owner) {}
    // Runs only when the chain has let the stream through, so a client that reads the greeting
    // knows that its device was resolved.
    grpc::Status Open(const CallerIdentity& caller) override {
      // The message is a member because StartWrite keeps using it until WriteDone.
      out_.set_message("hello " + caller.Device.DeviceID);
      StartWrite(&out_);
      return grpc::Status::OK;
    }
    // No read is started before the hook has returned. The client's end of stream is therefore
    // noticed only afterwards, and a hook can change the connection table knowing that the
    // stream's end work has not yet run.
    void WriteDone(bool) override {
      if (auto hook = owner_->Inside()) hook();
      StartRead(&in_);
    }
    // What the client sends is ignored. A failed read means that it has ended its side or is gone,
    // and the stream then ends with OK.
    void ReadDone(bool ok) override {
      if (ok) {
        StartRead(&in_);
      } else {
        End(grpc::Status::OK);
      }
    }
    // The last callback gRPC makes on a reactor, so nothing uses the object after this.
    void Done() override { delete this; }

   private:
    EchoingDesktop* owner_;
    ::Event out_, in_;
  };
};

// Builds the whole path for each test: configuration file, database, registry, chain, both
// services and a server on a loopback port. Tests act as clients and then look into the table, the
// database and the log files directly.
class ChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment comes first, since it points the configuration at the temporary directory;
    // the file has to be written before Load reads it.
    cfg_.env = testing::TestConfigEnvironment(dir_.path(), &clock_);
    testutil::WriteFile(dir_.Path("config.json"), lib::Sprintf(R"({
  "groups": [
    {"uuid": "%s", "name": "Default"},
    {"uuid": "%s", "name": "Pobočka"}
  ]
})",
                                                               kDefaultGroup, kOtherGroup));
    ASSERT_TRUE(cfg_.Load().ok());

    appLog_ = FileLogger("application.log");
    grpcLog_ = FileLogger("grpc.log");

    SystemDatabaseOptions dbo;
    dbo.Logger = appLog_.get();
    dbo.Clock = &clock_;
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());

    DeviceRegistry::Options ro;
    ro.DB = db_.get();
    ro.Config = &cfg_;
    ro.Logger = appLog_.get();
    ro.Clock = &clock_;
    // Connects the registry to the connection table: this is how a heartbeat check can see the
    // activity that the tracker step has just recorded.
    ro.ConnectionActivity = [this](std::string_view key) { return conns_.LastActivity(key); };
    registry_ = std::make_unique<DeviceRegistry>(std::move(ro));

    GRPCCallChainOptions co;
    co.Config = &cfg_;
    co.Devices = registry_.get();
    co.Connections = &conns_;
    co.AppLog = appLog_.get();
    co.GRPCLog = grpcLog_.get();
    co.Stats = &stats_;
    co.Clock = &clock_;
    // Parent of the contexts of stream entries, cancelled in TearDown.
    co.Root = root_;
    chain_ = std::make_unique<GRPCCallChain>(co);

    DeviceLinkDeps deps;
    deps.Config = &cfg_;
    deps.DB = db_.get();
    deps.Devices = registry_.get();
    deps.Connections = &conns_;
    deps.Logger = appLog_.get();
    desktop_ = std::make_unique<EchoingDesktop>(chain_.get(), deps);
    driver_ = std::make_unique<grpcDesktopDriver>(chain_.get(), deps);
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port. gRPC writes the number to port_ in BuildAndStart,
    // so the channel can only be created after that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(desktop_.get());
    b.RegisterService(driver_.get());
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel(lib::Sprintf("127.0.0.1:%d", port_), grpc::InsecureChannelCredentials());
    desktopStub_ = ::Desktop::NewStub(channel_);
    driverStub_ = ::DesktopDriver::NewStub(channel_);
  }

  // The server stops first, with a deadline of now that cancels calls still running, so that no
  // handler is using the registry when it stops.
  void TearDown() override {
    server_->Shutdown(std::chrono::system_clock::now());
    registry_->Stop();
    cancelRoot_();
  }

  logging::LoggerPtr FileLogger(const std::string& name) { return testutil::FileLogger(dir_.path(), name); }
  std::string AppLog() { return testutil::ReadFile(dir_.Path("logs/application.log")); }
  std::string GRPCLog() { return testutil::ReadFile(dir_.Path("logs/grpc.log")); }

  // What a test client sends about itself. An empty field is left out of the metadata altogether,
  // which is how tests make calls that lack an id or a class.
  struct Meta {
    std::string id, cls, host, type;
  };
  static void AddMeta(grpc::ClientContext& ctx, const Meta& m) {
    if (!m.id.empty()) ctx.AddMetadata("x-device-id", m.id);
    if (!m.cls.empty()) ctx.AddMetadata("x-class", m.cls);
    if (!m.host.empty()) ctx.AddMetadata("x-hostname", m.host);
    if (!m.type.empty()) ctx.AddMetadata("x-device-type", m.type);
    // Anything but the exact class "DRIVER" is sent with the desktop's name, including a missing
    // or misspelt class.
    ctx.AddMetadata("x-app-name", m.cls == "DRIVER" ? "Kestova-Desktop-Driver" : "Kestova-Desktop");
    ctx.AddMetadata("x-app-version", "1.0.0");
  }
  static Meta DesktopMeta(std::string id, std::string host = "pc1", std::string type = "DESKTOP") {
    return {std::move(id), "DESKTOP", std::move(host), std::move(type)};
  }
  static Meta DriverMeta(std::string id, std::string host) { return {std::move(id), "DRIVER", std::move(host), "DRIVER"}; }

  // `reply` is written even when the call fails, and is then empty.
  grpc::Status GetConfig(const Meta& m, std::string* reply = nullptr) {
    grpc::ClientContext ctx;
    AddMeta(ctx, m);
    ::DesktopConfigResponse res;
    grpc::Status st = desktopStub_->GetConfig(&ctx, ::Empty(), &res);
    if (reply) *reply = res.configjson();
    return st;
  }
  grpc::Status GetDataSources(const Meta& m) {
    grpc::ClientContext ctx;
    AddMeta(ctx, m);
    ::DataSourcesResponse res;
    return desktopStub_->GetDataSources(&ctx, ::Empty(), &res);
  }
  grpc::Status DriverGetConfig(const Meta& m) {
    grpc::ClientContext ctx;
    AddMeta(ctx, m);
    ::DesktopConfigResponse res;
    return driverStub_->GetConfig(&ctx, ::Empty(), &res);
  }
  // A missing record fails the test but does not stop it: the caller goes on with an empty record,
  // and its own checks then show what was expected.
  tDeviceDatabaseClient Device(const std::string& id) {
    auto d = GetDevice(*db_, id);
    EXPECT_TRUE(d.ok()) << id;
    return d.ok() ? *d : tDeviceDatabaseClient{};
  }

  testutil::TempDir dir_;
  // Stands still unless a test advances it, so idle times come out exact, whatever the real speed
  // of the run.
  lib::FakeClock clock_{lib::Time::DateLocal(2026, 3, 2, 9, 30)};
  tConfig cfg_;
  logging::LoggerPtr appLog_, grpcLog_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<DeviceRegistry> registry_;
  GRPCConnections conns_;
  NetworkStats stats_;
  lib::ContextPtr root_;
  lib::CancelFunc cancelRoot_;
  // The order of these members matters: they are destroyed from the bottom up, so stubs and
  // channel go first, then the server, then the services it calls, and last the chain those
  // services use.
  std::unique_ptr<GRPCCallChain> chain_;
  std::unique_ptr<EchoingDesktop> desktop_;
  std::unique_ptr<grpcDesktopDriver> driver_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::Desktop::Stub> desktopStub_;
  std::unique_ptr<::DesktopDriver::Stub> driverStub_;

 public:
  ChainTest() { std::tie(root_, cancelRoot_) = lib::WithCancel(lib::Background()); }
};

TEST_F(ChainTest, FirstCallRegistersTheDesktopInTheDefaultGroupAndIsLoggedWithItsOutcome) {
  // A single call covers both halves: registration creates the record, and the authorisation of
  // the same call already finds it, or the answer would not be the handler's.
  grpc::Status st = GetDataSources(DesktopMeta("W1"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "method GetDataSources not implemented");

  tDeviceDatabaseClient w1 = Device("W1");
  EXPECT_EQ(w1.Group, kDefaultGroup);
  EXPECT_EQ(w1.Type, "DESKTOP");
  EXPECT_THAT(w1.RemoteAddr, ContainsRegex("^127\\.0\\.0\\.1:[0-9]+$"));
  EXPECT_THAT(AppLog(), HasSubstr("[INFO] Desktop device W1 automatically registered via interceptor"));
  EXPECT_THAT(GRPCLog(), ContainsRegex("\\[WARNING\\] /Desktop/GetDataSources - [0-9.]+(ns|µs|ms|s) - "
                                       "code=Unimplemented message=method GetDataSources not implemented\r\n"));

  // The unary call's entry outlives it, refreshed and idle.
  auto entry = conns_.Get("W1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->RequestCount, 1);
  // Set while the call ran and cleared by the tracker's second locked section.
  EXPECT_EQ(entry->CurrentMethod, "");
  EXPECT_EQ(entry->RemoteAddr, w1.RemoteAddr);
  EXPECT_EQ(entry->DeviceID(), "W1");
  EXPECT_EQ(entry->Hostname(), "pc1");
  // The client sent no such entry that the server could see; this is the fallback that the chain
  // fills in.
  EXPECT_EQ(entry->Metadata().at("content-type"), "application/grpc");
  EXPECT_EQ(stats_.GetSnapshot().TotalGRPCRequests, 1);

  // The next call is authorised and its handler sees the resolved caller.
  std::string reply;
  ASSERT_TRUE(GetConfig(DesktopMeta("W1"), &reply).ok());
  EXPECT_EQ(reply, "W1 Default DESKTOP");
  // A successful call is logged with its duration alone, so the line ends right after the unit.
  EXPECT_THAT(GRPCLog(), ContainsRegex("\\[INFO\\] /Desktop/GetConfig - [0-9.]+(ns|µs|ms|s)\r\n"));
  // The second call found the entry of the first and raised its count instead of making another.
  EXPECT_EQ(conns_.Get("W1")->RequestCount, 2);
}

// The first two cases stop at the tracker, the third at the authorisation. The different status
// codes show which step refused the call.
TEST_F(ChainTest, CallsWithoutIdentityOrWithAnUnknownClassAreRefused) {
  struct Case {
    const char* name;
    Meta meta;
    grpc::StatusCode code;
    const char* message;
    const char* appLogLine;  // "" when none
  } cases[] = {
      {"no class", {"W1", "", "pc1", "DESKTOP"}, grpc::StatusCode::INVALID_ARGUMENT,
       "Missing required metadata: x-device-id and x-class are required", ""},
      {"no device id", {"", "DESKTOP", "pc1", "DESKTOP"}, grpc::StatusCode::INVALID_ARGUMENT,
       "Missing required metadata: x-device-id and x-class are required", ""},
      {"lower-case class", {"W2", "desktop", "pc2", "DESKTOP"}, grpc::StatusCode::UNAUTHENTICATED,
       "Invalid device class", "GRPC-Authorization: Unknown device class 'desktop' for method /Desktop/GetConfig"},
  };
  for (const Case& c : cases) {
    grpc::Status st = GetConfig(c.meta);
    EXPECT_EQ(st.error_code(), c.code) << c.name;
    EXPECT_EQ(st.error_message(), c.message) << c.name;
    if (*c.appLogLine) {
      EXPECT_THAT(AppLog(), HasSubstr(std::string("[WARNING] ") + c.appLogLine)) << c.name;
    }
    EXPECT_THAT(GRPCLog(), HasSubstr(lib::Sprintf("message=%s", c.message))) << c.name;
  }
  // Logged as warnings and counted; nothing was registered, but the tracker
  // recorded the caller with the unknown class.
  EXPECT_THAT(GRPCLog(), Not(HasSubstr("[ERROR]")));
  // Three calls, three counts: the stats step sits outside both steps that refuse.
  EXPECT_EQ(stats_.GetSnapshot().TotalGRPCRequests, 3);
  EXPECT_FALSE(GetDevice(*db_, "W1").ok());
  EXPECT_FALSE(GetDevice(*db_, "W2").ok());
  // The tracker asks only for a class that is not empty, so "desktop" gets an entry before the
  // authorisation turns it down. The call without a class was refused before the table was
  // touched.
  EXPECT_NE(conns_.Get("W2"), nullptr);
  EXPECT_EQ(conns_.Get("W1"), nullptr);
  EXPECT_THAT(AppLog(), Not(HasSubstr("automatically registered")));
}

// Follows the key under which a caller is stored: the bare id for a desktop, "id:DRIVER" for a
// driver, "server/client" for a terminal session.
TEST_F(ChainTest, DesktopsSessionsAndDriversAreKeptUnderTheirCompositeIds) {
  ASSERT_TRUE(GetConfig(DesktopMeta("PC1", "pc1")).ok());
  // The same id as the desktop before it; the suffix keeps the two records apart.
  ASSERT_TRUE(DriverGetConfig(DriverMeta("PC1", "pc1")).ok());
  EXPECT_EQ(Device("PC1").Hostname, "PC1");
  tDeviceDatabaseClient drv = Device("PC1:DRIVER");
  EXPECT_EQ(drv.Type, "DRIVER");
  EXPECT_EQ(drv.ParentDeviceID, "PC1");
  EXPECT_NE(conns_.Get("PC1:DRIVER"), nullptr);
  // The log names the id as it was sent, not the suffixed key.
  EXPECT_THAT(AppLog(), HasSubstr("Driver device PC1 automatically registered via interceptor"));

  // A terminal server first calls as a plain desktop, then from a session:
  // the session record replaces the plain one.
  ASSERT_TRUE(GetConfig(DesktopMeta("SRV", "srv")).ok());
  std::string reply;
  ASSERT_TRUE(GetConfig(DesktopMeta("SRV/CLIENT7", "srv", "TERMINAL_SERVER"), &reply).ok());
  EXPECT_EQ(reply, "SRV/CLIENT7 Default TERMINAL_SERVER");
  EXPECT_FALSE(GetDevice(*db_, "SRV").ok());
  EXPECT_EQ(Device("SRV/CLIENT7").ClientHostname, "CLIENT7");
  // A plain desktop type with a session part is taken as that session too.
  ASSERT_TRUE(GetConfig(DesktopMeta("SRV/CLIENT7", "srv", "DESKTOP"), &reply).ok());
  EXPECT_EQ(reply, "SRV/CLIENT7 Default TERMINAL_SERVER");

  // The driver on the client machine belongs to that session.
  EXPECT_TRUE(DriverGetConfig(DriverMeta("CL7", "client7")).ok());
  EXPECT_EQ(Device("CL7:DRIVER").ParentDeviceID, "SRV/CLIENT7");
}

// The handler gets what the chain parsed and resolved: the metadata as the
// call sent it, the client address and the device, so it reads no
// metadata of its own.
TEST_F(ChainTest, TheHandlerGetsTheCallersIdentityAsTheChainFoundIt) {
  // The handler's thread hands its callers over under a lock: the call's
  // answer orders them before the reads below, through the network, which
  // ThreadSanitizer cannot see.
  std::mutex mu;
  std::vector<CallerIdentity> callers;  // guarded by mu
  desktop_->SetSeen([&](const CallerIdentity& c) {
    std::lock_guard lock(mu);
    callers.push_back(c);
  });
  ASSERT_TRUE(GetConfig(DesktopMeta("SRV/CLIENT7", "srv", "DESKTOP")).ok());
  ASSERT_TRUE(GetConfig(DesktopMeta("W5", "pc5", "Computer")).ok());
  // Copied under the lock, so that the checks below read a list that no handler thread can still
  // be changing.
  std::vector<CallerIdentity> seen;
  {
    std::lock_guard lock(mu);
    seen = callers;
  }
  // An ASSERT, because the lines below index both elements.
  ASSERT_EQ(seen.size(), 2u);

  const CallerIdentity& session = seen[0];
  EXPECT_EQ(session.Sent.DeviceID, "SRV/CLIENT7");
  EXPECT_EQ(session.Sent.Class, "DESKTOP");
  EXPECT_EQ(session.Sent.Hostname, "srv");
  EXPECT_EQ(session.Sent.DeviceType, "DESKTOP");
  EXPECT_EQ(session.Sent.AppName, "Kestova-Desktop");
  EXPECT_EQ(session.Sent.AppVersion, "1.0.0");
  EXPECT_THAT(session.Peer, ContainsRegex("^127\\.0\\.0\\.1:[0-9]+$"));
  // The address in the caller and the one stored at registration come from the same call, so even
  // the port agrees.
  EXPECT_EQ(session.Peer, Device("SRV/CLIENT7").RemoteAddr);
  // The device is the resolved session, not what was sent.
  EXPECT_EQ(session.Device.DeviceID, "SRV/CLIENT7");
  EXPECT_EQ(session.Device.DeviceType, "TERMINAL_SERVER");
  EXPECT_EQ(session.Device.DeviceHostname, "CLIENT7");
  EXPECT_EQ(session.Device.GroupUUID, kDefaultGroup);

  // The stored host name is upper case; the sent one stays as it was.
  EXPECT_EQ(seen[1].Sent.DeviceType, "Computer");
  EXPECT_EQ(seen[1].Sent.Hostname, "pc5");
  EXPECT_EQ(seen[1].Device.DeviceID, "W5");
  EXPECT_EQ(seen[1].Device.DeviceHostname, "PC5");
}

// The first call registers the device in the default group; then that group disappears from the
// configuration while the stored record still names it. The record exists, so the second call does
// not register again and fails when its group is looked up.
TEST_F(ChainTest, ADeviceOfADeletedGroupIsNotFound) {
  ASSERT_TRUE(GetConfig(DesktopMeta("W3")).ok());
  {
    // The server is running and its threads read the groups, so the change is made under the
    // configuration's lock.
    std::unique_lock lock(cfg_.lock);
    // Removes the default group, the first in the file.
    cfg_.groups.erase(cfg_.groups.begin());
  }
  grpc::Status st = GetConfig(DesktopMeta("W3"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "Device group not found");
  EXPECT_THAT(AppLog(), HasSubstr(lib::Sprintf("GRPC-/Desktop/GetConfig: group %s for device W3 not found in config",
                                               kDefaultGroup)));
}

// Ten minutes pass between the calls, and GetDataSources needs a heartbeat. It gets through
// because the tracker stamps the entry before the authorisation checks it; with the two steps
// swapped, the check would find activity ten minutes old.
TEST_F(ChainTest, AnOldRecordPassesTheHeartbeatCheckBecauseTheCallRefreshedItsEntry) {
  ASSERT_TRUE(GetConfig(DesktopMeta("W4")).ok());
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(GetDataSources(DesktopMeta("W4")).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_THAT(AppLog(), Not(HasSubstr("invalid heartbeat")));
}

TEST_F(ChainTest, AStreamSeesItsCallerAndItsEntryGoesWhenTheStreamCloses) {
  std::promise<void> inside;
  // Runs on a server thread while the stream is held open, the one moment when its entry is sure
  // to be there with a live context.
  desktop_->SetInside([&] {
    auto e = conns_.Get("W5");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->RequestCount, 1);
    EXPECT_FALSE(e->ctx->Done());
    inside.set_value();
  });
  grpc::ClientContext ctx;
  AddMeta(ctx, DesktopMeta("W5"));
  auto stream = desktopStub_->Events(&ctx);
  ::Event ev;
  ASSERT_TRUE(stream->Read(&ev));
  EXPECT_EQ(ev.message(), "hello W5");
  // The greeting can reach the client before the hook has finished, so the test waits for it
  // before ending the stream.
  inside.get_future().wait();
  // Keeps the entry alive after it leaves the table, so that its context can still be checked
  // below.
  auto entry = conns_.Get("W5");
  // Makes the server's pending read fail, which ends the stream and starts its end work.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_TRUE(testutil::WaitUntil([&] { return conns_.Get("W5") == nullptr; })) << "the entry stays";
  EXPECT_TRUE(entry->ctx->Done());
  EXPECT_THAT(GRPCLog(), HasSubstr("[INFO] GRPC connection removed (connection monitor): W5\r\n"));
  // Streams are neither logged nor counted as calls.
  EXPECT_THAT(GRPCLog(), Not(HasSubstr("/Desktop/Events -")));
  EXPECT_EQ(stats_.GetSnapshot().TotalGRPCRequests, 0);
}

// The hook puts another entry under the same key while the stream is open, as a quick reconnect
// would. The stream's end must then remove nothing.
TEST_F(ChainTest, AStreamEndingAfterItsEntryWasReplacedLeavesTheNewEntry) {
  GRPCConnectionInfoPtr replacement;
  desktop_->SetInside([&] {
    replacement = std::make_shared<GRPCConnectionInfo>();
    replacement->ConnectionID = "W6";
    replacement->LastActivity = clock_.Now();
    conns_.Replace(replacement);
  });
  grpc::ClientContext ctx;
  AddMeta(ctx, DesktopMeta("W6"));
  auto stream = desktopStub_->Events(&ctx);
  ::Event ev;
  ASSERT_TRUE(stream->Read(&ev));
  stream->WritesDone();
  // The status comes only once the handler, and the chain around it, has
  // returned: the stream's end has been dealt with when Finish returns.
  EXPECT_TRUE(stream->Finish().ok());
  // Compares pointers, not keys: both entries are called "W6", and only the object tells them
  // apart.
  EXPECT_EQ(conns_.Get("W6"), replacement);
  EXPECT_THAT(GRPCLog(), Not(HasSubstr("connection monitor): W6")));
}

TEST_F(ChainTest, AStreamThatIsRefusedRemovesTheEntryItMade) {
  grpc::ClientContext ctx;
  AddMeta(ctx, {"W7", "DESKTOP", "pc7", "DESKTOP"});
  // Registration fails but does not stop the call, so the tracker still makes an entry before the
  // authorisation refuses the unknown device. That entry has to go although the stream never
  // opened and no `close` will run.
  ctx.AddMetadata("x-group-request", "not-a-uuid");  // registration fails: never authorised
  auto stream = desktopStub_->Events(&ctx);
  ::Event ev;
  // No greeting arrives, because the reactor's Open is never reached.
  EXPECT_FALSE(stream->Read(&ev));
  grpc::Status st = stream->Finish();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "Device is not authorized");
  EXPECT_THAT(AppLog(), HasSubstr("[WARNING] Automatic registration failed for Desktop device W7: "
                                  "invalid group UUID format: not-a-uuid"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return conns_.Get("W7") == nullptr; })) << "the entry stays";
}

// W8 calls at 0 s and W9 at 30 s; the clean-up runs at 61 s with a limit of 60 s. W8 has been idle
// for 61 s and goes, W9 for 31 s and stays.
TEST_F(ChainTest, UnaryEntriesStayUntilTheyHaveBeenIdleLongerThanTheStaleTime) {
  ASSERT_TRUE(GetConfig(DesktopMeta("W8")).ok());
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(GetConfig(DesktopMeta("W9")).ok());
  // Held so that its context can be checked once the table has dropped the entry.
  auto w8 = conns_.Get("W8");
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(cleanupStaleGRPCConnections(conns_, std::chrono::seconds(60), clock_, grpcLog_.get()), 1);
  EXPECT_EQ(conns_.Get("W8"), nullptr);
  EXPECT_NE(conns_.Get("W9"), nullptr);
  // A unary entry's context hangs on no call and no root, so it ends here because the clean-up
  // ended it.
  EXPECT_TRUE(w8->ctx->Done());
  EXPECT_THAT(GRPCLog(), HasSubstr("[DEBUG] Cleaned up inactive GRPC connection: W8 (inactive for 1m1s)\r\n"));
}

// The outcome table of the call log, on the logging step alone.
TEST_F(ChainTest, TheCallLogWritesEachOutcomeAtItsLevel) {
  // One handler outcome with the log level and the line ending it should produce. Code 17 lies
  // just past gRPC's last known code and stands for numbers the log has no name for.
  struct Case {
    std::function<grpc::Status()> handler;
    const char* level;
    const char* tail;  // after the duration
  } cases[] = {
      {[] { return grpc::Status::OK; }, "INFO", ""},
      {[] { return grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"); }, "WARNING", " - code=NotFound message=gone"},
      {[] { return grpc::Status(grpc::StatusCode::CANCELLED, "x"); }, "WARNING", " - code=Canceled message=x"},
      {[] { return grpc::Status(grpc::StatusCode::INTERNAL, "boom"); }, "ERROR", " - code=Internal message=boom"},
      {[] { return grpc::Status(static_cast<grpc::StatusCode>(17), "odd"); }, "INFO", " - code=Code(17) message=odd"},
      {[]() -> grpc::Status { throw std::runtime_error("handler fault"); }, "ERROR", " - error=handler fault"},
  };
  for (const Case& c : cases) {
    CallInfo call;
    call.method = "/Desktop/GetConfig";
    // Calls the step directly, with no server, no context and none of the other steps around it.
    grpc::Status st = chain_->logging(call, [&](CallInfo&) { return c.handler(); });
    std::string log = GRPCLog();
    // Cuts out the last line. The search starts three characters before the end, ahead of the
    // final line break, and so finds the break before it: in "a\r\nb\r\n" (6 characters) it starts
    // at 3, finds 1, and the line begins at 3.
    std::string last = log.substr(log.rfind("\r\n", log.size() - 3) + 2);
    EXPECT_THAT(last, ContainsRegex(lib::Sprintf("\\[%s\\] /Desktop/GetConfig - [0-9.]+(ns|µs|ms|s)", c.level)))
        << c.tail;
    EXPECT_THAT(last, ::testing::EndsWith(std::string(c.tail) + "\r\n"));
  }
  CallInfo call;
  call.method = "/Desktop/GetConfig";
  // Checks what the client would get: the exception stays inside the step and comes back as a
  // status.
  EXPECT_EQ(chain_->logging(call, [](CallInfo&) -> grpc::Status { throw std::runtime_error("x"); }).error_code(),
            grpc::StatusCode::UNKNOWN);
}

TEST(RequiresHeartbeatTest, ExactlyTheSevenLiveMethods) {
  // Spelled out again rather than taken from the chain's table, so that a change to the table
  // fails here until it is made in both places.
  for (const char* m : {"/Desktop/GetDataSources", "/Desktop/StartOnlineTransaction", "/Desktop/GetCurrentCzEdokladyQR",
                        "/Desktop/RegenerateCzEdokladyQR", "/Desktop/GetCzEdokladyQRPrintReport",
                        "/DesktopDriver/SendMRZData", "/DesktopDriver/SendFullpageScannerData"})
    EXPECT_TRUE(requiresHeartbeat(m)) << m;
  // The lower-case name shows that case counts. The empty one would match if the table had an
  // unfilled slot.
  for (const char* m : {"/Desktop/GetConfig", "/Desktop/Events", "/DesktopDriver/Events", "/DesktopDriver/GetConfig",
                        "/desktop/getdatasources", ""})
    EXPECT_FALSE(requiresHeartbeat(m)) << m;
}

// Covers the order of the lookups: the peer table first, then the two IP schemes, then the text as
// it is.
TEST(CallPeerAddressTest, TakesTheFrontDoorAddressOrTheAddressPart) {
  GRPCPeerAddresses peers;
  peers.Register(12, 1, "10.0.0.7:50412");
  // Descriptor 12 was registered above, so "fd:12" gives the client's address as the front door
  // saw it.
  EXPECT_EQ(CallPeerAddress("fd:12", &peers), "10.0.0.7:50412");
  EXPECT_EQ(CallPeerAddress("ipv4:127.0.0.1:4000", &peers), "127.0.0.1:4000");
  // Needs no peer table; the escaped brackets %5B and %5D come back as "[" and "]".
  EXPECT_EQ(CallPeerAddress("ipv6:%5B::1%5D:4000", nullptr), "[::1]:4000");
  EXPECT_EQ(CallPeerAddress("", &peers), "");
}

}  // namespace
}  // namespace kestova::server
