/*
 * Renders a transaction into the record and image files that a desktop exports. The desktop's
 * group supplies the settings, which are copied between record types by JSON key, and names up to
 * three templates, each run by applyTemplate over its own prepared copy of the transaction. The
 * portrait and signature are then decoded if the dataset's levels let them out. A failing template
 * ends the export with an error, while an image that does not decode is just left out.
 */
#include "server/devicelink/output_render.h"

#include <optional>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/catalogues/templateengine/template.h"
#include "server/catalogues/templates/template_funcs.h"
#include "server/catalogues/templates/template_store.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/release_filter.h"
#include "server/transactions/stored.h"

namespace kestova::server {
namespace {

constexpr std::string_view kAction = "Desktop-applyOutputTemplates";

// A scalar member's value, or null for any other kind.
json::Value ScalarOf(const lib::FieldInfo& f, const void* rec) {
  const void* m = f.cmember(rec);
  switch (f.type->kind) {
    case lib::Kind::kString: return json::Value(*f.type->as_string(m));
    case lib::Kind::kInt: return json::Value(f.type->as_int(m));
    case lib::Kind::kDouble: return json::Value(f.type->as_double(m));
    case lib::Kind::kBool: return json::Value(f.type->as_bool(m));
    // CopiedByKey reads null as nothing to copy, so lists and nested records keep the target's
    // defaults.
    default: return json::Value();
  }
}

// Each scalar member of `to` takes the value of the member of `from` with
// the same JSON key and kind, by the two records' descriptions; members
// without a counterpart keep their values.
template <class To, class From>
To CopiedByKey(const From& from) {
  To to;
  for (const lib::FieldInfo& t : To::Describe().fields) {
    for (const lib::FieldInfo& f : From::Describe().fields) {
      // Both key and kind must agree. An integer is not converted for a double member of the same
      // key; that member keeps its default.
      if (f.key != t.key || f.type->kind != t.type->kind) continue;
      json::Value v = ScalarOf(f, &from);
      if (!v.is_null()) (void)t.type->read(t.member(&to), v);
      break;
    }
  }
  return to;
}

// Whether the dataset lets the field travel to the outputs.
bool ReleasedForOutput(const std::optional<tFieldLevels>& levels, const std::string& key) {
  // Without levels everything is released, and so is a key the levels do not list. Only a listed
  // key below the output level is held back.
  if (!levels) return true;
  auto it = levels->find(key);
  return it == levels->end() || it->second >= kReleaseLevelOutput;
}

}  // namespace

// The source name is matched exactly, and an unknown or empty one gets 80, which just reaches the
// auto-processing limit. FULLPAGE_SCANNER gets 70, so its results say "PASS" but CanAutoProcess is
// false.
document::ValidationResults DefaultValidationResults(std::string_view dataSource) {
  document::ValidationResults v;
  v.DataSourceType = std::string(dataSource);
  std::int64_t score = 80;
  if (dataSource == "CZ_MOJEID" || dataSource == "EE_SMARTID" || dataSource == "CZ_EDOKLADY" ||
      dataSource == "PL_MOBYWATEL") {
    score = 100;
  } else if (dataSource == "FULLPAGE_SCANNER") {
    score = 70;
  }
  v.TrustScore.Score = score;
  v.TrustScore.InitialScore = score;
  v.OverallStatus = "PASS";
  v.CanAutoProcess = score >= 80;
  return v;
}

lib::Result<std::string> applyTemplate(const OutputRenderDeps& deps, std::string_view templateID,
                                       const TransactionPtr& tx) {
  if (deps.DB == nullptr || deps.Config == nullptr || deps.Store == nullptr) {
    return lib::Error("server not fully initialized");
  }
  // The template is fetched and parsed before the transaction is prepared, so a missing or
  // malformed one fails without that work.
  auto stored = TemplateGet(*deps.DB, templateID);
  if (!stored.ok()) return lib::Errorf("template '%s' not found: %w", templateID, stored.error());
  templateengine::Template t("output", getTemplateFuncMap(*deps.DB, deps.Logger), templateengine::MissingKey::kZero);
  if (auto st = t.Parse(stored->Content); !st.ok()) return lib::Errorf("template syntax error: %w", st.error());

  std::optional<document::Transaction> data = prepareDocumentForOutput(*deps.Config, *deps.Store, tx);
  if (!data) return lib::Error("server not fully initialized");
  // The secrets of the identity flows stay in memory; a template sees none.
  data->Document.EnsureRawData();
  // Must come before Execute, which hands the template the whole of the prepared data.
  RemoveSecretRawData(data->Document);
  // Results that already exist are left as they are. The defaults go into the prepared data by its
  // own source type, so a template can read a score and status either way.
  if (!data->Document.ValidationResults) {
    data->Document.ValidationResults = std::make_shared<document::ValidationResults>(
        DefaultValidationResults(data->TransactionInfo.DataSourceType));
  }
  std::string out;
  // Text written before an execution error is dropped; the caller gets either the full output or
  // the error.
  if (auto st = t.Execute(templateengine::Value::Of(*data), out); !st.ok()) {
    return lib::Errorf("template execution error: %w", st.error());
  }
  return lib::Base64Encode(out);
}

lib::Result<lib::Bytes> DecodeImageText(std::string_view text) {
  if (text.starts_with("data:")) {
    // For example "data:image/png;base64,AAAA" leaves "AAAA". The media type is not looked at, and
    // a prefix without a comma leaves an empty text.
    const std::size_t comma = text.find(',');
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  auto raw = lib::Base64Decode(text);
  if (!raw.ok()) return raw.error();
  return lib::Bytes(raw->begin(), raw->end());
}

lib::Result<RenderedOutputs> applyOutputTemplates(const OutputRenderDeps& deps, std::string_view desktopDeviceID,
                                                  const TransactionPtr& tx) {
  auto dc = deps.Devices->resolveDeviceContext(desktopDeviceID, kAction, /*checkActivity=*/false);
  if (!dc.ok()) return lib::Errorf("failed to resolve device context: %w", lib::Error(dc.status().message));
  // This and the three settings references below are not copies, so dc has to stay in scope until
  // the last of them is used.
  const tConfigGroup& group = dc->Group;

  RenderedOutputs out;
  // The desktop writes the file and calls the API client itself; the API
  // server's settings stay on the server, so "apiServerConfig" goes out empty.
  out.Output.FileConfig = CopiedByKey<document::FileOutputConfig>(group.dataOutputFile);
  out.Output.APIClientConfig = CopiedByKey<document::APIClientOutputConfig>(group.dataOutputApiClient);

  std::string groupUUID, datasetUUID, source, portrait, signature;
  // The fields are copied out so that the slow work below runs after Read has returned. The images
  // therefore come from this moment, while each applyTemplate call prepares the transaction again.
  deps.Store->Read(tx, [&](const document::Transaction& t) {
    groupUUID = t.TransactionInfo.GroupUUID;
    datasetUUID = t.TransactionInfo.DatasetUUID;
    source = t.TransactionInfo.DataSourceType;
    portrait = t.Document.BiometricData.PortraitPhoto;
    signature = t.Document.BiometricData.Signature;
  });

  const tConfigDataOutputFile& file = group.dataOutputFile;
  const tConfigDataOutputApiClient& client = group.dataOutputApiClient;
  const tConfigDataOutputApiServer& server = group.dataOutputApiServer;
  // Writes the target only on success, and puts the output's name in front of applyTemplate's
  // error, as in "file template error: ...".
  auto render = [&](std::string_view templateID, std::string& into, const char* what) -> lib::Status {
    auto text = applyTemplate(deps, templateID, tx);
    if (!text.ok()) return lib::Errorf("%s template error: %w", what, text.error());
    into = std::move(*text);
    return {};
  };
  // An output that is off or has no template is no failure; its text just stays empty.
  if (file.enabled && !file.templateId.empty()) {
    if (auto st = render(file.templateId, out.Output.File, "file"); !st.ok()) return st.error();
  }
  if (client.enabled && !client.templateId.empty()) {
    if (auto st = render(client.templateId, out.Output.APIClient, "API client"); !st.ok()) return st.error();
  }
  if (server.enabled && !server.responseTemplateId.empty()) {
    if (auto st = render(server.responseTemplateId, out.Output.APIServer, "API server"); !st.ok()) return st.error();
  }

  // The levels are looked up by the group and dataset recorded in the transaction, whereas the
  // settings above come from the desktop's present group. The two can differ.
  const std::optional<tFieldLevels> levels = getDatasetFields(*deps.Config, groupUUID, datasetUUID, source);
  // The configured path only decides whether the image is sent. The entry is stored under the
  // fixed name, and the path itself is not used here.
  auto addFile = [&](const char* name, const std::string& path, const std::string& image, const char* field) {
    if (!file.enabled || path.empty() || image.empty() || !ReleasedForOutput(levels, field)) return;
    auto bytes = DecodeImageText(image);
    if (bytes.ok()) out.Files[name] = std::move(*bytes);
  };
  addFile("portrait", file.photoPath, portrait, "portrait");
  // The dataset lists the signature under another key than its file name, so the two arguments
  // must not be merged.
  addFile("signature", file.signaturePath, signature, "signatureUsualMark");
  return out;
}

}  // namespace kestova::server
