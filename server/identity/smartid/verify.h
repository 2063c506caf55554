// The check of a completed Smart-ID authentication: the certificate is
// valid now, chains to one of the trust anchors (the PEM certificates of
// a folder), and its key signed the session's challenge.
//
//   lib::Status st = smartid::verifyAuthentication(result, session.RPChallenge, anchorsDir, clock.Now());
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"
#include "lib/time.h"
#include "server/identity/smartid/wire.h"

namespace kestova::server::smartid {

// The bytes the person's key signs for a session opened with `rpChallenge`
// (its standard Base64): the challenge's 32 bytes. Error: "invalid
// challenge" when it does not decode to them.
lib::Result<std::string> signedData(std::string_view rpChallenge);

// Errors (each the check that failed): "no certificate in the answer",
// "certificate: %w", "certificate is not yet valid", "certificate has
// expired", "no trust anchors in %s", "certificate chain: %s", "no
// signature in the answer", "unsupported signature algorithm: %s",
// "signature: %w", "signature does not verify", and signedData's.
lib::Status verifyAuthentication(const SessionResult& result, std::string_view rpChallenge,
                                 std::string_view anchorsDir, lib::Time now);

}  // namespace kestova::server::smartid
