// The `Server` record: every component of the running server, handed to the
// gRPC services, the interceptors, the router and the serve loop.
//
//   auto srv = server::NewServer(dataDir, server::ProcessConfig(), nullptr, subsystems);
//   if (!srv.ok()) ... "failed to open database: ..."
//   (*srv)->Logger->Info("...");
//   if (auto st = (*srv)->Start(); !st.ok()) ...
//   ...
//   (*srv)->Stop();   // components, then the database, then the loggers
//
// The components that other subsystems define are held through shared_ptr
// of their declared types (subsystems.h) and are null when this build has
// none. `Stop` may run more than once; later runs find everything stopped.
#pragma once

#include <memory>
#include <string>

#include "lib/context.h"
#include "lib/worker_pool.h"
#include "lib/error.h"
#include "lib/time.h"
#include "server/core/lifecycle/subsystems.h"
#include "server/core/lifecycle/task_group.h"
#include "server/core/lifecycle/task_scheduler.h"
#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
struct NetworkStats;  // the one port's traffic counters (listener)
class GRPCPeerAddresses;  // client address of each connection handed to gRPC (listener)

// Maximum age of an administrator login session: 7 days.
inline constexpr lib::Duration kSessionMaxAge = std::chrono::seconds(604800);

struct ServerOptions {
  bool ConsoleLog = false;            // the application logger also writes to the console
  const lib::Clock* Clock = nullptr;  // the system clock when null; must outlive the server
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the transaction processor, the scheduler and the metrics
  // collection and stamps the listener start time.
  lib::Status Start();
  // Cancels the server's context, stops the components, waits for the
  // server's tasks, closes the database for good and closes the loggers.
  void Stop();
  const lib::ContextPtr& Context() const { return ctx_; }

  kestova::server::tConfig& Config;  // the process-wide record, not a copy
  std::shared_ptr<logging::Logger> Logger;      // "application.log"
  std::shared_ptr<logging::Logger> GRPCLogger;  // "grpc.log"
  std::shared_ptr<logging::Logger> HTTPLogger;  // "http.log"
  std::unique_ptr<kestova::server::tSystemDatabase> DB;
  std::shared_ptr<kestova::server::SessionStore> SessionStore;
  std::shared_ptr<kestova::server::TransactionStore> Transactions;
  std::shared_ptr<kestova::server::TransactionProcessor> Processor;
  std::unique_ptr<kestova::server::TaskScheduler> Scheduler;  // null without a scheduler component
  std::shared_ptr<kestova::server::DriverQueueManager> DriverQueue;
  std::shared_ptr<kestova::server::MetricsCollector> Metrics;
  std::shared_ptr<kestova::server::NetworkStats> NetStats;
  std::shared_ptr<kestova::server::GRPCPeerAddresses> GRPCPeers;
  std::shared_ptr<kestova::server::GRPCConnections> GRPCConns;
  std::shared_ptr<kestova::server::DeviceRegistry> Devices;
  std::shared_ptr<kestova::server::EventStreams> Streams;
  // Where blocking work goes (HTTP handlers, gRPC unary calls), so that
  // network threads never wait; stopped before the database closes.
  std::shared_ptr<lib::WorkerPool> Workers;

  // Tasks that must end before the database and the loggers close.
  TaskGroup& wg() { return wg_; }
  const Subsystems& components() const { return *components_; }
  const lib::Clock& clock() const { return *clock_; }
  const std::string& dataDir() const { return data_dir_; }

 private:
  friend lib::Result<std::unique_ptr<Server>> NewServer(const std::string&, kestova::server::tConfig&,
                                                        std::shared_ptr<logging::Logger>,
                                                        std::shared_ptr<const Subsystems>,
                                                        const ServerOptions&);
  Server(kestova::server::tConfig& cfg, std::string data_dir, std::shared_ptr<const Subsystems> components,
         const lib::Clock& clock);

  std::string data_dir_;
  std::shared_ptr<const Subsystems> components_;
  const lib::Clock* clock_;
  lib::ContextPtr ctx_;
  lib::CancelFunc cancel_;
  TaskGroup wg_;
};

// Builds the `Server`: the three loggers (the application logger only when
// `app_logger` is null), the opened system database, the session store and
// the other components. A failure closes what was opened before it and
// gives "failed to init logger: %w", "failed to init grpc logger: %w",
// "failed to init http logger: %w", "failed to open database: %w" or
// "failed to init session store: %w".
lib::Result<std::unique_ptr<Server>> NewServer(const std::string& data_dir, kestova::server::tConfig& cfg,
                                               std::shared_ptr<logging::Logger> app_logger,
                                               std::shared_ptr<const Subsystems> components,
                                               const ServerOptions& opts = {});

}  // namespace kestova::server
