// A program whose worker thread uses OpenSSL's error queue and ends only
// after the exit handlers have run: the case of gRPC's threads in the
// programs. "default" leaves OpenSSL's clean-up at exit in place, "kept"
// switches it off as the programs do.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "sslutil/sslutil.h"

namespace {

std::mutex mu;
std::condition_variable cv;
bool started = false;
bool stop = false;

// Built before main(), so destroyed after any exit handler OpenSSL sets up
// later: the worker ends after OpenSSL's clean-up.
struct LateJoiner {
  std::thread worker;
  ~LateJoiner() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
  }
} joiner;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strcmp(argv[1], "kept") == 0) {
    kestova::sslutil::InitWithoutExitCleanup();
  } else if (std::strcmp(argv[1], "default") == 0) {
    OPENSSL_init_crypto(0, nullptr);
  } else {
    return 2;
  }
  joiner.worker = std::thread([] {
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_clear_error();
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    cv.wait(lock, [] { return stop; });
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return started; });
  return 0;
}
