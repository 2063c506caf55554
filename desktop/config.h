// The desktop program's side of the workstation's local settings: the data
// folder, "config.json" (read only, never written), the remembered log
// level, the full logger and the device ids.
//
//   if (auto st = initDataDir(app); !st.ok()) ...        // app.dataDir
//   if (auto st = initDeviceID(app); !st.ok()) ...       // fatal text in st
//   if (auto st = Load(app); !st.ok()) ...               // "failed to decode config: ..."
//   auto logger = setLogger(app);                         // app.log then points at it
#pragma once

#include <string>
#include <string_view>

#include "desktop/app.h"
#include "lib/error.h"
#include "logging/logger.h"

namespace kestova::desktop {

// The data folder: VOZOZUDED_DATA_DIR, else /opt/Kestova-Desktop, with the
// public profile (every session of the workstation writes logs/ and crash/).
lib::Status initDataDir(App& app);

std::string configPath(const App& app);

// "debug", "info", "warn", "error" (exactly); anything else is INFO.
logging::Level parseLogLevel(std::string_view text);

// Reads "config.json" into app.config: a file that cannot be opened gives
// the empty record (logged, no error); keys match without letter case. On
// success the remembered log level follows "logLevel". Error: "failed to
// decode config: %w" (the record then holds what was read before the fault).
lib::Status Load(App& app);

// Builds the full logger ("application.log" in <data folder>/logs, folders
// 0777 and files 0666, so that every user's session appends) at the
// remembered level, with console output under -conlog, and sets
// app.userDataPath. Errors: "error getting current user: %v", "failed to
// reinitialize logger: %w"; app.log is unchanged then.
lib::Result<logging::LoggerPtr> setLogger(App& app);

// The base and effective device ids at start-up: "id.txt" (trimmed, at most
// 36 bytes), else the machine GUID; with CLIENTNAME "/" and its upper case
// appended. The error is the whole fatal text: "read id.txt:<cause>" or
// "id.txt is too short (min 4 chars):<content>".
lib::Status initDeviceID(App& app);

// After a configuration from the server: follows a CLIENTNAME that appeared,
// changed or went away.
void updateEffectiveDeviceID(App& app);

}  // namespace kestova::desktop
