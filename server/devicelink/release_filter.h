// The field release filter: how far each captured field of a transaction may
// travel, by the release levels of its dataset, and the filtered copies that
// the server hands out. The live transaction is never changed.
//
//   auto levels = server::getDatasetFields(cfg, groupUUID, datasetUUID, "MRZ");
//   if (levels && levels->count("portrait")) ...
//   std::optional<document::Transaction> copy = server::prepareDocumentForConfirm(cfg, store, tx);
//   if (copy) Show(copy->Document.PersonalData);          // level 0 fields are empty
//
// Levels: 0 or less hides a field everywhere, 1 shows it for confirmation
// only, 2 or more also releases it to the outputs. A field that the levels
// do not list is never blanked; only the 26 keys of kReleaseFieldKeys are
// known here.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "document/document.h"
#include "server/core/platform/config/group.h"
#include "server/transactions/store.h"

namespace kestova::server {

struct tConfig;

// Every field key the filter knows, in the order it blanks them.
extern const std::array<std::string_view, 26> kReleaseFieldKeys;

// The level that every attribute of an identity-service dataset gets.
inline constexpr std::int64_t kReleaseLevelOutput = 2;

// MojeID claim name -> field key, and mObywatel attribute name -> field key.
// Fixed tables; a name without a row keeps its own name as the key.
const std::map<std::string, std::string, std::less<>>& mojeIDClaimMap();
const std::map<std::string, std::string, std::less<>>& mObywatelAttributeMap();

// The release levels of one dataset: for "MRZ", "CZ_EDOKLADY" and
// "FULLPAGE_SCANNER" its `fields`; for "CZ_MOJEID" and "PL_MOBYWATEL" level 2
// for each of its attributes under the mapped key. Nothing for an empty
// dataset uuid, an unknown group, a dataset that the group's list of that
// source does not hold, a dataset without levels, or any other source. The
// groups are searched under the configuration's read lock; the result is the
// caller's own copy.
std::optional<tFieldLevels> getDatasetFields(const tConfig& cfg, std::string_view groupUUID,
                                             std::string_view datasetUUID, std::string_view dataSource);

// Blanks in place every known field that the transaction's dataset lists
// with a level of 1 or less (output) or of 0 or less (confirmation). Give
// them copies only; a null transaction is left alone.
void applyFieldFilter(const tConfig& cfg, document::Transaction* tx);
void applyFieldFilterForConfirm(const tConfig& cfg, document::Transaction* tx);

// A filtered deep copy of a live transaction: everything of its JSON form
// (raw data, validation results, additional data, outputs, transaction
// information with its log) but not the raw scan images, read under the
// store's lock. The engine's own placeholder portrait is never removed from
// the copy; a photograph the dataset hides is. Nothing for a null record.
std::optional<document::Transaction> prepareDocumentForOutput(const tConfig& cfg, const TransactionStore& store,
                                                              const TransactionPtr& tx);
std::optional<document::Transaction> prepareDocumentForConfirm(const tConfig& cfg, const TransactionStore& store,
                                                               const TransactionPtr& tx);

// The deep copy the two operations above start from: a record that shares
// nothing with `tx`, without ScanFront and ScanBack.
document::Transaction CopyTransactionWithoutScans(const document::Transaction& tx);

}  // namespace kestova::server
