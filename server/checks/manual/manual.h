// The administrator's manual stoplists: a catalogue of lists in one store
// file and one list file per list holding its records and three look-up
// indexes, the record operations of the administrator routes and the
// imports, and the two look-ups of the transaction engine.
//
//   auto m = manual::NewManualStoplistManager(dataDir, {.DbTimeout = [&cfg] { return cfg.GetStoplistDbTimeout(); },
//                                                        .Log = logger});
//   ManualStoplist list{.Name = "Interní", .Type = "manual-local"};
//   (*m)->CreateStoplist(list);                       // list.UUID set
//   StoplistRecord r{.DocumentNumber = "AB 1234", .IssuingCountry = "CZE"};
//   (*m)->AddRecord(list.UUID, r);
//   StoplistMatches hits = (*m)->CheckDocumentInStoplists("ab1234", "cze", {list.UUID});
//
// Files under the data folder: stop-list/manual/manual-stoplists.db (bucket
// "stoplists": list uuid -> list record JSON), kept open read-write from the
// manager's creation to its end, and stop-list/manual/data/<uuid>.db with
// the buckets "records" (record uuid -> record JSON), "idx-document"
// (document key -> record uuid), "idx-name" (name key -> record uuid),
// "idx-birthyear" (birth year -> record uuid) and "metadata" ("created_at",
// "record_count", "last_updated"). A list file is opened through the list
// store for one operation: read-only for reads, read-write for changes,
// each time with the time-out `ManagerOptions::DbTimeout` gives then. The
// two look-ups of the engine are the exception: they keep the file open
// read-only from one look-up to the next, with an index of its name keys in
// memory, and give it up when one of the manager's changes of the list
// begins (a change from outside the manager waits for it like one
// beside a running look-up).
//
// Indexes: each key names one record. A record added or changed takes over
// the keys it shares with others; a record changed or deleted gives up only
// the keys that name it, which then name another record with the same key
// when one remains.
//
// Counts: "record_count" and the list's recordCount are the number of
// records in "records" after each change, written while the list file is
// still held read-write, so that the changes of one list run one at a time
// (the list file's lock; no lock of the manager's own).
//
// A record operation on a list without its file is refused with "stoplist
// data file not found" and creates none; one on a file without its buckets
// fails with the store's "bucket %s does not exist" and changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"
#include "server/checks/checkers.h"
#include "server/checks/manual/name_index.h"
#include "server/core/platform/sysdb/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {
class ListStore;
}

namespace kestova::server::manual {

inline constexpr std::string_view kTypeLocal = "manual-local";
inline constexpr std::string_view kTypeImported = "manual-imported";

// Every space (U+0020 only) removed, then upper-cased: "ab 12 34" -> "AB1234".
std::string normalizeDocumentNumber(std::string_view number);
// The document key: the normalised number, "|", the country trimmed and
// upper-cased: ("ab 12 34", " cze") -> "AB1234|CZE".
std::string makeDocumentIndexKey(std::string_view number, std::string_view country);
// Every combining mark dropped after canonical decomposition, the rest
// composed again: "Černý" -> "Cerny", "ČERNÝ" -> "CERNY".
std::string removeDiacritics(std::string_view text);
// The name key: the whole name, else the last name, one space and the
// first name; lower-cased, diacritics removed, trimmed:
// ("Novák", "", "") -> "novak", ("ČERNÝ", "PETR", "") -> "cerny petr".
std::string normalizeName(std::string_view lastName, std::string_view firstName, std::string_view wholeName);

// What the routes tell apart by identity, their texts unchanged: a list or
// record that is not there, and a value the store refuses (every such
// refusal wraps ErrRefusedValue and names its field in its text).
const lib::Error& ErrStoplistNotFound();  // "stoplist not found"
const lib::Error& ErrRecordNotFound();    // "record not found"
const lib::Error& ErrDataFileMissing();   // "stoplist data file not found"
const lib::Error& ErrRefusedValue();      // "refused value"

// The longest key the list files hold (the store's MaxKeySize); a text
// that becomes a key is refused beyond it before any write.
inline constexpr std::size_t kMaxKeyBytes = 511;

// The checks a list record passes when it is created or replaced, in this
// order: "stoplist name is required", "invalid stoplist type", "import URL
// required for imported type", then an import address that is given must
// be an http or https URL with a host ("importUrl must be an http or https
// address with a host").
lib::Status ValidateStoplist(const ManualStoplist& list);

// The checks of a record's values that every addition and change passes:
// a date of birth that is given is a calendar date YYYY-MM-DD ("dateOfBirth
// must be a date (YYYY-MM-DD)"), and no text that becomes a key exceeds
// kMaxKeyBytes ("%s is too long (max %d bytes)" with the field's key).
lib::Status ValidateRecordValues(const StoplistRecord& record);

struct ManagerOptions {
  // The wait for a store file, asked at each opening (the setting
  // "stoplistDbSeconds"); 5 s when not given.
  std::function<lib::Duration()> DbTimeout;
  std::shared_ptr<logging::Logger> Log;  // no log lines when null
  const lib::Clock* Clock = nullptr;     // the system clock when null
};

class ManualStoplistManager final : public server::ManualStoplistManager {
 public:
  ManualStoplistManager(std::string dataDir, ManagerOptions opts, SystemStorePtr catalogue);
  ~ManualStoplistManager() override;

  // Lists. CreateStoplist fills the record in place (uuid, times, count,
  // enabled, defaults) and creates its list file.
  lib::Status CreateStoplist(ManualStoplist& list);
  lib::Result<ManualStoplist> GetStoplist(std::string_view uuid);
  lib::Result<std::vector<ManualStoplist>> ListStoplists() override;
  // Writes the whole record under its uuid (updatedAt set to now).
  lib::Status UpdateStoplist(ManualStoplist& list);
  lib::Status DeleteStoplist(std::string_view uuid);

  // Records of one list.
  lib::Status AddRecord(std::string_view listUUID, StoplistRecord& record);
  lib::Result<StoplistRecord> GetRecord(std::string_view listUUID, std::string_view recordUUID);
  // Up to `limit` records after the first `offset`, in key order.
  lib::Result<std::vector<StoplistRecord>> ListRecords(std::string_view listUUID, std::int64_t offset,
                                                       std::int64_t limit);
  lib::Status UpdateRecord(std::string_view listUUID, StoplistRecord& record);
  lib::Status DeleteRecord(std::string_view listUUID, std::string_view recordUUID);
  // Replaces the list file by an empty one with its five buckets.
  lib::Status ClearRecords(std::string_view listUUID);

  // What ReplaceRecords stored and refused.
  struct ReplaceCounts {
    std::int64_t Imported = 0;
    std::int64_t Failed = 0;
  };
  // Replaces a list's records at once: the records that pass AddRecord's
  // checks (each given a new uuid, addedAt now and `addedBy`) go into a new
  // file "<uuid>.db.import" beside the list file, in one write transaction,
  // which then takes the list file's place while the list file is held
  // alone (ReplaceListStore); until then checks read the old records. Each
  // refused record is handed to `refused`. The catalogue entry is not
  // touched. A failure leaves the list file as it was and no ".import" file.
  lib::Result<ReplaceCounts> ReplaceRecords(std::string_view listUUID, std::vector<StoplistRecord>& records,
                                            std::string_view addedBy,
                                            const std::function<void(const lib::Error&)>& refused);
  // Removes the ".import" files a stopped process left in the list folder.
  void RemoveStaleImports();

  // Sets databaseSize to the list file's size; unchanged when it cannot be
  // examined.
  void updateDatabaseSize(ManualStoplist& list) const;

  StoplistMatches CheckDocumentInStoplists(std::string_view documentNumber, std::string_view issuingCountry,
                                           const std::vector<std::string>& allowedUUIDs) override;
  StoplistMatches CheckPersonInStoplists(std::string_view firstName, std::string_view lastName,
                                         std::string_view dateOfBirth, std::string_view nationality,
                                         const std::vector<std::string>& allowedUUIDs) override;

  // stop-list/manual/manual-stoplists.db under the data folder.
  std::string CataloguePath() const;
  // stop-list/manual/data/<uuid>.db; "invalid stoplist uuid" for a text
  // that is no uuid (it names a file).
  lib::Result<std::string> DataPath(std::string_view listUUID) const;

 private:
  lib::Duration Wait() const;
  lib::Time Now() const;
  // Writes recordCount = count and updatedAt into the catalogue entry.
  lib::Status StoreCount(std::string_view listUUID, std::int64_t count);
  lib::Status PutStoplist(const ManualStoplist& list);
  // The error of a list file that could not be opened: a missing file of a
  // list the catalogue does not hold either is a missing list.
  lib::Error Unopened(std::string_view listUUID, const lib::Error& err) const;
  // Deletes a list file, waiting up to the time-out for its handles.
  lib::Status RemoveFile(const std::string& path);
  // The lists that take part in a check, in catalogue order.
  std::vector<ManualStoplist> Participants(const std::vector<ManualStoplist>& lists,
                                           const std::vector<std::string>& allowed, bool logSkips) const;

  // A change of a list's file from its start to its end: the read handle
  // kept for the look-ups is given up first, none is kept meanwhile, and
  // the list's change count moves at both ends.
  class ListChange {
   public:
    ListChange(ManualStoplistManager& manager, std::string_view listUUID);
    ~ListChange();
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;

   private:
    ManualStoplistManager& manager_;
    const std::string uuid_;
  };

  // The list's file opened read-only for a look-up: the handle kept from an
  // earlier look-up, else a new one, kept unless a change is running.
  lib::Result<std::shared_ptr<ListStore>> Reader(const std::string& listUUID, const lib::Result<std::string>& path);
  // The name index of a list as of the snapshot `txn` reads, built from it
  // when the one kept is of another state of the file.
  lib::Result<std::shared_ptr<const NameKeyIndex>> NamesOf(const std::string& listUUID, const std::string& path,
                                                           ReadTxn& txn, const Bucket& names);

  const std::string data_dir_;
  const ManagerOptions opts_;
  // What the look-ups keep of one list between calls.
  struct KeptList {
    std::shared_ptr<ListStore> reader;  // none while a change runs
    int changing = 0;                   // changes running
    std::uint64_t changes = 0;          // changes begun and ended
    Snapshot at;                        // the state `names` was built from
    std::shared_ptr<const NameKeyIndex> names;
  };
  std::mutex kept_mu_;
  std::map<std::string, KeptList, std::less<>> kept_;  // by list uuid; guarded by kept_mu_
  SystemStorePtr catalogue_;  // open for the manager's life
};

// Creates the folders and opens the catalogue (creating its bucket).
// Errors: "failed to create manual directory: %w", "failed to create data
// directory: %w", "failed to open metadata DB: %w", "failed to initialize
// buckets: %w".
lib::Result<std::shared_ptr<ManualStoplistManager>> NewManualStoplistManager(const std::string& dataDir,
                                                                             ManagerOptions opts = {});

}  // namespace kestova::server::manual
