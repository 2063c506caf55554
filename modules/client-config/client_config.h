// The configuration texts of the workstation programs, as `GetConfig` of
// the server gives them and the programs read them, and the two files of the
// workstation's shared data folder that all three workstation programs read:
// "config.json" (`tConfig`) and "id.txt" (the workstation's device id).
//
//   clientconfig::tConfig cfg;
//   if (auto st = clientconfig::DecodeConfig(text, cfg); !st.ok()) ...  // cfg keeps what was read
//   std::string id = clientconfig::DeviceIDFromText(id_txt);          // "" when it holds no id
//
//   kestova::clientconfig::JSONConfig desktop;            // the desktop program's
//   kestova::clientconfig::JSONDriverConfig cfg;          // the driver's
//   if (auto st = lib::FromJSON(reply.configjson(), cfg); !st.ok()) ...
//   if (cfg.inputMrz.quendra.enabled) ...
//   auto text = lib::ToJSON(cfg);   // every key, in table order
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/record.h"

namespace kestova::clientconfig {

inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kDeviceIDFileName = "id.txt";

// "config.json" of the workstation: how its programs reach the server. Keys
// the record does not know are ignored; missing keys keep their defaults.
struct tConfig {
  std::string ServerURL;      // "serverUrl": http or https URL of the server's port
  bool ValidateCert = false;  // "validateCert": check the server's certificate
  std::string LogLevel;       // "logLevel": the desktop program's; written only when set
  static const lib::RecordInfo& Describe();
  bool operator==(const tConfig&) const = default;
};

// Reads the first JSON value of a "config.json" text (what follows it is
// ignored, as the server reads its own file) into `cfg` (which the caller has set to its
// defaults) and trims white space around ServerURL. On a decoding error
// `cfg` holds what was read before it.
lib::Status DecodeConfig(std::string_view text, tConfig& cfg);

// The driver's written form: "serverUrl" and "validateCert", each on its
// own line indented by two blanks, and a line feed after the closing brace.
std::string DriverConfigText(const tConfig& cfg);

// The device id an "id.txt" text gives: without surrounding white space, at
// most its first 36 bytes; a text of fewer than 4 bytes is no id ("").
std::string DeviceIDFromText(std::string_view text);

struct LEDConfig {
  std::string color;
  std::int64_t brightness = 0;
  static const lib::RecordInfo& Describe();
};

struct BuzzerConfig {
  std::int64_t frequency = 0;
  std::int64_t duration = 0;
  static const lib::RecordInfo& Describe();
};

struct DeskoConfig {
  bool enabled = false;
  bool autoTrigger = false;
  static const lib::RecordInfo& Describe();
};

struct QuendraConfig {
  bool enabled = false;
  bool autoTrigger = false;
  LEDConfig ledIdle;
  LEDConfig ledSuccess;
  LEDConfig ledError;
  BuzzerConfig buzzerSuccess;
  BuzzerConfig buzzerError;
  static const lib::RecordInfo& Describe();
};

struct InputMRZConfig {
  DeskoConfig desko;
  QuendraConfig quendra;
  static const lib::RecordInfo& Describe();
};

struct AcuantConfig {
  bool enabled = false;
  std::string host;
  std::int64_t httpPort = 0;
  std::int64_t wsPort = 0;
  bool autoTrigger = false;
  static const lib::RecordInfo& Describe();
};

struct FullpageScannerConfig {
  AcuantConfig acuant;
  static const lib::RecordInfo& Describe();
};

// The driver's settings: which readers and which scanner service to use.
struct JSONDriverConfig {
  InputMRZConfig inputMrz;
  FullpageScannerConfig fullpageScanner;
  static const lib::RecordInfo& Describe();
};

// One TLS certificate of the desktop's loopback API with its private key,
// both as opened PEM texts.
struct JSONCertificate {
  std::string PEM;  // "pem"
  std::string Key;  // "key"
  static const lib::RecordInfo& Describe();
};

// The loopback HTTP API that the desktop program offers to local
// applications.
struct JSONAPIServerConfig {
  bool Enabled = false;
  std::int64_t Port = 0;
  bool LegacyMode = false;
  std::string LegacyDefaultDatasetUUID;
  bool RequireAuth = false;
  std::string AuthUsername;
  std::string AuthPassword;
  bool RequireClientCert = false;
  std::string ClientCertCaPem;  // the opened PEM of the CA that client certificates must chain to
  std::optional<std::vector<std::string>> TLSVersions;
  std::optional<std::vector<JSONCertificate>> Certificates;
  static const lib::RecordInfo& Describe();
};

// The desktop program's part of its group's settings.
struct JSONConfig {
  std::string GroupName;
  bool WindowsHotkeyEnabled = false;
  std::string WindowsHotkey;
  bool MacOsHotkeyEnabled = false;
  std::string MacOsHotkey;
  std::string Language;
  bool AlwaysOnTop = false;
  bool MinimizeOnTransactionStart = false;
  bool CloseTransactionOnEsc = false;
  JSONAPIServerConfig APIServer;  // "apiServer"
  static const lib::RecordInfo& Describe();
};

}  // namespace kestova::clientconfig
