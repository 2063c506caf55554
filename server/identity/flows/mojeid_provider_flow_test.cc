// A MojeID transaction from its sign-in address to the operator, against the
// real OpenID Connect provider (oidc-provider, see mojeid/testing/provider)
// and a loopback fake of the callback relay over HTTPS that takes the
// provider's redirect and hands it out at the next poll.
#include <cstdlib>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "server/identity/flows/mojeid_flow.h"
#include "server/identity/flows/relay_test_util.h"
#include "server/identity/mojeid/authorize.h"
#include "server/identity/mojeid/client.h"
#include "server/identity/mojeid/testing/provider_process.h"
#include "server/transactions/processor_test_fixture.h"
#include "server/transactions/stored.h"
#include "testutil/httpfake.h"
#include "testutil/wait.h"

namespace kestova::server::flows {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kGroup[] = "6f1c2b7e-0000-4000-8000-0000000000e5";
constexpr char kDataset[] = "6f1c2b7e-0000-4000-8000-0000000000d5";
constexpr char kGUID[] = "guid-0002";
constexpr char kClientID[] = "kestova-relay-client";
constexpr char kClientSecret[] = "kestova-relay-secret-77";

lib::Time Start0() { return lib::Time::DateLocal(2026, 3, 14, 10, 20, 30, 0); }

class MojeIDProviderFlowTest : public testing_util::FlowFixture {
 protected:
  MojeIDProviderFlowTest() : FlowFixture(Start0()), relay_(relayTLS_.tls) {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    // The redirect address must be known before the provider starts, since it is part of the
    // client registered there. The relay's fake is already up and gives its real port.
    redirect_ = relay_.URL(std::string("/api/v1/callback/") + kGUID);
    provider_ = std::make_unique<mojeid::testing::ProviderProcess>(
        KESTOVA_NODE, KESTOVA_MOJEID_PROVIDER,
        mojeid::testing::ProviderSettings{.clientID = kClientID,
                                          .clientSecret = kClientSecret,
                                          .redirectURI = redirect_,
                                          .claims = R"({"sub":"mojeid-9b1c","given_name":"Jana",)"
                                                    R"("family_name":"Nováková","birthdate":"1990-05-01",)"
                                                    R"("gender":"female"})"});
    // Lets the server's own requests to the provider's token and userinfo endpoints trust the
    // provider's test CA, through the variable OpenSSL reads for its default roots. The relay's CA
    // goes a separate way, through RelayRootsPEM. The variable holds for the whole process, so the
    // destructor unsets it.
    setenv("SSL_CERT_FILE", provider_->CAFile().c_str(), 1);
    mojeid::SetSettings({.Endpoint = provider_->Issuer()});
    // The relay keeps every redirect it got until the next poll.
    relay_.Handle(std::string("/api/v1/callback/") + kGUID, [this](const testutil::RecordedRequest& r) {
      std::lock_guard lock(mu_);
      // Without a question mark, find gives npos, and npos + 1 wraps to 0, so the whole path is
      // taken as the query. No part then starts with "code=" or "state=", and both stay empty.
      const std::string query = r.Target.substr(r.Target.find('?') + 1);
      std::string code, state;
      for (const std::string& part : lib::Split(query, "&")) {
        // The values are kept as they stand in the query, without percent-decoding. The state is a
        // UUID, which has nothing to decode.
        if (part.starts_with("code=")) code = part.substr(5);
        if (part.starts_with("state=")) state = part.substr(6);
      }
      kept_.push_back(R"({"code":")" + code + R"(","state":")" + state + R"(","timestamp":1773480000})");
      return testutil::FakeAnswer{.Body = "ok"};
    });
    // Reads and clears the list under one lock, so each redirect goes out in exactly one poll and
    // none that arrives in between is lost.
    relay_.Handle(std::string("/api/v1/poll/") + kGUID, [this](const testutil::RecordedRequest&) {
      std::lock_guard lock(mu_);
      ++polls_;
      std::string body = R"({"status":"success","callbacks":[)" + lib::Join(kept_, ",") + "]}";
      kept_.clear();
      return testutil::FakeAnswer{.Body = body};
    });
  }
  // Stops the processor before the settings and the CA variable it relies on are taken away.
  ~MojeIDProviderFlowTest() override {
    if (processor_) processor_->Stop();
    mojeid::SetSettings({});
    unsetenv("SSL_CERT_FILE");
  }

  void SetUp() override {
    // The provider is a process of its own; if it didn't come up, the test ends here with its log
    // and not later with an unclear network error.
    ASSERT_TRUE(provider_->ready()) << provider_->Log();
    ASSERT_TRUE(db.Open(std::chrono::seconds(1)).ok());
    // The provider's claims carry no picture, so the portrait has to come from a placeholder,
    // which the test checks by its flag.
    WritePlaceholders({"male", "female", "other"});
    cfg.FillNumericDefaults();
    cfg.saveTransactions = true;
    tConfigGroup g;
    g.uuid = kGroup;
    g.name = "Front desk";
    g.dataSourceEnabled = {"CZ_MOJEID"};
    g.datasourceCzMojeId.useRelayServer = true;
    g.datasourceCzMojeId.clientId = kClientID;
    g.datasourceCzMojeId.clientSecret = kClientSecret;
    // The test derives the scopes of the sign-in address from these attributes, so dropping one
    // here can also drop the claim from the document.
    g.datasourceCzMojeId.datasets = {
        {.uuid = kDataset, .name = "mojeID", .attributes = {"given_name", "family_name", "birthdate", "gender"}}};
    cfg.groups = {g};
    cfg.env = std::make_shared<ConfigEnvironment>();
    cfg.env->mojeid_relay_endpoint = relay_.URL("");
    cfg.env->machine_guid = [] { return std::string(kGUID); };
    cfg.autoConfigureMojeIDRelay();
    // An OpenID Connect provider refuses a redirect address that differs from the registered one.
    // Comparing here shows a mismatch between the configured address and the one given to the
    // provider at once.
    ASSERT_EQ(cfg.groups[0].datasourceCzMojeId.redirectUrl, redirect_);

    TransactionProcessorDeps d = BaseDeps();
    auto relay = std::make_shared<MojeIDRelay>(MojeIDFlowDeps{.Logger = log.logger.get(), .RelayRootsPEM = relayTLS_.caPEM});
    d.MojeIDRelayPoll = [relay](TransactionProcessor& p, const lib::ContextPtr& ctx) {
      relay->startMojeIDRelayPolling(p, ctx);
    };
    processor_ = std::make_unique<TransactionProcessor>(std::move(d));
    // The poller runs from here on, but on the fake clock: it asks the relay nothing until the
    // test moves the time.
    processor_->Start(lib::Background());
  }

  int Polls() {
    std::lock_guard lock(mu_);
    return polls_;
  }

  // The order of the members counts: relay_ is built from this certificate, and processor_,
  // declared last, is destroyed before the fakes it talks to.
  RelayTLS relayTLS_;
  testutil::HTTPFake relay_;
  std::string redirect_;
  std::unique_ptr<mojeid::testing::ProviderProcess> provider_;
  std::mutex mu_;
  std::vector<std::string> kept_;  // guarded by mu_
  int polls_ = 0;                  // guarded by mu_
  std::unique_ptr<TransactionProcessor> processor_;
};

TEST_F(MojeIDProviderFlowTest, TheSignInReachesTheOperatorThroughTheRelay) {
  // The transaction as the desktop's start leaves it, with its sign-in address.
  const std::string id = *lib::generateUUID();
  auto tx = std::make_shared<document::Transaction>();
  tx->TransactionInfo.ID = id;
  tx->TransactionInfo.Status = "PROCESSING";
  tx->TransactionInfo.DataSourceType = "CZ_MOJEID";
  tx->TransactionInfo.DeviceID = "DESK-1";
  tx->TransactionInfo.GroupUUID = kGroup;
  tx->TransactionInfo.DatasetUUID = kDataset;
  tx->TransactionInfo.CreatedAt = clock.Now();
  tx->TransactionInfo.LastUsage = clock.Now();
  tx->Document.EnsureRawData();
  // In the store before the sign-in, so that the callback finds the transaction when it comes back
  // from the relay.
  store.Set(id, tx);
  mojeid::AuthorizationRequest a;
  a.ClientID = kClientID;
  a.Nonce = *lib::generateUUID();
  a.RedirectURI = cfg.groups[0].datasourceCzMojeId.redirectUrl;
  a.Scope = lib::Join(mojeid::ScopesForClaims(cfg.groups[0].datasourceCzMojeId.datasets[0].attributes), " ");
  // The provider returns the state unchanged with its redirect. It is the only link from the
  // callback to this transaction.
  a.State = id;

  // The person signs in on their phone; the phone's browser follows the
  // provider's redirect to the relay.
  httpclient::ClientOptions o;
  // The phone talks to two servers with certificates from different CAs, the provider and the
  // relay, so it gets both roots in one PEM text.
  o.RootsPEM = relayTLS_.caPEM + testutil::ReadFile(provider_->CAFile());
  httpclient::Client phone(o);
  httpclient::Request login;
  login.Method = "POST";
  login.URL = provider_->Issuer() + "/test/login";
  // The sign-in address travels as the plain-text body. The provider's test endpoint answers 200
  // with the redirect's address in JSON, so the test can check that address before it follows it.
  login.Body = mojeid::AuthorizationURL(a);
  login.Header = {{"Content-Type", "text/plain"}};
  auto signedIn = phone.Do(lib::Background(), login);
  ASSERT_TRUE(signedIn.ok()) << signedIn.error().message();
  ASSERT_EQ(signedIn->Status, 200) << signedIn->Body << provider_->Log();
  auto location = json::Parse(signedIn->Body);
  ASSERT_TRUE(location.ok());
  const std::string back = location->Find("location")->as_string();
  ASSERT_TRUE(back.starts_with(redirect_)) << back;
  // Plays the browser that follows the redirect. Once this has answered, the relay holds the code
  // and the state, so the very first poll will carry them.
  auto delivered = phone.Do(lib::Background(), {.URL = back});
  ASSERT_TRUE(delivered.ok() && delivered->Status == 200);

  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(std::chrono::seconds(1));
  // Waits for the stored copy and not for the status in memory, because the copy is written after
  // the status changes and is read below.
  ASSERT_TRUE(testutil::WaitUntil([&] { return StoredStatus(id) == "CONFIRM"; })) << log.text();

  document::Transaction t = store.Snapshot(tx);
  EXPECT_EQ(t.TransactionInfo.Status, "CONFIRM");
  EXPECT_EQ(t.Document.PersonalData.Surname, "Nováková");
  EXPECT_EQ(t.Document.PersonalData.GivenNames, "Jana");
  // The claim says "female" and the document holds "F", so this checks the conversion as well as
  // the transport.
  EXPECT_EQ(t.Document.PersonalData.Sex, "F");
  // The subject identifier of the provider serves as the document number.
  EXPECT_EQ(t.Document.DocumentDetails.DocumentNumber, "mojeid-9b1c");
  EXPECT_TRUE(t.Document.BiometricData.PortraitIsPlaceholder);
  EXPECT_FALSE(t.Document.RawData->at("access_token").empty());
  auto rec = TransactionGet(db, id);
  ASSERT_TRUE(rec.ok());
  // The token that is still in memory one check above must be gone from the stored copy.
  EXPECT_THAT(rec->DocumentJSON, Not(HasSubstr("access_token")));
  // Matches the stored text with the space after the colon, so it depends on how the document's
  // JSON is laid out.
  EXPECT_THAT(rec->DocumentJSON, HasSubstr("\"status\": \"CONFIRM\""));
}

}  // namespace
}  // namespace kestova::server::flows
