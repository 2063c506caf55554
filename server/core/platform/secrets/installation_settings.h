// Protected settings of one server installation, kept in the server data
// folder as "installation.json" (mode 0600):
//
//   {"keyMaterial": "<Base64 of 32 random bytes>", ...later settings...}
//
// The file is made once, at the first start, before anything is sealed, and
// never replaced by a new key afterwards: losing it makes every sealed value
// of the installation unreadable, so a missing file beside existing sealed
// data is a start-up error, never a silent new key.
//
//   bool sealed = exists(dir + "/system.db") || exists(dir + "/config.json");
//   auto settings = server::InstallationSettings::LoadOrCreate(dir, sealed);
//   if (!settings.ok()) return settings.status();
//   server::SetInstallationKeyMaterial(settings->key_material());
//
// Other settings are typed members next to "keyMaterial"; members this
// version does not know are kept when the file is rewritten.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/json.h"

namespace kestova::server {

class InstallationSettings {
 public:
  static constexpr std::string_view kFileName = "installation.json";
  static constexpr std::string_view kKeyMaterialKey = "keyMaterial";
  static constexpr std::size_t kKeyMaterialSize = 32;

  // Reads <dataDir>/installation.json, or creates it with fresh key material
  // when it is missing and `sealedDataExists` is false.
  static lib::Result<InstallationSettings> LoadOrCreate(const std::string& dataDir,
                                                        bool sealedDataExists);

  // The raw key material (32 bytes). For the secret cipher only: never log
  // it, store it elsewhere or send it.
  const std::string& key_material() const { return key_material_; }
  const std::string& path() const { return path_; }

  // Typed access to the other settings; nothing when the member is absent or
  // of another type. The key material is not reachable through these.
  std::optional<std::string> GetString(std::string_view key) const;
  std::optional<std::int64_t> GetInt(std::string_view key) const;
  std::optional<bool> GetBool(std::string_view key) const;

  // Changes a member in memory; Save writes the file. Refused for the key
  // material.
  lib::Status SetString(std::string_view key, std::string value);
  lib::Status SetInt(std::string_view key, std::int64_t value);
  lib::Status SetBool(std::string_view key, bool value);

  // Rewrites the file atomically (temporary file, fsync, rename, fsync of
  // the folder) with mode 0600.
  lib::Status Save() const;

 private:
  InstallationSettings() = default;
  const json::Value* FindSetting(std::string_view key) const;
  lib::Status Set(std::string_view key, json::Value value);

  std::string dir_;
  std::string path_;
  json::Value doc_;  // the whole object, unknown members included
  std::string key_material_;
};

}  // namespace kestova::server
