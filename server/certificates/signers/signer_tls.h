// A signer as the client certificate of libcurl requests: the hook installs
// a certificate callback on each new connection's TLS context, and the
// callback asks the signer for the identity whenever the server requests a
// client certificate.
//
//   httpclient::ClientOptions o;
//   o.ConfigureTLS = SignerTLSHook(signer);   // the client then reuses no
//                                             // connection or TLS session
//   o.ConfigureTLS = IdentityTLSHook(identity);  // one identity asked for once
#pragma once

#include "httpclient/httpclient.h"
#include "server/certificates/signers/signer.h"

namespace kestova::server {

httpclient::TLSContextHook SignerTLSHook(TLSCertificateSigner signer);

// One identity, taken from a signer before connecting, as the client
// certificate of every handshake of the client that holds the hook.
httpclient::TLSContextHook IdentityTLSHook(std::shared_ptr<const TLSClientIdentity> identity);

}  // namespace kestova::server
