/*
 * Keeps an installation's settings as one JSON document that also carries its secret key material.
 * LoadOrCreate either reads and validates the file or creates it with fresh random material, and
 * it is the step that fills in the path and document the other methods rely on. The typed getters
 * and setters work on the document in memory, and changes reach the disk only through Save. The
 * key material shares that document but is kept out of reach of the getters and setters.
 */
#include "server/core/platform/secrets/installation_settings.h"

#include <openssl/rand.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::server {

namespace {

// installation.json is a few hundred bytes; refuse to read anything huge.
constexpr std::size_t kMaxFileSize = 1 << 20;

}  // namespace

lib::Result<InstallationSettings> InstallationSettings::LoadOrCreate(const std::string& dataDir,
                                                                     bool sealedDataExists) {
  InstallationSettings s;
  // An empty folder means the current one; without this the path would begin with "/" and point at
  // the root directory.
  s.dir_ = dataDir.empty() ? std::string(".") : dataDir;
  s.path_ = s.dir_ + "/" + std::string(kFileName);

  // Two rounds at most: a file that another process created between our
  // look and our link is read on the second.
  for (int round = 0; round < 2; ++round) {
    auto text = lib::ReadFile(s.path_, kMaxFileSize);
    // Only a file that does not exist leads to creation. Any other read failure, such as denied
    // permission, is returned, because new key material must not take the place of material that
    // is merely unreadable.
    const bool missing = !text.ok() && lib::Is(text.error(), lib::ErrNotExist());
    if (!text.ok() && !missing) {
      return lib::Errorf("failed to read installation settings: %w", text.error());
    }

    if (missing) {
      // New random material would differ from what the lost file held, so creation is refused
      // while data sealed earlier is still there.
      if (sealedDataExists) {
        return lib::Errorf(
            "installation.json is missing but sealed data exists in %s: restore installation.json "
            "from the original installation",
            s.dir_);
      }
      std::string material(kKeyMaterialSize, '\0');
      // RAND_bytes returns 1 only on success; any other result must not leave the zero-filled
      // buffer in use as a key.
      if (RAND_bytes(reinterpret_cast<unsigned char*>(material.data()),
                     static_cast<int>(material.size())) != 1) {
        return lib::Error("failed to generate installation key material");
      }
      json::Value doc;
      // The raw bytes are not valid JSON text in general, so they are stored as Base64.
      doc.Set(std::string(kKeyMaterialKey), lib::Base64Encode(material));
      auto body = json::Serialize(doc, /*indent=*/true);
      if (!body.ok()) return lib::Errorf("failed to encode installation settings: %w", body.error());
      // Created by link(), which never replaces: a file that appeared
      // meanwhile keeps its key material and is read in the next round.
      bool exists = false;
      if (auto st =
              lib::WriteFileAtomic(s.path_, *body + "\n", 0600, lib::AtomicWrite::kCreateOnly, &exists);
          !st.ok()) {
        return lib::Errorf("failed to create installation settings: %w", st.error());
      }
      // Another process won the race: the material generated here is dropped and the next round
      // loads the winner's, so both processes end up with the same key.
      if (exists) continue;
      s.doc_ = std::move(doc);
      s.key_material_ = std::move(material);
      return s;
    }

    auto doc = json::Parse(*text);
    if (!doc.ok()) return lib::Errorf("invalid %s: %w", s.path_, doc.error());
    if (!doc->is_object()) return lib::Errorf("invalid %s: not a JSON object", s.path_);
    const json::Value* km = doc->Find(kKeyMaterialKey);
    if (km == nullptr || !km->is_string() || km->as_string().empty()) {
      return lib::Errorf("invalid %s: keyMaterial is missing", s.path_);
    }
    auto material = lib::Base64Decode(km->as_string());
    if (!material.ok()) return lib::Errorf("invalid %s: keyMaterial: %w", s.path_, material.error());
    // The length is checked after decoding, since Base64 text is longer than the bytes it stands
    // for.
    if (material->size() != kKeyMaterialSize) {
      return lib::Errorf("invalid %s: keyMaterial must hold %d bytes", s.path_, kKeyMaterialSize);
    }
    // The whole document is kept, including entries this code does not know, so a later Save
    // writes them back.
    s.doc_ = std::move(*doc);
    s.key_material_ = std::move(*material);
    return s;
  }
  // Reached when the file was missing in both rounds, yet existed each time creation was tried.
  return lib::Errorf("failed to read installation settings: %s keeps changing", s.path_);
}

// Reports the key material as absent, so no typed getter can hand it out by name.
const json::Value* InstallationSettings::FindSetting(std::string_view key) const {
  if (key == kKeyMaterialKey) return nullptr;
  return doc_.Find(key);
}

std::optional<std::string> InstallationSettings::GetString(std::string_view key) const {
  const json::Value* v = FindSetting(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A number that is not held as an integer, such as 1.5, gives no value instead of being rounded.
std::optional<std::int64_t> InstallationSettings::GetInt(std::string_view key) const {
  const json::Value* v = FindSetting(key);
  if (v == nullptr || !v->is_number() || !v->as_number().is_int) return std::nullopt;
  return v->as_number().i;
}

std::optional<bool> InstallationSettings::GetBool(std::string_view key) const {
  const json::Value* v = FindSetting(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// All typed setters pass through here, so the ban on empty names and on replacing the key material
// holds for each of them.
lib::Status InstallationSettings::Set(std::string_view key, json::Value value) {
  if (key.empty()) return lib::Error("installation setting name is empty");
  if (key == kKeyMaterialKey) return lib::Error("the installation key material cannot be changed");
  doc_.Set(std::string(key), std::move(value));
  return {};
}

lib::Status InstallationSettings::SetString(std::string_view key, std::string value) {
  return Set(key, json::Value(std::move(value)));
}

lib::Status InstallationSettings::SetInt(std::string_view key, std::int64_t value) {
  return Set(key, json::Value(value));
}

lib::Status InstallationSettings::SetBool(std::string_view key, bool value) {
  return Set(key, json::Value(value));
}

// Writes the full document, key material included, hence mode 0600, which limits access to the
// owner. Unlike creation, this replaces the existing file.
lib::Status InstallationSettings::Save() const {
  auto body = json::Serialize(doc_, /*indent=*/true);
  if (!body.ok()) return lib::Errorf("failed to encode installation settings: %w", body.error());
  if (auto st = lib::WriteFileAtomic(path_, *body + "\n", 0600, lib::AtomicWrite::kReplace); !st.ok()) {
    return lib::Errorf("failed to save installation settings: %w", st.error());
  }
  return {};
}

}  // namespace kestova::server
