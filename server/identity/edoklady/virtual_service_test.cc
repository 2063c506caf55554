// Counters, their name cache and the connection test against the fake API
// (and an `openssl s_server` that refuses the client certificate).
#include "server/identity/edoklady/virtual_service.h"

#include <regex>

#include "server/identity/edoklady/testing/fixture.h"
#include "testutil/openssl_server.h"

namespace kestova::server::edoklady {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Adds a request counter and a bulk creator to the shared fixture with its fake API. The tests
// compare Calls() with absolute numbers and the name cache is process-wide, so they rely on
// starting with an empty request log and an empty cache.
class VirtualServiceTest : public testing::EDokladyTest {
 protected:
  std::size_t Calls() const { return api_.Requests().size(); }
  // Numbers run from 1 to n and are padded to three digits, so for n up to 999 the byte order of
  // the names is also the order of creation.
  void Fill(int n) {
    for (int i = 1; i <= n; ++i) api_.AddCounter(lib::Sprintf("KST-PC%03d", i));
  }
};

TEST_F(VirtualServiceTest, NamesAreCheckedInBytesBeforeAnyCall) {
  // Counted in characters, 21 letters would pass the limit of 40; counted in bytes, 42 must not.
  std::string letters;  // 21 Czech letters of two bytes each
  for (int i = 0; i < 21; ++i) letters += "ř";
  ASSERT_EQ(letters.size(), 42u);
  // Both ends of the range are covered: 42 and 41 bytes are too long, and the empty name is too
  // short.
  for (const std::string& bad : {letters, std::string(41, 'a'), std::string()}) {
    auto made = CreateVirtualService(ctx_, bad, signer());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), "name invalid length 1-40");
  }
  // The record carries an ID, so the error below can come only from the new name and not from a
  // missing ID.
  TVirtualService c{"vs-1", "old", "", {}};
  EXPECT_EQ(c.Rename(ctx_, letters, signer()).message(), "name invalid length 1-40");
  // Neither the three creations nor the rename reached the API: the length check comes before the
  // request.
  EXPECT_EQ(Calls(), 0u);
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "Invalid name length for virtual service"));

  std::string forty;
  // Twenty letters of two bytes give exactly 40 bytes, which shows that the upper limit itself is
  // allowed.
  for (int i = 0; i < 20; ++i) forty += "š";
  ASSERT_EQ(forty.size(), 40u);
  auto made = CreateVirtualService(ctx_, forty, signer());
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(made->Name, forty);
  EXPECT_EQ(Calls(), 1u);
  EXPECT_TRUE(CachedVirtualService(forty).has_value());
}

TEST_F(VirtualServiceTest, AnyOtherStatusIsUnexpected) {
  api_.AddCounter("KST-PC001");
  ASSERT_TRUE(ListVirtualServices(ctx_, signer()).ok());
  // This snapshot is compared after the loop: a failed call must neither add, rename nor remove a
  // cached name.
  const auto before = CachedVirtualServiceNames();
  struct Case {
    std::string method, path;
    int status;
    std::function<lib::Status()> call;
  };
  // With the ID filled in by hand, the calls can address the counter directly and need no listing
  // first.
  TVirtualService known{"vs-0001", "KST-PC001", "", {}};
  // Several of these statuses are successes in HTTP terms, such as 200 for a creation or 204 for a
  // read. They must still be refused, because each call accepts only the particular status it
  // expects.
  const std::vector<Case> cases = {
      {"POST", "/integration/virtualServiceCounters", 200,
       [&] { return CreateVirtualService(ctx_, "KST-NEW", signer()).status(); }},
      {"GET", "/integration/virtualServiceCounters/vs-0001", 204, [&] {
         // Works on a copy, since the call may change the record and the cases that follow need
         // `known` as it was.
         TVirtualService c = known;
         return c.Get(ctx_, signer());
       }},
      {"PUT", "/integration/virtualServiceCounters/vs-0001", 201, [&] {
         TVirtualService c = known;
         return c.Rename(ctx_, "KST-X", signer());
       }},
      {"DELETE", "/integration/virtualServiceCounters/vs-0001", 500, [&] {
         TVirtualService c = known;
         return c.Delete(ctx_, signer());
       }},
      {"POST", "/integration/virtualServiceCounters/vs-0001/generateQrCode", 201, [&] {
         TVirtualService c = known;
         return c.RenewQRCode(ctx_, signer());
       }},
      {"GET", "/integration/virtualServiceCounters", 503, [&] { return ListVirtualServices(ctx_, signer()).status(); }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.path);
    // The body is a readable counter, so the status alone causes the error. If a call stored the
    // answer despite the status, KST-NEW would show up in the cache.
    api_.Script(tc.method, tc.path, {.Status = tc.status, .Body = "{\"id\":\"vs-9\",\"name\":\"KST-NEW\"}"});
    EXPECT_EQ(tc.call().message(), lib::Sprintf("unexpected response code: %d", tc.status));
    // Takes the scripted answer away so that the next case meets only its own.
    api_.Unscript();
  }
  EXPECT_EQ(CachedVirtualServiceNames(), before);
}

TEST_F(VirtualServiceTest, BrokenAnswersGiveTheDecodersErrorAndLeaveTheCache) {
  api_.AddCounter("KST-PC001");
  ASSERT_TRUE(ListVirtualServices(ctx_, signer()).ok());
  const auto before = CachedVirtualServiceNames();
  // Four ways to be unreadable: JSON cut short, an array where wire::Decode wants an object, a
  // number as the id, and a validTo that is no time. The last two sit inside an item, so an error
  // deep in the page fails the whole listing.
  for (const char* body : {"{\"items\":[", "[]", "{\"items\":[{\"id\":7}]}", "{\"items\":[{\"qrCode\":{\"validTo\":\"soon\"}}]}"}) {
    SCOPED_TRACE(body);
    api_.Script("GET", "/integration/virtualServiceCounters", {.Body = body});
    auto res = ListVirtualServices(ctx_, signer());
    EXPECT_FALSE(res.ok());
  }
  // 201 is the status a creation expects, so here the failure comes from reading the body.
  api_.Script("POST", "/integration/virtualServiceCounters", {.Status = 201, .Body = "not json"});
  EXPECT_FALSE(CreateVirtualService(ctx_, "KST-NEW", signer()).ok());
  EXPECT_EQ(CachedVirtualServiceNames(), before);
}

TEST_F(VirtualServiceTest, TheListingPagesThroughEveryCounter) {
  // 150 counters make one full page of 100 and a second of 50.
  Fill(150);
  auto all = ListVirtualServices(ctx_, signer());
  ASSERT_TRUE(all.ok()) << all.error().message();
  ASSERT_EQ(all->size(), 150u);
  EXPECT_EQ(all->back().Name, "KST-PC150");
  EXPECT_EQ(CachedVirtualServiceNames().size(), 150u);
  auto reqs = api_.Requests();
  // Pages are numbered from 0, and the second page, holding only 50, ends the listing without a
  // third request.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Target, "/integration/virtualServiceCounters?size=100&page=0");
  EXPECT_EQ(reqs[1].Target, "/integration/virtualServiceCounters?size=100&page=1");

  // The 150th by its name, from an empty cache: one listing, then the counter.
  ForgetVirtualServices();
  // Only the name is set; Get has to find the ID through the listing before it can ask for the
  // counter itself.
  TVirtualService wanted;
  wanted.Name = "KST-PC150";
  ASSERT_TRUE(wanted.Get(ctx_, signer()).ok());
  EXPECT_EQ(wanted.ID, "vs-0150");
  EXPECT_THAT(wanted.QRCode, HasSubstr("KST-PC150"));
  // The last request goes to the counter's own address: even after a fresh listing, Get reads the
  // record from the API.
  EXPECT_EQ(api_.Requests().back().Target, "/integration/virtualServiceCounters/vs-0150");
}

TEST_F(VirtualServiceTest, TheListingStopsAtAFullPageSeenBeforeAndAtTotal) {
  // Exactly one full page: its size alone cannot tell whether another follows, so only the total
  // of 100 can save the second request.
  Fill(100);
  auto all = ListVirtualServices(ctx_, signer());
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u);
  EXPECT_EQ(Calls(), 1u);  // "total" reached after a full page

  // An API that ignores the page number answers the same page again.
  std::string page = "{\"items\":[";
  // The page is full and has no "total", so neither a short page nor the total can end the
  // listing; only recognising the repeated entries can.
  for (int i = 0; i < 100; ++i) page += lib::Sprintf("%s{\"id\":\"x%d\",\"name\":\"N%d\"}", i ? "," : "", i, i);
  page += "]}";
  api_.Script("GET", "/integration/virtualServiceCounters", {.Body = page});
  auto again = ListVirtualServices(ctx_, signer());
  ASSERT_TRUE(again.ok());
  // The repeated page is not added to the result, which would otherwise hold 200 entries.
  EXPECT_EQ(again->size(), 100u);
  // One request from the first listing and two from this one, as the repetition shows only once
  // the second page has arrived.
  EXPECT_EQ(Calls(), 3u);
}

TEST_F(VirtualServiceTest, GetFindsByNameOrSaysWhyNot) {
  const std::string id = api_.AddCounter("KST-PC001");
  TVirtualService unknown;
  unknown.Name = "KST-NOBODY";
  EXPECT_EQ(unknown.Get(ctx_, signer()).message(), "ID is empty");
  EXPECT_EQ(Calls(), 1u);  // exactly one listing
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "Virtual service ID is empty"));

  TVirtualService known;
  known.Name = "KST-PC001";
  ASSERT_TRUE(known.Get(ctx_, signer()).ok());  // from the cache the listing filled
  // The second request is the read of the counter itself; the failed search above had already
  // cached KST-PC001, so no further listing was needed.
  EXPECT_EQ(Calls(), 2u);
  EXPECT_EQ(known.ID, id);

  // The counter goes away at the API only. The cache still knows its ID, so Get asks for it
  // directly and returns the 404 instead of "ID is empty".
  api_.RemoveCounter(id);
  TVirtualService gone;
  gone.Name = "KST-PC001";
  EXPECT_EQ(gone.Get(ctx_, signer()).message(), "unexpected response code: 404");

  // A failed listing ends in "ID is empty" too.
  api_.Script("GET", "/integration/virtualServiceCounters", {.Status = 500});
  // The name must be one the cache does not hold, otherwise Get would skip the listing that is
  // scripted to fail. A caller therefore cannot tell a failed listing from an unknown name by this
  // message.
  TVirtualService other;
  other.Name = "KST-ELSE";
  EXPECT_EQ(other.Get(ctx_, signer()).message(), "ID is empty");
}

TEST_F(VirtualServiceTest, DeleteRenameAndRenewKeepTheCacheRight) {
  auto made = CreateVirtualService(ctx_, "KST-PC001", signer());
  ASSERT_TRUE(made.ok());
  TVirtualService c = *made;
  ASSERT_TRUE(c.Rename(ctx_, "KST-PC002", signer()).ok());
  EXPECT_EQ(c.Name, "KST-PC002");
  // The cache is keyed by name, so a rename has to drop the old key as well as store the new one;
  // otherwise the old name would still lead to this counter.
  EXPECT_THAT(CachedVirtualServiceNames(), ElementsAre("KST-PC002"));

  // Kept aside because RenewQRCode overwrites the code in the record.
  const std::string oldQR = c.QRCode;
  ASSERT_TRUE(c.RenewQRCode(ctx_, signer()).ok());
  EXPECT_NE(c.QRCode, oldQR);
  EXPECT_EQ(lib::FormatRFC3339(c.QRCodeValidTo), "2030-02-03T04:05:06Z");
  // The cache hands out copies, so a renewal that changed only the record would leave the old code
  // here.
  EXPECT_EQ(CachedVirtualService("KST-PC002")->QRCode, c.QRCode);

  // A 404 means the counter is already gone, and Delete must then clear the record and the cache
  // just as after a normal deletion.
  api_.Script("DELETE", "/integration/virtualServiceCounters/" + c.ID, {.Status = 404});
  ASSERT_TRUE(c.Delete(ctx_, signer()).ok());
  EXPECT_EQ(c.ID, "");
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.QRCode, "");
  EXPECT_TRUE(c.QRCodeValidTo.IsZero());
  EXPECT_THAT(CachedVirtualServiceNames(), IsEmpty());

  TVirtualService noID;
  EXPECT_EQ(noID.Delete(ctx_, signer()).message(), "ID is empty");
  EXPECT_EQ(noID.RenewQRCode(ctx_, signer()).message(), "ID is empty");
  // "x" has a valid length, so the call gets past the name check and the missing ID is what is
  // reported.
  EXPECT_EQ(noID.Rename(ctx_, "x", signer()).message(), "ID is empty");
}

TEST_F(VirtualServiceTest, QRDataIsLoggedOnlyMasked) {
  struct Case {
    std::string data;
    std::string want;
  };
  // The border lies between 16 and 17 bytes. Up to 16 the text is masked whole, the empty one
  // included; at 17 the first eight and the last eight are kept with dots between them.
  const std::vector<Case> cases = {{"0123456789abcdef", "***masked***"},
                                   {"0123456789abcdefg", "01234567...9abcdefg"},
                                   {"", "***masked***"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.data);
    api_.Script("POST", "/integration/virtualServiceCounters",
                {.Status = 201, .Body = lib::Sprintf("{\"id\":\"vs-7\",\"name\":\"KST\",\"qrCode\":{\"data\":\"%s\"}}", tc.data)});
    auto made = CreateVirtualService(ctx_, "KST", signer());
    ASSERT_TRUE(made.ok()) << made.error().message();
    EXPECT_TRUE(testutil::LoggedAt(LogText(), "DEBUG", "qrCodeMasked=" + tc.want)) << LogText();
  }
  // Every other way the QR code passes: its length only.
  api_.Unscript();
  api_.AddCounter("KST-PC001");
  TVirtualService c;
  c.Name = "KST-PC001";
  ASSERT_TRUE(c.Get(ctx_, signer()).ok());
  ASSERT_TRUE(c.RenewQRCode(ctx_, signer()).ok());
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "DEBUG", "qrCodeLength=")) << LogText();
  // By now c.QRCode holds the renewed code, so it cannot stand for the one Get read before; the
  // fixed strings are checked beside it.
  for (const std::string& qr : {std::string("0123456789abcdefg"), c.QRCode, std::string("EDOKLADY:QR:KST-PC001:000001")}) {
    EXPECT_THAT(LogText(), Not(HasSubstr(qr)));
  }
}

TEST_F(VirtualServiceTest, TheConnectionTestReportsBothLeaves) {
  api_.AddCounter("KST-PC001");
  TestConnectionResult r = TestConnection(ctx_, signer());
  ASSERT_TRUE(r.Success) << r.Error;
  ASSERT_NE(r.TLSInfo, nullptr);
  EXPECT_EQ(r.TLSInfo->TLSVersion, "TLS 1.3");
  // rfind with position 0 looks only at the start of the text, so this tests for the prefix
  // "TLS_".
  EXPECT_EQ(r.TLSInfo->CipherSuite.rfind("TLS_", 0), 0u) << r.TLSInfo->CipherSuite;
  EXPECT_EQ(r.TLSInfo->ClientCertCN, "counter-client");
  EXPECT_EQ(r.TLSInfo->ClientCertIssuer, "eDoklady Test CA");
  EXPECT_EQ(r.TLSInfo->ServerCertCN, "127.0.0.1");
  EXPECT_EQ(r.TLSInfo->ServerCertIssuer, "eDoklady Test CA");
  EXPECT_THAT(r.TLSInfo->ServerCertDNS, ElementsAre("localhost", "edoklady.test"));
  const std::regex date(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)");
  for (const std::string& d : {r.TLSInfo->ClientCertValidFrom, r.TLSInfo->ClientCertValidTo,
                               r.TLSInfo->ServerCertValidFrom, r.TLSInfo->ServerCertValidTo}) {
    EXPECT_TRUE(std::regex_match(d, date)) << d;
  }
  // The certificates were made valid from an hour ago to 48 hours on, in UTC.
  const lib::Time from = lib::SystemClock().Now().Add(-std::chrono::hours(1)).UTC();
  // The first 13 characters are the date and the hour, as in "2030-01-02 03"; minutes and seconds
  // are left out because the certificate was made a little earlier. The second argument is a
  // layout pattern, not a date.
  EXPECT_EQ(r.TLSInfo->ClientCertValidFrom.substr(0, 13), lib::FormatLayout(from, "2006-01-02 15"));
  // The connection test lists the counters first, and that listing fills the cache as usual.
  EXPECT_EQ(CachedVirtualServiceNames(), std::vector<std::string>{"KST-PC001"});

  // The plain second request carries User-Agent and Accept and no query.
  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Target, "/integration/virtualServiceCounters");

  auto json = lib::ToJSON(r);
  ASSERT_TRUE(json.ok());
  // "tlsInfo" follows "success" directly, so an empty Error is left out of the JSON.
  EXPECT_THAT(*json, HasSubstr("\"success\":true,\"tlsInfo\":{\"tlsVersion\":\"TLS 1.3\""));
  EXPECT_THAT(*json, HasSubstr("\"serverCertDNS\":[\"localhost\",\"edoklady.test\"]"));
}

TEST_F(VirtualServiceTest, TheConnectionTestOfARejectedCertificate) {
  testutil::TempDir dir;
  // The server will trust only this unrelated CA, which did not issue the client's certificate.
  const testing::Issued other = testing::Issue("Another CA", testing::Role::kCA, nullptr);
  testutil::WriteFile(dir.Path("other.pem"), other.certPEM);
  testutil::WriteFile(dir.Path("srv.pem"), server_.certPEM);
  testutil::WriteFile(dir.Path("srv.key"), server_.keyPEM);
  // The capital -Verify makes the client certificate mandatory; the lower-case option would only
  // ask for one.
  testutil::OpenSSLServer peer(dir.path(), {"-tls1_3", "-Verify", "1", "-CAfile", dir.Path("other.pem"), "-cert",
                                            dir.Path("srv.pem"), "-key", dir.Path("srv.key")});
  ASSERT_TRUE(peer.ready());
  // The client does trust the CA of the server's certificate, so the refusal can come only from
  // the server's side.
  SetSettings({.Endpoint = peer.URL(""), .RootsPEM = ca_.certPEM});
  TestConnectionResult r = TestConnection(ctx_, signer());
  EXPECT_FALSE(r.Success);
  // The text is not fixed here: under TLS 1.3 a client can finish its handshake before the refusal
  // arrives, so the error may surface at a later step.
  EXPECT_FALSE(r.Error.empty());
  EXPECT_EQ(r.TLSInfo, nullptr);
  auto json = lib::ToJSON(r);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, Not(HasSubstr("tlsInfo")));
  // The message is serialised the same way as in the record, so quotes or other escaped characters
  // in it do not upset the comparison.
  EXPECT_EQ(*json, lib::Sprintf("{\"success\":false,\"error\":%s}", *json::Serialize(json::Value(r.Error))));
  EXPECT_TRUE(testutil::LoggedAt(LogText(), "ERROR", "Connection test failed"));
}

TEST(TLSVersionName, KnownAndUnknown) {
  struct Case {
    std::uint16_t version;
    const char* want;
  };
  // Values on both sides of the known range are tried; the fallback prints four upper-case
  // hexadecimal digits.
  for (const Case& tc : {Case{0x0301, "TLS 1.0"}, Case{0x0302, "TLS 1.1"}, Case{0x0303, "TLS 1.2"},
                         Case{0x0304, "TLS 1.3"}, Case{0x0300, "Unknown (0x0300)"}, Case{0xFEFD, "Unknown (0xFEFD)"}}) {
    EXPECT_EQ(getTLSVersionName(tc.version), tc.want);
  }
}

TEST(QRReportTemplateData, EmptyTextsAreLeftOutAndTimesAlwaysWritten) {
  QRReportTemplateData d;
  d.Hostname = "PC042";
  d.QRCodeValidTo = lib::Time::DateUTC(2030, 1, 2, 3, 4, 5);
  auto json = lib::ToJSON(d);
  ASSERT_TRUE(json.ok());
  // Timestamp was never set and is still written, as the zero time in year 1, while the unset
  // texts have no key at all.
  EXPECT_EQ(*json, "{\"hostname\":\"PC042\",\"qrCodeValidTo\":\"2030-01-02T03:04:05Z\",\"timestamp\":\"0001-01-01T00:00:00Z\"}");
  // Members are looked up by their C++ name, not by their JSON key. The tag joins a label and a
  // longer description with a comma, so a changed wording has to be changed here too.
  const lib::FieldInfo* f = QRReportTemplateData::Describe().Member("QRCodeDataURL");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->tag, "QR kód (data URL),Base64 data URL pro zobrazení QR kódu v HTML img tagu");
  EXPECT_EQ(QRReportTemplateData::Describe().Member("Timestamp")->tag, "Časové razítko,Čas vygenerování reportu");
}

}  // namespace
}  // namespace kestova::server::edoklady
