// The device link as the server program wires it, on a real system
// database file and a real gRPC server on loopback, for tests and
// benchmarks. The clients reach it through a bare gRPC port, or through
// the server's one port over TLS (`frontDoor`): the serve loop terminates
// TLS and hands the connections to gRPC, as the program serves them.
//
//   testing::DeviceLinkHarness h({.configJSON = R"({"groups": [...]})"});
//   auto desktop = h.Desktop("W1", "pc1");          // stub with the desktop's metadata
//   auto events = desktop.OpenEvents();             // first message: HEARTBEAT
//   h.streams().notifyDesktopTransaction("W1", "TRANSACTION-CONFIRM", {});
//   std::string log = h.AppLog();                   // logs/application.log
//
// Saving transactions follows the configuration ("saveTransactions"); the
// `prepare` option puts files into the data folder first ("faces/F.png"
// for the engine's placeholder portraits).
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/time.h"
#include "logging/logger.h"
#include "proto/Kestova-Server.grpc.pb.h"
#include "testutil/testutil.h"

namespace kestova::lib {
class WorkerPool;
}

namespace kestova::server {
struct tConfig;
struct ConfigEnvironment;
class tSystemDatabase;
class DeviceRegistry;
class GRPCConnections;
class EventStreams;
class TransactionStore;
class TransactionProcessor;
class DriverQueueManager;
class GRPCCallChain;
class CertificateStore;
class SystemCertificateDatabase;
class grpcDesktop;
class grpcDesktopDriver;
class GRPCPeerAddresses;
}  // namespace kestova::server

namespace kestova::testing {

class TestServer;

struct DeviceLinkHarnessOptions {
  std::string configJSON;  // "config.json" of the data folder
  // The queue worker's confirmation wait and poll.
  std::chrono::milliseconds confirmationTimeout = std::chrono::seconds(300);
  std::chrono::milliseconds queuePoll = std::chrono::milliseconds(500);
  logging::Level level = logging::kDebug;
  // Extra set-up of the data folder before the server parts start.
  std::function<void(const std::string& dataDir)> prepare{};
  // The clients connect with TLS credentials to the front door (the serve
  // loop on 127.0.0.1, port 0) instead of a bare gRPC port.
  bool frontDoor = false;
  // The bare gRPC port on 127.0.0.1; 0 picks a free one. A fixed port lets
  // a client start before the server, or outlive a restart.
  int port = 0;
};

// One workstation program's view of the server: stubs with its metadata.
// The sample passport's two lines that the tests and benchmarks read.
inline constexpr const char* kSampleTD3[] = {"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                                             "L898902C36UTO7408122F1204159ZE184226B<<<<<10"};

class Client {
 public:
  Client(std::shared_ptr<grpc::Channel> channel, std::vector<std::pair<std::string, std::string>> metadata);
  void Apply(grpc::ClientContext& ctx) const;
  ::Desktop::Stub& desktop() { return *desktop_; }
  ::DesktopDriver::Stub& driver() { return *driver_; }
  // A driver's SendMRZData of these lines from reader "quendra".
  grpc::Status SendMRZ(const std::vector<std::string>& lines = {kSampleTD3[0], kSampleTD3[1]});

  // An open Events stream of this client.
  class Events {
   public:
    Events(Client& c, bool driver);
    ~Events();
    // The next message's JSON text, or "" when the stream ended or nothing
    // came within `timeout`.
    std::string Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The next message whose "Message" is not HEARTBEAT.
    std::string NextEvent(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool Send(const std::string& json);
    grpc::Status Close();

   private:
    struct State;
    std::shared_ptr<State> st_;
  };
  std::unique_ptr<Events> OpenEvents(bool driver = false) { return std::make_unique<Events>(*this, driver); }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::vector<std::pair<std::string, std::string>> md_;
  std::unique_ptr<::Desktop::Stub> desktop_;
  std::unique_ptr<::DesktopDriver::Stub> driver_;
};

class DeviceLinkHarness {
 public:
  explicit DeviceLinkHarness(DeviceLinkHarnessOptions opts);
  ~DeviceLinkHarness();

  Client Desktop(const std::string& id, const std::string& host, const std::string& type = "DESKTOP");
  Client Driver(const std::string& id, const std::string& host);

  server::tConfig& config() { return *cfg_; }
  server::tSystemDatabase& db() { return *db_; }
  server::DeviceRegistry& devices() { return *registry_; }
  server::GRPCConnections& connections() { return *conns_; }
  server::EventStreams& streams() { return *streams_; }
  server::TransactionStore& store() { return *store_; }
  server::TransactionProcessor& processor() { return *processor_; }
  server::DriverQueueManager& queue() { return *queue_; }
  server::CertificateStore& certificates() { return *certs_; }
  server::grpcDesktop& desktopService() { return *desktopSvc_; }
  // The front door of a `frontDoor` harness, else nullptr.
  TestServer* frontDoor() { return front_.get(); }
  const std::string& dataDir() const { return dir_.path(); }
  // The bare gRPC port (0 with a front door).
  int port() const { return port_; }
  std::string AppLog() const;
  // Polls (real time) until the application log holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  DeviceLinkHarnessOptions opts_;
  testutil::TempDir dir_;
  std::unique_ptr<server::tConfig> cfg_;
  logging::LoggerPtr appLog_, grpcLog_;
  std::unique_ptr<server::tSystemDatabase> db_;
  std::unique_ptr<server::SystemCertificateDatabase> certsDB_;
  std::unique_ptr<server::CertificateStore> certs_;
  std::unique_ptr<server::GRPCConnections> conns_;
  std::unique_ptr<server::DeviceRegistry> registry_;
  std::unique_ptr<server::EventStreams> streams_;
  std::unique_ptr<server::TransactionStore> store_;
  std::unique_ptr<server::TransactionProcessor> processor_;
  std::unique_ptr<server::DriverQueueManager> queue_;
  std::unique_ptr<lib::WorkerPool> workers_;  // the services' calls, as the program's Server::Workers
  std::unique_ptr<server::GRPCCallChain> chain_;
  std::unique_ptr<server::grpcDesktop> desktopSvc_;
  std::unique_ptr<server::grpcDesktopDriver> driverSvc_;
  std::unique_ptr<server::GRPCPeerAddresses> peers_;
  std::unique_ptr<grpc::Server> server_;  // a bare port
  std::unique_ptr<TestServer> front_;     // or the front door
  std::shared_ptr<grpc::Channel> channel_;
  int port_ = 0;
  lib::ContextPtr root_;
  lib::CancelFunc cancelRoot_;

  void StartFrontDoor();
};

}  // namespace kestova::testing
