// Writers of the external-CA list at the same time: every change is kept,
// in memory and in the file, and the account-key store-back is never lost
// to a change that copied the list before it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "lib/json.h"
#include "server/certificates/externalca/client_setup.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/external_cas.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/secrets/secrets.h"
#include "testutil/testutil.h"

namespace kestova::server::externalca {
namespace {

// Starts 16 additions, 4 store-backs and a reader together, then expects exactly 4 + 16 = 20
// entries in memory and in the file.
TEST(ExternalCAConcurrencyTest, ChangesAndStoreBacksAreAllKept) {
  // Must come before the first store-back: sealing there and unsealing in the check below need the
  // same key material.
  SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
  testutil::TempDir dir;
  tConfig cfg;
  cfg.env = kestova::testing::TestConfigEnvironment(dir.path());
  ASSERT_TRUE(cfg.Load().ok());
  constexpr int kACME = 4;
  constexpr int kAdded = 16;
  // Added before the threads start, because a store-back writes only to an entry it finds. It also
  // makes the reader's lower bound true from its first pass.
  for (int i = 0; i < kACME; ++i) {
    ASSERT_TRUE(ChangeExternalCAs(cfg, [&](std::vector<tConfigExternalCA>& cas) {
                     tConfigExternalCA ca;
                     ca.uuid = lib::Sprintf("acme-%d", i);
                     ca.type = "acme";
                     ca.acme.emplace();
                     cas.push_back(ca);
                     return lib::Status();
                   }).ok());
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < kAdded; ++i) {
    // `i` is captured by value, as the loop goes on changing it while the thread runs.
    threads.emplace_back([&cfg, i] {
      lib::Status st = ChangeExternalCAs(cfg, [i](std::vector<tConfigExternalCA>& cas) {
        tConfigExternalCA ca;
        ca.uuid = lib::Sprintf("est-%d", i);
        ca.type = "est";
        cas.push_back(ca);
        return lib::Status();
      });
      EXPECT_TRUE(st.ok());
    });
  }
  for (int i = 0; i < kACME; ++i) {
    threads.emplace_back([&cfg, i] { AccountKeyStoreBack(cfg, lib::Sprintf("acme-%d", i), nullptr)("KEY-" + std::to_string(i)); });
  }
  // Readers copy the list meanwhile.
  threads.emplace_back([&cfg] {
    for (int n = 0; n < 200; ++n) {
      // Taken anew on each pass, so that writers get their turn between two reads.
      std::shared_lock lock(cfg.lock);
      EXPECT_GE(cfg.externalCAs.size(), static_cast<std::size_t>(kACME));
    }
  });
  for (std::thread& t : threads) t.join();

  // An ASSERT in here leaves the lambda, not the test, so the file is still checked when the live
  // list fails.
  auto check = [&](const std::vector<tConfigExternalCA>& cas, const char* where) {
    ASSERT_EQ(cas.size(), static_cast<std::size_t>(kACME + kAdded)) << where;
    for (const tConfigExternalCA& ca : cas) {
      if (ca.type != "acme") continue;
      auto key = decryptSecret(ca.acme->accountKey);
      ASSERT_TRUE(key.ok()) << where << " " << ca.uuid;
      // "acme-" has five characters, so "acme-2" gives "2" and must hold "KEY-2". A key stored
      // under the wrong CA fails here.
      EXPECT_EQ(*key, "KEY-" + ca.uuid.substr(5)) << where;
    }
  };
  {
    std::shared_lock lock(cfg.lock);
    check(cfg.externalCAs, "live");
  }
  // A second configuration on the same directory shows what was saved, not what the first one
  // holds in memory.
  tConfig reread;
  reread.env = kestova::testing::TestConfigEnvironment(dir.path());
  ASSERT_TRUE(reread.Load().ok());
  check(reread.externalCAs, "file");
}

}  // namespace
}  // namespace kestova::server::externalca
