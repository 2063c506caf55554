// The flow of transactions whose data source is "PL_MOBYWATEL": the server
// polls the verification broker's session that the start opened until the
// person has confirmed the request in the mObywatel application, maps the
// verified data into a new document, runs the checks and hands the
// transaction to the operator.
//
//   flows::MobywatelFlowDeps d{.Logger = logger};
//   processor.SetFlow("PL_MOBYWATEL", [d](TransactionProcessor& p, const TransactionPtr& tx) {
//     flows::processMobywatelTransaction(p, tx, d);
//   });
//
// Only a status answer counts as use, so a session that the broker no
// longer answers for expires after transactionMaxIdleTime.
#pragma once

#include <string>
#include <string_view>

#include "server/core/platform/config/group.h"
#include "server/identity/mobywatel/client.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::flows {

struct MobywatelFlowDeps {
  // Handed to the mObywatel client before each request.
  logging::Logger* Logger = nullptr;
};

inline constexpr std::string_view kMobywatelExpiredText = "Platnost transakce mObywatel vypršela";

void processMobywatelTransaction(TransactionProcessor& p, const TransactionPtr& tx, const MobywatelFlowDeps& deps);

// Replaces the transaction's document with the verified data and writes the
// database copy; never fails.
lib::Status parseMobywatelResult(TransactionProcessor& p, const TransactionPtr& tx,
                                 const mobywatel::VerificationData& data, const tPLDataset& dataset);

// The street line: street, " " and the house number when there is one,
// "/" and the apartment number when there is one.
std::string MobywatelStreet(const mobywatel::AddressData& a);

}  // namespace kestova::server::flows
