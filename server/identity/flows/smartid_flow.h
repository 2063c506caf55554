// The flow of transactions whose data source is "EE_SMARTID": the server
// polls the device-link authentication session that the start opened until
// the person has answered in the Smart-ID application, turns the verified
// authentication certificate into the document and hands the transaction
// to the operator. No checks run: the document has no validation results.
//
//   flows::SmartIDFlowDeps d{.Logger = logger};
//   processor.SetFlow("EE_SMARTID", [d](TransactionProcessor& p, const TransactionPtr& tx) {
//     flows::processSmartIDTransaction(p, tx, d);
//   });
//
// The long-polled status request runs under the processor's context, so
// Stop ends it at once. Only a status answer counts as use: a session the
// service no longer answers for expires after transactionMaxIdleTime.
#pragma once

#include <memory>
#include <string_view>

#include "server/core/platform/config/group.h"
#include "server/identity/smartid/client.h"
#include "server/identity/smartid/wire.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::flows {

struct SmartIDFlowDeps {
  // Handed to the Smart-ID client before each status request.
  std::shared_ptr<logging::Logger> Logger;
};

inline constexpr std::string_view kSmartIDExpiredText = "Platnost transakce Smart-ID vypršela";
inline constexpr std::string_view kErrorSmartIDVerification = "SMARTID_VERIFICATION_FAILED";

// The client of the group's relying party: the demo API for the environment
// "DEMO" exactly, else production; "QUALIFIED" without a certificate level;
// a 120 s long poll and a 2 s poll interval.
smartid::Client SmartIDClientOf(const tConfigDatasourceEeSmartID& settings);

void processSmartIDTransaction(TransactionProcessor& p, const TransactionPtr& tx, const SmartIDFlowDeps& deps);

// Replaces the transaction's document with the one the authentication
// gives and writes the database copy.
void parseSmartIDResult(TransactionProcessor& p, const TransactionPtr& tx, const smartid::AuthenticationData& auth,
                        const tEESmartIDDataset& dataset);

}  // namespace kestova::server::flows
