// The outputs of a finished transaction as the desktop exports them: the
// `Output` record with the group's file and API-client settings, and the
// portrait and signature as files.
//
//   server::OutputRenderDeps deps{&cfg, &registry, &store, logger, &db};
//   auto out = server::applyOutputTemplates(deps, caller.DeviceID, tx);
//   if (!out.ok()) return "Template error: " + out.error().message();
//   reply.exportFiles = out->Files;                  // "portrait", "signature"
//
// The settings follow the group of the desktop's device record as it is
// now. "file", "apiClient" and "apiServer" are the Base64 texts of the
// group's templates rendered over a filtered copy of the transaction; each
// template is read and parsed afresh for every output.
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
class tSystemDatabase;

struct OutputRenderDeps {
  const tConfig* Config = nullptr;          // required: the dataset's release levels
  const DeviceRegistry* Devices = nullptr;  // required: the desktop's group
  const TransactionStore* Store = nullptr;  // required: reads the live record
  logging::Logger* Logger = nullptr;        // nullptr logs nothing
  const tSystemDatabase* DB = nullptr;      // the stored templates; none: nothing renders
};

struct RenderedOutputs {
  document::Output Output;
  // "portrait" and "signature": the decoded image bytes, each only when the
  // file output is on with its path set, the record holds the image, the
  // dataset releases it for output (level 2 or more, or not listed) and it
  // decodes.
  std::map<std::string, lib::Bytes> Files;
};

// The outputs render in the order file, API client, API server; the first
// failure ends the export. Errors: "failed to resolve device context: %w"
// (the desktop's record or group is gone), "file template error: %w",
// "API client template error: %w", "API server template error: %w" with
// applyTemplate's error. The transaction is only read.
lib::Result<RenderedOutputs> applyOutputTemplates(const OutputRenderDeps& deps, std::string_view desktopDeviceID,
                                                  const TransactionPtr& tx);

// The Base64 text (standard, padded) of one stored template rendered over
// the filtered copy of the transaction (prepareDocumentForOutput) without
// the secret raw-data entries, with default validation results when the
// transaction has none. A map key that is missing prints its zero value.
// Errors: "server not fully initialized" (no database), "template '%s' not
// found: %w", "template syntax error: %w", "template execution error: %w".
lib::Result<std::string> applyTemplate(const OutputRenderDeps& deps, std::string_view templateID,
                                       const TransactionPtr& tx);

// The validation results a template sees for a transaction that has none:
// the source's initial score (100 for the identity services, 70 for the
// full-page scanner, 80 otherwise), "PASS", auto-processing from 80 on.
document::ValidationResults DefaultValidationResults(std::string_view dataSource);

// The bytes of an image text: a leading "data:" prefix dropped up to and
// including the first comma, the rest standard Base64 with padding.
lib::Result<lib::Bytes> DecodeImageText(std::string_view text);

}  // namespace kestova::server
