// Kestova-Desktop-Config: the workstation's "config.json" (server address and
// certificate check), set by hand or from a configuration token, and the
// state of its window that the two buttons' operations change.
//
//   configtool::Tool tool;
//   if (auto st = configtool::initDataDir(tool, dir); !st.ok()) ...   // "failed to create data directory: ..."
//   if (auto st = configtool::loadConfig(tool); !st.ok()) ...         // warning; the record as far as read
//   configtool::UI ui(tool, configtool::initStyles(dark));
//   ui.serverURLEditor = "https://srv:9290";
//   ui.handleSave();                   // ui.statusMessage, ui.statusColor
//
// The file is written through a temporary file renamed over it, so a driver
// or desktop program watching the folder reads the old file or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "client-config/client_config.h"
#include "lib/error.h"
#include "lib/record.h"

namespace kestova::configtool {

// Red, green, blue, alpha; not premultiplied.
struct Color {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

struct ButtonStyle {
  Color Background;
  Color Foreground;
};

// The tool's own colours, one set for dark and one for light mode.
struct AppStyles {
  ButtonStyle PrimaryButton;
  ButtonStyle SecondaryButton;
  Color InputBackground;
  Color MutedText;
  Color SuccessText;
  Color ErrorText;
  Color DialogOverlay;
};

AppStyles initStyles(bool darkMode);

// The theme's four colours.
struct Palette {
  Color Bg, Fg, ContrastBg, ContrastFg;
};

Palette themePalette(bool darkMode);

// The data folder and the record read from and written to its "config.json".
struct Tool {
  std::string dataDir;
  clientconfig::tConfig Config;
  std::string configPath() const;
};

// Keeps `dir` as the data folder and creates it with its missing parents
// (0755); an existing folder is left as it is. Error:
// "failed to create data directory: %w".
lib::Status initDataDir(Tool& tool, const std::string& dir);

// Fills Config from the file: a missing file leaves it empty without an
// error; "failed to open config file: %w", "failed to decode config: %w"
// (Config keeps what was decoded, untrimmed).
lib::Status loadConfig(Tool& tool);

// Trims ServerURL and writes the record as the whole file (0644).
// Errors: "failed to marshal config: %w", "failed to write config file: %w".
lib::Status saveConfig(Tool& tool);

// The three steps of the server address check; the first that fails.
enum class URLCheck { kOK, kSyntax, kScheme, kAuthority };
URLCheck checkServerURL(std::string_view url);

// A decoded configuration token.
struct ConfigToken {
  std::string ServerURL;      // "serverUrl": empty keeps the current address
  std::string GroupUUID;      // "groupUuid": read, not used
  bool ValidateCert = false;  // "validateCert"
  static const lib::RecordInfo& Describe();
};

// A token's text without its line breaks, decoded from standard Base64 and
// read as a JSON object. The error is the status line's message.
lib::Result<ConfigToken> decodeToken(std::string_view text);

// The window's state that the operations read and change.
struct UI {
  UI(Tool& tool, AppStyles styles, bool darkMode = false);

  // The save button: checks the address field and saves.
  void handleSave();
  // The token dialog's apply button: decodes and checks the token, then
  // saves it or, when it changes the address or switches the certificate
  // check off, asks first (showTokenConfirm).
  void handleToken();
  // The confirmation's "Uložit": the asked token is saved.
  void confirmToken();
  // The confirmation's "Zrušit": nothing changes.
  void cancelToken();
  // The confirmation's lines: the new address, and the warning when the
  // token switches the check off ("" otherwise).
  std::string confirmAddressLine() const;
  std::string confirmWarningLine() const;

  Tool& tool;
  AppStyles styles;
  bool isDarkMode = false;
  std::string serverURLEditor;
  bool validateCert = false;
  std::string tokenEditor;
  bool showTokenDialog = false;
  bool showTokenConfirm = false;
  ConfigToken pendingToken;
  std::string statusMessage;
  Color statusColor;

 private:
  void applyToken(const ConfigToken& token);
  void setStatus(std::string message, bool success);
};

}  // namespace kestova::configtool
