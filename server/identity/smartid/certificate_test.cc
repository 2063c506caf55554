// The authentication certificate parser on certificates made in the test:
// both name forms, serial numbers, texts that are not UTF-8, bad input.
#include "server/identity/smartid/certificate.h"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/record.h"
#include "server/identity/smartid/client.h"
#include "server/identity/smartid/testing/certs.h"
#include "testutil/testutil.h"

namespace kestova::server::smartid {
namespace {

using testing::Attribute;
using testing::Text;
using ::testing::HasSubstr;

// Routes the package's log into memory, so tests can count warnings and search their text.
class CertificateTest : public ::testing::Test {
 protected:
  CertificateTest() {
    log_ = testutil::CapturedLogger::New();
    // The logger moves into a shared pointer that the package then holds; log_.out stays behind in
    // the fixture for reading the lines.
    SetLogger(std::shared_ptr<logging::Logger>(std::move(log_.logger)));
  }
  // Makes the package drop its logger before log_ is destroyed, so nothing logs through the
  // fixture afterwards.
  ~CertificateTest() override { SetLogger(nullptr); }

  static testing::Made Person(std::vector<Attribute> subject) {
    // A function-local static: the CA is made on the first call and issues the certificates of all
    // later calls.
    static const testing::Made ca = testing::MakeCertificate({.subject = {Text("CN", "Test CA")}, .ca = true}, nullptr);
    return testing::MakeCertificate({.subject = std::move(subject)}, &ca);
  }
  int Warnings() const {
    int n = 0;
    // The comparison adds 1 for a line that contains "WARN" and 0 for any other.
    for (const auto& line : log_.out->lines()) n += line.find("WARN") != std::string::npos;
    return n;
  }

  testutil::CapturedLogger log_;
};

// One row of the table: the subject to put in the certificate, then the fields expected from it.
// An empty string means the field must stay empty, and warnings is how many log lines that row
// alone may add.
struct NameCase {
  const char* name;
  std::vector<Attribute> subject;
  const char* given;
  const char* surname;
  const char* serial;
  const char* type;
  const char* country;
  const char* code;
  int warnings;
};

TEST_F(CertificateTest, NamesAndIdentityCodes) {
  // The rows cover both sources of names and each way a serial number can read or fail. In the
  // second row the surname "KASK" is present but gives way to "TAMM", because the missing given
  // name moves both names to the common name. A missing serial number expects 0 warnings, a
  // malformed one expects 1.
  const NameCase cases[] = {
      {"attributes win over the common name",
       {Text("C", "EE"), Text("CN", "OTHER,NAME"), Text("SN", "TAMM"), Text("GN", "MARI"),
        Text("serialNumber", "PNOEE-38001085718")},
       "MARI", "TAMM", "PNOEE-38001085718", "PNO", "EE", "38001085718", 0},
      {"no given name: both from the common name, trimmed",
       {Text("C", "EE"), Text("CN", " TAMM , MARI "), Text("SN", "KASK"), Text("serialNumber", "PNOEE-1")},
       "MARI", "TAMM", "PNOEE-1", "PNO", "EE", "1", 0},
      {"common name without a comma changes nothing", {Text("CN", "TAMM MARI"), Text("SN", "TAMM")}, "", "TAMM", "", "",
       "", "", 0},
      {"two hyphens stay in the code", {Text("CN", "A,B"), Text("serialNumber", "PNOEE-1-2")}, "B", "A", "PNOEE-1-2",
       "PNO", "EE", "1-2", 0},
      {"no hyphen", {Text("CN", "A,B"), Text("serialNumber", "PNOEE38001085718")}, "B", "A", "PNOEE38001085718", "", "",
       "", 1},
      {"a prefix of four characters", {Text("CN", "A,B"), Text("serialNumber", "PNOE-38001085718")}, "B", "A",
       "PNOE-38001085718", "", "", "", 1},
      {"no serial number", {Text("CN", "A,B")}, "B", "A", "", "", "", "", 0},
      {"Latvian code", {Text("CN", "B,A"), Text("serialNumber", "PNOLV-010101-10101")}, "A", "B", "PNOLV-010101-10101",
       "PNO", "LV", "010101-10101", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows write to the same log, so the check uses the difference from this count and not the
    // total.
    const int before = Warnings();
    const testing::Made m = Person(c.subject);
    auto parsed = ParseCertificate({m.Base64DER(), "QUALIFIED"});
    // Holds for the malformed serial numbers too: they cost the identity fields and a warning, not
    // the result.
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->GivenName, c.given);
    EXPECT_EQ(parsed->Surname, c.surname);
    EXPECT_EQ(parsed->SerialNumber, c.serial);
    EXPECT_EQ(parsed->IdentityType, c.type);
    EXPECT_EQ(parsed->CountryCode, c.country);
    EXPECT_EQ(parsed->IdentityCode, c.code);
    EXPECT_EQ(Warnings() - before, c.warnings) << log_.text();
    EXPECT_EQ(parsed->CertificateLevel, "QUALIFIED");
    EXPECT_EQ(parsed->RawCertificate, m.Base64DER());
  }
}

// "PNOE-38001085718" has its hyphen at position 4, one too early, which triggers the warning. Both
// the serial number field and the error text must show "PN...18".
TEST_F(CertificateTest, TheWarningShowsTheSerialNumberMasked) {
  const testing::Made m = Person({Text("CN", "A,B"), Text("serialNumber", "PNOE-38001085718")});
  ASSERT_TRUE(ParseCertificate({m.Base64DER(), ""}).ok());
  const std::string text = log_.text();
  EXPECT_TRUE(testutil::LoggedAt(text, "WARN", "Failed to parse identity code")) << text;
  EXPECT_THAT(text, HasSubstr("PN...18"));
  EXPECT_THAT(text, HasSubstr("invalid prefix format: PN...18"));
  // Searches the whole log for the digits alone, so a leak without the prefix would be found too.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("38001085718")));
}

TEST_F(CertificateTest, CountryDatesAndTheJSONForm) {
  const testing::Made m = Person(testing::EstonianSubject());
  auto parsed = ParseCertificate({m.Base64DER(), "ADVANCED"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Country, "EE");
  // Formats the certificate's own dates by another route, strftime, so the expected value does not
  // depend on the code under test.
  const auto day = [](const ASN1_TIME* t) {
    struct tm tm {};
    ASN1_TIME_to_tm(t, &tm);
    // "YYYY-MM-DD" needs 10 characters and the terminating zero, which fits.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return std::string(buf);
  };
  EXPECT_EQ(parsed->ValidFrom, day(X509_get0_notBefore(m.cert.get())));
  EXPECT_EQ(parsed->ValidTo, day(X509_get0_notAfter(m.cert.get())));
  EXPECT_EQ(parsed->ValidFrom.size(), 10u);
  auto json = lib::ToJSON(*parsed);
  // Position 0 means that the JSON starts with this text, which also fixes the order of the
  // fields. The text stops at ValidFrom because the dates depend on when the certificate was made.
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->find(R"({"GivenName":"MARI","Surname":"TAMM","SerialNumber":"PNOEE-38001085718","Country":"EE",)"
                       R"("IdentityType":"PNO","IdentityCode":"38001085718","CountryCode":"EE",)"
                       R"("CertificateLevel":"ADVANCED","ValidFrom":")"),
            0u)
      << *json;
}

TEST_F(CertificateTest, TextsThatAreNotUTF8ReachJSONAsReplacementCharacters) {
  // The bytes 0xE4 and 0xFC followed by plain letters are not valid UTF-8. The BMPString needs its
  // length of 8 spelled out, since its first byte is zero and a plain C string would end there.
  const testing::Made m = Person({{"CN", V_ASN1_T61STRING, "M\xE4NNIK,J\xFCRI"}, {"C", V_ASN1_PRINTABLESTRING, "EE"},
                                  {"SN", V_ASN1_BMPSTRING, std::string("\0K\0\xC4\0S\0K", 8)}});
  auto parsed = ParseCertificate({m.Base64DER(), ""});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->Surname, "M\xE4NNIK");  // from the common name: the given name was missing
  auto json = lib::ToJSON(*parsed);
  ASSERT_TRUE(json.ok());
  // The raw string keeps the backslash, so this looks for the six-character JSON escape, not for
  // the replacement character itself. The parsed field still has the original byte; the
  // replacement happens when the JSON is written.
  EXPECT_THAT(*json, HasSubstr(R"("GivenName":"J\ufffdRI")")) << *json;
}

TEST_F(CertificateTest, BMPStringsComeBackAsUTF8) {
  // Both names are present here, so the surname comes from the BMPString and not from a common
  // name.
  const testing::Made m = Person({{"SN", V_ASN1_BMPSTRING, std::string("\0K\0\xC4\0S\0K", 8)}, Text("GN", "MARI")});
  auto parsed = ParseCertificate({m.Base64DER(), ""});
  ASSERT_TRUE(parsed.ok());
  // The two-byte character 00 C4 comes back as the UTF-8 pair C3 84.
  EXPECT_EQ(parsed->Surname, "K\xC3\x84SK");
}

// With two common names the first one wins. "O" is in the subject but not among the known names,
// and "GN" is unknown because the given name is asked for as "G"; both give "".
TEST_F(CertificateTest, ExtractRDNValueKnowsFiveShortNames) {
  const testing::Made m =
      Person({Text("CN", "c1"), Text("CN", "c2"), Text("SN", "s"), Text("serialNumber", "n"), Text("C", "EE"),
              Text("GN", "g"), Text("O", "org")});
  const X509_NAME* subject = X509_get_subject_name(m.cert.get());
  EXPECT_EQ(extractRDNValue("CN", subject), "c1");
  EXPECT_EQ(extractRDNValue("SN", subject), "s");
  EXPECT_EQ(extractRDNValue("SERIALNUMBER", subject), "n");
  EXPECT_EQ(extractRDNValue("C", subject), "EE");
  EXPECT_EQ(extractRDNValue("G", subject), "g");
  EXPECT_EQ(extractRDNValue("O", subject), "");
  EXPECT_EQ(extractRDNValue("GN", subject), "");
}

TEST_F(CertificateTest, BadInputFails) {
  const testing::Made m = Person({Text("CN", "A,B")});
  const std::string good = m.Base64DER();
  // The first two values fail as Base64. "AAAA" decodes to three zero bytes and "" to none, so
  // both get past the decoder and fail as certificates.
  struct Case {
    std::string value;
    const char* want;
  } cases[] = {
      {"not base64!", "failed to decode certificate: illegal base64 data at input byte"},
      {good.substr(0, good.size() - 1), "failed to decode certificate"},  // padding required
      {"AAAA", "failed to parse X.509 certificate: "},
      {"", "failed to parse X.509 certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto parsed = ParseCertificate({c.value, ""});
    ASSERT_FALSE(parsed.ok());
    // Only a part of the message is compared, because the text after it comes from the decoder or
    // from OpenSSL.
    EXPECT_THAT(parsed.error().message(), HasSubstr(c.want));
  }
}

TEST(ParseIdentityCodeTest, FormsAndErrors) {
  ParsedCertificate p;
  ASSERT_TRUE(parseIdentityCode("PNOEE-38001085718", p).ok());
  EXPECT_EQ(p.IdentityType, "PNO");
  EXPECT_EQ(p.CountryCode, "EE");
  EXPECT_EQ(p.IdentityCode, "38001085718");
  // A fresh object goes through both failing calls, so the last check can show that neither of
  // them wrote to it.
  ParsedCertificate q;
  EXPECT_EQ(parseIdentityCode("PNOEE38001085718", q).error().message(),
            "invalid serial number format: PNOEE38001085718");
  EXPECT_EQ(parseIdentityCode("PNOE-1", q).error().message(), "invalid prefix format: PNOE-1");
  // The joined text is empty only if all three fields are.
  EXPECT_EQ(q.IdentityType + q.CountryCode + q.IdentityCode, "");
}

// Five characters is the shortest input that shows its ends; four or fewer, the empty one
// included, are hidden whole.
TEST(MaskSerialNumberTest, Forms) {
  EXPECT_EQ(MaskSerialNumber("PNOE-38001085718"), "PN...18");
  EXPECT_EQ(MaskSerialNumber("ABCDE"), "AB...DE");
  EXPECT_EQ(MaskSerialNumber("ABCD"), "***masked***");
  EXPECT_EQ(MaskSerialNumber(""), "***masked***");
}

}  // namespace
}  // namespace kestova::server::smartid
