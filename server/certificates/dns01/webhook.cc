// The administrator's own DNS service: the record is handed over by a POST
// of JSON to "<endpoint>/present" and taken back by one to
// "<endpoint>/cleanup".
#include <utility>

#include "server/certificates/dns01/dnsclient.h"
#include "server/certificates/dns01/providers.h"
#include "httpclient/httpclient.h"
#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"

namespace kestova::server::acme {

namespace {

// How many alias records are followed from the challenge name at most.
constexpr int kMaxAliasSteps = 50;

class WebhookProvider : public DNSProvider {
 public:
  WebhookProvider(const WebhookCredentials& creds, ProviderTiming timing, const ProviderEnvironment& env)
      : endpoint_(creds.Endpoint),
        raw_(creds.Mode == "RAW"),
        timing_(timing),
        env_(env),
        http_({.Timeout = env.WebhookTimeout, .Proxy = httpclient::ProxyMode::kEnvironment}) {
    while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
    if (!creds.Username.empty() && !creds.Password.empty()) {
      authorization_ = "Basic " + lib::Base64Encode(creds.Username + ":" + creds.Password);
    }
  }

  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override {
    return Call(ctx, "/present", domain, token, key_authorization);
  }
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string& token,
                      const std::string& key_authorization) override {
    return Call(ctx, "/cleanup", domain, token, key_authorization);
  }
  ProviderTiming Timing() const override { return timing_; }

 private:
  // The challenge name after the aliases that the resolvers know of it.
  lib::Result<std::string> RecordName(const std::string& domain) const {
    std::string fqdn = ChallengeRecordName(domain);
    DNSClient dns(env_.Resolvers, env_.DNSTimeout);
    for (int step = 0; step < kMaxAliasSteps; ++step) {
      auto target = dns.CNAME(fqdn);
      if (!target.ok()) return target.error();
      if (!target->has_value()) break;
      fqdn = **target;
    }
    return fqdn;
  }

  lib::Status Call(const lib::ContextPtr& ctx, const char* path, const std::string& domain, const std::string& token,
                   const std::string& key_authorization) const {
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    if (raw_) {
      w.Key("domain");
      w.String(domain);
      w.Key("token");
      w.String(token);
      w.Key("keyAuth");
      w.String(key_authorization);
    } else {
      auto fqdn = RecordName(domain);
      if (!fqdn.ok()) return lib::Errorf("webhook: %w", fqdn.error());
      w.Key("fqdn");
      w.String(*fqdn);
      w.Key("value");
      w.String(ChallengeRecordValue(key_authorization));
    }
    w.EndObject();
    body += '\n';
    httpclient::Request req{.Method = "POST",
                            .URL = endpoint_ + path,
                            .Header = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                            .Body = std::move(body)};
    if (!authorization_.empty()) req.Header.emplace_back("Authorization", authorization_);
    auto res = http_.Do(ctx, req);
    if (!res.ok()) return lib::Errorf("webhook: %w", res.error());
    if (res->Status < 200 || res->Status > 299) {
      return lib::Errorf("webhook: %s answered status %d", httpclient::RedactURL(req.URL), res->Status);
    }
    return {};
  }

  std::string endpoint_;
  const bool raw_;
  std::string authorization_;
  const ProviderTiming timing_;
  const ProviderEnvironment env_;
  const httpclient::Client http_;
};

}  // namespace

lib::Result<DNSProviderPtr> newWebhookProvider(const WebhookCredentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env) {
  if (creds.Endpoint.empty()) return lib::Error("webhook: endpoint missing");
  return DNSProviderPtr(std::make_unique<WebhookProvider>(creds, timing, env));
}

}  // namespace kestova::server::acme
