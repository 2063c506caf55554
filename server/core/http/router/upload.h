// The one uploaded file of an import route: the multipart field "file" of a
// body of at most 10.5 MiB, whose file may have at most 10 MiB.
//
//   auto file = server::readImportUpload(req, "API-Thing IMPORT", [&](int status, std::string_view text) {
//     server::respondErrorObject(res, status, text);
//   });
//   if (!file) return;                                  // replied
//   Decode(file->content);
//
// Every refusal is logged as "<prefix> ..." (the upload over the body limit,
// a missing field, a file that is too large, a read failure) and replied
// through `reply`: 413 "file is too large (max 10 MB)" for a body over the
// limit, 400 "file was not uploaded", "file is empty" and the too-large
// text, 500 `readFailed` when the file cannot be read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/http/router/http.h"

namespace kestova::server {

inline constexpr std::int64_t kImportBodyLimit = 11010048;  // 10.5 MiB
inline constexpr std::int64_t kImportFileLimit = 10485760;  // 10 MiB

struct ImportUpload {
  std::string filename;
  std::string content;
};

struct ImportUploadOptions {
  // Checked after the size and before the file is read; false ends the
  // route (the check has replied).
  std::function<bool(const std::string& filename)> acceptName;
  std::string_view readFailed = "failed to read file";
};

std::optional<ImportUpload> readImportUpload(Request& req, std::string_view logPrefix,
                                             const std::function<void(int status, std::string_view text)>& reply,
                                             const ImportUploadOptions& opts = {});

}  // namespace kestova::server
