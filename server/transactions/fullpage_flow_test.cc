// The full-page flow end to end: a live record in the store, the real
// system database in a temporary folder, real placeholder pictures, the
// sample scan of testdata/ and the recording notifier in place of the
// event streams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "lib/text.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/fullpage.h"
#include "server/transactions/processor.h"
#include "server/transactions/processor_test_fixture.h"
#include "server/transactions/recording_notifier.h"
#include "server/transactions/status.h"
#include "server/transactions/stored.h"
#include "testutil/testutil.h"
#include "testutil/tree.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the full-page flow through an installed processor and checks what it leaves behind:
// status, document, log categories, desktop notifications and the stored row. The fixture's SetUp
// prepares one config group with one scanner dataset, and Deps builds callbacks that record
// post-processing and debug dumps. A test then puts a PROCESSING record into the store with
// NewScan, lets Run take it through the flow, and compares a snapshot read afterwards. The
// recorded counts and dumps belong to the fixture, so they add up over all the runs of one test.
constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";
constexpr char kDataset[] = "0b7d6a1c-0000-4000-8000-0000000000f1";
constexpr char kDesktop[] = "DESK-1";

lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30); }

class FullpageFlowTest : public testing_util::FlowFixture {
 protected:
  FullpageFlowTest() : FlowFixture(Start0()) {}

  void SetUp() override {
    tConfigGroup g;
    g.uuid = kGroup;
    g.datasourceMrz.autoProcessEnabled = true;  // only MRZ reads may use it
    tFullpageScannerDataset ds;
    ds.uuid = kDataset;
    ds.name = "Sken";
    ds.enabled = true;
    // The specimen test expects exactly these names and levels in its request, so a change here
    // must be made there too.
    ds.fields = {{"surname", 2}, {"personalNumber", 0}};
    g.datasourceFullpageScanner.datasets.push_back(ds);
    cfg.groups.push_back(g);
    cfg.saveTransactions = true;
    // A fatal failure here makes GoogleTest skip the test body, so no flow runs against a database
    // that did not open.
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    // The portrait checks compare against the Base64 of a picture's file name, so they rely on
    // each placeholder holding its own name as content.
    WritePlaceholders({"picture M.png", "picture F.png", "picture X.png"});
  }

  TransactionProcessorDeps Deps() {
    TransactionProcessorDeps d = BaseDeps();
    // Wraps the processor's real post-processing with a counter, so a test sees both its effects
    // and whether the flow reached that step at all.
    d.PerformPostProcessing = [this](TransactionProcessor& p, const TransactionPtr& tx, const tConfigGroup& g) {
      ++postProcessed;
      p.performPostProcessing(tx, g);
    };
    d.CanAutoProcessTransaction = [](TransactionProcessor& p, const TransactionPtr& tx) {
      return p.canAutoProcessTransaction(tx);
    };
    // Records the dump's file name and adds " Document" only if the dumped value has that member,
    // which tells the whole root apart from the inner object.
    d.WriteDebugJSON = [this](std::string_view name, const json::Value& v) {
      dumps.push_back(std::string(name) + (v.Find("Document") != nullptr ? " Document" : ""));
    };
    return d;
  }
  // The processor with the flow installed as the program installs it.
  std::unique_ptr<TransactionProcessor> Processor(TransactionProcessorDeps d) {
    auto p = std::make_unique<TransactionProcessor>(std::move(d));
    // The name must equal the DataSourceType that NewScan writes, since that is what marks a
    // record as belonging to this flow.
    EXPECT_TRUE(p->SetFlow("FULLPAGE_SCANNER", [](TransactionProcessor& proc, const TransactionPtr& tx) {
                   proc.processFullpageScannerTransaction(tx);
                 }).ok());
    return p;
  }

  // A scan as the driver's call leaves it: PROCESSING, type "ID".
  TransactionPtr NewScan(std::string id, std::optional<std::string> data, bool specimen = false) {
    auto tx = std::make_shared<document::Transaction>();
    tx->Document.DocumentDetails.DocumentType = "ID";
    tx->Document.EnsureRawData();
    // Without a value the entry is missing, with an empty string it exists but is empty; the flow
    // reads both as empty text, so both end in the same parse error.
    if (data) (*tx->Document.RawData)["fullpage_scanner_document_data"] = *data;
    (*tx->Document.RawData)["fullpage_scanner_auth_result"] = "1";
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "FULLPAGE_SCANNER";
    tx->TransactionInfo.DeviceID = kDesktop;
    tx->TransactionInfo.GroupUUID = kGroup;
    tx->TransactionInfo.DatasetUUID = kDataset;
    tx->TransactionInfo.IsSpecimen = specimen;
    tx->TransactionInfo.CreatedAt = clock.Now();
    // The store and the test share this one record through the pointer, so a later Mutate or Snap
    // on it works on the live transaction.
    store.Set(id, tx);
    return tx;
  }

  // Counts over the whole test, not per transaction.
  std::atomic<int> postProcessed{0};
  std::vector<std::string> dumps;
};

TEST_F(FullpageFlowTest, SampleScanWaitsForTheOperatorAndIsStored) {
  auto p = Processor(Deps());
  p->Start(lib::Background());
  auto tx = NewScan("t1", testutil::ReadFile(testutil::SourcePath(KESTOVA_FULLPAGE_TESTDATA "/fullpage_scan.json")));
  Run(*p, tx);

  document::Transaction t = Snap(tx);
  // The group has automatic processing on for MRZ reads and the document itself allows it
  // (CanAutoProcess is checked below), yet the flow ends by asking for confirmation.
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM") << "a scan is never completed automatically";
  EXPECT_EQ(t.TransactionInfo.LastUsage, Start0());
  EXPECT_EQ(t.Document.PersonalData.Surname, "Nováková");
  EXPECT_EQ(t.Document.DocumentDetails.DocumentType, "PASSPORT");
  // The clock stands at 2026-03-14 and the holder was born on 1985-03-12, so the 41st birthday was
  // two days ago.
  EXPECT_EQ(t.Document.PostProcessing.Age, 41);
  // The scan starts at 70 and the scanner's assessment adds 20.
  EXPECT_EQ(t.Document.ValidationResults->TrustScore.Score, 90);
  EXPECT_TRUE(t.Document.ValidationResults->CanAutoProcess);
  EXPECT_EQ(t.Document.BiometricData.PortraitPhoto, t.Document.RawData->at("fullpage_scanner_image_portrait"));
  EXPECT_FALSE(t.Document.BiometricData.PortraitIsPlaceholder);
  EXPECT_EQ(t.Document.RawData->at("fullpage_scanner_auth_result"), "1") << "the call's entries stay";
  EXPECT_FALSE(t.Document.ScanFront.empty());
  EXPECT_EQ(postProcessed, 1);
  EXPECT_THAT(dumps, ElementsAre("debug-acuant.json Document"));

  std::vector<std::string> cats = Categories(tx);
  // Only the first six lines are fixed here: the start line, the parse's own four lines in their
  // order, then the flow's success line. What later steps append may vary, except the last line
  // checked below.
  std::vector<std::string> head(cats.begin(), cats.begin() + 6);
  EXPECT_THAT(head, ElementsAre("PROCESSOR_START", "ACUANT_QUALITY", "ACUANT_QUALITY", "ACUANT_QUALITY",
                                "ACUANT_PARSE", "FULLPAGE_SCANNER_PARSE"));
  EXPECT_THAT(t.TransactionInfo.Log[0], HasSubstr("Fullpage scanner processor started"));
  EXPECT_THAT(t.TransactionInfo.Log[3], HasSubstr("TrustScore adjustment: +20 (new score: 90)"));
  EXPECT_THAT(t.TransactionInfo.Log[5], HasSubstr("Fullpage scanner data parsed successfully"));
  EXPECT_EQ(cats.back(), "DB_SAVE");
  EXPECT_THAT(notifier.Messages(kDesktop), ElementsAre("Zpracování dat z celostránkového skeneru..."));
  EXPECT_THAT(notifier.DesktopEvents(kDesktop), ElementsAre("TRANSACTION-CONFIRM"));
  EXPECT_EQ(StoredStatus("t1"), "CONFIRM");
}

TEST_F(FullpageFlowTest, ParseFailuresAndOtherShapes) {
  const struct {
    const char* id;
    std::optional<std::string> data;
    const char* status;
    std::string error;  // prefix
  } cases[] = {
      {"missing", std::nullopt, "FAILED", "Parse failed: no fullpage scanner document data found"},
      {"empty", std::string(), "FAILED", "Parse failed: no fullpage scanner document data found"},
      {"text", std::string("scanner says hi"), "FAILED", "Parse failed: failed to parse fullpage scanner data JSON: "},
      {"shape", std::string(R"({"Result": {"Surname": "X"}})"), "CONFIRM", ""},
  };
  // One processor serves all the cases, so the counters checked after the loop cover the four runs
  // together.
  auto p = Processor(Deps());
  for (const auto& c : cases) {
    auto tx = NewScan(c.id, c.data);
    Run(*p, tx);
    document::Transaction t = Snap(tx);
    EXPECT_EQ(t.TransactionInfo.Status, c.status) << c.id;
    if (c.error.empty()) {
      EXPECT_EQ(t.Document.DocumentDetails.DocumentType, "ID");
      // This shape gives neither a portrait nor a sex, so the flow falls back to the X placeholder
      // and flags it as one.
      EXPECT_EQ(t.Document.BiometricData.PortraitPhoto, "data:image/png;base64," + lib::Base64Encode("picture X.png"));
      EXPECT_TRUE(t.Document.BiometricData.PortraitIsPlaceholder);
      EXPECT_EQ(StoredStatus(c.id), "CONFIRM");
    } else {
      EXPECT_EQ(t.TransactionInfo.ErrorCode, "FULLPAGE_SCANNER_PARSE_ERROR") << c.id;
      EXPECT_TRUE(t.TransactionInfo.Error.starts_with(c.error)) << t.TransactionInfo.Error;
      // A failed parse returns before the change that appends the parse's lines, so no parse
      // category may show up between start and failure.
      EXPECT_THAT(Categories(tx), ElementsAre("PROCESSOR_START", "FAILURE", "NOTIFY")) << c.id;
      EXPECT_EQ(StoredStatus(c.id), "<none>");
    }
  }
  // Only the "shape" case gets past the parse; the three failures must not reach post-processing.
  EXPECT_EQ(postProcessed, 1);
  // The dump is for roots with an AssureID document, and no case here has one.
  EXPECT_THAT(dumps, IsEmpty());
}

TEST_F(FullpageFlowTest, PortraitForTheHolderOrFromTheCall) {
  auto p = Processor(Deps());
  // "Sex" F without a photo region: F.png.
  auto f = NewScan("f", R"({"Document": {"Fields": {"Field-Array": [{"DocumentField": {"Name": "Sex", "Value": "F"}}]}}})");
  Run(*p, f);
  // The placeholder is chosen after the parsed data is in the live record; loaded earlier, it
  // could not follow the sex read from the scan.
  EXPECT_EQ(Snap(f).Document.BiometricData.PortraitPhoto, "data:image/png;base64," + lib::Base64Encode("picture F.png"));
  // A portrait image that the driver sent under Images.
  auto sent = NewScan("sent", R"({"DataFields": []})");
  // The entry goes into the live record only. The parse works on a separate document without it,
  // so the flow has to look it up in the live raw data after merging the results.
  store.Mutate(sent, [](document::Transaction& t) { (*t.Document.RawData)["fullpage_scanner_image_portrait"] = "data:x"; });
  Run(*p, sent);
  EXPECT_EQ(Snap(sent).Document.BiometricData.PortraitPhoto, "data:x");
  EXPECT_FALSE(Snap(sent).Document.BiometricData.PortraitIsPlaceholder);
}

TEST_F(FullpageFlowTest, NamesFormattedWhenTheGroupAsksWithoutTheStore) {
  cfg.groups[0].datasourceFullpageScanner.heuristicNameFormatting = true;
  TransactionProcessorDeps d = Deps();
  // Declared before the processor, so the callback's reference stays valid for as long as the
  // processor can call it.
  std::atomic<int> calls{0};
  d.FormatName = [&](std::string_view name, std::string_view country) {
    ++calls;
    // The store's write lock must not be held here: a read would block.
    (void)store.Count();
    return lib::AsciiLower(name) + "@" + std::string(country);
  };
  auto p = Processor(std::move(d));
  auto tx = NewScan("t1", R"({"DataFields": [{"Name": "surname", "Value": "NOVAK"},
      {"Name": "nationality", "Value": "CZE"}, {"Name": "given_names", "Value": "PETR"}]})");
  Run(*p, tx);
  // The surname comes before the nationality in the list and still gets "@CZE", so formatting has
  // to wait until all fields are read.
  EXPECT_EQ(Snap(tx).Document.PersonalData.Surname, "novak@CZE");
  EXPECT_EQ(Snap(tx).Document.PersonalData.GivenNames, "petr@CZE");
  // One call each for surname and given names; a higher count would mean that a name was formatted
  // twice.
  EXPECT_EQ(calls, 2);
}

TEST_F(FullpageFlowTest, SpecimenIsGeneratedNotParsedNorStored) {
  TransactionProcessorDeps d = Deps();
  std::vector<SpecimenRequest> requests;
  d.GenerateSpecimenDocument = [&](TransactionProcessor& proc, const TransactionPtr& tx, const SpecimenRequest& req) {
    requests.push_back(req);
    proc.store().Mutate(tx, [](document::Transaction& t) { t.Document.PersonalData.Surname = "SPECIMEN"; });
    return lib::Status();
  };
  auto p = Processor(std::move(d));
  // Text that would fail the parse, so reaching CONFIRM shows that a specimen never gets that far.
  auto tx = NewScan("s1", std::string("not even json"), /*specimen=*/true);
  Run(*p, tx);
  document::Transaction t = Snap(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(t.Document.PersonalData.Surname, "SPECIMEN");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].DataSource, "FULLPAGE_SCANNER");
  // The flow leaves the document type open and passes on only the source and the dataset's fields.
  EXPECT_EQ(requests[0].DocumentType, "");
  EXPECT_EQ(requests[0].DatasetFields, (tFieldLevels{{"surname", 2}, {"personalNumber", 0}}));
  EXPECT_FALSE(requests[0].FormatNames);
  EXPECT_FALSE(requests[0].FormatAddress);
  EXPECT_EQ(postProcessed, 1);
  // No row is written for a specimen, although the configuration asks for transactions to be
  // saved.
  EXPECT_EQ(StoredStatus("s1"), "<none>");
  for (const std::string& c : Categories(tx)) EXPECT_NE(c, "FULLPAGE_SCANNER_PARSE");

  // Without a specimen catalogue the test transaction fails.
  auto bare = Processor(Deps());
  auto tx2 = NewScan("s2", std::nullopt, /*specimen=*/true);
  // These dependencies have no specimen generator, so the run must end in an error rather than in
  // an empty document offered for confirmation.
  Run(*bare, tx2);
  EXPECT_EQ(Snap(tx2).TransactionInfo.Status, "FAILED");
  EXPECT_EQ(Snap(tx2).TransactionInfo.ErrorCode, "SPECIMEN_ERROR");
  EXPECT_THAT(Snap(tx2).TransactionInfo.Error, HasSubstr("Specimen generation failed: "));
}

// The lookup needs both a known group and a dataset of that group. An empty id, an unknown group
// and an id differing only in its last two digits all give no value.
TEST_F(FullpageFlowTest, FindsTheGroupsScannerDataset) {
  auto p = Processor(Deps());
  EXPECT_EQ(p->findFullpageScannerDataset(kGroup, kDataset)->name, "Sken");
  EXPECT_FALSE(p->findFullpageScannerDataset(kGroup, ""));
  EXPECT_FALSE(p->findFullpageScannerDataset("other", kDataset));
  EXPECT_FALSE(p->findFullpageScannerDataset(kGroup, "0b7d6a1c-0000-4000-8000-0000000000aa"));
}

}  // namespace
}  // namespace kestova::server
