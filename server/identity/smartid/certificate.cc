/*
 * Turns a Base64 DER certificate into the holder's names, country, validity dates and identity
 * code. ParseCertificate drives the rest: it decodes, reads subject attributes through
 * extractRDNValue and splits the serial number with parseIdentityCode. Only input that cannot be
 * decoded or parsed is an error; a missing name or an odd serial number leaves fields empty. The
 * serial number is a personal code, so log lines carry it masked.
 */
#include "server/identity/smartid/certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>

#include "lib/base64.h"
#include "lib/format.h"
#include "server/identity/smartid/internal.h"
#include "x509/pem.h"

namespace kestova::server::smartid {
namespace {

struct AttributeName {
  std::string_view shortName;
  int nid;
};

// The names callers may pass, with OpenSSL's identifiers. "SN" means the surname here, not the
// serial number, and the given name is "G", not "GN".
constexpr std::array<AttributeName, 5> kAttributes{{
    {"CN", NID_commonName},          // 2.5.4.3
    {"SN", NID_surname},             // 2.5.4.4
    {"SERIALNUMBER", NID_serialNumber},  // 2.5.4.5
    {"C", NID_countryName},          // 2.5.4.6
    {"G", NID_givenName},            // 2.5.4.42
}};

// Lists the types that TextOf can turn into text. extractRDNValue asks this first, so an integer
// or a bit string never reaches TextOf.
bool IsText(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_NUMERICSTRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
      return true;
    default:
      return false;
  }
}

// BMPString and UniversalString use two and four bytes a character, so they are converted. The
// other types are copied byte for byte: a T61String byte 0xE4 stays 0xE4, so the result need not
// be valid UTF-8.
std::string TextOf(const ASN1_STRING* s) {
  const int type = ASN1_STRING_type(s);
  if (type == V_ASN1_BMPSTRING || type == V_ASN1_UNIVERSALSTRING) {
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0) return {};
    std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(len));
    // OpenSSL allocated this buffer, so it is released here once its bytes are copied.
    OPENSSL_free(utf8);
    return out;
  }
  // The length is passed explicitly because the value may itself contain zero bytes.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// YYYY-MM-DD of an ASN.1 time, in UTC; "" when it does not read.
std::string DateOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // tm_year counts from 1900 and tm_mon from 0, so 125, 0 and 9 print as "2025-01-09".
  return lib::Sprintf("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// A text of blanks only gives "". For " TAMM " the first and last kept positions are 1 and 4, so 4
// bytes remain.
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The format fault of a serial number, shown as `shown`; none when it reads.
std::optional<lib::Error> SerialFault(std::string_view serial, std::string_view shown) {
  const auto dash = serial.find('-');
  if (dash == std::string_view::npos) return lib::Errorf("invalid serial number format: %s", shown);
  // Three bytes of type and at least two of country must stand before the hyphen: "PNOEE-1" has it
  // at 5 and reads, "PNOE-1" has it at 4 and does not.
  if (dash < 5) return lib::Errorf("invalid prefix format: %s", shown);
  return std::nullopt;
}

}  // namespace

std::string extractRDNValue(std::string_view shortName, const X509_name_st* subject) {
  if (subject == nullptr) return {};
  int nid = NID_undef;
  for (const auto& a : kAttributes) {
    if (a.shortName == shortName) nid = a.nid;
  }
  if (nid == NID_undef) return {};
  // This object belongs to OpenSSL's built-in table and is not freed.
  const ASN1_OBJECT* want = OBJ_nid2obj(nid);
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(subject, i);
    if (OBJ_cmp(X509_NAME_ENTRY_get_object(e), want) != 0) continue;
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    // A matching entry whose value is not text does not end the search; a later entry of the same
    // type can still answer.
    if (v != nullptr && IsText(ASN1_STRING_type(v))) return TextOf(v);
  }
  return {};
}

// For "PNOEE-38001085718" the hyphen is at 5, which gives "PNO", "EE" and "38001085718". Only the
// first hyphen splits, so "PNOLV-010101-10101" keeps "010101-10101" as its code. The check comes
// first, so parsed is untouched on error.
lib::Status parseIdentityCode(std::string_view serialNumber, ParsedCertificate& parsed) {
  if (auto fault = SerialFault(serialNumber, serialNumber)) return *fault;
  const auto dash = serialNumber.find('-');
  parsed.IdentityType = std::string(serialNumber.substr(0, 3));
  parsed.CountryCode = std::string(serialNumber.substr(3, dash - 3));
  parsed.IdentityCode = std::string(serialNumber.substr(dash + 1));
  return {};
}

std::string MaskSerialNumber(std::string_view serialNumber) {
  if (serialNumber.size() <= 4) return "***masked***";
  return std::string(serialNumber.substr(0, 2)) + "..." + std::string(serialNumber.substr(serialNumber.size() - 2));
}

lib::Result<ParsedCertificate> ParseCertificate(const Certificate& cert) {
  auto der = lib::Base64Decode(cert.Value);
  if (!der.ok()) return lib::Errorf("failed to decode certificate: %w", der.error());
  // d2i_X509 moves the pointer it is given, so it gets a separate variable.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509Certificate x509(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  if (!x509) return lib::Errorf("failed to parse X.509 certificate: %w", internal::OpenSSLError());

  ParsedCertificate out;
  out.ValidFrom = DateOf(X509_get0_notBefore(x509.get()));
  out.ValidTo = DateOf(X509_get0_notAfter(x509.get()));
  out.CertificateLevel = cert.CertificateLevel;
  out.RawCertificate = cert.Value;

  const X509_NAME* subject = X509_get_subject_name(x509.get());
  out.GivenName = extractRDNValue("G", subject);
  out.Surname = extractRDNValue("SN", subject);
  out.Country = extractRDNValue("C", subject);
  // One missing name replaces both from the common name, read as "surname,given name", so the pair
  // always comes from one source. Without a comma the values found so far stay.
  if (out.GivenName.empty() || out.Surname.empty()) {
    const std::string cn = extractRDNValue("CN", subject);
    if (const auto comma = cn.find(','); comma != std::string::npos) {
      out.Surname = Trim(std::string_view(cn).substr(0, comma));
      out.GivenName = Trim(std::string_view(cn).substr(comma + 1));
    }
  }

  const std::string serial = extractRDNValue("SERIALNUMBER", subject);
  if (!serial.empty()) {
    // Stored before the split, so the raw serial number is kept even when it does not read as an
    // identity code.
    out.SerialNumber = serial;
    if (!parseIdentityCode(serial, out).ok()) {
      // The log line names the serial number only masked: it is the holder's
      // personal code.
      const std::string shown = MaskSerialNumber(serial);
      if (auto log = internal::Log()) {
        // The error from parseIdentityCode quotes the full number, so the text is built again with
        // the masked form. The fault exists here because the same serial number has just failed
        // the same check.
        log->Warn("Failed to parse identity code", "serialNumber", shown, "error",
                  SerialFault(serial, shown)->message());
      }
    }
  }
  return out;
}

}  // namespace kestova::server::smartid
