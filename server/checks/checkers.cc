/*
 * Holds the JSON descriptions of the manual stoplist records and the destructors of the abstract
 * checker classes. Each Describe builds its table on the first call and returns a reference to
 * that same object from then on. The tables tie a member to its key in the text, so the key
 * strings and the write rules here decide what the JSON looks like.
 */
#include "server/checks/checkers.h"

#include "lib/record_builder.h"

namespace kestova::server {

// Checkers are used through these base classes, so the destructors are virtual, and a derived
// destructor needs the base one defined even though the other methods are pure. Each is its
// class's only virtual method that is not pure, so under the common Itanium C++ ABI its definition
// here also gives the class's vtable a single home.
StoplistChecker::~StoplistChecker() = default;
SanctionsChecker::~SanctionsChecker() = default;
ManualStoplistManager::~ManualStoplistManager() = default;
onlinecheck::Service::~Service() = default;

const lib::RecordInfo& ManualStoplist::Describe() {
  using Self = ManualStoplist;
  // C++ makes the initialization of a local static thread-safe, so concurrent first calls still
  // build one table. LastImport is always written, as the zero time for a list never imported,
  // whereas the import URL, interval, status and error drop out when empty. A new member stays out
  // of the JSON until it gets a line here.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("ManualStoplist")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(Name, "name", kAlways)
                                          .KESTOVA_FIELD(Description, "description", kAlways)
                                          .KESTOVA_FIELD(Type, "type", kAlways)
                                          .KESTOVA_FIELD(RecordType, "recordType", kAlways)
                                          .KESTOVA_FIELD(CreatedAt, "createdAt", kAlways)
                                          .KESTOVA_FIELD(UpdatedAt, "updatedAt", kAlways)
                                          .KESTOVA_FIELD(CreatedBy, "createdBy", kAlways)
                                          .KESTOVA_FIELD(RecordCount, "recordCount", kAlways)
                                          .KESTOVA_FIELD(AutoUpdate, "autoUpdate", kAlways)
                                          .KESTOVA_FIELD(ImportURL, "importURL", kOmitEmpty)
                                          .KESTOVA_FIELD(ImportInterval, "importInterval", kOmitEmpty)
                                          .KESTOVA_FIELD(LastImport, "lastImport", kAlways)
                                          .KESTOVA_FIELD(ImportStatus, "importStatus", kOmitEmpty)
                                          .KESTOVA_FIELD(ImportError, "importError", kOmitEmpty)
                                          .KESTOVA_FIELD(Enabled, "enabled", kAlways)
                                          .KESTOVA_FIELD(DatabaseSize, "databaseSize", kAlways)
                                          .Build();
  return info;
}

const lib::RecordInfo& StoplistRecord::Describe() {
  using Self = StoplistRecord;
  // Only uuid, addedAt and addedBy are unconditional, because an entry may describe just a
  // document or just a person. One that holds nothing but a document number is written with four
  // keys: uuid, documentNumber, addedAt and addedBy.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("StoplistRecord")
                                          .KESTOVA_FIELD(UUID, "uuid", kAlways)
                                          .KESTOVA_FIELD(DocumentNumber, "documentNumber", kOmitEmpty)
                                          .KESTOVA_FIELD(DocumentType, "documentType", kOmitEmpty)
                                          .KESTOVA_FIELD(IssuingCountry, "issuingCountry", kOmitEmpty)
                                          .KESTOVA_FIELD(FirstName, "firstName", kOmitEmpty)
                                          .KESTOVA_FIELD(LastName, "lastName", kOmitEmpty)
                                          .KESTOVA_FIELD(WholeName, "wholeName", kOmitEmpty)
                                          .KESTOVA_FIELD(DateOfBirth, "dateOfBirth", kOmitEmpty)
                                          .KESTOVA_FIELD(BirthYear, "birthYear", kOmitEmpty)
                                          .KESTOVA_FIELD(Nationality, "nationality", kOmitEmpty)
                                          .KESTOVA_FIELD(Reason, "reason", kOmitEmpty)
                                          .KESTOVA_FIELD(AddedAt, "addedAt", kAlways)
                                          .KESTOVA_FIELD(AddedBy, "addedBy", kAlways)
                                          .KESTOVA_FIELD(Notes, "notes", kOmitEmpty)
                                          .Build();
  return info;
}

const lib::RecordInfo& StoplistMatch::Describe() {
  using Self = StoplistMatch;
  // All five keys are always written, so a reader can count on them even with a score of 0 or no
  // matched fields. The nested record is a StoplistRecord with a Describe of its own, where empty
  // fields are left out. The key is "stoplistUuid", in other capitals than the member
  // StoplistUUID.
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("StoplistMatch")
                                          .KESTOVA_FIELD(StoplistUUID, "stoplistUuid", kAlways)
                                          .KESTOVA_FIELD(StoplistName, "stoplistName", kAlways)
                                          .KESTOVA_FIELD(Record, "record", kAlways)
                                          .KESTOVA_FIELD(MatchScore, "matchScore", kAlways)
                                          .KESTOVA_FIELD(MatchedFields, "matchedFields", kAlways)
                                          .Build();
  return info;
}

}  // namespace kestova::server
