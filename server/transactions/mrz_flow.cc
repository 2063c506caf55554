// The flow of transactions whose data source is "MRZ": the reader's lines
// (or, for a test transaction, a generated specimen) become the document,
// the checks run, and the transaction goes to the operator or completes.

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/fs.h"
#include "lib/paths.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/transactions/processor.h"
#include "server/transactions/status.h"

namespace kestova::server {
namespace {

constexpr std::string_view kMRZLinesKey = "mrz_lines";
constexpr std::string_view kProgressMRZ = "Zpracování dat z MRZ...";
constexpr std::string_view kPortraitPrefix = "data:image/png;base64,";

std::optional<tMRZDataset> DatasetIn(const tConfigGroup& group, std::string_view datasetId) {
  if (datasetId.empty()) return std::nullopt;
  for (const tMRZDataset& ds : group.datasourceMrz.datasets)
    if (ds.uuid == datasetId) return ds;
  return std::nullopt;
}

}  // namespace

std::optional<tMRZDataset> TransactionProcessor::findMRZDataset(std::string_view groupId,
                                                                std::string_view datasetId) const {
  if (datasetId.empty()) return std::nullopt;
  std::optional<tConfigGroup> group = FindGroup(groupId);
  if (!group) return std::nullopt;
  return DatasetIn(*group, datasetId);
}

void TransactionProcessor::loadDefaultPortrait(const TransactionPtr& tx) {
  if (tx == nullptr) return;
  std::string id, sex;
  store().Read(tx, [&](const document::Transaction& t) {
    id = t.TransactionInfo.ID;
    sex = t.Document.PersonalData.Sex;
  });
  // Other flows call this with sex texts from outside sources; only the two
  // known letters pick a file, so no outside text reaches the path.
  std::string_view name = sex == "M" ? "M.png" : sex == "F" ? "F.png" : "X.png";
  std::string path = lib::JoinPath({deps_.DataDir, "faces", name});
  auto data = lib::ReadFile(path);
  if (!data.ok()) {
    if (deps_.Logger != nullptr) {
      deps_.Logger->Warnf("loadDefaultPortrait: failed to read placeholder portrait for txID=%s: %v", id,
                          data.error());
    }
    return;
  }
  std::string portrait(kPortraitPrefix);
  portrait += lib::Base64Encode(*data);
  store().Mutate(tx, [&](document::Transaction& t) {
    t.Document.BiometricData.PortraitPhoto = std::move(portrait);
    t.Document.BiometricData.PortraitIsPlaceholder = true;
  });
}

void TransactionProcessor::processMRZTransaction(const TransactionPtr& tx) {
  if (tx == nullptr || stopped()) return;
  addTransactionLog(tx, kLogProcessorStart, "MRZ processor started");

  const FlowStart start = beginFlow(tx, kProgressMRZ);
  const std::string& id = start.id;

  // A copy taken once, so a configuration reload during the flow changes
  // nothing for it.
  const std::optional<tConfigGroup> group = FindGroup(start.groupUUID);
  const std::optional<tMRZDataset> dataset = group ? DatasetIn(*group, start.datasetUUID) : std::nullopt;
  const tConfigGroup* groupPtr = group ? &*group : nullptr;

  if (start.specimen) {
    SpecimenRequest req;
    req.DataSource = "MRZ";
    if (dataset) req.DatasetFields = dataset->fields;
    req.FormatNames = group ? group->datasourceMrz.heuristicNameFormatting : false;
    req.FormatAddress = false;
    runSpecimenFlow(tx, id, groupPtr, req);
    return;
  }

  std::vector<std::string> lines;
  store().Read(tx, [&](const document::Transaction& t) {
    if (!t.Document.RawData) return;
    auto it = t.Document.RawData->find(std::string(kMRZLinesKey));
    if (it != t.Document.RawData->end()) lines = lib::Split(it->second, "\n");
  });
  if (lines.empty()) lines.emplace_back();
  addTransactionLog(tx, kLogMRZParse, lib::Sprintf("Parsing MRZ (%d lines)", lines.size()));

  MRZParseOptions opts;
  opts.current_year = start.now.Local().civil().year;
  opts.group = groupPtr;
  opts.format_name = deps_.FormatName;
  lib::Status parsed;
  store().Mutate(tx, [&](document::Transaction& t) { parsed = parseMRZ(t.Document, lines, opts); });
  if (!parsed.ok()) {
    markTransactionFailure(tx, kErrorMRZParse, lib::Sprintf(kTextParseFailed, parsed.error()));
    return;
  }
  addTransactionLog(tx, kLogMRZParse, "MRZ parsed successfully");

  bool needPortrait = false;
  store().Mutate(tx, [&](document::Transaction& t) {
    auto age = t.Document.GetAge(*clock_);
    t.Document.PostProcessing.Age = age.ok() ? *age : 0;
    needPortrait = t.Document.BiometricData.PortraitPhoto.empty();
  });
  if (needPortrait) loadDefaultPortrait(tx);

  if (groupPtr != nullptr && deps_.PerformPostProcessing) deps_.PerformPostProcessing(*this, tx, *groupPtr);
  store().Set(id, tx);
  // A record that someone else ended meanwhile (the operator's cancel) is
  // left as it is; its copy is written by whoever ended it.
  if (statusOf(tx) == kStatusFailed) {
    saveTransactionWithRetry(tx, "processMRZTransaction");
    return;
  }
  markTransactionReadyForConfirmation(tx, "processMRZTransaction");
}

}  // namespace kestova::server
