// The flow of transactions whose data source is "FULLPAGE_SCANNER": the
// scanner's document (or, for a test transaction, a generated specimen)
// becomes the document, the checks run, and the transaction goes to the
// operator.
//
// The scanner's text is copied out under the store's read lock and parsed
// with no lock held (it carries several images as Base64, megabytes of
// text); what the parse found then goes into the live record with one
// change.

#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/transactions/fullpage.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"

namespace kestova::server {
namespace {

constexpr std::string_view kProgressFullpage = "Zpracování dat z celostránkového skeneru...";
constexpr std::string_view kSourceFullpage = "FULLPAGE_SCANNER";

std::optional<tFullpageScannerDataset> DatasetIn(const tConfigGroup& group, std::string_view datasetId) {
  if (datasetId.empty()) return std::nullopt;
  for (const tFullpageScannerDataset& ds : group.datasourceFullpageScanner.datasets)
    if (ds.uuid == datasetId) return ds;
  return std::nullopt;
}

std::string RawEntry(const document::Document& d, std::string_view key) {
  if (!d.RawData) return {};
  auto it = d.RawData->find(std::string(key));
  return it != d.RawData->end() ? it->second : std::string();
}

// Moves what the parse of `parsed` found into the live document `live`.
// `parsed` began as a copy of the live texts and validation results, and
// holds only the raw-data entries the parse wrote.
void Apply(document::Document& live, document::Document&& parsed) {
  live.PersonalData = std::move(parsed.PersonalData);
  live.DocumentDetails = std::move(parsed.DocumentDetails);
  live.ValidationResults = std::move(parsed.ValidationResults);
  if (parsed.RawData) {
    live.EnsureRawData();
    for (auto& [key, value] : *parsed.RawData) (*live.RawData)[key] = std::move(value);
  }
  if (!parsed.ScanFront.empty()) live.ScanFront = std::move(parsed.ScanFront);
  if (!parsed.ScanBack.empty()) live.ScanBack = std::move(parsed.ScanBack);
  if (!parsed.BiometricData.PortraitPhoto.empty()) {
    live.BiometricData.PortraitPhoto = std::move(parsed.BiometricData.PortraitPhoto);
    live.BiometricData.PortraitIsPlaceholder = false;
  }
  if (!parsed.BiometricData.Signature.empty())
    live.BiometricData.Signature = std::move(parsed.BiometricData.Signature);
}

}  // namespace

std::optional<tFullpageScannerDataset> TransactionProcessor::findFullpageScannerDataset(
    std::string_view groupId, std::string_view datasetId) const {
  if (datasetId.empty()) return std::nullopt;
  std::optional<tConfigGroup> group = FindGroup(groupId);
  if (!group) return std::nullopt;
  return DatasetIn(*group, datasetId);
}

void TransactionProcessor::processFullpageScannerTransaction(const TransactionPtr& tx) {
  if (tx == nullptr || stopped()) return;
  addTransactionLog(tx, kLogProcessorStart, "Fullpage scanner processor started");

  const FlowStart start = beginFlow(tx, kProgressFullpage);
  const std::string& id = start.id;

  // One copy of the group for the whole flow.
  const std::optional<tConfigGroup> group = FindGroup(start.groupUUID);
  const std::optional<tFullpageScannerDataset> dataset = group ? DatasetIn(*group, start.datasetUUID) : std::nullopt;

  if (start.specimen) {
    SpecimenRequest req;
    req.DataSource = std::string(kSourceFullpage);
    if (dataset) req.DatasetFields = dataset->fields;
    req.FormatNames = false;
    req.FormatAddress = false;
    runSpecimenFlow(tx, id, group ? &*group : nullptr, req);
    return;
  }

  std::string documentData, classification;
  document::Document parsed;
  store().Read(tx, [&](const document::Transaction& t) {
    const document::Document& d = t.Document;
    documentData = RawEntry(d, kFullpageDocumentDataKey);
    classification = RawEntry(d, kFullpageClassificationKey);
    parsed.PersonalData = d.PersonalData;
    parsed.DocumentDetails = d.DocumentDetails;
    if (d.ValidationResults) parsed.ValidationResults = std::make_shared<document::ValidationResults>(*d.ValidationResults);
  });

  FullpageParseOptions opts;
  opts.format_names = group && group->datasourceFullpageScanner.heuristicNameFormatting;
  opts.format_name = deps_.FormatName;
  opts.logger = deps_.Logger;
  if (deps_.WriteDebugJSON) {
    opts.debug_dump = [this](const json::Value& root) { deps_.WriteDebugJSON("debug-acuant.json", root); };
  }
  FullpageLog lines;
  lib::Status st = parseFullpageScannerData(parsed, documentData, classification, opts, lines);
  std::string().swap(documentData);
  std::string().swap(classification);
  if (!st.ok()) {
    markTransactionFailure(tx, kErrorFullpageScannerParse, lib::Sprintf(kTextParseFailed, st.error()));
    return;
  }

  std::string portrait;
  const lib::Time parsedAt = clock_->Now();
  store().Mutate(tx, [&](document::Transaction& t) {
    Apply(t.Document, std::move(parsed));
    for (FullpageLogLine& l : lines) AppendLogLine(t, TransactionLogLine(parsedAt, l.category, l.text));
    AppendLogLine(t, TransactionLogLine(parsedAt, kLogFullpageParse, "Fullpage scanner data parsed successfully"));
    auto age = t.Document.GetAge(*clock_);
    t.Document.PostProcessing.Age = age.ok() ? *age : 0;
    portrait = RawEntry(t.Document, kFullpagePortraitKey);
    if (!portrait.empty() && t.Document.BiometricData.PortraitPhoto != portrait) {
      t.Document.BiometricData.PortraitPhoto = portrait;
      t.Document.BiometricData.PortraitIsPlaceholder = false;
    }
  });
  if (portrait.empty()) loadDefaultPortrait(tx);

  if (group && deps_.PerformPostProcessing) deps_.PerformPostProcessing(*this, tx, *group);
  store().Set(id, tx);
  // A record that someone else ended meanwhile (the operator's cancel) is
  // left as it is; its copy is written by whoever ended it.
  if (statusOf(tx) == kStatusFailed) {
    saveTransactionWithRetry(tx, "processFullpageScannerTransaction");
    return;
  }
  markTransactionReadyForConfirmation(tx, "processFullpageScannerTransaction");
}

}  // namespace kestova::server
