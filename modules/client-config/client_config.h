// The configuration texts of the workstation programs, as `GetConfig` of
// the server gives them and the programs read them.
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
#include <vector>

#include "lib/record.h"

namespace kestova::clientconfig {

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
