// File names of CRLs, made from the names of the CAs that sign them.
//
//   server::crlFileName("Root CA (2024)")   -> "Root_CA_2024.crl"
//
// Only ASCII letters, digits, "-" and "_" survive; every other character
// (one Unicode code point, so one "_" for a letter with a diacritic) becomes
// "_", runs of "_" become one and "_" is trimmed at both ends. The result
// can never leave the folder it is joined to.
#pragma once

#include <string>
#include <string_view>

namespace kestova::server {

// The character filter: c itself when it is allowed, otherwise '_'.
char crlFileNameChar(char32_t c);

// The CA name filtered, runs of "_" collapsed and "_" trimmed at both ends.
std::string sanitizeFileName(std::string_view ca_name);

// sanitizeFileName(ca_name) + ".crl".
std::string crlFileName(std::string_view ca_name);

}  // namespace kestova::server
