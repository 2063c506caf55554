// The MRZ parser, one MRZ transaction from its lines to "CONFIRM" with its
// copy written to a real system database file, post-processing of one
// transaction with every check on (in-memory checkers), the look-ups of a
// desktop's transaction in the live table, and the capitalisation of names.
//
//   ./build/bench/transactions_bench [--benchmark_filter=ParseMRZ]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "heuristic-parser/capitalisation.h"
#include "lib/format.h"
#include "server/checks/testing/fake_checkers.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/transactions/mrz.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "server/transactions/stored.h"

namespace {

using namespace kestova;

const std::vector<std::string> kTD3 = {"P<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<<<<<<<<<",
                                       "L898902C36UTO7408122F1204159ZE184226B<<<<<10"};
const std::vector<std::string> kTD1 = {"I<UTOD231458907<<<<<<<<<<<<<<<", "7408122F1204159UTO<<<<<<<<<<<6",
                                       "ERIKSSON<<ANNA<MARIA<<<<<<<<<<"};
const std::vector<std::string> kTD2 = {"I<UTOERIKSSON<<ANNA<MARIA<<<<<<<<<<<", "D231458907UTO7408122F1204159<<<<<<<6"};

void ParseLines(benchmark::State& state, const std::vector<std::string>& lines) {
  server::MRZParseOptions opts;
  opts.current_year = 2026;
  for (auto _ : state) {
    document::Document doc = document::NewDocument("ID", "");
    lib::Status st = server::parseMRZ(doc, lines, opts);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(doc);
  }
}

void BM_ParseMRZ_TD3(benchmark::State& state) { ParseLines(state, kTD3); }
void BM_ParseMRZ_TD1(benchmark::State& state) { ParseLines(state, kTD1); }
void BM_ParseMRZ_TD2(benchmark::State& state) { ParseLines(state, kTD2); }
BENCHMARK(BM_ParseMRZ_TD3);
BENCHMARK(BM_ParseMRZ_TD1);
BENCHMARK(BM_ParseMRZ_TD2);

// Takes the events and drops them, as a stream with a free queue would.
class NullNotifier : public server::TransactionNotifier {
 public:
  bool notifyDesktopTransaction(const std::string&, const std::string&,
                                const document::StartTransactionData&) override {
    return true;
  }
  bool sendTransactionMessage(const std::string&, const std::string&) override { return true; }
  bool sendDriverEvent(const std::string&, const std::string&, const std::string&,
                       const server::DriverEvent&) override {
    return true;
  }
  void SignalTransactionDone(const std::string&, const std::string&) override {}
};

constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-000000000001";

// One server's worth of engine: configuration with one group, the live
// table, the system database in a fresh folder, the processor.
struct Engine {
  explicit Engine(bool save) {
    char tmpl[] = "/tmp/kestova-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/faces");
    server::tConfigGroup g;
    g.uuid = kGroup;
    cfg.groups.push_back(g);
    cfg.saveTransactions = save;
    db = std::make_unique<server::tSystemDatabase>(dir + "/system.db");
    if (auto st = db->Open(std::chrono::seconds(5)); !st.ok()) std::abort();
    server::TransactionProcessorDeps deps;
    deps.Config = &cfg;
    deps.Store = &store;
    deps.DB = db.get();
    deps.Notifier = &notifier;
    deps.DataDir = dir;
    processor = std::make_unique<server::TransactionProcessor>(std::move(deps));
    processor->Start(lib::Background());
  }
  ~Engine() {
    processor->Stop();
    processor.reset();
    db->Close();
    std::filesystem::remove_all(dir);
  }

  server::TransactionPtr NewRead(std::int64_t n) {
    auto tx = std::make_shared<document::Transaction>();
    tx->Document = document::NewDocument("ID", "");
    tx->Document.EnsureRawData();
    (*tx->Document.RawData)["mrz_lines"] = kTD3[0] + "\n" + kTD3[1];
    tx->TransactionInfo.ID = lib::Sprintf("bench-%08d", n);
    tx->TransactionInfo.Status = "PROCESSING";
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.DeviceID = "DESK-1";
    tx->TransactionInfo.GroupUUID = kGroup;
    tx->TransactionInfo.CreatedAt = lib::SystemClock().Now();
    store.Set(tx->TransactionInfo.ID, tx);
    return tx;
  }

  std::string dir;
  server::tConfig cfg;
  server::TransactionStore store;
  NullNotifier notifier;
  std::unique_ptr<server::tSystemDatabase> db;
  std::unique_ptr<server::TransactionProcessor> processor;
};

// The flow on the calling thread: lines -> document -> "CONFIRM" -> copy.
void RunFlow(benchmark::State& state, bool save) {
  Engine engine(save);
  std::int64_t n = 0;
  for (auto _ : state) {
    server::TransactionPtr tx = engine.NewRead(n++);
    engine.processor->processMRZTransaction(tx);
  }
  engine.processor->Wait();
  std::string status;
  engine.store.Read(engine.store.Get("bench-00000000"),
                    [&](const document::Transaction& t) { status = t.TransactionInfo.Status; });
  if (status != "CONFIRM") state.SkipWithError("the read did not reach CONFIRM");
  if (save && !server::TransactionExists(*engine.db, "bench-00000000")) state.SkipWithError("no stored copy");
}

void BM_MRZTransactionToConfirm_Stored(benchmark::State& state) { RunFlow(state, true); }
void BM_MRZTransactionToConfirm_InMemoryOnly(benchmark::State& state) { RunFlow(state, false); }
BENCHMARK(BM_MRZTransactionToConfirm_Stored)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MRZTransactionToConfirm_InMemoryOnly)->Unit(benchmark::kMicrosecond);

// As the driver's call starts it: a task of its own, waited for.
void BM_MRZTransactionViaProcessTransaction_Stored(benchmark::State& state) {
  Engine engine(true);
  std::int64_t n = 0;
  for (auto _ : state) {
    server::TransactionPtr tx = engine.NewRead(n++);
    engine.processor->ProcessTransaction(tx);
    engine.processor->Wait();
  }
}
BENCHMARK(BM_MRZTransactionViaProcessTransaction_Stored)->Unit(benchmark::kMicrosecond);

// Post-processing of one Czech ID card with every check on: the Czech
// lists, the sanctions list (names, birth date, nationality, documents),
// one manual stoplist; the checkers answer from memory, clean. Each round
// first puts the record back as the flow hands it over.
void BM_PostProcessing_EveryCheckOn(benchmark::State& state) {
  server::tConfig cfg;
  server::tConfigGroup g;
  g.uuid = kGroup;
  server::tConfigOnlineCheck& oc = g.onlineCheck;
  oc.enabled = oc.czechRepublic = oc.slovakia = oc.slovenia = oc.ukraine = true;
  oc.euSanctions.enabled = oc.euSanctions.checkNames = oc.euSanctions.checkBirthDate = true;
  oc.euSanctions.checkNationality = oc.euSanctions.checkDocuments = true;
  oc.manualStoplists = {"list-a"};
  cfg.groups.push_back(g);
  server::TransactionStore store;
  NullNotifier notifier;
  server::DocumentCheckers checkers;
  checkers.Stoplist = std::make_shared<server::FakeStoplistChecker>();
  checkers.Sanctions = std::make_shared<server::FakeSanctionsChecker>();
  auto manual = std::make_shared<server::FakeManualStoplistManager>();
  manual->Lists = {{.UUID = "list-a", .Name = "Interní A", .Enabled = true}};
  checkers.ManualStoplists = manual;
  server::TransactionProcessorDeps deps;
  deps.Config = &cfg;
  deps.Store = &store;
  deps.Notifier = &notifier;
  deps.Checkers = [&checkers] { return checkers; };
  server::TransactionProcessor processor(std::move(deps));

  auto tx = std::make_shared<document::Transaction>();
  tx->TransactionInfo.ID = "bench-pp";
  store.Set("bench-pp", tx);
  const server::tConfigGroup& group = cfg.groups[0];
  for (auto _ : state) {
    store.Mutate(tx, [](document::Transaction& t) {
      t.Document = document::NewDocument("ID", "123456789");
      t.Document.DocumentDetails.IssuingCountry = "CZE";
      t.Document.PersonalData.Surname = "Nováková";
      t.Document.PersonalData.GivenNames = "Jana";
      t.Document.PersonalData.DateOfBirth = "1980-05-01";
      t.Document.PersonalData.Nationality = "CZE";
      t.TransactionInfo.Status = "PROCESSING";
      t.TransactionInfo.DataSourceType = "MRZ";
      t.TransactionInfo.DeviceID = "DESK-1";
      t.TransactionInfo.GroupUUID = kGroup;
      t.TransactionInfo.Log.clear();
    });
    processor.performPostProcessing(tx, group);
  }
  std::size_t checks = 0;
  store.Read(tx, [&](const document::Transaction& t) { checks = t.Document.ValidationResults->OnlineChecks.size(); });
  if (checks != 2) state.SkipWithError("expected the Czech and the manual-stoplist results");
}
BENCHMARK(BM_PostProcessing_EveryCheckOn)->Unit(benchmark::kMicrosecond);

// The look-ups that every read makes in the live table, as a server with
// many counters holds it between clean-ups: range(0) desktops with 30
// finished transactions each, one of which (the last) is processing.
void BM_StoreLookUpsOfADesktop(benchmark::State& state) {
  const int desktops = static_cast<int>(state.range(0));
  server::TransactionStore store;
  for (int d = 0; d < desktops; ++d) {
    for (int i = 0; i < 30; ++i) {
      auto tx = std::make_shared<document::Transaction>();
      tx->TransactionInfo.ID = lib::Sprintf("tx-%d-%d", d, i);
      tx->TransactionInfo.DeviceID = lib::Sprintf("DESK-%04d", d);
      tx->TransactionInfo.DataSourceType = "MRZ";
      tx->TransactionInfo.Status = d == desktops - 1 && i == 29 ? "PROCESSING" : "COMPLETED";
      tx->TransactionInfo.CreatedAt = lib::Time::FromUnix(1'800'000'000 + i);
      store.Set(tx->TransactionInfo.ID, tx);
    }
  }
  const std::string desk = lib::Sprintf("DESK-%04d", desktops - 1);
  for (auto _ : state) {
    // As an MRZ read does: a waiting transaction, then the newest.
    benchmark::DoNotOptimize(store.FindByDeviceAndStatus(desk, "WAITING_FOR_MRZ", "MRZ"));
    benchmark::DoNotOptimize(store.FindByDevice(desk, "", false));
    benchmark::DoNotOptimize(store.FindByDevice(desk, "", true));
  }
  state.counters["records"] = static_cast<double>(store.Count());
}
BENCHMARK(BM_StoreLookUpsOfADesktop)->Arg(1)->Arg(100)->Arg(1000);

void BM_FormatName(benchmark::State& state) {
  const std::pair<const char*, const char*> names[] = {
      {"PETER VAN DAM", "NLD"}, {"ŠŤASTNÝ", "CZE"}, {"ANNA MARIA", "UTO"}, {"McKAY", "GBR"}};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& [name, country] = names[i++ % std::size(names)];
    std::string out = heuristic::FormatName(name, country);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FormatName);

}  // namespace
