/*
 * Reads the single file of an import form and refuses whatever breaks the size rules. The declared
 * size, the caller's name check and the size of the content read are tested in that order, so a
 * refused name costs no read. Each refusal returns an empty result.
 */
#include "server/core/http/router/upload.h"

#include "lib/format.h"
#include "logging/logger.h"

namespace kestova::server {

std::optional<ImportUpload> readImportUpload(Request& req, std::string_view logPrefix,
                                             const std::function<void(int, std::string_view)>& reply,
                                             const ImportUploadOptions& opts) {
  logging::Logger* log = req.appLog();
  const std::string tooLarge = lib::Sprintf("file is too large (max %d MB)", kImportFileLimit >> 20);
  // Has to be set before the form is parsed. It leaves 524288 bytes beyond the file limit for the
  // multipart framing.
  req.SetBodyLimit(kImportBodyLimit);
  auto form = req.MultipartFormData();
  const FormFile* file = form.ok() ? (*form)->File("file") : nullptr;
  if (file == nullptr) {
    const lib::Error err = form.ok() ? lib::Error("http: no such file") : form.error();
    // An oversized body is told apart only by this message text; with another wording the client
    // would get 400 instead of 413.
    if (err.message().find("request body too large") != std::string::npos) {
      if (log != nullptr) log->Warnf("%s upload exceeded limit: %v", logPrefix, err);
      reply(413, tooLarge);
    } else {
      if (log != nullptr) log->Warnf("%s file error: %v", logPrefix, err);
      reply(400, "file was not uploaded");
    }
    return std::nullopt;
  }
  if (file->size < 1) {
    reply(400, "file is empty");
    return std::nullopt;
  }
  if (file->size > kImportFileLimit) {
    if (log != nullptr) log->Warnf("%s too large: %d bytes (limit %d)", logPrefix, file->size, kImportFileLimit);
    reply(400, tooLarge);
    return std::nullopt;
  }
  if (log != nullptr) log->Infof("%s file: %s, size: %d bytes", logPrefix, file->filename, file->size);
  if (opts.acceptName && !opts.acceptName(file->filename)) return std::nullopt;
  auto content = file->ReadAll();
  if (!content.ok()) {
    if (log != nullptr) log->Errorf("%s read error: %v", logPrefix, content.error());
    reply(500, opts.readFailed);
    return std::nullopt;
  }
  // The earlier test used the size reported for the file; this one counts the bytes actually held.
  if (static_cast<std::int64_t>(content->size()) > kImportFileLimit) {
    if (log != nullptr) log->Warnf("%s exceeded limit after read: %d bytes", logPrefix, content->size());
    reply(400, tooLarge);
    return std::nullopt;
  }
  return ImportUpload{file->filename, std::move(*content)};
}

}  // namespace kestova::server
