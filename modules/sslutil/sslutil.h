// Small helpers around OpenSSL for the modules that use it.
//
//   if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
//     return lib::Error(sslutil::OpenSSLError("digest init failed"));
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct X509_algor_st;  // X509_ALGOR

namespace kestova::sslutil {

// The oldest error in OpenSSL's queue of this thread as text, or `fallback`
// when the queue holds none. The queue is emptied either way.
std::string OpenSSLError(std::string_view fallback);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits, or none
// when OpenSSL cannot compute it (OpenSSLError then tells why).
std::optional<std::string> SHA256Hex(std::string_view data);

// The iteration count of a password-based encryption algorithm: PKCS #12
// and PKCS #5 v1.5 PBE, or PBES2 with PBKDF2. 0 for another algorithm or key
// function (OpenSSL bounds scrypt's memory itself); -1 for a count beyond a
// long or PBES2 parameters that do not read. Lets a decoder refuse a file
// that would keep it hashing for minutes before it runs a single iteration.
long PBEIterations(const X509_algor_st* alg);

// Initialises OpenSSL without its clean-up at exit. That clean-up frees the
// library's state while other threads (gRPC's, a logger's) may still be
// ending and use it, and leaves the per-thread state of every thread that
// ends after it unreachable. Each program calls this first thing in main(),
// before anything else initialises OpenSSL; the state then goes with the
// process.
void InitWithoutExitCleanup();

}  // namespace kestova::sslutil
