/*
 * Runs the device link inside the test process, on a temporary folder with a real configuration,
 * system database, transaction processor and both gRPC services. The constructor builds the parts
 * in order of dependency and then serves them either on a plain loopback port or, with the front
 * door option, through the TLS listener. A Client carries the metadata of one device and calls
 * over the harness's channel; its Events object reads a stream on a thread of its own and queues
 * what arrives. The destructor stops the servers first, then the workers, then the parts those
 * still use.
 */
#include "server/devicelink/testing/harness.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/format.h"
#include "lib/record.h"
#include "lib/worker_pool.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/listener/grpc_settings.h"
#include "server/core/transport/listener/peer_addresses.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/devicelink/chain.h"
#include "server/devicelink/deps.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/driver_calls.h"
#include "server/devicelink/driver_queue.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "testutil/wait.h"

namespace kestova::testing {

using namespace kestova::server;  // NOLINT: test support

// The stubs are built from the member, as the parameter has been moved from by then. The class
// must therefore declare channel_ before them.
Client::Client(std::shared_ptr<grpc::Channel> channel, std::vector<std::pair<std::string, std::string>> metadata)
    : channel_(std::move(channel)),
      md_(std::move(metadata)),
      desktop_(::Desktop::NewStub(channel_)),
      driver_(::DesktopDriver::NewStub(channel_)) {}

// A ClientContext serves a single call, so each call makes its own, and the metadata must be added
// before the call starts.
void Client::Apply(grpc::ClientContext& ctx) const {
  for (const auto& [k, v] : md_) ctx.AddMetadata(k, v);
}

grpc::Status Client::SendMRZ(const std::vector<std::string>& lines) {
  grpc::ClientContext ctx;
  Apply(ctx);
  ::MRZDataRequest req;
  req.set_readerid("quendra");
  for (const std::string& l : lines) req.add_mrzlines(l);
  ::Empty res;
  return driver().SendMRZData(&ctx, req, &res);
}

// Shared by the Events object and its reader thread. The context is declared before the stream so
// that it is destroyed after it.
struct Client::Events::State {
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReaderWriter<::Event, ::Event>> stream;
  std::thread reader;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> messages;  // guarded by mu
  bool ended = false;                // guarded by mu
  // Needs no lock, because the reader thread does not touch it.
  bool closed = false;
};

Client::Events::Events(Client& c, bool driver) : st_(std::make_shared<State>()) {
  c.Apply(st_->ctx);
  st_->stream = driver ? c.driver().Events(&st_->ctx) : c.desktop().Events(&st_->ctx);
  // The thread holds its own reference, so the state lives at least as long as the thread runs.
  std::shared_ptr<State> st = st_;
  st_->reader = std::thread([st] {
    ::Event ev;
    // Read blocks without the lock held, so Next can take queued messages meanwhile. It returns
    // false once the stream has ended or broken.
    while (st->stream->Read(&ev)) {
      std::lock_guard lock(st->mu);
      st->messages.push_back(ev.message());
      st->cv.notify_all();
    }
    std::lock_guard lock(st->mu);
    st->ended = true;
    st->cv.notify_all();
  });
}

Client::Events::~Events() {
  if (!st_->closed) {
    // Cancelling makes a blocked Read return. Without it the join in Close could wait for as long
    // as the server keeps the stream open.
    st_->ctx.TryCancel();
    (void)Close();
  }
}

std::string Client::Events::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  // Messages that arrived before the end are still handed out, since the queue is looked at first.
  // An empty result means a timeout or an ended stream with nothing left.
  st_->cv.wait_for(lock, timeout, [&] { return !st_->messages.empty() || st_->ended; });
  if (st_->messages.empty()) return "";
  std::string m = std::move(st_->messages.front());
  st_->messages.pop_front();
  return m;
}

std::string Client::Events::NextEvent(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so heartbeats do not prolong the wait: with a timeout of 1000 ms
  // and a heartbeat after 400 ms, the next round waits at most 600 ms.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    std::string m = Next(left);
    if (m.empty()) return "";
    // Compares raw text, so it depends on the message being written without a space after the
    // colon.
    if (m.find("\"Message\":\"HEARTBEAT\"") == std::string::npos) return m;
  }
}

bool Client::Events::Send(const std::string& json) {
  ::Event ev;
  ev.set_timestamp("2026-03-02T09:30:00+01:00");
  ev.set_message(json);
  // Runs on the caller's thread while the reader may be inside Read; gRPC allows one reader and
  // one writer at a time. False means that the stream is broken.
  return st_->stream->Write(ev);
}

// Half-closes the stream, waits until the server has ended it and the reader has drained it, and
// only then asks for the status. It does not cancel, so the join lasts until the server finishes.
grpc::Status Client::Events::Close() {
  st_->closed = true;
  st_->stream->WritesDone();
  if (st_->reader.joinable()) st_->reader.join();
  return st_->stream->Finish();
}

DeviceLinkHarness::DeviceLinkHarness(DeviceLinkHarnessOptions opts) : opts_(std::move(opts)) {
  std::tie(root_, cancelRoot_) = lib::WithCancel(lib::Background());
  // Runs before the configuration is loaded, so a test can place files that loading or a later
  // step will find.
  if (opts_.prepare) opts_.prepare(dir_.path());
  cfg_ = std::make_unique<tConfig>();
  cfg_->env = TestConfigEnvironment(dir_.path());
  testutil::WriteFile(dir_.Path("config.json"), opts_.configJSON);
  if (auto st = cfg_->Load(); !st.ok()) throw std::runtime_error(st.message());

  appLog_ = testutil::FileLogger(dir_.path(), "application.log", opts_.level);
  grpcLog_ = testutil::FileLogger(dir_.path(), "grpc.log", opts_.level);
  SystemDatabaseOptions dbo;
  dbo.Logger = appLog_.get();
  db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
  db_->SetDeviceMaintenance(DeviceRecordMaintenance(*cfg_));
  if (auto st = db_->Open(std::chrono::seconds(1)); !st.ok()) throw std::runtime_error(st.message());
  certsDB_ = std::make_unique<SystemCertificateDatabase>(*db_);
  certs_ = std::make_unique<CertificateStore>(*certsDB_, lib::SystemClock(), appLog_.get());

  conns_ = std::make_unique<GRPCConnections>();
  DeviceRegistry::Options ro;
  ro.DB = db_.get();
  ro.Config = cfg_.get();
  ro.Logger = appLog_.get();
  GRPCConnections* conns = conns_.get();
  // Captures a plain pointer, so the connection table must outlive the registry.
  ro.ConnectionActivity = [conns](std::string_view key) { return conns->LastActivity(key); };
  registry_ = std::make_unique<DeviceRegistry>(std::move(ro));

  streams_ = std::make_unique<EventStreams>(EventStreamsDeps{conns_.get(), db_.get(), appLog_.get(), nullptr});
  store_ = std::make_unique<TransactionStore>();
  TransactionProcessorDeps pd;
  pd.Config = cfg_.get();
  pd.Store = store_.get();
  pd.DB = db_.get();
  pd.Logger = appLog_.get();
  pd.Notifier = streams_.get();
  pd.DataDir = dir_.path();
  processor_ = std::make_unique<TransactionProcessor>(std::move(pd));
  // The full-page flow, as the program installs it.
  (void)processor_->SetFlow("FULLPAGE_SCANNER", [](TransactionProcessor& p, const TransactionPtr& tx) {
    p.processFullpageScannerTransaction(tx);
  });
  processor_->Start(root_);
  workers_ = std::make_unique<lib::WorkerPool>(lib::WorkerPool::DefaultThreads(0), "harness-work");

  // A function rather than a finished struct, because queue_ is still null here. Each call reads
  // the pointers anew, so the services built further down do get the queue.
  auto deps = [this] {
    DeviceLinkDeps d = BuildDeviceLinkDeps(*cfg_, db_.get(), registry_.get(), conns_.get(), streams_.get(),
                                           store_.get(), processor_.get(), queue_.get(), appLog_.get(),
                                           lib::SystemClock());
    d.Certificates = certs_.get();
    d.Workers = workers_.get();
    return d;
  };
  DriverQueueDeps qd = DriverQueueDepsOf(deps);
  qd.ConfirmationTimeout = opts_.confirmationTimeout;
  qd.PollInterval = opts_.queuePoll;
  queue_ = std::make_unique<DriverQueueManager>(std::move(qd));
  // Joined only now because the queue has to exist before the streams can signal it.
  streams_->SetTransactionDoneSignal([this](const std::string& desktop, const std::string& tx) {
    queue_->SignalTransactionDone(desktop, tx);
  });

  GRPCCallChainOptions co;
  co.Config = cfg_.get();
  co.Devices = registry_.get();
  co.Connections = conns_.get();
  co.AppLog = appLog_.get();
  co.GRPCLog = grpcLog_.get();
  co.Root = root_;
  if (opts_.frontDoor) {
    // The serve loop's table of adopted connections gives the chain the
    // client's address, as in the program.
    peers_ = std::make_unique<GRPCPeerAddresses>();
    // StartFrontDoor hands the same table to the listener, which fills it; the chain reads it.
    co.Peers = peers_.get();
  }
  chain_ = std::make_unique<GRPCCallChain>(co);
  desktopSvc_ = std::make_unique<grpcDesktop>(chain_.get(), deps());
  driverSvc_ = std::make_unique<grpcDesktopDriver>(chain_.get(), deps());
  if (opts_.frontDoor) {
    StartFrontDoor();
    // server_ stays null on this path, which the destructor allows for.
    return;
  }
  grpc::ServerBuilder b;
  // The program's keep-alive rules: the workstation clients ping every 10 s.
  ApplyGRPCServerSettings(b, ReadGRPCServerSettings(*cfg_));
  int port = 0;
  // With port 0 the system picks a free port and writes it to `port`. The value stays 0 when
  // binding fails, hence the double check below.
  b.AddListeningPort(lib::Sprintf("127.0.0.1:%d", opts_.port), grpc::InsecureServerCredentials(), &port);
  b.RegisterService(desktopSvc_.get());
  b.RegisterService(driverSvc_.get());
  server_ = b.BuildAndStart();
  if (!server_ || port == 0) throw std::runtime_error("gRPC server did not start");
  port_ = port;
  channel_ = grpc::CreateChannel(lib::Sprintf("127.0.0.1:%d", port), grpc::InsecureChannelCredentials());
}

// Needs the services and the peer table, so it runs at the end of the constructor.
void DeviceLinkHarness::StartFrontDoor() {
  const TestCertificates certs = MakeTestCertificates();
  TestServerOptions so;
  so.config.addresses = {"127.0.0.1"};
  so.config.port = 0;
  so.config.certificates = {"device-link"};
  so.config.shutdownTimeout = std::chrono::seconds(1);
  // Captures the certificates by value because the local variable is gone when the listener asks
  // later. The requested name is ignored.
  so.certificates = [certs](const std::string&) -> lib::Result<std::optional<ServerCertificate>> {
    return std::optional<ServerCertificate>(ServerCertificate{certs.certPEM, certs.keyPEM});
  };
  so.logger = appLog_.get();
  so.desktop = desktopSvc_.get();
  so.driver = driverSvc_.get();
  so.peers = peers_.get();
  front_ = std::make_unique<TestServer>(std::move(so));
  // The channel below needs the port, which is known only once the listener is up.
  if (!front_->WaitListening(1)) throw std::runtime_error("front door did not listen");
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = certs.caPEM;
  channel_ = grpc::CreateChannel(lib::Sprintf("127.0.0.1:%d", front_->port()), grpc::SslCredentials(tls));
}

DeviceLinkHarness::~DeviceLinkHarness() {
  // The front door stops in the program's order: hand-over, gRPC server,
  // serve loop.
  front_.reset();
  // A deadline of now cancels calls that are still open, so a stream that a test left running does
  // not hold up the shutdown.
  if (server_) server_->Shutdown(std::chrono::system_clock::now());
  // A stream's close step may still run on a worker after the shutdown
  // returned, and it uses the chain: the workers end first, as the
  // program's do.
  if (workers_) workers_->Stop();
  queue_->Stop();
  processor_->Stop();
  registry_->Stop();
  cancelRoot_();
}

// Clients share the harness's channel, so several devices can speak over one connection and differ
// only in their metadata.
Client DeviceLinkHarness::Desktop(const std::string& id, const std::string& host, const std::string& type) {
  return Client(channel_, {{"x-device-id", id},
                           {"x-class", "DESKTOP"},
                           {"x-hostname", host},
                           {"x-device-type", type},
                           {"x-app-name", "Kestova-Desktop"},
                           {"x-app-version", "1.0.0"}});
}

Client DeviceLinkHarness::Driver(const std::string& id, const std::string& host) {
  return Client(channel_, {{"x-device-id", id},
                           {"x-class", "DRIVER"},
                           {"x-hostname", host},
                           {"x-device-type", "DRIVER"},
                           {"x-app-name", "Kestova-Desktop-Driver"},
                           {"x-app-version", "1.0.0"}});
}

std::string DeviceLinkHarness::AppLog() const { return testutil::ReadFile(dir_.Path("logs/application.log")); }

// Searches the whole log again at each poll. A text that was already written earlier matches at
// once, so wait for something that is unique to the step.
bool DeviceLinkHarness::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return static_cast<bool>(testutil::WaitUntil([&] { return AppLog().find(text) != std::string::npos; }, timeout));
}

}  // namespace kestova::testing
