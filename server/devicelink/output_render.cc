#include "server/devicelink/output_render.h"

#include <optional>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/record.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/release_filter.h"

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
  if (!levels) return true;
  auto it = levels->find(key);
  return it == levels->end() || it->second >= kReleaseLevelOutput;
}

}  // namespace

lib::Result<lib::Bytes> DecodeImageText(std::string_view text) {
  if (text.starts_with("data:")) {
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
  const tConfigGroup& group = dc->Group;

  RenderedOutputs out;
  // The desktop writes the file and calls the API client itself; the API
  // server's settings stay on the server, so "apiServerConfig" goes out empty.
  out.Output.FileConfig = CopiedByKey<document::FileOutputConfig>(group.dataOutputFile);
  out.Output.APIClientConfig = CopiedByKey<document::APIClientOutputConfig>(group.dataOutputApiClient);

  std::string id, groupUUID, datasetUUID, source, portrait, signature;
  deps.Store->Read(tx, [&](const document::Transaction& t) {
    id = t.TransactionInfo.ID;
    groupUUID = t.TransactionInfo.GroupUUID;
    datasetUUID = t.TransactionInfo.DatasetUUID;
    source = t.TransactionInfo.DataSourceType;
    portrait = t.Document.BiometricData.PortraitPhoto;
    signature = t.Document.BiometricData.Signature;
  });

  // The template engine joins later; until then an output that would be
  // rendered stays empty, and the administrator learns why.
  auto notRendered = [&](std::string_view output, const std::string& templateID) {
    if (deps.Logger != nullptr) {
      deps.Logger->Warnf("applyOutputTemplates: output templates are not available yet, %s output of transaction %s "
                         "not rendered (template %s)",
                         output, id, templateID);
    }
  };
  const tConfigDataOutputFile& file = group.dataOutputFile;
  if (file.enabled && !file.templateId.empty()) notRendered("file", file.templateId);
  const tConfigDataOutputApiClient& client = group.dataOutputApiClient;
  if (client.enabled && !client.templateId.empty()) notRendered("API client", client.templateId);
  const tConfigDataOutputApiServer& server = group.dataOutputApiServer;
  if (server.enabled && !server.responseTemplateId.empty()) notRendered("API server", server.responseTemplateId);

  const std::optional<tFieldLevels> levels = getDatasetFields(*deps.Config, groupUUID, datasetUUID, source);
  auto addFile = [&](const char* name, const std::string& path, const std::string& image, const char* field) {
    if (!file.enabled || path.empty() || image.empty() || !ReleasedForOutput(levels, field)) return;
    auto bytes = DecodeImageText(image);
    if (bytes.ok()) out.Files[name] = std::move(*bytes);
  };
  addFile("portrait", file.photoPath, portrait, "portrait");
  addFile("signature", file.signaturePath, signature, "signatureUsualMark");
  return out;
}

}  // namespace kestova::server
