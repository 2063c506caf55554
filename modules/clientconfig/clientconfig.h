// The configuration texts that the server's GetConfig hands the workstation
// programs, shared by the server (which writes them) and the clients (which
// read them with the same types).
//
//   clientconfig::JSONConfig cfg;
//   cfg.GroupName = "Pobočka Brno";
//   cfg.APIServer.Port = 8089;
//   lib::Result<std::string> text = lib::ToJSON(cfg);      // every key, always
//   lib::Status st = lib::FromJSON(text, cfg);             // on the desktop
//
// Every key is written, also when empty; the two lists are null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/record.h"

namespace kestova::clientconfig {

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
