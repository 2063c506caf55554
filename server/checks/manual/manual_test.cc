// The manual stoplists over real list store files in a temporary data
// folder: keys, list and record operations, the indexes, the counts, and the
// two look-ups, with files missing, emptied or held by another opening.
#include "server/checks/manual/manual.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "lib/record.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/core/platform/sysdb/liststore.h"
#include "testutil/testutil.h"

namespace kestova::server::manual {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Runs a shell command and gives its standard output.
std::string RunCommand(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A failed start leaves an empty text and status -1, so a caller that expects status 0 fails
  // instead of reading the empty text as a result.
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  // The pipe is read until fread gives 0 before pclose waits for the command, so a long output
  // cannot block it. The status is the raw wait status, where 0 means a normal exit with code 0.
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  *status = ::pclose(p);
  return out;
}

// A document key is the number without spaces and in upper case, a bar, and the country treated
// alike: "ab 12 34" with " cze" gives "AB1234|CZE". CZ and CZE stay different keys, since no
// country code is translated into another.
TEST(ManualStoplistKeys, DocumentAndNameKeys) {
  EXPECT_EQ(makeDocumentIndexKey("ab 12 34", " cze"), "AB1234|CZE");
  EXPECT_EQ(makeDocumentIndexKey("ab1234", "CZ"), "AB1234|CZ");
  EXPECT_EQ(normalizeDocumentNumber("a\tb 1"), "A\tB1");  // only U+0020 goes
  // Upper-casing reaches past ASCII, so č becomes Č. The accent stays in a document number, unlike
  // in a name key.
  EXPECT_EQ(normalizeDocumentNumber("č 12"), "Č12");

  struct Case {
    std::string last, first, whole, key;
  };
  // The key is last name, one space, first name, in lower case and without accents. With no first
  // name there is no trailing space, and with no name at all the key is empty. A whole name
  // replaces the other two and is trimmed, so " Novák Jan " gives "novak jan" and "Other" and
  // "Name" are ignored.
  const Case cases[] = {
      {"novák", "", "", "novak"},
      {"Novák", "Jan", "", "novak jan"},
      {"NOVAK", "JAN", "", "novak jan"},
      {"ČERNÝ", "PETR", "", "cerny petr"},
      {"Černý", "Petr", "", "cerny petr"},
      {"Other", "Name", " Novák Jan ", "novak jan"},
      {"ŘEŽÁBKOVÁ", "ĽUBICA", "", "rezabkova lubica"},
      {"MÜLLER", "ÅSA", "", "muller asa"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeName(c.last, c.first, c.whole), c.key) << c.last;
  // Letter case is kept here, Ď becoming D and not d; the lower case in the name keys is a
  // separate step of normalizeName.
  EXPECT_EQ(removeDiacritics("Žluťoučký kůň ĎÁBEL"), "Zlutoucky kun DABEL");
  EXPECT_EQ(removeDiacritics("plain"), "plain");
}

// Each test gets its own folder, a fixed clock and a captured log, so times and log lines can be
// compared exactly. The helpers reach the data both through the manager and straight in the list
// files, which lets a test check one against the other.
class ManualStoplistTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }

  // Lets go of the old manager before making a new one over the same folder, so the files are not
  // held twice. Tests call it again to mimic a restart: what the new manager knows comes from the
  // folder.
  void Open() {
    manager_.reset();
    ManagerOptions opts{.DbTimeout = [this] { return std::chrono::milliseconds(wait_ms_.load()); },
                        .Log = log_,
                        .Clock = &clock_};
    auto m = NewManualStoplistManager(dir_.path(), std::move(opts));
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = *m;
  }

  // CreateStoplist fills the list in place, so the returned copy carries the new uuid. Creation
  // switches every list on, whatever Enabled says, and a disabled list therefore needs the second
  // step through UpdateStoplist.
  ManualStoplist NewList(std::string name, bool enabled = true) {
    ManualStoplist l{.Name = std::move(name), .Type = "manual-local"};
    EXPECT_TRUE(manager_->CreateStoplist(l).ok());
    if (!enabled) {
      l.Enabled = false;
      EXPECT_TRUE(manager_->UpdateStoplist(l).ok());
    }
    return l;
  }

  // Takes the record by value and returns it after AddRecord has filled in the uuid, the birth
  // year and the time. Callers need that copy to find, update or delete the record later.
  StoplistRecord Add(const std::string& list, StoplistRecord r) {
    lib::Status st = manager_->AddRecord(list, r);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }

  std::string File(const std::string& list) { return *manager_->DataPath(list); }

  // The value under `key` in one bucket of a list file, "" when none.
  std::string Value(const std::string& list, const std::string& bucket, const std::string& key) {
    auto db = OpenListStore(File(list), ListAccess::kReadOnly, std::chrono::seconds(5));
    EXPECT_TRUE(db.ok());
    // The marker differs from "", which means a missing key, so a file that failed to open cannot
    // pass a test that expects the key to be gone.
    if (!db.ok()) return "<no file>";
    std::string out;
    EXPECT_TRUE((*db)->View([&](ReadTxn& txn) -> lib::Status {
                     auto b = getBucket(txn, bucket);
                     if (!b.ok()) return b.error();
                     auto v = b->Get(key);
                     // Two separate checks: the read itself may fail, and a read that succeeds may
                     // still find no value under the key.
                     if (v.ok() && *v) out = **v;
                     return {};
                   }).ok());
    return out;
  }

  // Gives the count kept in the catalogue entry, not a count of the records themselves; Stored
  // does that. The -1 after a failure matches no expected count.
  std::int64_t Count(const std::string& list) {
    auto l = manager_->GetStoplist(list);
    EXPECT_TRUE(l.ok());
    return l.ok() ? l->RecordCount : -1;
  }

  // Counts by listing the records from the file, up to 1,048,576 of them. Set beside Count, it
  // shows whether the kept figure has drifted from what is stored.
  std::size_t Stored(const std::string& list) {
    auto all = manager_->ListRecords(list, 0, 1 << 20);
    EXPECT_TRUE(all.ok());
    return all.ok() ? all->size() : 0;
  }

  // Members are destroyed in reverse order, so the manager, declared last, goes first. The folder,
  // the clock and the wait time must outlive it, because it works in the folder and keeps a
  // pointer to the clock and a callback that reads the wait time.
  testutil::TempDir dir_;
  testutil::CapturedLogger cap_ = testutil::CapturedLogger::New();
  // Moves the logger out of cap_, so cap_ has to be declared earlier. Its out member stays behind
  // and gives the tests the logged text.
  std::shared_ptr<logging::Logger> log_{std::move(cap_.logger)};
  lib::FakeClock clock_{lib::Time::DateLocal(2026, 3, 14, 10, 20, 30)};
  // Read through the callback on each call, so a test can change the wait without reopening the
  // manager. It is atomic because the manager is also used from several threads.
  std::atomic<int> wait_ms_{5000};
  std::shared_ptr<ManualStoplistManager> manager_;
};

// ---- Lists -------------------------------------------------------------------

TEST_F(ManualStoplistTest, CreateFillsTheListAndItsFile) {
  // The uuid, the record count and the disabled flag are given here so that the test can show
  // creation overriding them. The type and the import URL are kept as given.
  ManualStoplist l{.UUID = "given",
                   .Name = "Importovaný",
                   .Type = "manual-imported",
                   .RecordCount = 7,
                   .ImportURL = "https://lists.example/list.json",
                   .Enabled = false};
  ASSERT_TRUE(manager_->CreateStoplist(l).ok());
  EXPECT_TRUE(lib::isValidUUID(l.UUID));
  EXPECT_EQ(l.RecordType, "mixed");
  EXPECT_EQ(l.ImportInterval, 86400);
  EXPECT_EQ(l.RecordCount, 0);
  EXPECT_TRUE(l.Enabled);
  EXPECT_EQ(l.CreatedAt, clock_.Now());

  auto got = manager_->GetStoplist(l.UUID);
  ASSERT_TRUE(got.ok());
  EXPECT_GT(got->DatabaseSize, 0);
  // DatabaseSize is the real size of the list file. It is set to zero before the JSON comparison,
  // so the expected text does not depend on how large an empty store is.
  EXPECT_EQ(std::filesystem::file_size(File(l.UUID)), static_cast<std::uintmax_t>(got->DatabaseSize));
  got->DatabaseSize = 0;
  auto json = lib::ToJSON(*got);
  ASSERT_TRUE(json.ok());
  // Pins the field names, their order, and the fact that empty fields are written too. An import
  // that never ran shows as year 1. The +01:00 offset comes from the fixture's local time, so the
  // test needs a local zone one hour ahead of UTC on that date.
  EXPECT_EQ(*json, R"({"uuid":")" + l.UUID +
                       R"(","name":"Importovaný","description":"","type":"manual-imported","recordType":"mixed",)"
                       R"("createdAt":"2026-03-14T10:20:30+01:00","updatedAt":"2026-03-14T10:20:30+01:00",)"
                       R"("createdBy":"","recordCount":0,"autoUpdate":false,"importURL":"https://lists.example/list.json",)"
                       R"("importInterval":86400,"lastImport":"0001-01-01T00:00:00Z","enabled":true,"databaseSize":0})");
  EXPECT_EQ(Value(l.UUID, "metadata", "record_count"), "0");
  EXPECT_EQ(Value(l.UUID, "metadata", "created_at"), "2026-03-14T10:20:30+01:00");
  // The mask keeps the permission bits alone. The file must be readable and writable by its owner
  // and closed to group and others.
  EXPECT_EQ(std::filesystem::status(File(l.UUID)).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));

  auto lists = manager_->ListStoplists();
  ASSERT_TRUE(lists.ok());
  ASSERT_EQ(lists->size(), 1u);
  EXPECT_EQ((*lists)[0].UUID, l.UUID);
}

TEST_F(ManualStoplistTest, CreateRefusesInOrder) {
  struct Case {
    ManualStoplist list;
    std::string error;
  };
  // The first case breaks two rules, an empty name and an unknown type, and the message shows that
  // the name is checked first. The last has a valid name and type and fails on the missing URL
  // alone.
  const Case cases[] = {
      {{.Name = "", .Type = "bogus"}, "stoplist name is required"},
      {{.Name = "A", .Type = "bogus"}, "invalid stoplist type"},
      {{.Name = "A", .Type = "manual-imported"}, "import URL required for imported type"},
  };
  // Each case is copied because CreateStoplist may change the list it is given and the table is
  // const.
  for (Case c : cases) {
    lib::Status st = manager_->CreateStoplist(c.list);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.message(), c.error);
  }
  // A refused creation must leave no entry in the catalogue.
  auto lists = manager_->ListStoplists();
  ASSERT_TRUE(lists.ok());
  EXPECT_THAT(*lists, IsEmpty());
}

TEST_F(ManualStoplistTest, DeleteRemovesEntryAndFileAndAnUnknownListIsNoError) {
  ManualStoplist l = NewList("A");
  ASSERT_TRUE(std::filesystem::exists(File(l.UUID)));
  ASSERT_TRUE(manager_->DeleteStoplist(l.UUID).ok());
  EXPECT_FALSE(std::filesystem::exists(File(l.UUID)));
  EXPECT_EQ(manager_->GetStoplist(l.UUID).error().message(), "stoplist not found");
  // A well-formed uuid that names no list counts as already deleted, so a delete can be repeated.
  // Text that is not a uuid is refused instead, since the uuid decides which file is removed.
  EXPECT_TRUE(manager_->DeleteStoplist("0b4f3a52-7c1e-4d2a-9f00-1234567890ab").ok());
  EXPECT_EQ(manager_->DeleteStoplist("../../config").message(), "invalid stoplist uuid");
}

TEST_F(ManualStoplistTest, TheCatalogueOutlivesAReopen) {
  ManualStoplist l = NewList("A");
  Add(l.UUID, {.LastName = "Novák"});
  Open();
  EXPECT_EQ(Count(l.UUID), 1);
  EXPECT_EQ(manager_->GetStoplist(l.UUID)->Name, "A");
}

// ---- Records -----------------------------------------------------------------

TEST_F(ManualStoplistTest, AddChecksDerivesAndIndexes) {
  // A record needs a document number with its country, or a last or whole name; a first name alone
  // is not enough. Refused records must leave the count at 0.
  ManualStoplist l = NewList("A");
  StoplistRecord onlyFirst{.FirstName = "Jan"};
  EXPECT_EQ(manager_->AddRecord(l.UUID, onlyFirst).message(), "either document number or person name is required");
  StoplistRecord noCountry{.DocumentNumber = "AB1234"};
  EXPECT_EQ(manager_->AddRecord(l.UUID, noCountry).message(),
            "issuing country is required when document number is provided");
  EXPECT_EQ(Count(l.UUID), 0);

  StoplistRecord last = Add(l.UUID, {.LastName = "novák", .DateOfBirth = "1980-05-17"});
  EXPECT_TRUE(lib::isValidUUID(last.UUID));
  // The birth year was not given; it is taken from the date, "1980-05-17" giving "1980", and is
  // then indexed like a given one.
  EXPECT_EQ(last.BirthYear, "1980");
  EXPECT_EQ(last.AddedAt, clock_.Now());
  EXPECT_EQ(Value(l.UUID, "idx-name", "novak"), last.UUID);
  EXPECT_EQ(Value(l.UUID, "idx-birthyear", "1980"), last.UUID);
  // A date that is not in full form is refused, so no birth year is made out of "80". A missing
  // date is fine and leaves the year empty.
  StoplistRecord shortDate{.WholeName = "Jana Malá", .DateOfBirth = "80"};
  EXPECT_EQ(manager_->AddRecord(l.UUID, shortDate).message(), "dateOfBirth must be a date (YYYY-MM-DD)");
  StoplistRecord noDate = Add(l.UUID, {.WholeName = "Jana Malá"});
  EXPECT_EQ(noDate.BirthYear, "");
  StoplistRecord doc = Add(l.UUID, {.DocumentNumber = "ab 12 34", .IssuingCountry = " cze"});
  // The index holds the normalized key, while the record keeps the number as it was typed.
  EXPECT_EQ(Value(l.UUID, "idx-document", "AB1234|CZE"), doc.UUID);

  auto got = manager_->GetRecord(l.UUID, last.UUID);
  ASSERT_TRUE(got.ok());
  auto json = lib::ToJSON(*got);
  // Unlike a list, a record leaves its empty optional fields out of the JSON, such as firstName
  // and nationality here. The addedBy field is written even when empty.
  EXPECT_EQ(*json, R"({"uuid":")" + last.UUID +
                       R"(","lastName":"novák","dateOfBirth":"1980-05-17","birthYear":"1980",)"
                       R"("addedAt":"2026-03-14T10:20:30+01:00","addedBy":""})");
  EXPECT_EQ(manager_->GetRecord(l.UUID, "nope").error().message(), "record not found");
  // Three of the six attempts were stored: the name with a date, the name without one, and the
  // document. The catalogue and the file's own metadata must agree on that.
  EXPECT_EQ(Count(l.UUID), 3);
  EXPECT_EQ(Value(l.UUID, "metadata", "record_count"), "3");
  EXPECT_EQ(Value(l.UUID, "metadata", "last_updated"), "2026-03-14T10:20:30+01:00");
  EXPECT_THAT(cap_.out->text(),
              HasSubstr("AddRecord: storing document index key 'AB1234|CZE' (docNum: 'ab 12 34', country: ' cze')"));
}

TEST_F(ManualStoplistTest, ListRecordsPagesInKeyOrder) {
  ManualStoplist l = NewList("A");
  std::vector<std::string> uuids;
  for (int i = 0; i < 5; ++i) uuids.push_back(Add(l.UUID, {.LastName = "P" + std::to_string(i)}).UUID);
  // Records come back in the byte order of their uuids, not in the order they were added. The
  // uuids are new on each run, so the expected order has to be worked out here.
  std::sort(uuids.begin(), uuids.end());
  auto page = manager_->ListRecords(l.UUID, 2, 2);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].UUID, uuids[2]);
  EXPECT_EQ((*page)[1].UUID, uuids[3]);
  // Of five records, offset 4 leaves one, however large the limit. An offset equal to the number
  // of records gives an empty page and no error.
  EXPECT_EQ(manager_->ListRecords(l.UUID, 4, 10)->size(), 1u);
  EXPECT_THAT(*manager_->ListRecords(l.UUID, 5, 10), IsEmpty());
}

TEST_F(ManualStoplistTest, ClearLeavesFiveEmptyBuckets) {
  ManualStoplist l = NewList("A");
  for (int i = 0; i < 5; ++i)
    Add(l.UUID, {.DocumentNumber = "X" + std::to_string(i), .IssuingCountry = "CZE", .LastName = "N",
                 .BirthYear = "1970"});
  ASSERT_TRUE(manager_->ClearRecords(l.UUID).ok());
  EXPECT_EQ(Count(l.UUID), 0);
  int status = 0;
  // An outside tool reads the file, so the check does not rest on the code under test. The -a
  // option lists every named database and -n says the path is a file and not a folder. Error
  // output is merged in to show up in a failed assertion.
  const std::string out = RunCommand("mdb_stat -a -n '" + File(l.UUID) + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  for (const char* b : {"records", "idx-document", "idx-name", "idx-birthyear", "metadata"})
    EXPECT_THAT(out, HasSubstr(std::string("Status of ") + b + "\n")) << out;
  // Each bucket's block ends with its entry count; none holds any.
  std::size_t blocks = 0;
  // A block runs from one "Status of " to the next, or to the end of the text. The name starts 10
  // characters in: for "Status of records" the newline is at 17, and 17 - 0 - 10 gives the 7
  // letters of "records".
  for (auto pos = out.find("Status of "); pos != std::string::npos; pos = out.find("Status of ", pos + 1)) {
    const std::string name = out.substr(pos + 10, out.find('\n', pos) - pos - 10);
    // The main database holds the five named buckets as its own entries, so its count is not zero.
    if (name == "Main DB") continue;
    ++blocks;
    const auto next = out.find("Status of ", pos + 1);
    const std::string block = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    EXPECT_THAT(block, HasSubstr("Entries: 0")) << block;
  }
  // Five means that clearing added no other bucket. The metadata bucket is among the empty ones,
  // so the count of 0 seen above cannot come from a record_count key in the file.
  EXPECT_EQ(blocks, 5u) << out;
  // Unlike a delete, clearing an unknown list is an error, and it must not create a data file for
  // a list that has no entry.
  EXPECT_EQ(manager_->ClearRecords("0b4f3a52-7c1e-4d2a-9f00-1234567890ab").message(), "stoplist not found");
  EXPECT_FALSE(std::filesystem::exists(File("0b4f3a52-7c1e-4d2a-9f00-1234567890ab")));
}

TEST_F(ManualStoplistTest, SharedKeysPassToTheRemainingRecord) {
  ManualStoplist l = NewList("A");
  // Both records normalize to the same three keys, and an index key names a single record. The
  // later add takes the key over, so the document key points to the second.
  StoplistRecord first = Add(l.UUID, {.DocumentNumber = "AB1234", .IssuingCountry = "CZE", .FirstName = "Jan",
                                      .LastName = "Novák", .BirthYear = "1970"});
  StoplistRecord second = Add(l.UUID, {.DocumentNumber = "ab 1234", .IssuingCountry = "cze", .FirstName = "JAN",
                                       .LastName = "NOVAK", .BirthYear = "1970"});
  EXPECT_EQ(Value(l.UUID, "idx-document", "AB1234|CZE"), second.UUID);

  // Deleting the first, which names no key, leaves them to the second.
  StoplistRecord third = Add(l.UUID, {.DocumentNumber = "ZZ1", .IssuingCountry = "SVK"});
  // No other record shares this document key, so it disappears with its record.
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, third.UUID).ok());
  EXPECT_EQ(Value(l.UUID, "idx-document", "ZZ1|SVK"), "");

  // The deleted record is the one the keys name. Each of the three indexes must then be handed to
  // the first record, which still has the same values; otherwise it would stay stored but a
  // look-up could not find it.
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, second.UUID).ok());
  EXPECT_EQ(Value(l.UUID, "idx-document", "AB1234|CZE"), first.UUID);
  EXPECT_EQ(Value(l.UUID, "idx-name", "novak jan"), first.UUID);
  EXPECT_EQ(Value(l.UUID, "idx-birthyear", "1970"), first.UUID);
  EXPECT_EQ(manager_->CheckDocumentInStoplists("AB1234", "CZE", {}).Matches.size(), 1u);

  // A change of the number moves the record's key in the same change.
  first.DocumentNumber = "CD5678";
  ASSERT_TRUE(manager_->UpdateRecord(l.UUID, first).ok());
  // The old key is gone entirely, because the second record, which shared it, has already been
  // deleted.
  EXPECT_EQ(Value(l.UUID, "idx-document", "AB1234|CZE"), "");
  EXPECT_EQ(Value(l.UUID, "idx-document", "CD5678|CZE"), first.UUID);
  EXPECT_THAT(cap_.out->text(), HasSubstr("UpdateRecord: removing old document index key 'AB1234|CZE'"));
  EXPECT_THAT(cap_.out->text(), HasSubstr("DeleteRecord: removing document index key 'AB1234|CZE'"));

  // With the last holder deleted, the name and year keys have nobody to pass to and are removed.
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, first.UUID).ok());
  EXPECT_EQ(Value(l.UUID, "idx-document", "CD5678|CZE"), "");
  EXPECT_EQ(Value(l.UUID, "idx-name", "novak jan"), "");
  EXPECT_EQ(Value(l.UUID, "idx-birthyear", "1970"), "");
}

TEST_F(ManualStoplistTest, CountsFollowTheStoredRecords) {
  ManualStoplist l = NewList("A");
  StoplistRecord a = Add(l.UUID, {.LastName = "A"});
  // Deleting a uuid that is not stored succeeds but must not lower the count.
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, "0b4f3a52-7c1e-4d2a-9f00-1234567890ab").ok());
  EXPECT_EQ(Count(l.UUID), 1);
  StoplistRecord fresh{.UUID = "0b4f3a52-7c1e-4d2a-9f00-000000000001", .LastName = "B"};
  ASSERT_TRUE(manager_->UpdateRecord(l.UUID, fresh).ok());  // a new uuid is stored, and counted
  EXPECT_EQ(Count(l.UUID), 2);
  EXPECT_EQ(Value(l.UUID, "metadata", "record_count"), "2");
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, a.UUID).ok());
  // The repeated delete finds nothing, so two calls take the count from 2 to 1 and not to 0.
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, a.UUID).ok());
  EXPECT_EQ(Count(l.UUID), 1);
  EXPECT_EQ(Stored(l.UUID), 1u);
}

TEST_F(ManualStoplistTest, ChangesOfAListWithoutItsFileOrBucketsAreRefused) {
  ManualStoplist l = NewList("A");
  StoplistRecord kept = Add(l.UUID, {.LastName = "A"});
  // Takes the data file away without telling the manager, so the catalogue still lists the
  // stoplist.
  ASSERT_TRUE(RemoveListStore(File(l.UUID)).ok());
  StoplistRecord r{.LastName = "B"};
  EXPECT_EQ(manager_->AddRecord(l.UUID, r).message(), "stoplist data file not found");
  EXPECT_EQ(manager_->UpdateRecord(l.UUID, kept).message(), "stoplist data file not found");
  EXPECT_EQ(manager_->DeleteRecord(l.UUID, kept.UUID).message(), "stoplist data file not found");
  EXPECT_EQ(manager_->GetRecord(l.UUID, kept.UUID).error().message(), "stoplist data file not found");
  EXPECT_EQ(manager_->ListRecords(l.UUID, 0, 1).error().message(), "stoplist data file not found");
  // An opening for writing could create the file. None of the refused calls may leave a new empty
  // one behind, as it would hide the loss of the data.
  EXPECT_FALSE(std::filesystem::exists(File(l.UUID)));

  // A file without buckets (left by a failed creation) stays as it is.
  { ASSERT_TRUE(OpenListStore(File(l.UUID), ListAccess::kReadWrite, std::chrono::seconds(1)).ok()); }
  EXPECT_EQ(manager_->AddRecord(l.UUID, r).message(), "bucket records does not exist");
  // The count is still 1 from the record added at the start; the refused add changed nothing in
  // the catalogue.
  EXPECT_EQ(Count(l.UUID), 1);
  int status = 0;
  const std::string out = RunCommand("mdb_stat -a -n '" + File(l.UUID) + "' 2>&1", &status);
  // The refused add must not have created the missing bucket on its way.
  EXPECT_THAT(out, Not(HasSubstr("Status of records")));

  // Clearing gives the list a fresh file again.
  ASSERT_TRUE(manager_->ClearRecords(l.UUID).ok());
  // The same record that was refused before is now accepted. It is the only one in the list, since
  // the earlier record was lost with the old file, and the count starts again from zero.
  EXPECT_TRUE(manager_->AddRecord(l.UUID, r).ok());
  EXPECT_EQ(Count(l.UUID), 1);
}

TEST_F(ManualStoplistTest, EightWritersKeepTheCount) {
  ManualStoplist l = NewList("A");
  wait_ms_ = 120000;  // the writers queue for the file; no time-out is under test here
  constexpr int kThreads = 8, kEach = 16;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // A reader beside them shares the file between the writes.
  std::thread reader([&] {
    while (!done.load()) {
      StoplistMatches m = manager_->CheckPersonInStoplists("Jan", "Novák", "", "", {l.UUID});
      if (!m.Error.ok()) failures.fetch_add(1);
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while threads run. The
    // rest is captured by reference, which holds because every thread is joined before the test
    // ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // The numbers never collide, since i stays below 100: thread 3 at step 5 writes N305. The
        // name is the same in every record, so all writers also compete for one name key.
        StoplistRecord r{.DocumentNumber = "N" + std::to_string(t * 100 + i), .IssuingCountry = "CZE",
                         .FirstName = "Jan", .LastName = "Novák"};
        if (!manager_->AddRecord(l.UUID, r).ok()) failures.fetch_add(1);
      }
    });
  }
  // The writers are joined first, then done is set, and the reader is joined last. Joining the
  // reader before setting done would wait for ever.
  for (auto& th : threads) th.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads with 16 records each make 128. Two writers that read the same old count would lose
  // an addition, and the kept counts would fall below the number of stored records.
  EXPECT_EQ(Stored(l.UUID), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(Count(l.UUID), kThreads * kEach);
  EXPECT_EQ(Value(l.UUID, "metadata", "record_count"), std::to_string(kThreads * kEach));
}

// ---- Look-ups ----------------------------------------------------------------

TEST_F(ManualStoplistTest, DocumentMatchesExactlyInTheListsTakingPart) {
  ManualStoplist a = NewList("A");
  ManualStoplist b = NewList("B");
  ManualStoplist off = NewList("Off", false);
  StoplistRecord hit = Add(a.UUID, {.DocumentNumber = "AB1234", .DocumentType = "ID", .IssuingCountry = "CZE",
                                    .Reason = "ztracený"});
  Add(b.UUID, {.DocumentNumber = "AB1234", .IssuingCountry = "CZ"});
  Add(off.UUID, {.DocumentNumber = "AB1234", .IssuingCountry = "CZE"});

  // The query is normalized to AB1234|CZE. List B holds the number under CZ, which is another key,
  // and the disabled list is skipped although it is named and has the very same document. That
  // leaves the match in A.
  StoplistMatches m = manager_->CheckDocumentInStoplists("ab 1234", "cze", {a.UUID, b.UUID, off.UUID});
  ASSERT_TRUE(m.Error.ok()) << m.Error.message();
  ASSERT_EQ(m.Matches.size(), 1u);
  EXPECT_EQ(m.Matches[0].StoplistUUID, a.UUID);
  EXPECT_EQ(m.Matches[0].StoplistName, "A");
  EXPECT_EQ(m.Matches[0].Record.UUID, hit.UUID);
  EXPECT_EQ(m.Matches[0].Record.Reason, "ztracený");
  EXPECT_EQ(m.Matches[0].MatchScore, 100);
  EXPECT_THAT(m.Matches[0].MatchedFields, ElementsAre("documentNumber"));

  // A holds this document but is not among the lists asked for, so it must not be reported.
  EXPECT_THAT(manager_->CheckDocumentInStoplists("AB1234", "CZE", {b.UUID}).Matches, IsEmpty());
  EXPECT_EQ(manager_->CheckDocumentInStoplists("AB1234", "CZ", {}).Matches.size(), 1u);  // every enabled list
  EXPECT_EQ(manager_->CheckDocumentInStoplists("AB1234", "CZE", {}).Matches.size(), 1u);

  const std::string text = cap_.out->text();
  // The line that reports a match hides the number but shows the country.
  EXPECT_THAT(text, HasSubstr("CheckDocument: MATCH FOUND in stoplist 'A': DocNum=***, Country=CZE"));
  EXPECT_THAT(text, HasSubstr("CheckDocument: skipping disabled stoplist 'Off'"));
  EXPECT_THAT(text, HasSubstr("not in allowed list for this group"));
  EXPECT_THAT(text, HasSubstr("CheckDocument: search complete, found 1 matches"));
  // The number in clear appears in debug lines only.
  for (const std::string& line : cap_.out->lines())
    if (line.find("AB1234") != std::string::npos) { EXPECT_THAT(line, HasSubstr("DEBUG")) << line; }
}

TEST_F(ManualStoplistTest, PersonScores) {
  struct Case {
    std::string name;
    StoplistRecord record;
    std::int64_t score;  // 0: not reported
    std::vector<std::string> fields;
  };
  // Equal name keys give 40, an equal birth year 30 and an equal nationality 20. A longer key that
  // contains the searched one, as "novak jana" contains "novak jan", makes a candidate without the
  // 40: year and nationality give 50, which is reported, and the year alone gives 30, which is
  // not. Nationality is compared with its letter case. Svoboda would reach 50 too, but the key
  // does not contain the name.
  const Case cases[] = {
      {"name alone", {.FirstName = "JAN", .LastName = "NOVAK"}, 40, {"name"}},
      {"name and year", {.FirstName = "JAN", .LastName = "NOVAK", .BirthYear = "1970"}, 70, {"name", "birthYear"}},
      {"name, year, nationality",
       {.FirstName = "JAN", .LastName = "NOVAK", .DateOfBirth = "1970-01-02", .Nationality = "CZE"},
       90,
       {"name", "birthYear", "nationality"}},
      {"whole name", {.WholeName = "Novák Jan"}, 40, {"name"}},
      {"longer key, year and nationality",
       {.FirstName = "Jana", .LastName = "Novak", .BirthYear = "1970", .Nationality = "CZE"},
       50,
       {"birthYear", "nationality"}},
      {"longer key, year only", {.FirstName = "Jana", .LastName = "Novak", .BirthYear = "1970"}, 0, {}},
      {"nationality in lower case",
       {.FirstName = "JAN", .LastName = "NOVAK", .BirthYear = "1970", .Nationality = "cze"},
       70,
       {"name", "birthYear"}},
      {"other person", {.FirstName = "Jan", .LastName = "Svoboda", .BirthYear = "1970", .Nationality = "CZE"}, 0, {}},
  };
  for (const Case& c : cases) {
    // Each case has a list of its own and the check names just that list, so records of earlier
    // cases cannot add matches.
    ManualStoplist l = NewList(c.name);
    Add(l.UUID, c.record);
    StoplistMatches m = manager_->CheckPersonInStoplists("Jan", "Novák", "1970-01-02", "CZE", {l.UUID});
    ASSERT_TRUE(m.Error.ok()) << c.name;
    if (c.score == 0) {
      EXPECT_THAT(m.Matches, IsEmpty()) << c.name;
      continue;
    }
    ASSERT_EQ(m.Matches.size(), 1u) << c.name;
    EXPECT_EQ(m.Matches[0].MatchScore, c.score) << c.name;
    EXPECT_EQ(m.Matches[0].MatchedFields, c.fields) << c.name;
    EXPECT_EQ(m.Matches[0].StoplistName, c.name);
  }
}

// The person check finds its candidates through an index of the name keys
// kept between checks, with the list's file held open: every change of the
// list, through the manager or straight into the file, shows in the next
// check, in key order, and no change waits for the file the checks hold.
TEST_F(ManualStoplistTest, PersonChecksFollowEveryChangeOfTheList) {
  ManualStoplist l = NewList("A");
  // Shows each match as its name key and score, in the order returned, so that ElementsAre checks
  // the order as well.
  auto names = [&] {
    StoplistMatches m = manager_->CheckPersonInStoplists("Jan", "Novák", "1970-01-02", "CZE", {l.UUID});
    EXPECT_TRUE(m.Error.ok()) << m.Error.message();
    std::vector<std::string> out;
    for (const StoplistMatch& x : m.Matches) {
      out.push_back(normalizeName(x.Record.LastName, x.Record.FirstName, x.Record.WholeName) + "=" +
                    std::to_string(x.MatchScore));
    }
    return out;
  };
  // This check comes before the first add, so anything kept from it describes an empty list and
  // must not hide the records that follow.
  EXPECT_THAT(names(), IsEmpty());
  StoplistRecord exact = Add(l.UUID, {.FirstName = "Jan", .LastName = "Novák"});
  EXPECT_THAT(names(), ElementsAre("novak jan=40"));
  Add(l.UUID, {.FirstName = "Jana", .LastName = "Novak", .BirthYear = "1970", .Nationality = "CZE"});
  Add(l.UUID, {.FirstName = "Jan", .LastName = "Anovak", .BirthYear = "1970", .Nationality = "CZE"});
  Add(l.UUID, {.FirstName = "Jan", .LastName = "Novakova", .BirthYear = "1971", .Nationality = "CZE"});
  // "anovak jan" contains "novak jan" in its middle and gets 30 + 20 = 50, so the search is not
  // limited to the start of a key. "novakova jan" does not contain it and is left out. The order
  // follows the keys, not the scores.
  EXPECT_THAT(names(), ElementsAre("anovak jan=50", "novak jan=40", "novak jana=50"));

  // The new key "novak josef" no longer contains the searched name, so the match must vanish.
  // Changing the name back with a birth year gives 40 + 30 = 70.
  exact.FirstName = "Josef";
  ASSERT_TRUE(manager_->UpdateRecord(l.UUID, exact).ok());
  EXPECT_THAT(names(), ElementsAre("anovak jan=50", "novak jana=50"));
  exact.FirstName = "Jan";
  exact.BirthYear = "1970";
  ASSERT_TRUE(manager_->UpdateRecord(l.UUID, exact).ok());
  EXPECT_THAT(names(), ElementsAre("anovak jan=50", "novak jan=70", "novak jana=50"));
  ASSERT_TRUE(manager_->DeleteRecord(l.UUID, exact.UUID).ok());
  EXPECT_THAT(names(), ElementsAre("anovak jan=50", "novak jana=50"));

  // A key written into the file by someone else, once this manager has let
  // it go.
  Open();
  {
    // The inner block closes this opening before the next check needs the file.
    auto db = OpenListStore(File(l.UUID), ListAccess::kReadWrite, std::chrono::seconds(5));
    ASSERT_TRUE(db.ok());
    StoplistRecord other{.UUID = "6f1c8a52-0000-4000-8000-000000000001", .FirstName = "Jan", .LastName = "Novak"};
    auto json = lib::ToJSON(other);
    ASSERT_TRUE(json.ok());
    // The record and its index key are written together, as the person check needs both: the key
    // to find the candidate and the record to score it. The count in the catalogue is not touched.
    ASSERT_TRUE((*db)->Update([&](WriteTxn& txn) -> lib::Status {
                       auto records = getBucket(txn, "records");
                       auto index = getBucket(txn, "idx-name");
                       if (!records.ok() || !index.ok()) return lib::Error("buckets");
                       if (auto st = records->Put(other.UUID, *json); !st.ok()) return st;
                       return index->Put("novak jan", other.UUID);
                     }).ok());
  }
  EXPECT_THAT(names(), ElementsAre("anovak jan=50", "novak jan=40", "novak jana=50"));

  ASSERT_TRUE(manager_->ClearRecords(l.UUID).ok());
  EXPECT_THAT(names(), IsEmpty());
  // The first gets 40 + 20 = 60, having no birth year. The title makes the second key "ing. novak
  // jan", which contains the name but does not equal it, so it gets 30 + 20 = 50. It comes first
  // because i sorts before n.
  std::vector<StoplistRecord> imported = {{.FirstName = "Jan", .LastName = "Novak", .Nationality = "CZE"},
                                          {.WholeName = "Ing. Novák Jan", .BirthYear = "1970", .Nationality = "CZE"}};
  ASSERT_TRUE(manager_->ReplaceRecords(l.UUID, imported, "import", {}).ok());
  EXPECT_THAT(names(), ElementsAre("ing. novak jan=50", "novak jan=60"));
}

TEST_F(ManualStoplistTest, UpperCaseAccentedNamesMatchTheirPlainForm) {
  ManualStoplist l = NewList("A");
  Add(l.UUID, {.FirstName = "PETR", .LastName = "ČERNÝ"});
  EXPECT_EQ(Value(l.UUID, "idx-name", "cerny petr").empty(), false);
  // The query has no accents and the stored name has them; both end as "cerny petr". The empty
  // birth date and nationality add nothing to the 40 for the name.
  StoplistMatches m = manager_->CheckPersonInStoplists("PETR", "CERNY", "", "", {l.UUID});
  ASSERT_EQ(m.Matches.size(), 1u);
  EXPECT_EQ(m.Matches[0].MatchScore, 40);
  EXPECT_EQ(manager_->CheckPersonInStoplists("Petr", "Černý", "", "", {l.UUID}).Matches.size(), 1u);
}

TEST_F(ManualStoplistTest, ListsThatCannotBeSearchedAreNamedBesideTheMatches) {
  ManualStoplist a = NewList("A");
  ManualStoplist gone = NewList("Gone");
  ManualStoplist empty = NewList("Empty");
  ManualStoplist held = NewList("Held");
  // All four lists hold the same matching record, so a missing match can come only from the state
  // of the list's file.
  for (const ManualStoplist* l : {&a, &gone, &empty, &held})
    Add(l->UUID, {.DocumentNumber = "AB1234", .IssuingCountry = "CZE", .FirstName = "Jan", .LastName = "Novák"});
  ASSERT_TRUE(RemoveListStore(File(gone.UUID)).ok());
  ASSERT_TRUE(RemoveListStore(File(empty.UUID)).ok());
  { ASSERT_TRUE(OpenListStore(File(empty.UUID), ListAccess::kReadWrite, std::chrono::seconds(1)).ok()); }
  // Keeps the file open for writing, so the manager cannot open it until holder is reset.
  auto holder = OpenListStore(File(held.UUID), ListAccess::kReadWrite, std::chrono::seconds(1));
  ASSERT_TRUE(holder.ok());
  wait_ms_ = 0;  // read at the next opening: the held list is given up at once

  // Named in catalogue order, the byte order of the uuids.
  std::vector<const ManualStoplist*> missed = {&gone, &empty, &held};
  // The uuids differ from run to run, so the order of the names in the message has to be worked
  // out.
  std::sort(missed.begin(), missed.end(), [](auto* x, auto* y) { return x->UUID < y->UUID; });
  const std::string expected =
      "stoplists not searched: " + missed[0]->Name + ", " + missed[1]->Name + ", " + missed[2]->Name;

  // A partial search gives both results at once: the match from A stays valid while the error
  // names the lists left out. A caller must look at Error even when there are matches.
  StoplistMatches docs = manager_->CheckDocumentInStoplists("AB1234", "CZE", {});
  ASSERT_EQ(docs.Matches.size(), 1u);
  EXPECT_EQ(docs.Matches[0].StoplistName, "A");
  EXPECT_EQ(docs.Error.message(), expected);
  StoplistMatches people = manager_->CheckPersonInStoplists("Jan", "Novák", "", "", {});
  ASSERT_EQ(people.Matches.size(), 1u);
  EXPECT_EQ(people.Error.message(), expected);

  const std::string text = cap_.out->text();
  EXPECT_THAT(text,
              HasSubstr("CheckDocument: failed to open database for stoplist 'Gone': stoplist data file not found"));
  // This file opens without trouble and lacks its buckets, so the log gives another reason than
  // for the missing file. The error message names both lists in the same way.
  EXPECT_THAT(text, HasSubstr("CheckDocument: idx-document bucket is nil for stoplist 'Empty'"));
  EXPECT_THAT(text, HasSubstr("CheckDocument: failed to open database for stoplist 'Held'"));

  // Releasing the file and restoring the wait makes the held list searchable again with the same
  // manager. The two broken lists are not asked for, so they no longer cause an error.
  holder->reset();
  wait_ms_ = 5000;
  docs = manager_->CheckDocumentInStoplists("AB1234", "CZE", {a.UUID, held.UUID});
  EXPECT_TRUE(docs.Error.ok());
  EXPECT_EQ(docs.Matches.size(), 2u);
}

}  // namespace
}  // namespace kestova::server::manual
