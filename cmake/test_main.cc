// main() of every test program: tests see one fixed local zone (Central
// European, with its DST rules) whether they run under CTest or by hand.
// OpenSSL's clean-up at exit is switched off: gRPC's threads still use
// OpenSSL while the process ends, and a clean-up under them leaves their
// per-thread state unreachable, which LeakSanitizer then reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
