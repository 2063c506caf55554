// A transaction of an identity-service flow as its start leaves it, for
// the flows' tests.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "lib/time.h"
#include "server/transactions/store.h"

namespace kestova::server::flows {

struct StartedTransaction {
  std::string id, source, desktop, group, dataset;
  std::map<std::string, std::string> raw;
};

// In "PROCESSING", created and last used now, put into `store`.
inline TransactionPtr PutStarted(TransactionStore& store, const lib::Clock& clock, StartedTransaction s) {
  auto tx = std::make_shared<document::Transaction>();
  document::TransactionInfo& i = tx->TransactionInfo;
  i.ID = s.id;
  i.Status = "PROCESSING";
  i.DataSourceType = s.source;
  i.DeviceID = s.desktop;
  i.GroupUUID = s.group;
  i.DatasetUUID = s.dataset;
  i.CreatedAt = clock.Now();
  i.LastUsage = clock.Now();
  tx->Document.RawData = std::move(s.raw);
  store.Set(s.id, tx);
  return tx;
}

}  // namespace kestova::server::flows
