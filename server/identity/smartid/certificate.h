// The reading of a Smart-ID authentication certificate: the holder's names,
// country and national identity code.
//
//   auto parsed = smartid::ParseCertificate({.Value = b64, .CertificateLevel = "QUALIFIED"});
//   if (!parsed.ok()) ...;          // undecodable Base64 or DER only
//   parsed->IdentityCode;           // "38001085718" of "PNOEE-38001085718"
//
// Nothing here checks the certificate's chain, validity or revocation
// (verify.h does that for the client).
#pragma once

#include <string>
#include <string_view>

#include "lib/error.h"
#include "server/identity/smartid/wire.h"

struct X509_name_st;  // X509_NAME

namespace kestova::server::smartid {

// Errors: "failed to decode certificate: %w" (standard Base64 with padding),
// "failed to parse X.509 certificate: %w". A serial number that does not
// read as an identity code leaves the identity fields empty and logs one
// warning with the serial number masked.
lib::Result<ParsedCertificate> ParseCertificate(const Certificate& cert);

// The text of the subject's first attribute, over all its relative
// distinguished names in order, of the type named by "CN", "SN",
// "SERIALNUMBER", "C" or "G"; "" for any other name, when there is none,
// or when its value is not a text. BMPString and UniversalString values
// come back as UTF-8; other texts as their bytes.
std::string extractRDNValue(std::string_view shortName, const X509_name_st* subject);

// Fills IdentityType, CountryCode and IdentityCode from a serial number
// such as "PNOEE-38001085718", or gives "invalid serial number format: %s"
// (no "-") or "invalid prefix format: %s" (fewer than 5 bytes before the
// first "-") and fills nothing.
lib::Status parseIdentityCode(std::string_view serialNumber, ParsedCertificate& parsed);

// A serial number for a log line: the first 2 characters, "..." and the
// last 2, or "***masked***" up to 4 characters.
std::string MaskSerialNumber(std::string_view serialNumber);

}  // namespace kestova::server::smartid
