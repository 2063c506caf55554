// The flow of transactions whose data source is "CZ_EDOKLADY": the server
// polls the eDoklady presentation that the start asked for until the person
// has answered in the phone application, maps the first presented document
// into the transaction, runs the checks and hands it to the operator. A
// test transaction gets a specimen document instead and never reaches the
// API.
//
//   flows::EDokladyFlowDeps d;
//   d.SignerForGroup = [&](const tConfigGroup& g) { return signers.createSignerForGroup(&g); };
//   d.Logger = logger;
//   processor.SetFlow("CZ_EDOKLADY", [d](TransactionProcessor& p, const TransactionPtr& tx) {
//     flows::processEDokladyTransaction(p, tx, d);
//   });
#pragma once

#include <functional>
#include <memory>

#include "lib/error.h"
#include "server/certificates/signers/signer.h"
#include "server/core/platform/config/group.h"
#include "server/identity/edoklady/server_transaction.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server::flows {

struct EDokladyFlowDeps {
  // The group's client certificate for the API.
  std::function<lib::Result<TLSCertificateSigner>(const tConfigGroup&)> SignerForGroup;
  // Handed to the eDoklady client before each poll.
  std::shared_ptr<logging::Logger> Logger;
};

// What the desktop is told when the transaction has been idle too long.
inline constexpr std::string_view kEDokladyExpiredText = "Platnost transakce eDoklady vypršela";

// Runs the flow to its end on the caller's task; the outcome is the
// transaction's status.
void processEDokladyTransaction(TransactionProcessor& p, const TransactionPtr& tx, const EDokladyFlowDeps& deps);

// Maps the first result of `server` (which has at least one) into the
// document, formats names and places, and writes the database copy.
lib::Status parseEDokladyResult(TransactionProcessor& p, const TransactionPtr& tx,
                                const edoklady::TServerTransaction& server);

}  // namespace kestova::server::flows
