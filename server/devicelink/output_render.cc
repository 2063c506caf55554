#include "server/devicelink/output_render.h"

#include <optional>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/devicelink/registry.h"
#include "server/devicelink/release_filter.h"

namespace kestova::server {
namespace {

constexpr std::string_view kAction = "Desktop-applyOutputTemplates";

document::FileOutputConfig FileConfigOf(const tConfigDataOutputFile& f) {
  document::FileOutputConfig c;
  c.Enabled = f.enabled;
  c.Path = f.path;
  c.WriteMode = f.writeMode;
  c.PhotoPath = f.photoPath;
  c.PhotoFormat = f.photoFormat;
  c.SignaturePath = f.signaturePath;
  c.SignatureFormat = f.signatureFormat;
  c.PostWriteCommand = f.postWriteCommand;
  return c;
}

document::APIClientOutputConfig APIClientConfigOf(const tConfigDataOutputApiClient& a) {
  document::APIClientOutputConfig c;
  c.Enabled = a.enabled;
  c.URL = a.url;
  c.Method = a.method;
  c.Headers = a.headers;
  c.Timeout = a.timeout;
  c.RetryOnFailure = a.retryOnFailure;
  c.RetryCount = a.retryCount;
  c.RetryDelay = a.retryDelay;
  c.ValidateServerCert = a.validateServerCert;
  return c;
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
  out.Output.FileConfig = FileConfigOf(group.dataOutputFile);
  out.Output.APIClientConfig = APIClientConfigOf(group.dataOutputApiClient);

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
