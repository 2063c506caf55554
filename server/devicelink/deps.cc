/*
 * Gathers the parts of a server into one DeviceLinkDeps, passing null pointers on unchecked.
 */
#include "server/devicelink/deps.h"

#include "server/devicelink/services.h"

namespace kestova::server {

DeviceLinkDeps BuildDeviceLinkDeps(tConfig& config, tSystemDatabase* db, DeviceRegistry* devices,
                                   GRPCConnections* connections, EventStreams* streams, TransactionStore* store,
                                   TransactionProcessor* processor, DriverQueueManager* queue,
                                   logging::Logger* logger, const lib::Clock& clock) {
  DeviceLinkDeps d;
  // Only the address is kept, as with the clock below, so the configuration must outlive whatever
  // uses the result.
  d.Config = &config;
  d.DB = db;
  d.Devices = devices;
  d.Connections = connections;
  d.Streams = streams;
  d.Store = store;
  d.Processor = processor;
  d.Queue = queue;
  d.Logger = logger;
  d.Clock = &clock;
  return d;
}

}  // namespace kestova::server
