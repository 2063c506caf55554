// The outputs of a finished transaction as the desktop exports them: the
// `Output` record with the group's file and API-client settings, and the
// portrait and signature as files.
//
//   server::OutputRenderDeps deps{&cfg, &registry, &store, logger};
//   auto out = server::applyOutputTemplates(deps, caller.DeviceID, tx);
//   if (!out.ok()) return "Template error: " + out.error().message();
//   reply.exportFiles = out->Files;                  // "portrait", "signature"
//
// The settings follow the group of the desktop's device record as it is
// now. Output templates cannot be rendered yet: "file", "apiServer" and
// "apiClient" stay empty, and every output that would render one is
// named in a warning of the server log.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "document/document.h"
#include "lib/base64.h"
#include "lib/error.h"
#include "server/transactions/store.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
class DeviceRegistry;

struct OutputRenderDeps {
  const tConfig* Config = nullptr;          // required: the dataset's release levels
  const DeviceRegistry* Devices = nullptr;  // required: the desktop's group
  const TransactionStore* Store = nullptr;  // required: reads the live record
  logging::Logger* Logger = nullptr;        // nullptr logs nothing
};

struct RenderedOutputs {
  document::Output Output;
  // "portrait" and "signature": the decoded image bytes, each only when the
  // file output is on with its path set, the record holds the image, the
  // dataset releases it for output (level 2 or more, or not listed) and it
  // decodes.
  std::map<std::string, lib::Bytes> Files;
};

// Errors: "failed to resolve device context: %w" (the desktop's record or
// group is gone). The transaction is only read.
lib::Result<RenderedOutputs> applyOutputTemplates(const OutputRenderDeps& deps, std::string_view desktopDeviceID,
                                                  const TransactionPtr& tx);

// The bytes of an image text: a leading "data:" prefix dropped up to and
// including the first comma, the rest standard Base64 with padding.
lib::Result<lib::Bytes> DecodeImageText(std::string_view text);

}  // namespace kestova::server
