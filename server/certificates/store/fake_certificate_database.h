// An in-memory stand-in for the system database's "certificates" bucket,
// for tests of the store and of its users.
//
//   testing_db::FakeCertificateDatabase db;
//   server::CertificateStore store(db, clock, nullptr);
//   db.available = false;                 // "database not available"
//   db.last_error = lib::Error("disk");   // ...or the database's last error
//   db.bucket_exists = false;             // the bucket is missing
//   db.entries["uuid"] = "{...}";         // raw stored values
#pragma once

#include <map>
#include <optional>
#include <string>

#include "server/certificates/store/certificate_store.h"

namespace kestova::server::testing_db {

class FakeCertificateDatabase : public CertificateDatabase {
 public:
  bool available = true;
  std::optional<lib::Error> last_error;
  bool bucket_exists = true;
  std::map<std::string, std::string, std::less<>> entries;  // byte order, as the real store
  int updates = 0;  // write transactions run

  lib::Status View(const std::function<lib::Status(const CertificateBucket*)>& fn) override {
    if (!available) return unavailable();
    if (!bucket_exists) return fn(nullptr);
    MapBucket b(entries);
    return fn(&b);
  }

  lib::Status Update(const std::function<lib::Status(CertificateBucket*)>& fn) override {
    if (!available) return unavailable();
    ++updates;
    if (!bucket_exists) return fn(nullptr);
    auto working = entries;  // rolled back unless fn succeeds
    MapBucket b(working);
    lib::Status st = fn(&b);
    if (st.ok()) entries = std::move(working);
    return st;
  }

 private:
  using Map = std::map<std::string, std::string, std::less<>>;

  class MapBucket : public CertificateBucket {
   public:
    explicit MapBucket(Map& m) : m_(m) {}
    lib::Result<std::optional<std::string>> Get(std::string_view key) const override {
      auto it = m_.find(key);
      if (it == m_.end()) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    }
    lib::Status Put(std::string_view key, std::string_view value) override {
      m_.insert_or_assign(std::string(key), std::string(value));
      return {};
    }
    lib::Status Delete(std::string_view key) override {
      if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
      return {};
    }
    lib::Status ForEach(const std::function<lib::Status(std::string_view, std::string_view)>& fn)
        const override {
      for (const auto& [k, v] : m_) {
        if (lib::Status st = fn(k, v); !st.ok()) return st;
      }
      return {};
    }

   private:
    Map& m_;
  };

  lib::Status unavailable() const {
    if (last_error) return *last_error;
    return lib::Error("database not available");
  }
};

}  // namespace kestova::server::testing_db
