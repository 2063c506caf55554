#include "server/certificates/dns01/sigv4.h"

#include <gtest/gtest.h>

namespace kestova::server::acme {
namespace {

// "Examples of how to derive a signing key for Signature Version 4" (AWS
// General Reference).
TEST(SigV4, DerivesTheSigningKeyOfTheDocumentedExample) {
  SigV4Signer s{.AccessKeyID = "", .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                .Region = "us-east-1", .Service = "iam"};
  EXPECT_EQ(HexLower(s.SigningKey("20120215")), "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
}

// "Signature Version 4 signing process", tasks 1 to 4: the IAM ListUsers
// request of 2015-08-30.
TEST(SigV4, SignsTheDocumentedListUsersRequest) {
  SigV4Signer s{.AccessKeyID = "AKIDEXAMPLE", .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                .Region = "us-east-1", .Service = "iam"};
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
      {"Host", "iam.amazonaws.com"},
      {"X-Amz-Date", "20150830T123600Z"}};
  const std::string creq =
      SigV4Signer::CanonicalRequest("GET", "/", "Action=ListUsers&Version=2010-05-08", headers, "");
  EXPECT_EQ(creq,
            "GET\n/\nAction=ListUsers&Version=2010-05-08\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\nhost:iam.amazonaws.com\n"
            "x-amz-date:20150830T123600Z\n\ncontent-type;host;x-amz-date\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256Hex(creq), "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(s.StringToSign("20150830T123600Z", creq),
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/iam/aws4_request\n"
            "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
  EXPECT_EQ(s.Authorization("GET", "/", "Version=2010-05-08&Action=ListUsers", headers, "", "20150830T123600Z"),
            "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/iam/aws4_request, "
            "SignedHeaders=content-type;host;x-amz-date, "
            "Signature=5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, QueryIsSortedAndEncoded) {
  EXPECT_EQ(CanonicalQuery("name=_acme-challenge.example.test.&type=TXT&maxitems=5"),
            "maxitems=5&name=_acme-challenge.example.test.&type=TXT");
  EXPECT_EQ(CanonicalQuery("b=a%20b&a=*"), "a=%2A&b=a%20b");
  EXPECT_EQ(CanonicalQuery(""), "");
}

}  // namespace
}  // namespace kestova::server::acme
