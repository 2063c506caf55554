// The fixture of the certificate routes' tests: the routes behind the real
// router and front door, spoken to over loopback, on a real configuration
// file and system database, with a page of the hub that records what it is sent.
#pragma once

#include "server/certificates/routes/certificate_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <ctime>
#include <thread>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/ca/testing/openssl_cli.h"
#include "server/certificates/routes/certificate_list.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/admin/wshub/hub_core.h"
#include "server/core/admin/wshub/wshub.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/web_pages.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/config/testing/test_environment.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "x509/pem.h"

namespace kestova::server {
namespace {

namespace http = boost::beast::http;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_ca::OpenSSL;
using testutil::WaitUntil;

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One request over its own connection, answered and closed.
[[maybe_unused]] Reply Exchange(int port, const std::string& method, const std::string& target,
                                const std::string& body = "", bool session = true,
                                const std::string& content_type = "application/json",
                                const std::string& extra_headers = "") {
  // `extra_headers`: whole header lines, each ending in CR LF.
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers;
  if (session) raw += "Cookie: login=test-admin\r\n";
  if (!body.empty()) {
    raw += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  raw += "\r\n" + body;
  Reply r;
  std::string data = kestova::testing::ExchangeRaw(port, raw, std::chrono::seconds(60));
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.body_limit(64u << 20);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(data), ec);
  if (!parser.is_done()) parser.put_eof(ec);
  if (!parser.is_header_done()) return r;
  r.status = static_cast<int>(parser.get().result_int());
  for (const auto& f : parser.get()) r.headers[lib::AsciiLower(std::string(f.name_string()))] = std::string(f.value());
  r.body = parser.get().body();
  return r;
}

[[maybe_unused]] std::string ErrorBody(const std::string& text) { return R"({"error":")" + text + R"("})"; }

[[maybe_unused]] void TestSessionCheck(Request& req, Response& res) {
  if (req.Cookie("login") == "test-admin") return;
  res.JSONText(401, R"({"status":"error","error":"unauthorized"})");
  req.Abort();
}

// A page of the hub that keeps what it is sent.
class RecordingPage : public wshub_internal::WSClient {
 public:
  explicit RecordingPage(const lib::Clock& clock) : WSClient(clock) {}
  void CloseNow() override {}
  void Release(std::shared_ptr<WSClient>) override {}
  // What arrived since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    while (wshub_internal::Text t = Pop()) out.push_back(*t);
    return out;
  }

 protected:
  void Wake() override {}
};

// "Mmm dd hh:mm:ss yyyy GMT" as openssl prints a time.
[[maybe_unused]] std::string OpenSSLTime(const lib::Time& t) {
  const std::time_t s = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S %Y GMT", &tm);
  return buf;
}

[[maybe_unused]] std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += lib::Sprintf("%02X", int(c));
  return out;
}

// The real parts that the routes of certificates stand on: a system
// database with its certificate store, a configuration file, and the hub
// with a page that records what it is sent.
class CertificatePartsTest : public ::testing::Test {
 protected:
  // The store dated by `store_clock`, the configuration's environment by
  // `env_clock` (the real time when null).
  void OpenParts(const lib::Clock& store_clock, lib::FakeClock* env_clock) {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    SystemDatabaseOptions dbo;
    dbo.DataDir = dir_.path();
    db_ = std::make_unique<tSystemDatabase>(dir_.Path("system.db"), dbo);
    ASSERT_TRUE(db_->Open(std::chrono::seconds(1)).ok());
    certdb_ = std::make_unique<SystemCertificateDatabase>(*db_);
    store_ = std::make_shared<CertificateStore>(*certdb_, store_clock, log_.logger.get());
    env_ = kestova::testing::TestConfigEnvironment(dir_.path(), env_clock, nullptr, "counter-7");
    cfg_.env = env_;
    ASSERT_TRUE(cfg_.Load().ok());

    hub_ = std::make_shared<WSHub>(WSHubOptions{.logger = log_.logger.get()});
    hub_->Start();
    page_ = std::make_shared<RecordingPage>(lib::SystemClock());
    ASSERT_TRUE(hub_->core().Register(page_));
  }
  // `handlers` behind the real router and front door, on port_.
  void Serve(const HandlerRegistry& handlers) {
    RouterOptions ro;
    ro.archivePath = dir_.Path("admin.tgz");
    ro.checkSession = TestSessionCheck;
    served_ = std::make_unique<kestova::testing::RoutedTestServer>(handlers, ro, port_);
    ASSERT_TRUE(served_->status().ok()) << served_->status().message();
  }
  void TearDown() override {
    served_.reset();
    hub_->Stop();
  }
  // The notifications that reached the page, once `n` have.
  std::vector<std::string> Notifications(std::size_t n) {
    std::vector<std::string> got;
    WaitUntil([&] {
      for (std::string& t : page_->Take()) got.push_back(std::move(t));
      return got.size() >= n;
    });
    return got;
  }

  testutil::TempDir dir_;
  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  // A little in the past, so that openssl, which checks against the real
  // time, never finds a CRL not yet valid.
  lib::FakeClock clock_{lib::Time::FromUnix(std::time(nullptr) - 120).Local()};
  std::unique_ptr<tSystemDatabase> db_;
  std::unique_ptr<SystemCertificateDatabase> certdb_;
  std::shared_ptr<CertificateStore> store_;
  ConfigEnvironmentPtr env_;
  tConfig cfg_;
  std::shared_ptr<WSHub> hub_;
  std::shared_ptr<RecordingPage> page_;
  int port_ = kestova::testing::FreePort();
  std::unique_ptr<kestova::testing::RoutedTestServer> served_;
};

class CertificateRoutesTest : public CertificatePartsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenParts(clock_, &clock_));

    CertificateRoutesOptions o;
    o.config = &cfg_;
    o.store = store_;
    o.dataDir = dir_.path();
    o.hub = [this] { return hub_; };
    o.logger = log_.logger.get();
    o.clock = &clock_;
    o.locks = std::make_shared<CertificateLocks>();
    o.scheduleServerReload = [this] { ++reloads_; };
    Customize(o);
    routes_ = std::make_unique<CertificateRoutes>(std::move(o));
    HandlerRegistry handlers;
    kestova::testing::RegisterAll(handlers, routes_->Handlers());
    ASSERT_NO_FATAL_FAILURE(Serve(handlers));
  }

  // A test's own settings of the routes, before they are made.
  virtual void Customize(CertificateRoutesOptions&) {}

  Reply Post(const std::string& path, const std::string& body) { return Exchange(port_, "POST", path, body); }
  Reply GenerateCA(const std::string& body) { return Post("/api/v1/certificate/generate-ca", body); }
  Reply Sign(const std::string& body) { return Post("/api/v1/certificate/sign", body); }
  Reply Revoke(const std::string& uuid) { return Post("/api/v1/certificate/" + uuid + "/revoke", ""); }

  std::optional<tStoredCertificate> ByName(const std::string& name) const {
    for (tStoredCertificate& c : store_->getCertificates()) {
      if (c.Name == name) return c;
    }
    return std::nullopt;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const tStoredCertificate& c : store_->getCertificates()) names.push_back(c.Name);
    return names;
  }
  // The record's certificate and key texts.
  static tStoredCertificate::Material Open(const tStoredCertificate& c) {
    auto m = c.decodedMaterial();
    EXPECT_TRUE(m.ok());
    return m.ok() ? *m : tStoredCertificate::Material{};
  }
  // openssl's text of a PEM certificate.
  std::string X509Text(const std::string& pem) {
    testutil::WriteFile(dir_.Path("show.pem"), pem);
    auto out = OpenSSL("x509 -in " + dir_.Path("show.pem") + " -noout -text");
    EXPECT_EQ(out.exitCode, 0) << out.output;
    return out.output;
  }
  std::string CRLText(const std::string& file) {
    auto out = OpenSSL("crl -inform DER -in " + dir_.Path(file) + " -noout -text");
    EXPECT_EQ(out.exitCode, 0) << out.output;
    return out.output;
  }

  // A CA stored without the routes: its validity, its revocation.
  std::string StoreCA(const std::string& name, lib::Time not_after, bool revoked = false) {
    auto key = generateKeyPair("ecdsa-p256");
    CertificateTemplate t;
    t.serialNumber = *generateSerialNumber();
    t.subject = {.country = "CZ", .commonName = name};
    t.notBefore = not_after.AddDate(-2, 0, 0);
    t.notAfter = not_after;
    t.isCA = true;
    t.maxPathLen = 0;
    t.keyUsage = kKeyUsageDigitalSignature | kKeyUsageCertSign | kKeyUsageCRLSign;
    t.subjectKeyID = true;
    auto cert = createCertificate(t, *key, nullptr, *key);
    EXPECT_TRUE(cert.ok());
    tStoredCertificate view;
    view.UUID = *lib::generateUUID();
    view.Name = name;
    view.IsCA = true;
    view.Revoked = revoked;
    EXPECT_TRUE(view.updateSelectedCertificate(*encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(*key), nullptr)
                    .ok());
    EXPECT_TRUE(store_->setCertificate(view).ok());
    return view.UUID;
  }

  std::string MakeCA(const std::string& name) {
    EXPECT_EQ(GenerateCA(R"({"name":")" + name + R"("})").status, 200);
    auto ca = ByName(name);
    return ca ? ca->UUID : "";
  }
  std::string MakeLeaf(const std::string& ca, const std::string& name) {
    Reply r = Sign(R"({"caUUID":")" + ca + R"(","name":")" + name + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto leaf = ByName(name);
    return leaf ? leaf->UUID : "";
  }
  void SetCRLBase(const std::string& base, std::int64_t regen_days = 0) {
    std::unique_lock lock(cfg_.lock);
    cfg_.certificateSettings.crlDistributionPoint = base;
    cfg_.certificateSettings.crlRegenDays = regen_days;
  }

  std::unique_ptr<CertificateRoutes> routes_;
  std::atomic<int> reloads_{0};  // calls of the listener's reload
};

const std::vector<std::string> kChanged = {R"({"type":"badge_refresh"})", R"({"type":"certificates_refresh"})"};

}  // namespace
}  // namespace kestova::server
