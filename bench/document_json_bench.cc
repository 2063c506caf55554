// Writing and reading a transaction record with a portrait: the engine writes
// one on every save and export.
#include <benchmark/benchmark.h>

#include <random>

#include "document/document.h"
#include "lib/base64.h"

namespace {

using namespace kestova;

// Both benchmarks take their record from here. Every value set is a constant or comes from a fixed
// seed, so the writer and the reader handle the same content on each run.
document::Transaction MakeTransaction() {
  document::Transaction t;
  t.TransactionInfo.ID = "5f0c6c0e-8a4b-4f5e-9d1e-3b2a1c0d9e8f";
  t.TransactionInfo.Status = "COMPLETED";
  t.TransactionInfo.CreatedAt = lib::Time::DateUTC(2025, 1, 31, 13, 5, 9, 123'000'000);
  for (int i = 0; i < 20; ++i) t.TransactionInfo.Log.push_back("2025-01-31 14:05:09.123 | INFO | step");
  document::Document& d = t.Document;
  d.DocumentDetails.DocumentType = "ID";
  d.DocumentDetails.DocumentNumber = "123456789";
  d.PersonalData.Surname = "Nováková";
  d.PersonalData.GivenNames = "Jana Marie";
  d.PersonalData.DateOfBirth = "1990-05-17";
  d.PersonalData.Address.City = "Praha";
  d.PersonalData.Address.Latitude = 50.0875;
  std::mt19937 rng(42);
  std::string raw(150 * 1024, '\0');  // 150 KB of image bytes: 200 KB as Base64
  // The cast keeps the low 8 bits of each 32-bit draw. 150 * 1024 = 153,600 bytes make 51,200
  // groups of three, hence 204,800 Base64 characters.
  for (char& c : raw) c = static_cast<char>(rng());
  d.BiometricData.PortraitPhoto = lib::Base64Encode(raw);
  d.BiometricData.Signature = lib::Base64Encode(raw.substr(0, 8 * 1024));
  auto vr = std::make_shared<document::ValidationResults>();
  vr->TrustScore.Score = vr->TrustScore.InitialScore = 100;
  vr->OverallStatus = "PASS";
  for (int i = 0; i < 4; ++i) {
    document::OnlineCheckResult oc;
    oc.ValidationResult.CheckType = "CHECK";
    oc.ValidationResult.Status = "PASS";
    oc.IsValid = true;
    oc.Country = "CZE";
    vr->AddOnlineCheckResult(oc);
  }
  d.ValidationResults = vr;
  return t;
}

void BM_WriteTransaction(benchmark::State& state) {
  // Built before the loop, so the random bytes and the Base64 encoding stay out of the timing.
  document::Transaction t = MakeTransaction();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = t.ToJSONIndent();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  // The record does not change between passes, so the last text's size times the iterations gives
  // the total written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteTransaction);

void BM_ReadTransaction(benchmark::State& state) {
  std::string text = *MakeTransaction().ToJSONIndent();
  for (auto _ : state) {
    // A new object each pass keeps lists such as Log from carrying over entries; its construction
    // and destruction are timed too.
    document::Transaction t;
    auto st = lib::FromJSON(text, t);
    benchmark::DoNotOptimize(st);
  }
  // Throughput counts the JSON text read, not the size of the decoded record.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadTransaction);

}  // namespace
