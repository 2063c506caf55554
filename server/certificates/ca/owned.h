// Owning pointers for OpenSSL objects of the certificate code: each frees
// its object with the library's own function.
//
//   ossl::Owned<X509_REQ, X509_REQ_free> req(X509_REQ_new());
//   ossl::BIOPtr bio(BIO_new(BIO_s_mem()));
#pragma once

#include <openssl/bio.h>
#include <openssl/x509v3.h>

#include <memory>

namespace kestova::server::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using BIOPtr = Owned<BIO, BIO_free_all>;
using NamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;

}  // namespace kestova::server::ossl
