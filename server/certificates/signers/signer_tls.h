// A signer as the client certificate of libcurl requests: the hook installs
// a certificate callback on each new connection's TLS context, and the
// callback asks the signer for the identity whenever the server requests a
// client certificate.
//
//   httpclient::ClientOptions o;
//   o.ConfigureTLS = SignerTLSHook(signer);   // the client then reuses no
//                                             // connection or TLS session
#pragma once

#include "httpclient/httpclient.h"
#include "server/certificates/signers/signer.h"

namespace kestova::server {

httpclient::TLSContextHook SignerTLSHook(TLSCertificateSigner signer);

}  // namespace kestova::server
