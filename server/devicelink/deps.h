// The dependencies of the device link's handlers (`DeviceLinkDeps`, in
// services.h), filled in one place from the parts of a running server, so
// that the server program and the test harness wire the handlers alike:
//
//   DeviceLinkDeps d = BuildDeviceLinkDeps(cfg, db, devices, connections, streams, store, processor, queue,
//                                          logger, clock);
//   d.Certificates = &certificates;          // the desktop service's GetConfig
//   d.Notify = ...;  d.WriteDebugJSON = ...; // what only the program has
//
// Any part but the configuration may still be missing (nullptr) while the
// server is being built; DeviceLinkDeps says which the handlers require.
#pragma once

namespace kestova::lib {
class Clock;
}

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class tSystemDatabase;
class DeviceRegistry;
class GRPCConnections;
class EventStreams;
class TransactionStore;
class TransactionProcessor;
class DriverQueueManager;
struct DeviceLinkDeps;

// `clock` must outlive the handlers.
DeviceLinkDeps BuildDeviceLinkDeps(tConfig& config, tSystemDatabase* db, DeviceRegistry* devices,
                                   GRPCConnections* connections, EventStreams* streams, TransactionStore* store,
                                   TransactionProcessor* processor, DriverQueueManager* queue,
                                   logging::Logger* logger, const lib::Clock& clock);

}  // namespace kestova::server
