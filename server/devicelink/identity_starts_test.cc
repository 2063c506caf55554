// The starts of MojeID, mObywatel and Smart-ID transactions from the
// desktop, through the real gRPC service on the device-link harness,
// against loopback fakes of the mObywatel broker and the Smart-ID API.
#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "server/devicelink/testing/harness.h"
#include "server/identity/mobywatel/client.h"
#include "server/identity/mojeid/client.h"
#include "server/identity/smartid/client.h"
#include "server/identity/smartid/testing/certs.h"
#include "server/identity/smartid/testing/fake_smartid.h"
#include "server/transactions/processor.h"
#include "server/transactions/store.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using testing::Client;
using testing::DeviceLinkHarness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using smartid::testing::Made;
using smartid::testing::Text;

// The dataset uuids below appear twice: in the configuration that Config writes and as the dataset
// that a test asks to start. A start finds its source through them, so both uses must share the
// constant.
constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b5d";
constexpr const char* kMojeID = "0b7d6a1c-0000-4000-8000-0000000000f1";
constexpr const char* kMojeIDSub = "0b7d6a1c-0000-4000-8000-0000000000f2";
constexpr const char* kMojeIDLoA3 = "0b7d6a1c-0000-4000-8000-0000000000f3";
constexpr const char* kMobywatel = "0b7d6a1c-0000-4000-8000-0000000000f4";
constexpr const char* kSmartID = "0b7d6a1c-0000-4000-8000-0000000000f5";
// mojeID has no fake here: the tests examine just the address that is built on this base.
constexpr const char* kProvider = "https://mojeid.test";

// The arguments fill the seven %s in the order of the text, so a dataset added in the middle needs
// its argument at the same place. The three mojeID datasets differ in authLevel (0, 2, 3) and in
// attributes, and "client 1" holds a space so that its encoding shows in the query. An empty
// apiKey gives the setup of NoAPIKeyTest.
std::string Config(const std::string& apiKey) {
  return lib::Sprintf(R"({"saveTransactions": false, "groups": [{"uuid": "%s", "name": "Default",
    "dataSourceEnabled": ["CZ_MOJEID", "PL_MOBYWATEL", "EE_SMARTID"],
    "datasourceCzMojeId": {"clientId": "client 1", "redirectUrl": "https://relay.test/api/v1/callback/g1",
      "datasets": [
        {"uuid": "%s", "name": "Full", "enabled": true, "authLevel": 0,
         "attributes": ["given_name", "family_name", "email", "birthdate", "address", "phone_number"]},
        {"uuid": "%s", "name": "Sub", "enabled": true, "authLevel": 2, "attributes": ["sub"]},
        {"uuid": "%s", "name": "Strong", "enabled": true, "authLevel": 3, "attributes": []}]},
    "datasourcePlMobywatel": {"apiKey": "%s", "sessionTimeout": 120,
      "datasets": [{"uuid": "%s", "name": "Dowód", "enabled": true, "bundleId": "basic"}]},
    "datasourceEeSmartId": {"environment": "demo", "relyingPartyUuid": "00000000-0000-4000-8000-000000000000",
      "relyingPartyName": "DEMO", "datasets": [{"uuid": "%s", "name": "Smart-ID", "enabled": true}]}}]})",
                      kGroup, kMojeID, kMojeIDSub, kMojeIDLoA3, apiKey, kMobywatel, kSmartID);
}

json::Value Parse(const std::string& text) {
  auto v = json::Parse(text);
  // A bad text marks the test as failed but does not stop it; the null value returned then makes
  // Str give "".
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}
std::string Str(const json::Value& v, std::string_view key) {
  // A missing field, a field of another type and a value that is no object all give "", so a wrong
  // answer shows up as a failed comparison instead of a crash.
  const json::Value* f = v.is_object() ? v.Find(key) : nullptr;
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

// The query of an address as its (name, value) pairs, in order, undecoded.
std::vector<std::pair<std::string, std::string>> Query(const std::string& url) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return out;
  for (const std::string& part : lib::Split(url.substr(q + 1), "&")) {
    // The cut is at the first "=", so a later one stays in the value. A part without "=" becomes a
    // name with an empty value.
    const std::size_t eq = part.find('=');
    out.emplace_back(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
  }
  return out;
}

class IdentityStartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tlsCA_ = new Made(smartid::testing::MakeCertificate({.subject = {Text("CN", "TLS CA")}, .ca = true}, nullptr));
    server_ = new Made(smartid::testing::MakeCertificate(
        {.subject = {Text("CN", "127.0.0.1")}, .rsa = false, .ipSAN = "127.0.0.1"}, tlsCA_));
  }

  explicit IdentityStartTest(const std::string& apiKey = "key-0123456789-abcd")
      : smartid_({.CertPEM = server_->PEM(), .KeyPEM = server_->KeyPEM()}), h_({.configJSON = Config(apiKey)}) {
    // Keeps a proxy set in the environment from taking the requests meant for the loopback fakes.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // These settings belong to the process, not to the harness, which is why the destructor has to
    // put them back.
    mojeid::SetSettings({.Endpoint = kProvider});
    mobywatel::SetDefaultBaseURL(broker_.URL(""));
    broker_.Answer("/v1/sessions", {.Status = 201,
                                    .Body = R"({"session_id":"s-1","qr_code_data":"mobywatel://verify?s=1",)"
                                            R"("deep_link":"https://m/l","six_digit_code":"123456","status":"pending"})"});
    // Only the production endpoint leads to the fake. The demo endpoint points at a port where no
    // fake listens, so a start that chose it would not get its session.
    smartid::SetSettings({.DemoEndpoint = "https://127.0.0.1:1", .ProductionEndpoint = smartid_.Endpoint(),
                          .RootsPEM = tlsCA_->PEM()});
  }
  ~IdentityStartTest() override {
    // The processor stops before the settings go back to their defaults, so that its work does not
    // run into them. This body runs before the members are destroyed, so both fakes still exist at
    // that moment.
    h_.processor().Stop();
    mojeid::SetSettings({});
    mobywatel::SetDefaultBaseURL("");
    smartid::SetSettings({});
    smartid::SetLogger(nullptr);
    mobywatel::SetLogger(nullptr);
  }

  grpc::Status Start(Client& c, const std::string& dataset, ::StartOnlineTransactionResponse* res) {
    // A gRPC ClientContext serves one call only, so a new one is made for each start.
    grpc::ClientContext ctx;
    c.Apply(ctx);
    ::StartOnlineTransactionRequest req;
    req.set_datasetuuid(dataset);
    return c.desktop().StartOnlineTransaction(&ctx, req, res);
  }
  // The answer of a start that must succeed.
  json::Value Started(const std::string& dataset) {
    auto desktop = h_.Desktop("W1", "pc1");
    ::StartOnlineTransactionResponse res;
    grpc::Status st = Start(desktop, dataset, &res);
    // A failed start does not end the test here; its empty answer then fails in Parse as well.
    EXPECT_TRUE(st.ok()) << st.error_message();
    return Parse(res.transactionjson());
  }
  std::string Raw(const TransactionPtr& tx, const std::string& key) {
    document::Transaction t = h_.store().Snapshot(tx);
    if (!t.Document.RawData || !t.Document.RawData->contains(key)) return "<none>";
    return t.Document.RawData->at(key);
  }

  static inline Made* tlsCA_ = nullptr;
  static inline Made* server_ = nullptr;
  // Members are destroyed in reverse order, so the harness with its server goes first and the
  // fakes it calls outlive it.
  testutil::HTTPFake broker_;
  smartid::testing::FakeSmartID smartid_;
  DeviceLinkHarness h_;
};

TEST_F(IdentityStartTest, MojeIDAsksForTheScopesOfTheClaimsWithEveryParameter) {
  const json::Value answer = Started(kMojeID);
  const std::string url = Str(answer, "qrCode");
  EXPECT_TRUE(url.starts_with(std::string(kProvider) + "/oidc/authorization?")) << url;
  const auto q = Query(url);
  std::vector<std::string> names;
  for (const auto& [k, v] : q) names.push_back(k);
  // Fixes the full set of parameters and their alphabetical order. It also proves that acr_values
  // is present, which the map lookup below could not: m["acr_values"] gives "" for a missing name
  // too.
  EXPECT_THAT(names, ElementsAre("acr_values", "client_id", "nonce", "redirect_uri", "response_type", "scope", "state"));
  std::map<std::string, std::string> m(q.begin(), q.end());
  EXPECT_EQ(m["acr_values"], "") << "authLevel 0";
  EXPECT_EQ(m["client_id"], "client+1");
  EXPECT_EQ(m["redirect_uri"], "https%3A%2F%2Frelay.test%2Fapi%2Fv1%2Fcallback%2Fg1");
  EXPECT_EQ(m["response_type"], "code");
  // Six attributes give four scopes after openid: given_name, family_name and birthdate share
  // profile, and phone_number asks for phone.
  EXPECT_EQ(m["scope"], "openid+profile+email+address+phone");
  const std::string id = Str(answer, "transactionId");
  // The state is the transaction id, which the provider hands back with its redirect; the nonce
  // has to be a value of its own.
  EXPECT_EQ(m["state"], id);
  EXPECT_FALSE(m["nonce"].empty());
  EXPECT_NE(m["nonce"], id);
  EXPECT_NE(m["nonce"], m["state"]);
  EXPECT_EQ(Str(answer, "message"), "Transaction started - scan QR code to authenticate with mojeID");

  TransactionPtr tx = h_.store().Get(id);
  ASSERT_NE(tx, nullptr);
  document::Transaction t = h_.store().Snapshot(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "PROCESSING");
  EXPECT_EQ(t.TransactionInfo.DeviceType, "DESKTOP");
  EXPECT_THAT(t.TransactionInfo.Log.back(),
              ::testing::HasSubstr("mojeID transaction created (dataset: Full, auth level: 0, scopes: [openid profile "
                                   "email address phone])"));
}

TEST_F(IdentityStartTest, MojeIDScopesAndAssuranceLevels) {
  // An attribute without a wider scope, such as sub, is asked for by its own name, and an empty
  // list leaves openid alone. Levels 2 and 3 end the acr address in loa2 and loa3,
  // percent-encoded.
  struct Case {
    const char* dataset;
    std::string scope, acr;
  } cases[] = {
      {kMojeIDSub, "openid+sub", "https%3A%2F%2Fmojeid.test%2Facr%2Floa2"},
      {kMojeIDLoA3, "openid", "https%3A%2F%2Fmojeid.test%2Facr%2Floa3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataset);
    const auto q = Query(Str(Started(c.dataset), "qrCode"));
    std::map<std::string, std::string> m(q.begin(), q.end());
    EXPECT_EQ(m["scope"], c.scope);
    EXPECT_EQ(m["acr_values"], c.acr);
  }
}

TEST_F(IdentityStartTest, MObywatelOpensASessionAndStartsTheFlow) {
  const json::Value answer = Started(kMobywatel);
  EXPECT_EQ(Str(answer, "status"), "PROCESSING");
  // The QR code carries the broker's qr_code_data, not its deep_link.
  EXPECT_EQ(Str(answer, "qrCode"), "mobywatel://verify?s=1");
  EXPECT_EQ(Str(answer, "sessionId"), "s-1");
  EXPECT_EQ(Str(answer, "datasetUuid"), kMobywatel);
  // The first request is the one that opens the session; the flow started after it may send more.
  auto body = Parse(broker_.Requests().at(0).Body);
  EXPECT_EQ(Str(body, "data_bundle"), "basic");
  EXPECT_EQ(Str(body, "locale"), "pl");
  // The 120 is the sessionTimeout of the configuration, passed on unchanged.
  EXPECT_EQ(body.Find("expires_in")->as_number().i, 120);
  TransactionPtr tx = h_.store().Get(Str(answer, "transactionId"));
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(Raw(tx, "mobywatel_session_id"), "s-1");
  EXPECT_EQ(Raw(tx, "mobywatel_six_digit_code"), "123456");
  // Unlike the mojeID start, this one leaves the device type of the transaction empty.
  EXPECT_EQ(h_.store().Snapshot(tx).TransactionInfo.DeviceType, "");
}

TEST_F(IdentityStartTest, SmartIDOpensADeviceLinkSessionAndKeepsItsSecrets) {
  const json::Value answer = Started(kSmartID);  // "demo" in lower case is production
  EXPECT_EQ(Str(answer, "status"), "PROCESSING");
  EXPECT_FALSE(Str(answer, "qrCode").empty());
  TransactionPtr tx = h_.store().Get(Str(answer, "transactionId"));
  ASSERT_NE(tx, nullptr);
  // The desktop's answer and the stored transaction must agree on session and link. For the secret
  // and the challenge the test asks only that they were stored.
  EXPECT_EQ(Raw(tx, "smartid_session_id"), Str(answer, "sessionId"));
  EXPECT_EQ(Raw(tx, "smartid_device_link_url"), Str(answer, "qrCode"));
  EXPECT_NE(Raw(tx, "smartid_session_secret"), "<none>");
  EXPECT_NE(Raw(tx, "smartid_rp_challenge"), "<none>") << "the answer's signature is checked against it";
  auto open = Parse(smartid_.Requests().at(0).Body);
  EXPECT_EQ(Str(open, "certificateLevel"), "QUALIFIED");
}

class NoAPIKeyTest : public IdentityStartTest {
 protected:
  // The key has to be missing before the harness is built from the configuration, so it goes in
  // through the constructor.
  NoAPIKeyTest() : IdentityStartTest("") {}
};

TEST_F(NoAPIKeyTest, MObywatelWithoutAPIKeyFailsBeforeTheDesktopHearsOfIt) {
  auto desktop = h_.Desktop("W1", "pc1");
  // The stream is opened, and its first message taken, before the start, so that an event sent by
  // the failing start would not be missed.
  auto events = desktop.OpenEvents();
  ASSERT_FALSE(events->Next().empty()) << "the stream is open";
  ::StartOnlineTransactionResponse res;
  grpc::Status st = Start(desktop, kMobywatel, &res);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "mObywatel API key not configured");
  // The refusal comes before any outside effect: the broker got no request and the store holds no
  // transaction.
  EXPECT_THAT(broker_.Requests(), IsEmpty());
  EXPECT_EQ(h_.store().Count(), 0);
  // A start that does reach the desktop shows its events after this one's nothing.
  ASSERT_TRUE(Start(desktop, kMojeID, &res).ok());
  // The mojeID start works under the same configuration, as the empty key belongs to mObywatel
  // alone.
  const std::string first = events->NextEvent();
  EXPECT_EQ(Str(Parse(first), "Message"), "TRANSACTION-START") << first;
}

}  // namespace
}  // namespace kestova::server
