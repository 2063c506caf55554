/*
 * Keeps an installation's key material and named settings in one JSON file, with a strict load, a
 * first-time creation and an atomic save. LoadOrCreate comes first and fills both the document and
 * the decoded key bytes; the typed getters and setters then work on the document in memory, and
 * Save writes it back whole. Creation and saving share WriteFileAtomically and differ in whether
 * an existing file may be replaced. The key material entry lives in the same document but is
 * hidden from the getters and refused by Set.
 */
#include "server/core/secrets/installation_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <system_error>

#include "lib/base64.h"
#include "lib/format.h"

namespace kestova::server {

namespace {

// installation.json is a few hundred bytes; refuse to read anything huge.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Lowercases the first letter so the system text reads on inside a longer message: "No such file"
// becomes "no such file".
std::string ErrnoText(int e) {
  std::string text = std::error_code(e, std::generic_category()).message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

lib::Error SysError(std::string_view op, const std::string& path, int e) {
  return lib::Errorf("%s %s: %s", op, path, ErrnoText(e));
}

// Loops because write may take only part of the data: with 100 bytes given and 60 accepted, the
// next pass offers the remaining 40.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Flushes the folder itself, since a new or renamed entry can be lost in a crash even when the
// file's own contents were synced.
lib::Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return SysError("fsync", dir, e);
  return {};
}

// Writes `content` to `path` through a temporary file in the same folder, so
// that a reader sees the old file or the new one, never a part. Without
// `replace` an existing file is left alone and EEXIST is reported through
// `exists`.
lib::Status WriteFileAtomically(const std::string& dir, const std::string& path,
                                std::string_view content, bool replace, bool* exists) {
  // Same folder means same file system, which both rename and link require. mkostemp fills in the
  // X characters in place, so tmp then holds the real name.
  std::string tmp = dir + "/.installation.json.tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return SysError("create temporary file in", dir, errno);
  // The error is built by the caller before this runs, so errno is read before close and unlink
  // can change it.
  auto fail = [&](lib::Error err) -> lib::Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, 0600) != 0) return fail(SysError("chmod", tmp, errno));
  if (!WriteAll(fd, content)) return fail(SysError("write", tmp, errno));
  // The contents must reach the disk before the final name points at them, or a crash could leave
  // that name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(SysError("fsync", tmp, errno));
  int rc = ::close(fd);
  // Keeps fail from closing the same number a second time when close itself reported the error.
  fd = -1;
  if (rc != 0) return fail(SysError("close", tmp, errno));
  if (replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(SysError("rename", path, errno));
  } else {
    // link() refuses to replace, so a file that appeared meanwhile keeps
    // its key material.
    if (::link(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      // Losing the race is a normal result here, told through exists with an ok status, so the
      // caller has to check that flag too.
      if (e == EEXIST && exists != nullptr) {
        *exists = true;
        return {};
      }
      return SysError("link", path, e);
    }
    ::unlink(tmp.c_str());
  }
  return SyncDir(dir);
}

enum class ReadOutcome { kRead, kMissing };

lib::Result<ReadOutcome> ReadFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    return SysError("open", path, errno);
  }
  out.clear();
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most 4096 bytes beyond the limit are held; a file of exactly
    // 1048576 bytes still passes.
    if (out.size() > kMaxFileSize) {
      ::close(fd);
      return lib::Errorf("read %s: file too large", path);
    }
  }
  ::close(fd);
  return ReadOutcome::kRead;
}

}  // namespace

lib::Result<InstallationSettings> InstallationSettings::LoadOrCreate(const std::string& dataDir,
                                                                     bool sealedDataExists) {
  InstallationSettings s;
  s.dir_ = dataDir.empty() ? std::string(".") : dataDir;
  s.path_ = s.dir_ + "/" + std::string(kFileName);

  // Two rounds at most: a file that another process created between our
  // look and our link is read on the second.
  for (int round = 0; round < 2; ++round) {
    std::string text;
    auto read = ReadFile(s.path_, text);
    if (!read.ok()) return lib::Errorf("failed to read installation settings: %w", read.error());

    if (*read == ReadOutcome::kMissing) {
      // New material could not open data sealed under the old one, so creation is refused when
      // such data exists.
      if (sealedDataExists) {
        return lib::Errorf(
            "installation.json is missing but sealed data exists in %s: restore installation.json "
            "from the original installation",
            s.dir_);
      }
      std::string material(kKeyMaterialSize, '\0');
      if (RAND_bytes(reinterpret_cast<unsigned char*>(material.data()),
                     static_cast<int>(material.size())) != 1) {
        return lib::Error("failed to generate installation key material");
      }
      json::Value doc;
      doc.Set(std::string(kKeyMaterialKey), lib::Base64Encode(material));
      auto body = json::Serialize(doc, /*indent=*/true);
      if (!body.ok()) return lib::Errorf("failed to encode installation settings: %w", body.error());
      bool exists = false;
      if (auto st = WriteFileAtomically(s.dir_, s.path_, *body + "\n", /*replace=*/false, &exists);
          !st.ok()) {
        return lib::Errorf("failed to create installation settings: %w", st.error());
      }
      // Another process created the file first; the material generated here is dropped and the
      // next round reads the file that won.
      if (exists) continue;
      s.doc_ = std::move(doc);
      s.key_material_ = std::move(material);
      return s;
    }

    auto doc = json::Parse(text);
    if (!doc.ok()) return lib::Errorf("invalid %s: %w", s.path_, doc.error());
    if (!doc->is_object()) return lib::Errorf("invalid %s: not a JSON object", s.path_);
    const json::Value* km = doc->Find(kKeyMaterialKey);
    if (km == nullptr || !km->is_string() || km->as_string().empty()) {
      return lib::Errorf("invalid %s: keyMaterial is missing", s.path_);
    }
    auto material = lib::Base64Decode(km->as_string());
    if (!material.ok()) return lib::Errorf("invalid %s: keyMaterial: %w", s.path_, material.error());
    if (material->size() != kKeyMaterialSize) {
      return lib::Errorf("invalid %s: keyMaterial must hold %d bytes", s.path_, kKeyMaterialSize);
    }
    // The whole parsed document is kept, so entries this code does not know survive a later Save.
    s.doc_ = std::move(*doc);
    s.key_material_ = std::move(*material);
    return s;
  }
  return lib::Errorf("failed to read installation settings: %s keeps changing", s.path_);
}

const json::Value* InstallationSettings::FindSetting(std::string_view key) const {
  // Looks like a missing setting, so the typed getters cannot hand out the key material.
  if (key == kKeyMaterialKey) return nullptr;
  return doc_.Find(key);
}

std::optional<std::string> InstallationSettings::GetString(std::string_view key) const {
  const json::Value* v = FindSetting(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

std::optional<std::int64_t> InstallationSettings::GetInt(std::string_view key) const {
  const json::Value* v = FindSetting(key);
  // A number not held as an integer gives no value instead of a rounded one.
  if (v == nullptr || !v->is_number() || !v->as_number().is_int) return std::nullopt;
  return v->as_number().i;
}

std::optional<bool> InstallationSettings::GetBool(std::string_view key) const {
  const json::Value* v = FindSetting(key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->as_bool();
}

// Changes memory only; Save makes it last. Refusing the key material entry keeps doc_ in step with
// key_material_, which was set at load.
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

// The document in memory replaces the file without reading it again first, key material included.
// If a step before the rename fails, the old file stays as it was.
lib::Status InstallationSettings::Save() const {
  auto body = json::Serialize(doc_, /*indent=*/true);
  if (!body.ok()) return lib::Errorf("failed to encode installation settings: %w", body.error());
  if (auto st = WriteFileAtomically(dir_, path_, *body + "\n", /*replace=*/true, nullptr); !st.ok()) {
    return lib::Errorf("failed to save installation settings: %w", st.error());
  }
  return {};
}

}  // namespace kestova::server
