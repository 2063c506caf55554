// The check of every file name an administrator sends before it is joined
// to a folder of the data folder (backups, installers) and of every
// attachment name the server sends. What it gives is the last path element
// only, so a name that passes can never leave its folder.
//
//   auto clean = server::sanitizeFilename("../backup.zip");   // "backup.zip"
//   if (!clean.ok()) return respondBadRequest(req, res, clean.error().message());
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"

namespace kestova::server {

// The cleaned name or one of: "empty filename", "filename contains null
// bytes", "filename contains control characters", "invalid filename",
// "filename contains invalid characters", "empty filename after
// sanitization", "filename is a Windows reserved name: <name>", "filename
// too long (max 255 characters)", "filename contains leading/trailing
// spaces", "filename ends with a dot".
lib::Result<std::string> sanitizeFilename(std::string_view name);

}  // namespace kestova::server
