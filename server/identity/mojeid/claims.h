// The MojeID claims of one verification as the transaction's document: the
// person's names, birth date, sex, birth number and address, the document
// marked as a MojeID identity of the Czech Republic, and every claim (with
// a number of derived values) in the document's raw data.
//
//   lib::Status st = mojeid::ParseUserInfoToDocument(&*claims, &txn, requestedAttributes);
#pragma once

#include <string>
#include <vector>

#include "document/document.h"
#include "lib/error.h"
#include "server/identity/mojeid/client.h"

namespace kestova::server::mojeid {

// "document is nil" without a transaction, "userInfo is empty" without
// claims (the document is then left as it was). The requested attributes
// are only counted for the log: every claim is taken.
lib::Status ParseUserInfoToDocument(const UserInfo* claims, document::Transaction* txn,
                                    const std::vector<std::string>& requestedAttributes);

// The three groups of claims, in the order ParseUserInfoToDocument runs
// them; the document's raw data must exist.
void parsePersonalData(const UserInfo& claims, document::Transaction& txn);
void parseContactData(const UserInfo& claims, document::Transaction& txn);
void parseAdditionalData(const UserInfo& claims, document::Transaction& txn);

}  // namespace kestova::server::mojeid
