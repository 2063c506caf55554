// The MRZ flow end to end: a live record in the store, the real system
// database in a temporary folder, real placeholder pictures, and the
// recording notifier in place of the event streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "images/images.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/processor.h"
#include "server/transactions/processor_test_fixture.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/status.h"
#include "server/transactions/stored.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The group SetUp configures and NewRead assigns by default, so the flow finds a group and runs
// the checks unless a test passes another id.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";
constexpr char kDataset[] = "0b7d6a1c-0000-4000-8000-0000000000aa";
constexpr char kDesktop[] = "DESK-1";
const char kTD3[] =
    "P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<\n"
    "L898902C36UTO7408122F1204159ZE184226B<<<<<10";

// Fixes both the year used for two-digit dates and the day used for the age: the holder, born
// 1974-08-12, is still 51 on this date.
lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30); }

// A small real PNG picture of the given width.
std::string MakePNG(int width) {
  // The width is what tells one placeholder from another after decoding; the height carries no
  // meaning.
  Image img(width, 2);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = img.pixel(x, y);
      // With the widths used here x is at most 2, so the value is at most 80 and fits the byte.
      // From x = 7 on, 280 would wrap.
      p[0] = static_cast<std::uint8_t>(x * 40);
      p[1] = 90;
      p[2] = 200;
      p[3] = 255;
    }
  auto png = encodeImageToFormat(img, "png", 90);
  // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
  // function that returns a string.
  EXPECT_TRUE(png.ok());
  return std::string(png->begin(), png->end());
}

// Each test adjusts cfg or the hooks, builds a processor from Deps(), puts a transaction into the
// store with NewRead and runs it. Results are then read back from the record, the notifier, the
// log and the database.
class MRZFlowTest : public testing_util::FlowFixture {
 protected:
  MRZFlowTest() : FlowFixture(Start0()) {}

  // Fills the configuration and opens the database before any test body builds its processor.
  // Tests that need other settings change cfg.groups[0] or the delay afterwards, before they run a
  // transaction.
  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    tMRZDataset ds;
    ds.uuid = kDataset;
    ds.name = "Pasy";
    ds.enabled = true;
    // SpecimenFromTheCatalogue looks for this surname entry in the request, which shows that the
    // dataset's fields were passed on.
    ds.fields = {{"surname", 2}, {"personalNumber", 0}};
    g.datasourceMrz.datasets.push_back(ds);
    cfg.groups.push_back(g);
    cfg.saveTransactions = true;
    // SpecimenWithoutCatalogueFails advances the clock by exactly this much, so the two values
    // must change together.
    cfg.delays.specimenGenerationSeconds = 3;
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    // The order is M, F, X: widths 1, 2 and 3 identify the picture that loadDefaultPortrait
    // picked.
    WritePlaceholders({MakePNG(1), MakePNG(2), MakePNG(3)});
  }

  // Puts a counting hook in place of the real checks. It looks at postProcessing on every call, so
  // a test may set or clear that member after the processor has been built.
  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d = BaseDeps();
    d.PerformPostProcessing = [this](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& g) {
      // Counted before the test's own hook runs, so a hook that throws is counted as well.
      ++postProcessed;
      if (postProcessing) postProcessing(p, tx, g);
    };
    return d;
  }

  // A read as the driver's call leaves it: PROCESSING, type "ID".
  TransactionPtr NewRead(std::string id, std::optional<std::string> lines, std::string group = kGroup) {
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("ID", "");
    tx->Document.EnsureRawData();
    // Without lines the key is left out altogether, which is a different case from an empty text;
    // the flow turns it into a single empty line.
    if (lines) (*tx->Document.RawData)["mrz_lines"] = *lines;
    (*tx->Document.RawData)["reader_id"] = "DESKO";
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = kDesktop;
    tx->TransactionInfo.GroupUUID = std::move(group);
    tx->TransactionInfo.DatasetUUID = kDataset;
    tx->TransactionInfo.CreatedAt = clock.Now();
    // The flow, the store and the test share this one record, so once it is stored the tests
    // change it through store.Mutate and look at it through Snap.
    store.Set(id, tx);
    return tx;
  }

  // Atomic because ConcurrentReadsOfManyDesktops lets several flows reach the hook at the same
  // time.
  std::atomic<int> postProcessed{0};
  // Stands in for the checks of one test; while it is empty, the checks are counted and change
  // nothing.
  std::function<void(TransactionProcessor&, const TransactionPtr&, const tConfigGroup&)> postProcessing;
};

TEST_F(MRZFlowTest, PassportReadGoesToConfirmAndIsStored) {
  TransactionProcessor p(Deps());
  p.Start(lib::Background());
  auto tx = NewRead("t1", std::string(kTD3) + "\r");
  Run(p, tx);

  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(t.TransactionInfo.LastUsage, Start0());
  EXPECT_EQ(t.Document.DocumentDetails.DocumentType, "PASSPORT");
  EXPECT_EQ(t.Document.PersonalData.Surname, "ERIKSSON");
  EXPECT_EQ(t.Document.PersonalData.GivenNames, "ANNA MARIA");
  EXPECT_EQ(t.Document.PersonalData.DateOfBirth, "1974-08-12");
  // 2026 - 1974 = 52, less one because the birthday in August has not come yet on 14 March.
  EXPECT_EQ(t.Document.PostProcessing.Age, 51);
  EXPECT_FALSE(t.Document.PostProcessing.AgeOver18) << "the age flags are not set here";
  EXPECT_EQ(postProcessed, 1);

  // The placeholder for F, as a data URL of the file's bytes.
  EXPECT_THAT(t.Document.BiometricData.PortraitPhoto, StartsWith("data:image/png;base64,"));
  auto portrait = decodeBase64Image(t.Document.BiometricData.PortraitPhoto);
  ASSERT_TRUE(portrait.ok()) << portrait.error().message();
  EXPECT_EQ(portrait->format, "png");
  EXPECT_EQ(portrait->image->width(), 2);

  // MRZ_PARSE appears twice on success: once with the line count before parsing and once
  // afterwards. A failed parse leaves only the first.
  EXPECT_THAT(Categories(tx), ElementsAre("PROCESSOR_START", "MRZ_PARSE", "MRZ_PARSE", "NOTIFY", "DB_SAVE"));
  EXPECT_THAT(t.TransactionInfo.Log[1], HasSubstr("Parsing MRZ (2 lines)"));
  EXPECT_THAT(t.TransactionInfo.Log[2], HasSubstr("MRZ parsed successfully"));
  EXPECT_THAT(notifier.Messages(kDesktop), ElementsAre("Zpracování dat z MRZ..."));
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
  EXPECT_THAT(notifier.DoneSignals(kDesktop), IsEmpty());

  EXPECT_EQ(StoredStatus("t1"), "CONFIRM");
  EXPECT_EQ(*TransactionCount(db), 1u);
}

// The flow returns right after a failed parse, before the checks and before any save. "missing"
// reports one line because the flow replaces an empty list by one empty line; "trailing-lf" fails
// because the split yields a third, empty line.
TEST_F(MRZFlowTest, ParseFailuresFailTheReadWithoutACopy) {
  struct Case {
    const char* id;
    std::optional<std::string> lines;
    std::string error;
  } cases[] = {
      {"missing", std::nullopt, "Parse failed: insufficient MRZ lines: 1"},
      {"one-line", std::string("P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<"), "Parse failed: insufficient MRZ lines: 1"},
      {"trailing-lf", std::string(kTD3) + "\n", "Parse failed: unsupported MRZ format"},
      {"short", std::string("ABC\nDEF"), "Parse failed: unsupported MRZ format"},
  };
  TransactionProcessor p(Deps());
  for (const Case& c : cases) {
    auto tx = NewRead(c.id, c.lines);
    Run(p, tx);
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, "FAILED") << c.id;
    EXPECT_EQ(t.TransactionInfo.ErrorCode, "MRZ_PARSE_ERROR") << c.id;
    EXPECT_EQ(t.TransactionInfo.Error, c.error) << c.id;
    EXPECT_FALSE(TransactionExists(db, c.id)) << c.id;
    EXPECT_THAT(Categories(tx), ElementsAre("PROCESSOR_START", "MRZ_PARSE", "FAILURE", "NOTIFY")) << c.id;
  }
  EXPECT_EQ(postProcessed, 0);
  // Every case uses the same desktop, so its signals add up to one for each failed read.
  EXPECT_EQ(notifier.DoneSignals(kDesktop).size(), std::size(cases));
  EXPECT_EQ(*TransactionCount(db), 0u);
}

// Unlike a parse failure, a failure set by the checks is saved. The flow goes on after the hook,
// sees the status FAILED, writes the copy and returns without asking for confirmation, so no
// second event follows.
TEST_F(MRZFlowTest, ReadFailedByACheckIsStillStored) {
  postProcessing = [](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup&) {
    p.markTransactionFailure(tx, "EU_SANCTIONS_FAILED", "EU sanctions check failed: list unavailable");
  };
  TransactionProcessor p(Deps());
  auto tx = NewRead("t1", std::string(kTD3));
  Run(p, tx);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "FAILED");
  EXPECT_EQ(StoredStatus("t1"), "FAILED");
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM")) << "one, from the failure";
}

// Without a group the hook has no configuration to work with, so it is skipped; the parse itself
// needs none and the read still goes to the operator.
TEST_F(MRZFlowTest, UnknownGroupSkipsChecksAndWaitsForTheOperator) {
  TransactionProcessor p(Deps());
  auto tx = NewRead("t1", std::string(kTD3), "no-such-group");
  Run(p, tx);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(postProcessed, 0);
}

TEST_F(MRZFlowTest, NamesFormattedWhenTheGroupAsks) {
  cfg.groups[0].datasourceMrz.heuristicNameFormatting = true;
  TransactionProcessorDeps d = Deps();
  // Lower case plus the country code shows both arguments in the result. The given names arrive as
  // one text, with the filler between them already turned into a blank.
  d.FormatName = [](std::string_view name, std::string_view country) {
    return lib::AsciiLower(name) + "@" + std::string(country);
  };
  TransactionProcessor p(std::move(d));
  auto tx = NewRead("t1", std::string(kTD3));
  Run(p, tx);
  EXPECT_EQ(Snap(tx).Document.PersonalData.Surname, "eriksson@UTO");
  EXPECT_EQ(Snap(tx).Document.PersonalData.GivenNames, "anna maria@UTO");
}

// When the hook agrees, the same flow ends with an export event and a done signal in place of the
// confirm event.
TEST_F(MRZFlowTest, AutoCompletedReadIsStoredCompleted) {
  TransactionProcessorDeps d = Deps();
  d.CanAutoProcessTransaction = [](TransactionProcessor&, const TransactionPtr&) { return true; };
  TransactionProcessor p(std::move(d));
  auto tx = NewRead("t1", std::string(kTD3));
  Run(p, tx);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "COMPLETED");
  EXPECT_EQ(StoredStatus("t1"), "COMPLETED");
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-EXPORT"));
  EXPECT_THAT(notifier.DoneSignals(kDesktop), ElementsAre("t1"));
}

// The operator cancels while the checks run: the flow leaves the record
// cancelled and tells nobody anything.
TEST_F(MRZFlowTest, CancelledDuringChecksStaysCancelled) {
  postProcessing = [this](TransactionProcessor&, const TransactionPtr&, const tConfigGroup&) {
    // Goes straight to the store, so nothing here writes a copy of the cancelled record, and the
    // flow must not write one either.
    auto cancelled = store.CancelByDevice(kDesktop, "", "Transaction was canceled by client");
    ASSERT_EQ(cancelled.size(), 1u);
  };
  TransactionProcessorDeps d = Deps();
  // Would complete the read if the flow ignored the cancel, so COMPLETED, an export event or a
  // stored copy would give that away.
  d.CanAutoProcessTransaction = [](TransactionProcessor&, const TransactionPtr&) { return true; };
  TransactionProcessor p(std::move(d));
  auto tx = NewRead("t1", std::string(kTD3));
  Run(p, tx);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CANCELED");
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), IsEmpty());
  EXPECT_THAT(notifier.DoneSignals(kDesktop), IsEmpty());
  EXPECT_FALSE(TransactionExists(db, "t1"));
}

// Sex texts other than "M" and "F", even ones that look like paths, must give the width 3 picture.
// The cases call loadDefaultPortrait directly, since the parser would not let such texts through.
TEST_F(MRZFlowTest, PlaceholderPortraitChoice) {
  TransactionProcessor p(Deps());
  struct Case {
    std::string sex;
    int width;  // of the picture expected
  } cases[] = {{"M", 1}, {"F", 2}, {"", 3}, {"X", 3}, {"../../system.db", 3}, {"M.png/../F", 3}};
  for (const Case& c : cases) {
    auto tx = NewRead("p-" + c.sex, std::nullopt);
    store.Mutate(tx, [&](document::Transaction& t) { t.Document.PersonalData.Sex = c.sex; });
    p.loadDefaultPortrait(tx);
    auto img = decodeBase64Image(Snap(tx).Document.BiometricData.PortraitPhoto);
    ASSERT_TRUE(img.ok()) << c.sex;
    EXPECT_EQ(img->image->width(), c.width) << c.sex;
    EXPECT_TRUE(Snap(tx).Document.BiometricData.PortraitIsPlaceholder) << c.sex;
  }
  // A read whose sex is "<" gets X.png.
  std::string lines = kTD3;
  lines[45 + 20] = '<';
  auto tx = NewRead("t-x", lines);
  Run(p, tx);
  EXPECT_EQ(decodeBase64Image(Snap(tx).Document.BiometricData.PortraitPhoto)->image->width(), 3);
}

TEST_F(MRZFlowTest, MissingPlaceholderOnlyWarns) {
  // The specimen holder is F, so this is the one file the read needs.
  ASSERT_EQ(unlink(dir.Path("faces/F.png").c_str()), 0);
  TransactionProcessor p(Deps());
  auto tx = NewRead("t1", std::string(kTD3));
  Run(p, tx);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(Snap(tx).Document.BiometricData.PortraitPhoto, "");
  EXPECT_THAT(log.text(), HasSubstr("loadDefaultPortrait: failed to read placeholder portrait for txID=t1: open "));
}

// The flow asks for a placeholder only when the portrait is empty, so a picture that came with the
// read keeps its data and is not marked as a placeholder.
TEST_F(MRZFlowTest, ExistingPortraitIsKept) {
  TransactionProcessor p(Deps());
  auto tx = NewRead("t1", std::string(kTD3));
  store.Mutate(tx, [](document::Transaction& t) { t.Document.BiometricData.PortraitPhoto = "data:image/jpeg;base64,AA=="; });
  Run(p, tx);
  EXPECT_EQ(Snap(tx).Document.BiometricData.PortraitPhoto, "data:image/jpeg;base64,AA==");
  EXPECT_FALSE(Snap(tx).Document.BiometricData.PortraitIsPlaceholder);
}

// Deps() sets no generator here, so the specimen flow has to fail after its delay.
// ProcessTransaction and Wait are called separately, because the clock must be moved while the
// flow is still sleeping.
TEST_F(MRZFlowTest, SpecimenWithoutCatalogueFails) {
  TransactionProcessor p(Deps());
  p.Start(lib::Background());
  auto tx = NewRead("s1", std::nullopt);
  store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.IsSpecimen = true; });
  p.ProcessTransaction(tx);
  // Moving the clock before the flow sleeps would start the three seconds after the jump, and Wait
  // would then hang.
  ASSERT_TRUE(clock.WaitForSleepers(1)) << "the specimen delay waits on the clock";
  clock.Advance(std::chrono::seconds(3));
  p.Wait();
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "FAILED");
  EXPECT_EQ(t.TransactionInfo.ErrorCode, "SPECIMEN_ERROR");
  EXPECT_EQ(t.TransactionInfo.Error,
            "Specimen generation failed: failed to get specimens: specimen catalogue not available");
  EXPECT_EQ(t.Document.DocumentDetails.DocumentType, "ID") << "no document was made up";
  EXPECT_EQ(t.Document.PersonalData.Surname, "");
  EXPECT_FALSE(TransactionExists(db, "s1"));
}

TEST_F(MRZFlowTest, SpecimenFromTheCatalogue) {
  cfg.groups[0].datasourceMrz.heuristicNameFormatting = true;
  // With no delay the flow does not wait for the clock, so Run can finish without an Advance.
  cfg.delays.specimenGenerationSeconds = 0;
  std::optional<SpecimenRequest> asked;
  TransactionProcessorDeps d = Deps();
  d.GenerateSpecimenDocument = [&](TransactionProcessor&, const TransactionPtr& tx, const SpecimenRequest& req) {
    // Keeps a copy, because the request is inspected after the flow has ended.
    asked = req;
    store.Mutate(tx, [](document::Transaction& t) {
      t.Document = document::NewDocument("PASSPORT", "SPEC001");
      t.Document.PersonalData.Surname = "Specimen";
    });
    return lib::Status();
  };
  TransactionProcessor p(std::move(d));
  // Real lines are supplied on purpose: a surname of ERIKSSON would show that the flow had parsed
  // them in spite of the specimen flag.
  auto tx = NewRead("s1", std::string(kTD3));
  store.Mutate(tx, [](document::Transaction& t) { t.TransactionInfo.IsSpecimen = true; });
  Run(p, tx);

  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->DataSource, "MRZ");
  EXPECT_EQ(asked->DocumentType, "");
  ASSERT_TRUE(asked->DatasetFields.has_value());
  EXPECT_EQ(asked->DatasetFields->at("surname"), 2);
  EXPECT_TRUE(asked->FormatNames);
  EXPECT_FALSE(asked->FormatAddress);
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(t.Document.PersonalData.Surname, "Specimen") << "the lines are not parsed";
  EXPECT_EQ(postProcessed, 1);
  EXPECT_FALSE(TransactionExists(db, "s1")) << "the generator writes the copy, the flow does not";
}

// An exception from the checks must end as a failed transaction and a log entry, not leave the
// flow. The second read shows that the same processor still works.
TEST_F(MRZFlowTest, FaultInTheFlowFailsTheTransactionOnly) {
  postProcessing = [](TransactionProcessor&, const TransactionPtr&, const tConfigGroup&) {
    throw std::runtime_error("nil pointer in checker");
  };
  TransactionProcessor p(Deps());
  p.Start(lib::Background());
  auto tx = NewRead("t1", std::string(kTD3));
  Run(p, tx);
  EXPECT_EQ(Snap(tx).TransactionInfo.Status, "FAILED");
  EXPECT_EQ(Snap(tx).TransactionInfo.ErrorCode, "PROCESSOR_PANIC");
  EXPECT_EQ(Snap(tx).TransactionInfo.Error, "Processor panic: nil pointer in checker");
  EXPECT_THAT(log.text(), HasSubstr("PANIC in processMRZTransaction: nil pointer in checker"));

  // The processor's hook reads this member through the fixture, so clearing it affects the next
  // read without building a new processor.
  postProcessing = nullptr;
  auto next = NewRead("t2", std::string(kTD3));
  Run(p, next);
  EXPECT_EQ(Snap(next).TransactionInfo.Status, "CONFIRM");
}

TEST_F(MRZFlowTest, ConcurrentReadsOfManyDesktops) {
  TransactionProcessor p(Deps());
  p.Start(lib::Background());
  std::vector<TransactionPtr> txs;
  for (int i = 0; i < 24; ++i) {
    auto tx = NewRead(lib::Sprintf("c%02d", i), std::string(kTD3));
    // Gives every read its own desktop in place of the shared one from NewRead.
    store.Mutate(tx, [&](document::Transaction& t) { t.TransactionInfo.DeviceID = lib::Sprintf("DESK-%d", i); });
    txs.push_back(tx);
  }
  // All reads are handed over before the first wait, so that their flows can overlap on the store
  // and the database.
  for (const auto& tx : txs) p.ProcessTransaction(tx);
  p.Wait();
  for (const auto& tx : txs) EXPECT_EQ(Snap(tx).TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(*TransactionCount(db), txs.size());
  std::vector<TransactionRecord> all;
  ASSERT_TRUE(TransactionList(db, all).ok());
  EXPECT_EQ(all.size(), txs.size());
  p.Stop();
}

}  // namespace
}  // namespace kestova::server
