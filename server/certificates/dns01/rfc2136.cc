// RFC 2136 dynamic updates: the challenge record is added and deleted as one
// TXT record at the configured name server, in the zone that the resolvers
// name for it.
#include <optional>
#include <utility>

#include "server/certificates/dns01/dnsclient.h"
#include "server/certificates/dns01/providers.h"
#include "lib/format.h"

namespace kestova::server::acme {

namespace {

// Publishes and withdraws a challenge value by sending a DNS update straight to the configured
// name server. The factory checks the address and settles whether a TSIG key is used; after that
// Present and CleanUp differ only in the action they hand to Change. Change asks the resolvers for
// the zone first, because the update has to name the zone it applies to.
constexpr int kRecordTTL = 120;

class RFC2136Provider : public DNSProvider {
 public:
  RFC2136Provider(std::string nameserver, std::optional<TSIGKey> key, ProviderTiming timing,
                  const ProviderEnvironment& env)
      : nameserver_(std::move(nameserver)), key_(std::move(key)), timing_(timing), env_(env) {}

  lib::Status Present(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                      const std::string& key_authorization) override {
    return Change(ctx, domain, key_authorization, UpdateAction::kAdd);
  }
  lib::Status CleanUp(const lib::ContextPtr& ctx, const std::string& domain, const std::string&,
                      const std::string& key_authorization) override {
    return Change(ctx, domain, key_authorization, UpdateAction::kDelete);
  }
  ProviderTiming Timing() const override { return timing_; }

 private:
  // Both failure paths carry the "rfc2136: " prefix, so a caller sees which provider failed
  // whether the lookup or the update went wrong.
  lib::Status Change(const lib::ContextPtr& ctx, const std::string& domain, const std::string& key_authorization,
                     UpdateAction action) {
    // The context is consulted once, before any network traffic. The lookup and the update take no
    // context and are given env_.DNSTimeout instead.
    if (ctx->Done()) return ctx->Err();
    const std::string fqdn = ChallengeRecordName(domain);
    auto zone = DNSClient(env_.Resolvers, env_.DNSTimeout).FindZone(fqdn);
    if (!zone.ok()) return lib::Errorf("rfc2136: %w", zone.error());
    lib::Status st = DNSClient::UpdateTXT(nameserver_, *zone, fqdn, ChallengeRecordValue(key_authorization), kRecordTTL,
                                          action, key_, env_.DNSTimeout);
    if (!st.ok()) return lib::Errorf("rfc2136: %w", st.error());
    return {};
  }

  // The fields are const and Change works on locals, so one provider can serve overlapping calls.
  const std::string nameserver_;
  const std::optional<TSIGKey> key_;
  const ProviderTiming timing_;
  const ProviderEnvironment env_;
};

}  // namespace

lib::Result<DNSProviderPtr> newRFC2136Provider(const RFC2136Credentials& creds, ProviderTiming timing,
                                               const ProviderEnvironment& env) {
  if (creds.Nameserver.empty()) return lib::Error("rfc2136: nameserver missing");
  // The parsed value is dropped; parsing here only makes a malformed address fail at creation
  // instead of at the first challenge.
  if (auto hp = ParseHostPort(creds.Nameserver); !hp.ok()) return lib::Errorf("rfc2136: %w", hp.error());
  // Each TSIG setting is taken only when given; the key signs the updates
  // once both its name and its secret are there.
  TSIGKey key;
  if (!creds.TSIGKeyName.empty()) key.Name = creds.TSIGKeyName;
  if (!creds.TSIGKey.empty()) key.Secret = creds.TSIGKey;
  if (!creds.TSIGAlgorithm.empty()) key.Algorithm = creds.TSIGAlgorithm;
  // True when exactly one of the two is empty: a name without a secret gives false != true and is
  // rejected. Both empty passes and means unsigned updates, and then a given algorithm has no
  // effect.
  if (key.Name.empty() != key.Secret.empty()) {
    return lib::Error("rfc2136: TSIG key name and TSIG key must be given together");
  }
  std::optional<TSIGKey> signing;
  if (!key.Name.empty()) signing = std::move(key);
  return DNSProviderPtr(std::make_unique<RFC2136Provider>(creds.Nameserver, std::move(signing), timing, env));
}

}  // namespace kestova::server::acme
