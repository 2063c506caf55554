/*
 * Checks the exact JSON that a desktop receives for its configuration and data sources, partly
 * through an in-process gRPC server on a loopback port and partly by calling the builders
 * directly. The fixture builds a system database, a certificate store and a device registry around
 * one configuration with two groups. A call's metadata is read twice: the guard resolves the
 * caller from it, then the handler gets the same metadata next to that caller. Tests also read the
 * captured log, which shows what was skipped and that secrets stayed out of it.
 */
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "lib/json.h"
#include "lib/time.h"
#include "proto/services.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "x509/test_certs.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/devicelink/icons/data_source_icons.h"
#include "server/devicelink/data_sources.h"
#include "server/devicelink/desktop_config.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/registry.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kOpenTimeout = std::chrono::seconds(1);
constexpr const char* kGroupA = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
constexpr const char* kGroupB = "5d0c5c6e-8f0a-4c1e-9a51-2b7f3c9d4e10";
constexpr const char* kCert1 = "c0000000-0000-4000-8000-000000000001";
constexpr const char* kCert2 = "c0000000-0000-4000-8000-000000000002";
constexpr const char* kCertBadKey = "c0000000-0000-4000-8000-000000000003";
constexpr const char* kCertEmpty = "c0000000-0000-4000-8000-000000000004";
constexpr const char* kCA = "c0000000-0000-4000-8000-0000000000ca";
constexpr const char* kCABroken = "c0000000-0000-4000-8000-0000000000cb";
// Not among the certificates that SetUp stores, so a lookup under this id finds nothing.
constexpr const char* kUnknown = "c0000000-0000-4000-8000-00000000dead";

// The captured console lines without their colours.
std::string Plain(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Skips from the escape character to the closing 'm', which the loop's own increment then
    // steps over: ESC[31mred gives "red". A sequence cut off before its 'm' swallows the rest of
    // the text.
    if (text[i] == '\x1b') {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

grpc::Status ToGrpc(const CallStatus& st) {
  // The cast passes the number through unchanged, so CallStatus codes have to use gRPC's own
  // numbering.
  return st.ok() ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message);
}

// The metadata entries are views that need not end in a null byte, so keys and values are copied
// by pointer and length.
grpcMetadata MetadataOf(const grpc::ServerContextBase* ctx) {
  CallMetadata md;
  for (const auto& [k, v] : ctx->client_metadata())
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  return extractMetadataFromContext(md);
}

// The server's authorisation step in small: the caller from the class-based
// composite id, with the activity check where the method needs a live
// device.
class TestGuard : public proto::CallGuard<deviceContext> {
 public:
  explicit TestGuard(const DeviceRegistry& registry) : registry_(registry) {}
  // The handler runs only with a resolved caller. A call without a device id is refused before the
  // registry is asked, and a failed resolution goes back to the client with its own code and
  // message.
  grpc::Status Unary(grpc::ServerContextBase* ctx, std::string_view method, const Handler& handler) override {
    grpcMetadata md = MetadataOf(ctx);
    if (md.DeviceID.empty()) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Device ID is required");
    auto caller =
        registry_.resolveDeviceContext(AuthorizationCompositeDeviceID(md), method, method == "/Desktop/GetDataSources");
    if (!caller.ok()) return ToGrpc(caller.status());
    return handler(*caller);
  }
  // The tests make unary calls only, so a stream is refused outright and its arguments are left
  // unread.
  grpc::Status Stream(grpc::ServerContextBase*, std::string_view, const Handler&, StreamClose*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no streams here");
  }

 private:
  // Borrowed from the fixture. Unary reads it on the server's threads, so the registry may go only
  // after the server has shut down.
  const DeviceRegistry& registry_;
};

// Adapts the free handler functions to the generated service. It hands them the raw metadata as
// well as the guard's caller, because they work out the composite id on their own and may arrive
// at another device than the guard did.
class TestDesktop : public proto::DesktopServiceBase<deviceContext> {
 public:
  TestDesktop(proto::CallGuard<deviceContext>* guard, DesktopCallDeps deps) : DesktopServiceBase(guard), deps_(deps) {}
  grpc::Status GetConfig(const deviceContext& caller, grpc::ServerContextBase* ctx, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    return ToGrpc(DesktopGetConfig(deps_, MetadataOf(ctx), caller, reply));
  }
  grpc::Status GetDataSources(const deviceContext& caller, grpc::ServerContextBase* ctx, const ::Empty*,
                              ::DataSourcesResponse* reply) override {
    return ToGrpc(DesktopGetDataSources(deps_, MetadataOf(ctx), caller, reply));
  }

 private:
  DesktopCallDeps deps_;
};

// Each test gets its own directory, database and server. The service and the guard hold plain
// pointers and references into the fixture, which owns everything they use.
class DesktopConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide state: set before the first encryptSecret call below and cleared again in
    // TearDown, so that it does not carry over into the next test.
    SetInstallationKeyMaterial("desktop-config-test-key-material");
    {
      tConfigGroup a;
      a.uuid = kGroupA;
      a.name = "Pobočka Brno";
      // Half a second past 10:20:30 at an offset of 3600 seconds. The answer shows it as
      // 2025-03-04T10:20:30+01:00, so the fraction is dropped and the offset kept.
      a.modifiedAt = lib::Time::DateFixed(2025, 3, 4, 10, 20, 30, 500000000, 3600);
      // Filled by position. The first eight values come back in this same order in the JSON, from
      // windowsHotkeyEnabled to closeTransactionOnEsc; the ninth does not appear there.
      a.desktop = {true, "Alt+Shift+G", false, "Cmd+Shift+G", "cs", true, false, true, true};
      tConfigDataOutputApiServer& api = a.dataOutputApiServer;
      api.enabled = true;
      api.port = 8089;
      api.legacyMode = true;
      // Given a value so that a test can prove it is absent from the answer.
      api.responseTemplateId = "tpl-1";
      api.legacyDefaultDatasetUuid = "d-legacy";
      api.requireAuth = true;
      api.authUsername = "pokladna";
      api.authPassword = "tajne-heslo";
      api.requireClientCert = true;
      api.clientCertCaUuid = kCA;
      // Four ids of which two can be delivered. The unknown one stands between two good ones,
      // which shows that a failed lookup skips its entry and does not end the list.
      api.certificateUuids = {kCert1, kUnknown, kCert2, kCertBadKey};
      api.tlsVersions = {"1.2", "1.3"};
      tConfigGroup b;
      b.uuid = kGroupB;
      b.name = "Pobočka Ostrava";
      b.modifiedAt = lib::Time::DateUTC(2024, 12, 31, 23, 59, 59);
      cfg_.groups = {a, b};
      cfg_.FillNumericDefaults();
    }
    SystemDatabaseOptions opts;
    // The database, the certificate store and the registry share this one clock, so the age of a
    // device record is measured against the time the tests set.
    opts.Clock = &clock_;
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), opts);
    db_->SetDeviceMaintenance(DeviceRecordMaintenance(cfg_));
    ASSERT_TRUE(db_->Open(kOpenTimeout).ok()) << db_->GetLastError().message();
    certsDB_ = std::make_unique<SystemCertificateDatabase>(*db_);
    certs_ = std::make_unique<CertificateStore>(*certsDB_, clock_, nullptr);
    DeviceRegistry::Options ro;
    ro.DB = db_.get();
    ro.Config = &cfg_;
    ro.Clock = &clock_;
    registry_ = std::make_unique<DeviceRegistry>(std::move(ro));

    auto key = testcerts::NewKey(testcerts::KeyType::kEC);
    keyPEM_ = testcerts::PKCS8PEM(key);
    certPEM_ = testcerts::CertificatePEM(testcerts::SelfSigned(key, {}));
    StoreCertificate(kCert1, *encryptSecret(certPEM_), *encryptSecret(keyPEM_));
    // The added text makes this PEM differ from the first one, so the order of the two in the
    // answer can be seen. The empty key is delivered as an empty string and does not drop the
    // entry.
    StoreCertificate(kCert2, *encryptSecret(certPEM_ + "chain"), "");
    // The certificate opens but the key was not made by encryptSecret, so the whole entry is left
    // out and the failure is logged.
    StoreCertificate(kCertBadKey, *encryptSecret(certPEM_), "bm61HXVoBMeeNU==");
    StoreCertificate(kCertEmpty, "", "");
    // Not a real certificate: the answer carries the opened text as it is, so any string will do
    // here.
    StoreCertificate(kCA, *encryptSecret("CA PEM"), "");
    StoreCertificate(kCABroken, "!!!", "");

    ASSERT_TRUE(
        registry_->registerDevice("W1", "PC1", "DESKTOP", "Kestova-Desktop", "1.0.0", "127.0.0.1:1", kGroupA).ok());

    guard_ = std::make_unique<TestGuard>(*registry_);
    service_ = std::make_unique<TestDesktop>(guard_.get(), Deps());
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The number is written to port only when the server
    // starts, so the channel has to be created after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    grpc::ChannelArguments args;
    // 20 << 20 is 20971520 bytes. gRPC's client limit is 4 MB unless raised, and the data-source
    // answer embeds its pictures as base64.
    args.SetMaxReceiveMessageSize(20 << 20);
    stub_ = ::Desktop::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
  }

  void TearDown() override {
    // TearDown also runs when an assertion in SetUp has failed, hence the null check. Shutdown
    // comes first because calls still running use the registry that is released next.
    if (server_) server_->Shutdown();
    registry_.reset();
    ClearInstallationKeyMaterial();
  }

  DesktopCallDeps Deps() { return {db_.get(), registry_.get(), certs_.get(), log_.logger.get()}; }

  // Takes values that are already sealed, which lets SetUp store entries that cannot be opened
  // beside good ones. The uuid doubles as the name.
  void StoreCertificate(const char* uuid, std::string sealedCert, std::string sealedKey) {
    tStoredCertificate view;
    view.UUID = uuid;
    view.Name = uuid;
    view.Cert = std::move(sealedCert);
    view.Key = std::move(sealedKey);
    ASSERT_TRUE(certs_->setCertificate(view).ok());
  }

  // Takes the lock exclusively because the server's threads may be reading the configuration.
  // Index 0 is group A, the group W1 is registered in.
  void EditGroup(const std::function<void(tConfigGroup&)>& fn) {
    std::unique_lock lock(cfg_.lock);
    fn(cfg_.groups[0]);
  }

  // The class is DESKTOP whatever type is passed. An empty type leaves its header out altogether
  // instead of sending it empty.
  void AddMetadata(grpc::ClientContext& ctx, const std::string& id, const std::string& type = "DESKTOP") {
    ctx.AddMetadata("x-device-id", id);
    ctx.AddMetadata("x-class", "DESKTOP");
    if (!type.empty()) ctx.AddMetadata("x-device-type", type);
    ctx.AddMetadata("x-hostname", "PC1");
  }

  grpc::Status GetConfig(::DesktopConfigResponse* reply, const std::string& id = "W1",
                         const std::string& type = "DESKTOP") {
    // A ClientContext serves one call only, so each helper makes a new one.
    grpc::ClientContext ctx;
    AddMetadata(ctx, id, type);
    return stub_->GetConfig(&ctx, ::Empty(), reply);
  }

  grpc::Status GetDataSources(::DataSourcesResponse* reply, const std::string& id = "W1") {
    grpc::ClientContext ctx;
    AddMetadata(ctx, id);
    return stub_->GetDataSources(&ctx, ::Empty(), reply);
  }

  // Builds the configuration without the server or the registry, so a test can pass a group of its
  // own. Find points into the parsed document, which ends with this function, so the object is
  // returned as a copy.
  json::Value APIServer(const tConfigGroup& g) {
    auto text = lib::ToJSON(BuildJSONConfig(g, certs_.get(), log_.logger.get()));
    auto v = json::Parse(*text);
    return *v->Find("apiServer");
  }

  // Members are destroyed from the last to the first: stub and server, then service and guard,
  // then the stores, and the configuration, clock, logger and directory at the end. A new member
  // belongs below whatever it borrows.
  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock clock_{lib::Time::DateUTC(2025, 6, 1, 8, 0, 0)};
  tConfig cfg_;
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certsDB_;
  std::unique_ptr<CertificateStore> certs_;
  std::unique_ptr<DeviceRegistry> registry_;
  std::unique_ptr<TestGuard> guard_;
  std::unique_ptr<TestDesktop> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<::Desktop::Stub> stub_;
  std::string certPEM_, keyPEM_;
};

TEST_F(DesktopConfigTest, GetConfigCarriesTheLoopbackAPIWithItsCertificates) {
  ::DesktopConfigResponse reply;
  grpc::Status st = GetConfig(&reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(reply.unregistered());
  EXPECT_EQ(reply.groupconfigmodifiedat(), "2025-03-04T10:20:30+01:00");
  // Every key in its place; the certificates in the order of
  // certificateUuids, without the unknown one and the one whose key does not
  // open.
  auto quoted = [](const std::string& s) { return *json::Serialize(json::Value(s)); };
  // Compared byte for byte, key order included. The PEM texts contain line breaks, so quoted()
  // escapes them as the serializer does.
  EXPECT_EQ(reply.configjson(),
            R"({"groupName":"Pobočka Brno","windowsHotkeyEnabled":true,"windowsHotkey":"Alt+Shift+G",)"
            R"("macOsHotkeyEnabled":false,"macOsHotkey":"Cmd+Shift+G","language":"cs","alwaysOnTop":true,)"
            R"("minimizeOnTransactionStart":false,"closeTransactionOnEsc":true,"apiServer":{"enabled":true,)"
            R"("port":8089,"legacyMode":true,"legacyDefaultDatasetUuid":"d-legacy","requireAuth":true,)"
            R"("authUsername":"pokladna","authPassword":"tajne-heslo","requireClientCert":true,)"
            R"("clientCertCaPem":"CA PEM","tlsVersions":["1.2","1.3"],"certificates":[{"pem":)" +
                quoted(certPEM_) + R"(,"key":)" + quoted(keyPEM_) + R"(},{"pem":)" + quoted(certPEM_ + "chain") +
                R"(,"key":""}]}})");
  EXPECT_EQ(reply.configjson().find("terminalServerEnabled"), std::string::npos);
  EXPECT_EQ(reply.configjson().find("tpl-1"), std::string::npos) << "the response template stays on the server";

  const std::string log = Plain(log_.text());
  EXPECT_THAT(log, HasSubstr("GetConfig: Certificate not found uuid=" + std::string(kUnknown)));
  EXPECT_THAT(log, HasSubstr("GetConfig: failed to decode certificate key uuid=" + std::string(kCertBadKey)));
  EXPECT_THAT(log, HasSubstr("GetConfig: API Server certificates prepared requestedCount=4 loadedCount=2"));
  EXPECT_THAT(log, HasSubstr("GRPC-Desktop-GetConfig: returned configuration for device W1 in group Pobočka Brno "
                             "(modified: 2025-03-04T10:20:30+01:00)"));
  // The password and the keys travel in the answer, as checked above, but must not reach the log.
  EXPECT_THAT(log, Not(HasSubstr("tajne-heslo")));
  EXPECT_THAT(log, Not(HasSubstr("PRIVATE KEY")));
}

TEST_F(DesktopConfigTest, DisabledAPIServerGetsNoSecrets) {
  // Changes the configuration while the server is running; the next call already answers with the
  // new value.
  EditGroup([](tConfigGroup& g) { g.dataOutputApiServer.enabled = false; });
  ::DesktopConfigResponse reply;
  ASSERT_TRUE(GetConfig(&reply).ok());
  const std::string& text = reply.configjson();
  const std::size_t api = text.find(R"("apiServer":)");
  ASSERT_NE(api, std::string::npos);
  // The search text is 12 characters long, so the object starts at api + 12. Taking 13 off the
  // remaining length also drops the outer closing brace, which works only while apiServer is the
  // last key. The user name stays, the password and the CA are blank, and certificates is null,
  // not an empty list.
  EXPECT_EQ(text.substr(api + 12, text.size() - api - 13),
            R"({"enabled":false,"port":8089,"legacyMode":true,"legacyDefaultDatasetUuid":"d-legacy",)"
            R"("requireAuth":true,"authUsername":"pokladna","authPassword":"","requireClientCert":true,)"
            R"("clientCertCaPem":"","tlsVersions":["1.2","1.3"],"certificates":null})");
  // No certificate was looked up at all.
  EXPECT_THAT(Plain(log_.text()), Not(HasSubstr("Certificate not found")));
  EXPECT_THAT(Plain(log_.text()), Not(HasSubstr("certificates prepared")));
}

TEST_F(DesktopConfigTest, CertificateAuthorityAndEmptyEntries) {
  // Works on a copy, so the shared configuration stays as it was and no lock is needed for the
  // edits below.
  tConfigGroup g = *cfg_.getGroupByUUID(kGroupA);
  tConfigDataOutputApiServer& api = g.dataOutputApiServer;
  api.tlsVersions.clear();

  api.requireClientCert = false;  // the CA is named but not asked for
  api.certificateUuids = {kCertEmpty};
  json::Value v = APIServer(g);
  EXPECT_EQ(v.Find("clientCertCaPem")->as_string(), "");
  EXPECT_TRUE(v.Find("tlsVersions")->is_null());
  // A stored certificate with nothing in it still gives an entry with two empty strings. Only
  // entries that are missing or fail to open are left out.
  ASSERT_EQ(v.Find("certificates")->as_array().size(), 1u);
  EXPECT_EQ(v.Find("certificates")->as_array()[0].as_object(),
            (json::Value::Object{{"pem", json::Value("")}, {"key", json::Value("")}}));

  api.requireClientCert = true;
  api.clientCertCaUuid = kCABroken;
  api.certificateUuids.clear();
  v = APIServer(g);
  EXPECT_EQ(v.Find("clientCertCaPem")->as_string(), "");
  EXPECT_TRUE(v.Find("certificates")->is_null());
  EXPECT_THAT(Plain(log_.text()),
              HasSubstr("GetConfig: failed to decode CA certificate uuid=" + std::string(kCABroken)));
  // With no certificates requested, the summary line with the counts is not written.
  EXPECT_THAT(Plain(log_.text()), Not(HasSubstr("requestedCount=0")));

  api.clientCertCaUuid = kUnknown;
  EXPECT_EQ(APIServer(g).Find("clientCertCaPem")->as_string(), "");
}

TEST_F(DesktopConfigTest, MetadataAndUnregisteredDevices) {
  ::DesktopConfigResponse reply;
  // The empty type keeps the header out of the call, which ends in INVALID_ARGUMENT although the
  // device id is present.
  grpc::Status st = GetConfig(&reply, "W1", "");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "DeviceType not found in metadata");

  // A device without a record under the id it sent: no error, only the flag.
  deviceContext caller = *registry_->resolveDeviceContext("W1", "test", false);
  grpcMetadata md;
  md.DeviceID = "W9";
  md.DeviceType = "DESKTOP";
  // A leftover value, so that the empty configjson below proves the handler clears it.
  reply.set_configjson("stale");
  // Called directly, past the guard, so that the resolved caller (W1) and the id in the metadata
  // (W9) can differ.
  CallStatus cs = DesktopGetConfig(Deps(), md, caller, &reply);
  EXPECT_TRUE(cs.ok()) << cs.message;
  EXPECT_TRUE(reply.unregistered());
  EXPECT_EQ(reply.configjson(), "");
  EXPECT_EQ(reply.groupconfigmodifiedat(), "");
  EXPECT_THAT(Plain(log_.text()),
              HasSubstr("GRPC-Desktop-GetConfig: device W9 not registered (should call Register first)"));
}

TEST_F(DesktopConfigTest, HandlersResolveTheirOwnCompositeID) {
  // A session W1/PC7 of group A that registers now, and a desktop record W1
  // of group B that has been silent for ten minutes.
  ASSERT_TRUE(
      registry_->registerDevice("W1/PC7", "PC1", "TERMINAL_SERVER", "Kestova-Desktop", "1.0.0", "127.0.0.1:2", kGroupA)
          .ok());
  // Written straight to the database so that the test can choose the group and the time. The clock
  // stands at 08:00, so this record was last seen at 07:50.
  tDeviceDatabaseClient old;
  old.DeviceID = old.HardwareID = "W1";
  old.Type = "DESKTOP";
  old.Hostname = "PC1";
  old.Group = kGroupB;
  old.Timestamp = clock_.Now().Add(-std::chrono::minutes(10));
  ASSERT_TRUE(SetDevice(*db_, old).ok());
  // The call names the session but reports the type "DESKTOP": the
  // authorisation step resolves W1/PC7, the handlers W1.
  ::DesktopConfigResponse reply;
  // The group of the answer tells which record was used: Ostrava is group B, so it was W1. The ten
  // silent minutes do not matter here, since the configuration is served without an activity
  // check.
  grpc::Status cs = GetConfig(&reply, "W1/PC7");
  ASSERT_TRUE(cs.ok()) << cs.error_message();
  EXPECT_EQ(json::Parse(reply.configjson())->Find("groupName")->as_string(), "Pobočka Ostrava");
  ::DataSourcesResponse sources;
  grpc::Status st = GetDataSources(&sources, "W1/PC7");
  // The guard let this call pass, because W1/PC7 has just registered. The refusal comes from the
  // handler, whose message names W1.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(st.error_message(), "resolving device context for W1 in GetDataSources: Device is not active");
}

TEST_F(DesktopConfigTest, DataSourcesInTheOrderOfTheGroup) {
  EditGroup([](tConfigGroup& g) {
    g.dataSourceEnabled = {"MRZ", "CZ_EDOKLADY"};
    g.datasourceMrz.defaultDataSet = "m-1";
    // The enabled flag comes before the specimen flag, so m-2 is dropped as disabled. The levels
    // are given as portrait, familyName and come back sorted by key; m-1 is the default because
    // defaultDataSet names it.
    g.datasourceMrz.datasets = {{"m-1", "Pas", true, false, {{"portrait", 1}, {"familyName", 2}}},
                                {"m-2", "Vypnutý", false, false, {}}};
    g.datasourceCzEdoklady.datasets = {{"e-1", "Občanka", "OP", true, true, {{"sex", 0}}}};
    g.datasourceFullpageScanner.datasets = {{"f-1", "Sken", true, true, false, {}}};  // not enabled as a source
  });
  ::DataSourcesResponse reply;
  grpc::Status st = GetDataSources(&reply);
  ASSERT_TRUE(st.ok()) << st.error_message();
  const std::string& mrzIcon = FindDataSourceIcon("MRZ")->base64;
  const std::string& edokladyIcon = FindDataSourceIcon("CZ_EDOKLADY")->base64;
  EXPECT_EQ(reply.datasourcesjson(),
            R"([{"id":"MRZ","displayName":"MRZ Reader","displayDescription":"Machine Readable Zone scanner",)"
            R"("iconPng":")" +
                mrzIcon +
                R"(","datasets":[{"uuid":"m-1","displayName":"Pas",)"
                R"("isVirtualSpecimen":false,"isDefault":true,"fields":{"familyName":2,"portrait":1}}]},)"
                R"({"id":"CZ_EDOKLADY","displayName":"eDoklady CZ","displayDescription":"Online - Czech Republic",)"
                R"("iconPng":")" +
                edokladyIcon +
                R"(","datasets":[{"uuid":"e-1","displayName":"Občanka",)"
                R"("isVirtualSpecimen":true,"isDefault":false}]}])");
  EXPECT_THAT(Plain(log_.text()),
              HasSubstr("GRPC-Desktop-GetDataSources: returned 2 data sources for device W1 in group "
                        "Pobočka Brno"));
  // The pictures are made once: a second answer is the same byte for byte.
  ::DataSourcesResponse again;
  ASSERT_TRUE(GetDataSources(&again).ok());
  EXPECT_EQ(again.datasourcesjson(), reply.datasourcesjson());
}

// The ids and the datasets' uuids of a list, in order.
std::vector<std::string> Listed(const tConfigGroup& g) {
  std::vector<std::string> out;
  for (const JSONDataSource& s : BuildDataSources(g)) {
    std::string entry = s.ID + ":";
    // Each dataset ends in a comma, after "*" for a default and "~" for a specimen: f-2, being
    // both, reads "f-2*~,".
    for (const JSONDataset& d : s.Datasets)
      entry += d.UUID + (d.IsDefault ? "*" : "") + (d.IsVirtualSpecimen ? "~" : "") + ",";
    out.push_back(entry);
  }
  return out;
}

TEST(DataSourcesTest, WhichSourcesAndDatasetsAreListed) {
  tConfigGroup g;
  g.datasourceMrz.datasets = {{"m-1", "a", false, false, {}}, {"m-2", "b", false, false, {}}};
  // A dataset counts as default by its own flag (f-1) or by being named here (f-2), so two can be
  // marked at once. f-3 carries the flag but is disabled and is not listed.
  g.datasourceFullpageScanner.defaultDataSet = "f-2";
  g.datasourceFullpageScanner.datasets = {
      {"f-1", "a", true, true, false, {}}, {"f-2", "b", true, false, true, {}}, {"f-3", "c", false, true, false, {}}};
  tCZMojeIDDataset moje;
  moje.uuid = "j-1";
  moje.enabled = true;
  moje.isVirtualSpecimen = true;
  g.datasourceCzMojeId.datasets = {moje};
  g.datasourceCzMojeId.defaultDataSet = "j-1";
  g.datasourceEeSmartId.datasets = {{"s-1", "a", "text", true}, {"s-2", "b", "text", false}};
  g.datasourceEeSmartId.defaultDataSet = "S-1";  // compared exactly
  tPLDataset pl;
  pl.uuid = "p-1";
  pl.enabled = true;
  g.datasourcePlMobywatel.datasets = {pl};
  g.datasourcePlMobywatel.defaultDataset = "p-1";

  EXPECT_EQ(*DataSourcesJSON(BuildDataSources(g)), "[]") << "no source enabled";

  g.dataSourceEnabled = {"MRZ", "FULLPAGE_SCANNER", "EE_SMARTID", "CZ_MOJEID", "CZ_EDOKLADY", "PL_MOBYWATEL"};
  // The order here is that of dataSourceEnabled. MRZ is enabled but missing, since both its
  // datasets are disabled, while CZ_EDOKLADY, which has no datasets at all, stays with an empty
  // list.
  EXPECT_THAT(Listed(g), ElementsAre("FULLPAGE_SCANNER:f-1*,f-2*~,", "EE_SMARTID:s-1,", "CZ_MOJEID:j-1*~,",
                                     "CZ_EDOKLADY:", "PL_MOBYWATEL:p-1*,"));

  // An id listed twice takes its later place; ids of no source are ignored.
  g.dataSourceEnabled = {"PL_MOBYWATEL", "CZ_EDOKLADY", "QUENDRA", "PL_MOBYWATEL"};
  EXPECT_THAT(Listed(g), ElementsAre("CZ_EDOKLADY:", "PL_MOBYWATEL:p-1*,"));

  // A full-page dataset's levels travel with it; an eDoklady dataset's do not.
  g.dataSourceEnabled = {"FULLPAGE_SCANNER", "CZ_EDOKLADY"};
  g.datasourceFullpageScanner.datasets[0].fields = {{"documentNumber", 1}};
  g.datasourceCzEdoklady.datasets = {{"e-1", "a", "OP", true, false, {{"sex", 0}}}};
  auto text = *DataSourcesJSON(BuildDataSources(g));
  EXPECT_THAT(text, HasSubstr(R"("uuid":"f-1","displayName":"a","isVirtualSpecimen":false,"isDefault":true,)"
                              R"("fields":{"documentNumber":1}})"));
  // The closing brace right after isDefault shows that no fields key follows, although the dataset
  // sets a level for "sex".
  EXPECT_THAT(text, HasSubstr(R"("uuid":"e-1","displayName":"a","isVirtualSpecimen":false,"isDefault":false})"));
}

}  // namespace
}  // namespace kestova::server
