/*
 * Exercises hashing, checking and generation against real bcrypt. Most hashes here use cost 4, the
 * lowest bcrypt allows, which means 16 rounds instead of the 1024 of the default cost 10 and keeps
 * the tests quick.
 */
#include "server/core/platform/passwords/passwords.h"

#include <gtest/gtest.h>

namespace kestova::server {
namespace {

TEST(Passwords, HashAndCheck) {
  auto hash = HashPassword("correct horse", 4);
  ASSERT_TRUE(hash.ok()) << hash.error().message();
  EXPECT_EQ(hash->rfind("$2b$04$", 0), 0u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horsE"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // Equal passwords must give different hashes, since each call draws its own salt.
  EXPECT_NE(*HashPassword("correct horse", 4), *hash);  // fresh salt
  EXPECT_EQ(HashPassword("x")->rfind("$2b$10$", 0), 0u);
}

TEST(Passwords, KnownVectorAndOtherPrefixes) {
  // The Openwall test vector for "U*U".
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
  // These must fail before hashing: the empty hash is too short, and the next one does not start
  // with '$'.
  EXPECT_FALSE(CheckPassword("", "x"));
  EXPECT_FALSE(CheckPassword("plaintext", "plaintext"));
  EXPECT_FALSE(CheckPassword("$1$abc$def", "x"));  // not bcrypt
}

// Covers both sides of the limit: 72 bytes work, 73 are refused when hashing and do not match when
// checked.
TEST(Passwords, SeventyTwoBytesAtMost) {
  std::string max(72, 'a');
  auto hash = HashPassword(max, 4);
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(CheckPassword(*hash, max));
  // bcrypt would ignore the 73rd byte; such a password must not match.
  EXPECT_FALSE(CheckPassword(*hash, max + "b"));
  auto refused = HashPassword(max + "b", 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bcrypt: password length exceeds 72 bytes");
}

TEST(Passwords, RandomPasswordsUseLettersAndDigits) {
  auto a = RandomPassword(16);
  auto b = RandomPassword(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
  for (char c : *a) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

}  // namespace
}  // namespace kestova::server
