/*
 * Runs the three name checks and the JSON body reader over tables of inputs. The name table
 * compares the exact error text, because the routes send that text as the reply message. The body
 * tables compare just success or failure, so the wording of those errors can change without
 * touching them; the "EOF" of an empty body is the one exception.
 */
#include "server/certificates/externalca/api.h"

#include <gtest/gtest.h>

#include <string>

namespace kestova::server::externalca {
namespace {

// One row for whichever check the function pointer names, so the three share a single loop; `what`
// labels the row in a failure.
struct NameCase {
  const char* what;
  lib::Status (*check)(std::string_view);
  std::string input;
  std::string want;  // "" passes
};

TEST(ExternalCANamesTest, Checks) {
  const std::string label63(63, 'a');
  // Three labels of 63 with their dots make 3 * 64 = 192 bytes, and 62 more give 254. No label is
  // over 63, so the total length alone is at fault; substr(1) then gives the longest passing name,
  // 253.
  const std::string long254 = label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');  // 254 bytes
  const NameCase cases[] = {
      {"cn plain", validateCommonName, "host-1.example_test x", ""},
      {"cn 64", validateCommonName, std::string(64, 'c'), ""},
      {"cn 65", validateCommonName, std::string(65, 'c'), "common name too long (max 64 characters)"},
      {"cn empty", validateCommonName, "", "common name is required"},
      {"cn non-ascii", validateCommonName, "\xC4\x8C\xC3\xA1p", "common name contains invalid characters"},
      {"cn slash", validateCommonName, "a/b", "common name contains invalid characters"},
      {"dns plain", validateDNSName, "a.example.test", ""},
      {"dns wildcard", validateDNSName, "*.example.test", ""},
      {"dns wildcard alone", validateDNSName, "*.", "invalid DNS name format: "},
      {"dns star alone", validateDNSName, "*", "invalid DNS name format: *"},
      {"dns 253", validateDNSName, long254.substr(1), ""},
      {"dns 254", validateDNSName, long254, "DNS name too long (max 253 characters)"},
      {"dns trailing dot", validateDNSName, "a.example.test.", "invalid DNS name format: a.example.test."},
      {"dns underscore", validateDNSName, "_acme.example.test", "invalid DNS name format: _acme.example.test"},
      {"dns label 64", validateDNSName, std::string(64, 'a') + ".test", "invalid DNS name format: " + std::string(64, 'a') + ".test"},
      {"dns hyphen edge", validateDNSName, "-a.test", "invalid DNS name format: -a.test"},
      {"dns empty", validateDNSName, "", "DNS name cannot be empty"},
      {"ip v4", validateIPAddress, "10.0.0.1", ""},
      {"ip v6", validateIPAddress, "2001:db8::1", ""},
      {"ip bad", validateIPAddress, "10.0.0.256", "invalid IP address: 10.0.0.256"},
      {"ip host", validateIPAddress, "localhost", "invalid IP address: localhost"},
      {"ip empty", validateIPAddress, "", "IP address cannot be empty"},
  };
  for (const NameCase& c : cases) {
    lib::Status st = c.check(c.input);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.want) << c.what;
  }
}

TEST(ExternalCABodiesTest, RequiredFieldsAndKeys) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Besides a missing or empty common name, a value of the wrong type and a body that is no object
  // must fail.
  const Case est[] = {
      {R"({"commonName":"h"})", true},
      {R"({"COMMONNAME":"h"})", true},  // keys match ignoring case
      {R"({"commonName":""})", false},
      {R"({})", false},
      {"", false},
      {R"({"commonName":5})", false},
      {R"([1])", false},
  };
  for (const Case& c : est) {
    apiESTCertRequest r;
    EXPECT_EQ(decodeBody(c.body, r).ok(), c.ok) << c.body;
  }
  // An empty list and a null one count as no domains, just like an absent key.
  const Case acme[] = {
      {R"({"domains":["a.test"]})", true},
      {R"({"domains":[]})", false},
      {R"({"domains":null})", false},
      {R"({"keyAlgorithm":"rsa-2048"})", false},
  };
  for (const Case& c : acme) {
    apiExternalCACertRequest r;
    EXPECT_EQ(decodeBody(c.body, r).ok(), c.ok) << c.body;
  }
  // This record has no Validate(), so an empty body read as an object passes with its defaults;
  // without the flag the same text is an error.
  apiExternalCADetail d;
  EXPECT_TRUE(decodeBody("", d, /*empty_is_object=*/true).ok());
  EXPECT_EQ(decodeBody("", d).message(), "EOF");
}

}  // namespace
}  // namespace kestova::server::externalca
