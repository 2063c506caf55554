/*
 * Fills the gRPC, device-link and transactions slots with components that build their objects from
 * the members of a Server. These objects mostly get raw pointers, so the order of creation
 * matters: the connection table before the registry, the registry before the gRPC server, and the
 * store and the streams before the transaction processor. Finished transactions are signalled from
 * the streams to the driver queue. The processor in turn reaches the document checkers, address
 * services and identity flows through functions set here.
 */
#include "server/program/wire_devicelink.h"

#include <memory>

#include "lib/json.h"
#include "heuristic-parser/capitalisation.h"
#include "logging/logger.h"
#include "server/addressvalidation/providers/providers.h"
#include "server/addressvalidation/service.h"
#include "server/checks/checkers.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/chain.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/grpc/grpc_server.h"
#include "server/core/transport/listener/grpc_settings.h"
#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/server.h"
#include "server/core/transport/listener/peer_addresses.h"
#include "server/core/lifecycle/helpers.h"
#include "server/devicelink/deps.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/driver_calls.h"
#include "server/devicelink/driver_queue.h"
#include "server/devicelink/events.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/services.h"
#include "server/certificates/signers/signer.h"
#include "server/identity/edoklady/client.h"
#include "server/identity/flows/edoklady_flow.h"
#include "server/identity/flows/mobywatel_flow.h"
#include "server/identity/flows/mojeid_flow.h"
#include "server/identity/flows/smartid_flow.h"
#include "server/program/wire_notify.h"
#include "server/transactions/processor.h"
#include "server/transactions/specimen_step.h"
#include "server/transactions/store.h"

namespace kestova::server {

namespace {

// The gRPC server of this program with the call chain that its services share.
class DeviceLinkGRPCServer : public GRPCServer {
 public:
  // Takes over the call chain, so the pointer that chain() gives to the services is valid only
  // while this server exists.
  DeviceLinkGRPCServer(GRPCServerSettings settings, std::unique_ptr<GRPCCallChain> chain)
      : GRPCServer(settings), chain_(std::move(chain)) {}
  GRPCCallChain* chain() const { return chain_.get(); }

 private:
  std::unique_ptr<GRPCCallChain> chain_;
};

// The certificate store that the desktop's GetConfig reads the loopback
// API's certificates from.
struct DesktopCertificates {
  // The store is constructed from db, so db has to be declared before it. The database must not be
  // null; both places that make this object check srv.DB first.
  explicit DesktopCertificates(Server& s) : db(*s.DB), store(db, s.clock(), s.Logger.get()) {}
  SystemCertificateDatabase db;
  CertificateStore store;
};

// Collects the Server's pointers as they are at the moment of the call. A part that has not been
// created yet is passed as null and stays null in this copy, so callers that need later parts must
// call again.
DeviceLinkDeps DepsOf(Server& srv) {
  DeviceLinkDeps d = BuildDeviceLinkDeps(srv.Config, srv.DB.get(), srv.Devices.get(), srv.GRPCConns.get(),
                                         srv.Streams.get(), srv.Transactions.get(), srv.Processor.get(),
                                         srv.DriverQueue.get(), srv.Logger.get(), srv.clock());
  d.Notify = NotifyHub;
  d.Workers = srv.Workers.get();
  d.WriteDebugJSON = [](std::string_view name, const json::Value& value) { writeDebugJSON(name, value); };
  return d;
}

// The document checkers the program holds now.
DocumentCheckers CheckersOf(const program& p) {
  DocumentCheckers c;
  c.Stoplist = p.stoplistChecker();
  c.Sanctions = p.sanctionsChecker();
  c.ManualStoplists = p.manualStoplistManager();
  // Fetched once, so the three online services come from the same answer of the program; they are
  // then moved out of the local copy.
  OnlineCheckServices online = p.onlineCheckServices();
  c.Slovakia = std::move(online.Slovakia);
  c.Slovenia = std::move(online.Slovenia);
  c.Ukraine = std::move(online.Ukraine);
  return c;
}

}  // namespace

namespace {

// The connection table and the gRPC server with its call chain.
class WiredGRPC final : public GRPCComponent {
 public:
  std::shared_ptr<GRPCConnections> NewConnections() override { return std::make_shared<GRPCConnections>(); }
  void CleanupStaleConnections(GRPCConnections& conns, lib::Duration stale) override {
    // The clean-up may run while there is no current Server. It then uses the system clock and no
    // logger.
    Server* srv = CurrentServer();
    cleanupStaleGRPCConnections(conns, stale, srv != nullptr ? srv->clock() : lib::SystemClock(),
                                srv != nullptr ? srv->GRPCLogger.get() : nullptr);
  }
  std::shared_ptr<GRPCServer> NewServer(Server& srv) override {
    // The call chain works on the registry and the connection table, so without either no server
    // is made and the caller gets a null pointer.
    if (!srv.Devices || !srv.GRPCConns) return nullptr;
    GRPCCallChainOptions o;
    o.Config = &srv.Config;
    o.Devices = srv.Devices.get();
    o.Connections = srv.GRPCConns.get();
    o.Peers = srv.GRPCPeers.get();
    o.AppLog = srv.Logger.get();
    o.GRPCLog = srv.GRPCLogger.get();
    o.Stats = srv.NetStats.get();
    o.Clock = &srv.clock();
    o.Root = srv.Context();
    // The settings are read from the config here, once; the server is constructed with that copy.
    return std::make_shared<DeviceLinkGRPCServer>(ReadGRPCServerSettings(srv.Config),
                                                  std::make_unique<GRPCCallChain>(std::move(o)));
  }
};

// Device records, registration and pairing, the Events streams, the driver
// queues and the two services.
class WiredDeviceLink final : public DeviceLinkComponent {
 public:
  lib::Result<lib::Time> DeviceRecordTimestamp(std::string_view key, std::string_view value) override {
    return maintenance_.RecordTimestamp(key, value);
  }
  std::shared_ptr<DeviceRegistry> NewDeviceRegistry(Server& srv) override {
    DeviceRegistry::Options o;
    o.DB = srv.DB.get();
    o.Config = &srv.Config;
    o.Logger = srv.Logger.get();
    o.Clock = &srv.clock();
    o.Notify = NotifyHub;
    std::shared_ptr<GRPCConnections> conns = srv.GRPCConns;
    // The callback holds its own shared pointer to the connection table, so the table lives as
    // long as the registry's options do. Without a table the callback stays unset.
    if (conns) o.ConnectionActivity = [conns](std::string_view key) { return conns->LastActivity(key); };
    return std::make_shared<DeviceRegistry>(std::move(o));
  }
  std::shared_ptr<EventStreams> NewEventStreams(Server& srv) override {
    EventStreamsDeps d;
    d.Connections = srv.GRPCConns.get();
    d.DB = srv.DB.get();
    d.Logger = srv.Logger.get();
    d.Clock = &srv.clock();
    return std::make_shared<EventStreams>(d);
  }
  std::shared_ptr<DriverQueueManager> NewDriverQueueManager(Server& srv) override {
    Server* s = &srv;
    // Passes a function instead of finished dependencies, because srv.DriverQueue cannot yet hold
    // the manager being built here. The function reads the Server's pointers whenever it is
    // called, so the Server must outlive the queue's use of it.
    DriverQueueDeps d = DriverQueueDepsOf([s] { return DepsOf(*s); });
    auto queue = std::make_shared<DriverQueueManager>(std::move(d));
    if (srv.Streams) {
      // The streams hold only a weak pointer, so their signal does not keep the queue alive. Once
      // the queue is gone, the signal does nothing.
      std::weak_ptr<DriverQueueManager> weak = queue;
      srv.Streams->SetTransactionDoneSignal([weak](const std::string& desktop, const std::string& tx) {
        if (auto q = weak.lock()) q->SignalTransactionDone(desktop, tx);
      });
    }
    return queue;
  }
  lib::Result<int> PairDriversWithDesktops(Server& srv) override {
    // A missing registry is reported as an error, which keeps it distinct from a pairing that ran
    // and returned a number.
    if (!srv.Devices) return lib::Error("device registry is not available");
    return srv.Devices->pairDriversWithDesktops();
  }
  void RegisterDesktopService(GRPCServer& g, Server& srv, const RootTaskStarter& startRootTask) override {
    // The cast is valid only for a server made by WiredGRPC::NewServer, so the gRPC and
    // device-link slots have to be filled together. The same holds for the driver service below.
    auto& server = static_cast<DeviceLinkGRPCServer&>(g);
    DeviceLinkDeps deps = DepsOf(srv);
    std::shared_ptr<DesktopCertificates> certificates;
    // The dependencies carry only a raw pointer to the store, so the owning object is handed to
    // the gRPC server to keep. Without a database, deps.Certificates stays as DepsOf left it.
    if (srv.DB) {
      certificates = std::make_shared<DesktopCertificates>(srv);
      deps.Certificates = &certificates->store;
      server.Keep(certificates);
    }
    auto desktop = std::make_shared<grpcDesktop>(server.chain(), deps);
    // RegisterService gets a raw pointer, so the shared pointer goes to Keep as well; otherwise
    // the service would be destroyed at the end of this method.
    server.RegisterService(desktop.get());
    server.Keep(desktop);
    // The task holds the service, so the clean-up never outlives it.
    startRootTask([desktop](const lib::ContextPtr& root) { desktop->startTransactionCleanup(root); });
  }
  void RegisterDesktopDriverService(GRPCServer& g, Server& srv) override {
    auto& server = static_cast<DeviceLinkGRPCServer&>(g);
    // Calls DepsOf again rather than sharing the desktop service's copy, which may carry the
    // certificate store in addition.
    auto driver = std::make_shared<grpcDesktopDriver>(server.chain(), DepsOf(srv));
    server.RegisterService(driver.get());
    server.Keep(driver);
  }
  // The queue workers end before the registry's background pairing.
  void Stop(Server& srv) override {
    if (srv.DriverQueue) srv.DriverQueue->Stop();
    if (srv.Devices) srv.Devices->Stop();
  }

 private:
  // Initialized together with the component, before any Server is passed to it, so it is built
  // from the process-wide config and not from srv.Config.
  DeviceMaintenanceHook maintenance_ = DeviceRecordMaintenance(ProcessConfig());
};

// The transaction store and processor, whose events go out through the
// device link's streams.
class WiredTransactions final : public TransactionsComponent {
 public:
  std::shared_ptr<TransactionStore> NewStore(Server& srv) override {
    return std::make_shared<TransactionStore>(srv.clock());
  }
  // Gathers the processor's dependencies, builds it, and then registers one flow function per
  // document source. The store, database, streams and loggers are mostly borrowed from the Server,
  // which must therefore outlive the processor.
  std::shared_ptr<TransactionProcessor> NewProcessor(Server& srv) override {
    TransactionProcessorDeps d;
    d.Config = &srv.Config;
    d.Store = srv.Transactions.get();
    d.DB = srv.DB.get();
    d.Logger = srv.Logger.get();
    d.Clock = &srv.clock();
    d.Notifier = srv.Streams.get();
    d.DataDir = srv.dataDir();
    // This hook and the ones like it receive the processor as an argument, because the object does
    // not exist yet when they are set.
    d.PerformPostProcessing = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& group) {
      p.performPostProcessing(tx, group);
    };
    d.CanAutoProcessTransaction = [](TransactionProcessor& p, const TransactionPtr& tx) {
      return p.canAutoProcessTransaction(tx);
    };
    d.PerformAddressValidation = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& group) {
      p.performAddressValidation(tx, group);
    };
    // The providers by the group's service keys, the web services at the
    // installation's hosts.
    addressvalidation::providers::Hosts hosts;
    // Without environment settings the hosts keep the default values of the Hosts type.
    if (srv.Config.env) {
      hosts.Google = srv.Config.env->google_geocoding_host;
      hosts.Here = srv.Config.env->here_geocoding_host;
      hosts.Mapy = srv.Config.env->mapy_host;
      hosts.TomTom = srv.Config.env->tomtom_host;
    }
    d.NewAddressService = addressvalidation::providers::NewFactory(std::move(hosts));
    d.FormatName = heuristic::FormatName;
    // Captures the database pointer alone rather than the Server; it may be null when there is no
    // database.
    d.GenerateSpecimenDocument = [db = srv.DB.get()](TransactionProcessor& p, const TransactionPtr& tx,
                                                      const SpecimenRequest& req) {
      return GenerateSpecimenDocument(p, tx, req, db);
    };
    // The checkers are made later in the run sequence and may be replaced,
    // so post-processing asks the program for them at every call; the
    // program outlives its Server and so the processor.
    program* prog = CurrentProgram();
    d.Checkers = [prog] { return prog != nullptr ? CheckersOf(*prog) : DocumentCheckers{}; };
    d.WriteDebugJSON = [](std::string_view name, const json::Value& value) { writeDebugJSON(name, value); };
    // One relay poller per server, which runs while the processor does.
    auto relay = std::make_shared<flows::MojeIDRelay>(flows::MojeIDFlowDeps{.Logger = srv.Logger.get()});
    d.MojeIDRelayPoll = [relay](TransactionProcessor& p, const lib::ContextPtr& ctx) {
      relay->startMojeIDRelayPolling(p, ctx);
    };
    auto processor = std::make_shared<TransactionProcessor>(std::move(d));
    // The flow function below captures a copy of these dependencies, so this local may go out of
    // scope. The logger in it is a raw pointer, while the Smart-ID dependencies further down share
    // ownership of theirs.
    flows::MobywatelFlowDeps mobywatel{.Logger = srv.Logger.get()};
    (void)processor->SetFlow("PL_MOBYWATEL", [mobywatel](TransactionProcessor& p, const TransactionPtr& tx) {
      flows::processMobywatelTransaction(p, tx, mobywatel);
    });
    flows::SmartIDFlowDeps smartid{.Logger = srv.Logger};
    (void)processor->SetFlow("EE_SMARTID", [smartid](TransactionProcessor& p, const TransactionPtr& tx) {
      flows::processSmartIDTransaction(p, tx, smartid);
    });
    (void)processor->SetFlow("FULLPAGE_SCANNER", [](TransactionProcessor& p, const TransactionPtr& tx) {
      p.processFullpageScannerTransaction(tx);
    });
    // This flow needs certificates to sign with, and their store needs a database. Without one,
    // CZ_EDOKLADY is left unregistered and the other flows still work.
    if (srv.DB) {
      // The eDoklady client keeps the first logger it is given for its
      // country names: the server's own, held by the client.
      edoklady::SetLogger(srv.Logger);
      auto certificates = std::make_shared<DesktopCertificates>(srv);
      flows::EDokladyFlowDeps e;
      e.Logger = srv.Logger;
      // A signer is chosen at each call from the group that is passed in, so changes to a group
      // take effect with the next transaction. The captured shared pointer keeps the certificate
      // store alive for as long as the flow is registered.
      e.SignerForGroup = [certificates, cfg = &srv.Config, log = srv.Logger.get()](const tConfigGroup& g) {
        return CertificateSigners(certificates->store, *cfg, log).createSignerForGroup(&g);
      };
      (void)processor->SetFlow("CZ_EDOKLADY", [e](TransactionProcessor& p, const TransactionPtr& tx) {
        flows::processEDokladyTransaction(p, tx, e);
      });
    }
    return processor;
  }
  // Start and Stop use srv.Processor directly, so NewProcessor must have run and its result must
  // be stored in the Server first.
  void Start(Server& srv, const lib::ContextPtr& ctx) override { srv.Processor->Start(ctx); }
  void Stop(Server& srv) override { srv.Processor->Stop(); }
};

}  // namespace

// Creates the components only; their objects are made later, when the program calls them with a
// Server. Making WiredDeviceLink already calls ProcessConfig, so that function must be usable by
// now.
void WireDeviceLink(Subsystems& c) {
  c.grpc = std::make_shared<WiredGRPC>();
  c.deviceLink = std::make_shared<WiredDeviceLink>();
  c.transactions = std::make_shared<WiredTransactions>();
}

}  // namespace kestova::server
