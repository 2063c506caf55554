#include "server/certificates/acme/protocol.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "lib/base64.h"
#include "lib/format.h"
#include "lib/json.h"
#include "server/certificates/ca/owned.h"

namespace kestova::server::acme {
namespace {

using BNPtr = ossl::Owned<BIGNUM, BN_free>;
using MDCtxPtr = ossl::Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using ECSigPtr = ossl::Owned<ECDSA_SIG, ECDSA_SIG_free>;

lib::Result<std::string> BNParam(const PrivateKey& key, const char* name, int width) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &raw) != 1) return lib::Error("failed to read public key");
  BNPtr bn(raw);
  int n = width > 0 ? width : BN_num_bytes(bn.get());
  std::string out(static_cast<std::size_t>(n), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), n) != n)
    return lib::Error("failed to read public key");
  return out;
}

int ECWidth(const PrivateKey& key) { return (EVP_PKEY_get_bits(key.get()) + 7) / 8; }

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

const json::Value* Member(const json::Value& v, std::string_view key) { return v.is_object() ? v.Find(key) : nullptr; }

lib::Result<std::string> Text(const json::Value& v, std::string_view key, bool required) {
  const json::Value* m = Member(v, key);
  if (m == nullptr || m->is_null()) {
    if (required) return lib::Errorf("missing %s in answer", key);
    return std::string();
  }
  if (!m->is_string()) return lib::Errorf("%s in answer is not a string", key);
  return m->as_string();
}

lib::Result<json::Value> Object(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return lib::Errorf("invalid answer: %w", v.error());
  if (!v->is_object()) return lib::Error("invalid answer: not an object");
  return std::move(*v);
}

Problem ProblemOf(const json::Value& v) {
  Problem p;
  if (const json::Value* t = Member(v, "type"); t != nullptr && t->is_string()) p.Type = t->as_string();
  if (const json::Value* d = Member(v, "detail"); d != nullptr && d->is_string()) p.Detail = d->as_string();
  return p;
}

lib::Result<Identifier> IdentifierOf(const json::Value& v) {
  if (!v.is_object()) return lib::Error("identifier in answer is not an object");
  auto type = Text(v, "type", true);
  if (!type.ok()) return type.error();
  auto value = Text(v, "value", true);
  if (!value.ok()) return value.error();
  return Identifier{*type, *value};
}

lib::Result<Challenge> ChallengeOf(const json::Value& v) {
  if (!v.is_object()) return lib::Error("challenge in answer is not an object");
  Challenge c;
  auto type = Text(v, "type", true);
  if (!type.ok()) return type.error();
  auto url = Text(v, "url", true);
  if (!url.ok()) return url.error();
  auto token = Text(v, "token", false);
  if (!token.ok()) return token.error();
  auto status = Text(v, "status", false);
  if (!status.ok()) return status.error();
  c.Type = *type;
  c.URL = *url;
  c.Token = *token;
  c.Status = *status;
  if (const json::Value* e = Member(v, "error")) c.Error = ProblemOf(*e);
  return c;
}

}  // namespace

std::string B64URL(std::string_view data) { return lib::Base64Encode(data, lib::Base64Alphabet::kURL, false); }

lib::Result<std::string> JWSAlgorithm(const PrivateKey& key) {
  switch (key.kind()) {
    case PrivateKey::Kind::kECDSA: {
      int bits = EVP_PKEY_get_bits(key.get());
      if (bits == 256) return std::string("ES256");
      if (bits == 384) return std::string("ES384");
      break;
    }
    case PrivateKey::Kind::kRSA:
      return std::string("RS256");
    default:
      break;
  }
  return lib::Error("unsupported account key type");
}

lib::Result<std::string> PublicJWK(const PrivateKey& key) {
  auto alg = JWSAlgorithm(key);
  if (!alg.ok()) return alg.error();
  if (key.kind() == PrivateKey::Kind::kECDSA) {
    int w = ECWidth(key);
    auto x = BNParam(key, OSSL_PKEY_PARAM_EC_PUB_X, w);
    if (!x.ok()) return x.error();
    auto y = BNParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, w);
    if (!y.ok()) return y.error();
    return lib::Sprintf(R"({"crv":"%s","kty":"EC","x":"%s","y":"%s"})", w == 32 ? "P-256" : "P-384", B64URL(*x),
                        B64URL(*y));
  }
  auto e = BNParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
  if (!e.ok()) return e.error();
  auto n = BNParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
  if (!n.ok()) return n.error();
  return lib::Sprintf(R"({"e":"%s","kty":"RSA","n":"%s"})", B64URL(*e), B64URL(*n));
}

lib::Result<std::string> JWKThumbprint(const PrivateKey& key) {
  auto jwk = PublicJWK(key);
  if (!jwk.ok()) return jwk.error();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), digest);
  return B64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

namespace {

lib::Result<std::string> Sign(const PrivateKey& key, const std::string& alg, std::string_view input) {
  const EVP_MD* md = alg == "ES384" ? EVP_sha384() : EVP_sha256();
  MDCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1)
    return lib::Error("failed to sign request");
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    return lib::Error("failed to sign request");
  sig.resize(len);
  if (key.kind() != PrivateKey::Kind::kECDSA) return sig;
  // OpenSSL gives DER; JWS wants r and s as two big-endian numbers of the
  // curve's width.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECSigPtr es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!es) return lib::Error("failed to sign request");
  int w = ECWidth(key);
  std::string out(static_cast<std::size_t>(2 * w), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), o, w) != w || BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), o + w, w) != w)
    return lib::Error("failed to sign request");
  return out;
}

std::string Flattened(const std::string& protected_json, std::string_view payload_b64, const std::string& sig) {
  return lib::Sprintf(R"({"protected":"%s","payload":"%s","signature":"%s"})", B64URL(protected_json), payload_b64,
                      B64URL(sig));
}

}  // namespace

lib::Result<std::string> SignJWS(const PrivateKey& key, std::string_view payload, const JWSHeader& header) {
  auto alg = JWSAlgorithm(key);
  if (!alg.ok()) return alg.error();
  std::string prot = R"({"alg":")" + *alg + "\"";
  if (header.KeyID.empty()) {
    auto jwk = PublicJWK(key);
    if (!jwk.ok()) return jwk.error();
    prot += ",\"jwk\":" + *jwk;
  } else {
    prot += ",\"kid\":" + Quoted(header.KeyID);
  }
  prot += ",\"nonce\":" + Quoted(header.Nonce) + ",\"url\":" + Quoted(header.URL) + "}";
  std::string payload_b64 = payload.empty() ? std::string() : B64URL(payload);
  auto sig = Sign(key, *alg, B64URL(prot) + "." + payload_b64);
  if (!sig.ok()) return sig.error();
  return Flattened(prot, payload_b64, *sig);
}

lib::Result<std::string> ExternalAccountBinding(const PrivateKey& account_key, const std::string& key_id,
                                                const std::string& hmac_key_b64url, const std::string& url) {
  std::string trimmed = hmac_key_b64url;
  while (!trimmed.empty() && trimmed.back() == '=') trimmed.pop_back();
  auto mac_key = lib::Base64Decode(trimmed, lib::Base64Alphabet::kURL, false);
  if (!mac_key.ok()) return lib::Errorf("invalid EAB HMAC key: %w", mac_key.error());
  auto jwk = PublicJWK(account_key);
  if (!jwk.ok()) return jwk.error();
  std::string prot = R"({"alg":"HS256","kid":)" + Quoted(key_id) + ",\"url\":" + Quoted(url) + "}";
  std::string input = B64URL(prot) + "." + B64URL(*jwk);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), mac_key->data(), static_cast<int>(mac_key->size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &mac_len) == nullptr)
    return lib::Error("failed to sign external account binding");
  return Flattened(prot, B64URL(*jwk), std::string(reinterpret_cast<const char*>(mac), mac_len));
}

lib::Result<Directory> ParseDirectory(std::string_view body) {
  auto v = Object(body);
  if (!v.ok()) return v.error();
  Directory d;
  for (auto [key, field] : {std::pair{"newNonce", &d.NewNonce}, std::pair{"newAccount", &d.NewAccount},
                            std::pair{"newOrder", &d.NewOrder}}) {
    auto t = Text(*v, key, true);
    if (!t.ok()) return t.error();
    *field = *t;
  }
  if (const json::Value* meta = v->Find("meta"); meta != nullptr && meta->is_object())
    if (const json::Value* r = meta->Find("externalAccountRequired"); r != nullptr && r->is_bool())
      d.ExternalAccountRequired = r->as_bool();
  return d;
}

Problem ParseProblem(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok()) return {};
  return ProblemOf(*v);
}

lib::Result<Order> ParseOrder(std::string_view body) {
  auto v = Object(body);
  if (!v.ok()) return v.error();
  Order o;
  auto status = Text(*v, "status", true);
  if (!status.ok()) return status.error();
  o.Status = *status;
  auto fin = Text(*v, "finalize", true);
  if (!fin.ok()) return fin.error();
  o.Finalize = *fin;
  auto cert = Text(*v, "certificate", false);
  if (!cert.ok()) return cert.error();
  o.Certificate = *cert;
  if (const json::Value* ids = v->Find("identifiers"); ids != nullptr && ids->is_array())
    for (const json::Value& id : ids->as_array()) {
      auto i = IdentifierOf(id);
      if (!i.ok()) return i.error();
      o.Identifiers.push_back(*i);
    }
  const json::Value* authz = v->Find("authorizations");
  if (authz == nullptr || !authz->is_array()) return lib::Error("missing authorizations in answer");
  for (const json::Value& a : authz->as_array()) {
    if (!a.is_string()) return lib::Error("authorizations in answer is not a list of strings");
    o.Authorizations.push_back(a.as_string());
  }
  if (const json::Value* e = v->Find("error")) o.Error = ProblemOf(*e);
  return o;
}

lib::Result<Authorization> ParseAuthorization(std::string_view body) {
  auto v = Object(body);
  if (!v.ok()) return v.error();
  Authorization a;
  const json::Value* id = v->Find("identifier");
  if (id == nullptr) return lib::Error("missing identifier in answer");
  auto ident = IdentifierOf(*id);
  if (!ident.ok()) return ident.error();
  a.Id = *ident;
  auto status = Text(*v, "status", true);
  if (!status.ok()) return status.error();
  a.Status = *status;
  if (const json::Value* w = v->Find("wildcard"); w != nullptr && w->is_bool()) a.Wildcard = w->as_bool();
  const json::Value* chs = v->Find("challenges");
  if (chs == nullptr || !chs->is_array()) return lib::Error("missing challenges in answer");
  for (const json::Value& c : chs->as_array()) {
    auto ch = ChallengeOf(c);
    if (!ch.ok()) return ch.error();
    a.Challenges.push_back(*ch);
  }
  return a;
}

lib::Result<Challenge> ParseChallenge(std::string_view body) {
  auto v = Object(body);
  if (!v.ok()) return v.error();
  return ChallengeOf(*v);
}

lib::Result<ChainParts> SplitChain(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::size_t b = pem.find(kBegin);
  if (b == std::string_view::npos) return lib::Error("no certificate in answer");
  std::size_t e = pem.find(kEnd, b);
  if (e == std::string_view::npos) return lib::Error("no certificate in answer");
  e += kEnd.size();
  ChainParts parts;
  parts.Leaf = std::string(pem.substr(b, e - b)) + "\n";
  std::size_t next = pem.find(kBegin, e);
  if (next != std::string_view::npos) parts.Issuers = std::string(pem.substr(next));
  return parts;
}

}  // namespace kestova::server::acme
