/*
 * Lets the certificate store run on the system database by putting its bucket behind the
 * CertificateBucket interface. View and Update each run the caller's function inside one
 * transaction and hand its status back to the database. The function gets a null pointer when the
 * bucket does not exist, so it has to test for that first.
 */
#include "server/certificates/store/system_certificate_database.h"

#include "server/core/platform/sysdb/sysdb.h"

namespace kestova::server {

namespace {

class SystemBucket final : public CertificateBucket {
 public:
  explicit SystemBucket(Bucket& bucket) : bucket_(bucket) {}

  lib::Result<std::optional<std::string>> Get(std::string_view key) const override { return bucket_.Get(key); }
  lib::Status Put(std::string_view key, std::string_view value) override { return bucket_.Put(key, value); }
  lib::Status Delete(std::string_view key) override { return bucket_.Delete(key); }
  lib::Status ForEach(
      const std::function<lib::Status(std::string_view key, std::string_view value)>& fn) const override {
    return bucket_.ForEach(fn);
  }

 private:
  Bucket& bucket_;
};

}  // namespace

lib::Status SystemCertificateDatabase::View(const std::function<lib::Status(const CertificateBucket*)>& fn) {
  return db_.viewOperation([&](ReadTxn& txn) -> lib::Status {
    // getBucket fails only for a bucket that does not exist.
    auto bucket = getBucket(txn, kCertificatesBucket);
    if (!bucket.ok()) return fn(nullptr);
    // Both the wrapper and the bucket it refers to are locals of this lambda, so `fn` must not
    // keep the pointer after it returns.
    SystemBucket b(*bucket);
    // Passed as a pointer to const, which keeps Put and Delete out of reach in a read transaction.
    return fn(&b);
  });
}

lib::Status SystemCertificateDatabase::Update(const std::function<lib::Status(CertificateBucket*)>& fn) {
  return db_.updateOperation([&](WriteTxn& txn) -> lib::Status {
    auto bucket = getBucket(txn, kCertificatesBucket);
    if (!bucket.ok()) return fn(nullptr);
    SystemBucket b(*bucket);
    return fn(&b);
  });
}

}  // namespace kestova::server
