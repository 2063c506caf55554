// The specimen step of test transactions: the transaction's whole document
// is replaced by one built from a randomly chosen enabled specimen of the
// catalogue whose document type suits the data source.
//
//   lib::Status st = server::GenerateSpecimenDocument(processor, tx, req, db);
//   // "failed to get specimens: ..." or "no enabled specimen found for data
//   // source MRZ (compatible types: [ID-CZ Passport-CZ ...])"; the record is
//   // then untouched.
//
// The catalogue read, the pick and the portrait cut run with no lock held;
// the new document goes in place with one change of the store, and the
// database copy follows ("GenerateSpecimenDocument" in its log lines). The
// pick comes from one process-wide generator, seeded at random when the
// process starts; several transactions may pick at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "server/transactions/processor.h"

namespace kestova::server {

class tSystemDatabase;

// Needs the catalogue's database; none fails as "failed to get specimens:
// database not available".
lib::Status GenerateSpecimenDocument(TransactionProcessor& processor, const TransactionPtr& tx,
                                     const SpecimenRequest& req, const tSystemDatabase* db);

// The specimen document types a data source accepts; empty for a source
// without an entry.
const std::vector<std::string>& SpecimenTypesForDataSource(std::string_view dataSource);
// The document's type ("ID", "PASSPORT", ...; "ID" for a type without an
// entry) and issuing country ("" for types of no one country) of a
// specimen document type.
std::string SpecimenDocumentType(std::string_view specimenType);
std::string SpecimenIssuingCountry(std::string_view specimenType);

// Restarts the process-wide pick generator from `seed` (tests).
void SeedSpecimenPicks(std::uint64_t seed);

}  // namespace kestova::server
