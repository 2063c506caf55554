/*
 * Answers the eDoklady HTTP API from memory, so that client code can be tested against counters
 * and presentations a test controls. The HTTPFake hands each request to Serve, which looks first
 * at silence, then at scripted answers, and only then at the built-in routes. Test methods and
 * Serve change the same lists under one mutex, so a test may alter them while requests arrive. A
 * silent or scripted answer leaves counters, transactions and the recorded presentation requests
 * untouched.
 */
#include "server/identity/edoklady/testing/fake_edoklady.h"

#include <cstdlib>

#include "lib/format.h"
#include "lib/json.h"

namespace kestova::server::edoklady::testing {

namespace {

constexpr std::string_view kCounters = "/integration/virtualServiceCounters";
constexpr std::string_view kTransactions = "/integration/presentation/server/transactions/";
constexpr std::string_view kRequest = "/integration/presentation/server/requestPresentation";

testutil::FakeAnswer JSONAnswer(int status, const std::string& body) {
  return {.Status = status, .Header = {{"Content-Type", "application/json"}}, .Body = body};
}

testutil::FakeAnswer Error(int status, std::string_view message) {
  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("message");
  w.String(message);
  w.EndObject();
  return JSONAnswer(status, body);
}

// The value of `key` in a query text, or "".
std::string QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The '=' must follow the key directly, so "size" does not match "sizes=5". The strict size
    // comparison keeps pair[key.size()] in range. The value is returned as it stands, without
    // percent-decoding.
    if (pair.size() > key.size() && pair.substr(0, key.size()) == key && pair[key.size()] == '=') {
      return std::string(pair.substr(key.size() + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Bad JSON, a body that is no object and a missing or non-text name all give "", which the callers
// refuse with 400 together with an empty name.
std::string NameOf(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return {};
  const json::Value* name = v->Find("name");
  return name != nullptr && name->is_string() ? name->as_string() : std::string();
}

}  // namespace

std::string CredentialJSON(const std::string& name, const std::string& value) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("value");
  w.String(value);
  w.Key("attributeDataType");
  w.String("string");
  w.EndObject();
  return out;
}

std::string ResultJSON(const std::vector<std::vector<std::string>>& documents, const std::string& status) {
  std::string docs;
  for (const auto& creds : documents) {
    if (!docs.empty()) docs += ",";
    docs += R"({"documentName":"org.iso.18013.5.1.CZ.mID","obtainedCredentials":[)";
    // The credentials are pasted in as raw JSON, so each has to be a complete object such as
    // CredentialJSON returns.
    for (std::size_t i = 0; i < creds.size(); ++i) docs += (i > 0 ? "," : "") + creds[i];
    docs += "]}";
  }
  // The status goes between the quotes unescaped, so it must hold no quote or backslash.
  return R"({"presentationResult":")" + status + R"(","obtainedDocuments":[)" + docs + "]}";
}

FakeEDoklady::FakeEDoklady(testutil::HTTPFakeTLS tls) {
  tls.OnlyTLS13 = true;
  http_ = std::make_unique<testutil::HTTPFake>(std::move(tls));
  // The handler keeps `this`. http_ is the last member of the class and so is destroyed first,
  // before the mutex and the maps that Serve uses.
  http_->Handle([this](const testutil::RecordedRequest& req) { return Serve(req); });
}

std::string FakeEDoklady::Endpoint() const { return http_->URL(""); }

std::string FakeEDoklady::AddCounter(const std::string& name) {
  std::lock_guard lock(mu_);
  // The id and the QR serial run separately: a renewal uses up a serial but no id. The first
  // counter "A" gets "vs-0001" and "EDOKLADY:QR:A:000001".
  Counter c{lib::Sprintf("vs-%04d", nextID_++), name, lib::Sprintf("EDOKLADY:QR:%s:%06d", name, qrSerial_++),
            "2030-01-02T03:04:05Z"};
  counters_.push_back(c);
  return c.id;
}

void FakeEDoklady::RemoveCounter(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(counters_, [&](const Counter& c) { return c.id == id; });
}

std::vector<std::string> FakeEDoklady::CounterNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Counter& c : counters_) out.push_back(c.name);
  return out;
}

void FakeEDoklady::SetTransaction(const std::string& id, const std::string& state, const std::string& resultJSON) {
  std::lock_guard lock(mu_);
  // Replaces the whole transaction, including states scripted earlier, so ScriptStates has to be
  // called after this for the same id.
  transactions_[id] = {state, resultJSON};
}

void FakeEDoklady::ScriptStates(const std::string& id, std::vector<std::string> states) {
  std::lock_guard lock(mu_);
  // An id not known yet is created here with an empty state and result; its state then comes from
  // the script at the first read.
  transactions_[id].next = std::move(states);
}

std::vector<std::string> FakeEDoklady::PresentationRequests() const {
  std::lock_guard lock(mu_);
  return presentationRequests_;
}

void FakeEDoklady::Script(const std::string& method, const std::string& path, testutil::FakeAnswer answer) {
  std::lock_guard lock(mu_);
  scripts_[method + " " + path] = std::move(answer);
}

void FakeEDoklady::Unscript() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

void FakeEDoklady::Silence() {
  std::lock_guard lock(mu_);
  silent_ = true;
}

void FakeEDoklady::ReleaseStalls() { http_->ReleaseStalls(); }

std::vector<testutil::RecordedRequest> FakeEDoklady::Requests() const { return http_->Requests(); }

testutil::FakeAnswer FakeEDoklady::Serve(const testutil::RecordedRequest& req) {
  const std::string path = req.Target.substr(0, req.Target.find('?'));
  // The path is shorter than the target only when there was a '?', which the +1 skips. For
  // "/a?size=5" the path is "/a" and the query "size=5".
  const std::string query = req.Target.size() > path.size() ? req.Target.substr(path.size() + 1) : std::string();
  std::lock_guard lock(mu_);
  if (silent_) return {.Silent = true};
  // An answer scripted for the exact method wins over one for any method, whose key starts with a
  // blank because Script was given "". The query takes no part in the match.
  for (const std::string& key : {req.Method + " " + path, " " + path}) {
    if (auto it = scripts_.find(key); it != scripts_.end()) return it->second;
  }
  auto counterJSON = [](json::Writer& w, const Counter& c) {
    w.BeginObject();
    w.Key("id");
    w.String(c.id);
    w.Key("name");
    w.String(c.name);
    w.Key("qrCode");
    w.BeginObject();
    w.Key("data");
    w.String(c.qr);
    w.Key("validTo");
    w.String(c.validTo);
    w.EndObject();
    w.EndObject();
  };
  auto one = [&](int status, const Counter& c) {
    std::string body;
    json::Writer w(body);
    counterJSON(w, c);
    return JSONAnswer(status, body);
  };
  // The pointer goes into counters_, so it holds only until the vector is changed, and only under
  // the lock taken above.
  auto find = [&](std::string_view id) -> Counter* {
    for (Counter& c : counters_) {
      if (c.id == id) return &c;
    }
    return nullptr;
  };

  if (path == kCounters && req.Method == "GET") {
    const std::string size_text = QueryValue(query, "size"), page_text = QueryValue(query, "page");
    // No size means 20. Text that is no number reads as 0 and is refused below, while a missing
    // page reads as 0, the first page.
    const std::size_t size = size_text.empty() ? 20 : std::strtoul(size_text.c_str(), nullptr, 10);
    const std::size_t page = std::strtoul(page_text.c_str(), nullptr, 10);
    if (size == 0 || size > 100) return Error(400, "invalid page size");
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    w.Key("total");
    w.Int(static_cast<std::int64_t>(counters_.size()));
    w.Key("items");
    w.BeginArray();
    // Pages count from 0: with 45 counters and a size of 20, page 2 gives the indexes 40 to 44,
    // and page 3 an empty list with the same total.
    for (std::size_t i = page * size; i < counters_.size() && i < (page + 1) * size; ++i) counterJSON(w, counters_[i]);
    w.EndArray();
    w.EndObject();
    return JSONAnswer(200, body);
  }
  if (path == kCounters && req.Method == "POST") {
    const std::string name = NameOf(req.Body);
    if (name.empty() || name.size() > 40) return Error(400, "invalid name");
    Counter c{lib::Sprintf("vs-%04d", nextID_++), name, lib::Sprintf("EDOKLADY:QR:%s:%06d", name, qrSerial_++),
              "2030-01-02T03:04:05Z"};
    counters_.push_back(c);
    return one(201, c);
  }
  if (path.rfind(std::string(kCounters) + "/", 0) == 0) {
    std::string rest = path.substr(kCounters.size() + 1);
    // 15 is the length of "/generateQrCode". The strict comparison asks for at least one character
    // of id before it.
    const bool renew = rest.size() > 15 && rest.substr(rest.size() - 15) == "/generateQrCode";
    if (renew) rest.resize(rest.size() - 15);
    Counter* c = find(rest);
    if (c == nullptr) return Error(404, "virtual service counter not found");
    if (renew && req.Method == "POST") {
      // Renewing changes the stored counter, so later reads show the new code and date too. The
      // date is fixed, so a second renewal differs only by its serial.
      c->qr = lib::Sprintf("EDOKLADY:QR:%s:%06d", c->name, qrSerial_++);
      c->validTo = "2030-02-03T04:05:06Z";
      std::string body;
      json::Writer w(body);
      w.BeginObject();
      w.Key("data");
      w.String(c->qr);
      w.Key("validTo");
      w.String(c->validTo);
      w.EndObject();
      return JSONAnswer(200, body);
    }
    if (renew) return Error(405, "method not allowed");
    if (req.Method == "GET") return one(200, *c);
    if (req.Method == "PUT") {
      const std::string name = NameOf(req.Body);
      if (name.empty() || name.size() > 40) return Error(400, "invalid name");
      c->name = name;
      return one(200, *c);
    }
    if (req.Method == "DELETE") {
      // A copy, because `c` points into the vector: erase_if moves elements while it runs, and
      // comparing with c->id would then read another counter's id.
      const std::string id = c->id;
      std::erase_if(counters_, [&](const Counter& x) { return x.id == id; });
      return JSONAnswer(200, "{}");
    }
    return Error(405, "method not allowed");
  }
  if (path == kRequest && req.Method == "POST") {
    // Recorded before any check, so PresentationRequests also holds the bodies that are answered
    // with 400.
    presentationRequests_.push_back(req.Body);
    auto v = json::Parse(req.Body);
    const json::Value* counter = v.ok() && v->is_object() ? v->Find("virtualServiceCounterId") : nullptr;
    if (counter == nullptr || !counter->is_string() || find(counter->as_string()) == nullptr) {
      return Error(400, "unknown virtual service counter");
    }
    // Counters and transactions draw from the same number: after one counter "vs-0001", the first
    // transaction is "tx-0002".
    const std::string id = lib::Sprintf("tx-%04d", nextID_++);
    transactions_[id] = {"OPEN", ""};
    return JSONAnswer(201, lib::Sprintf("{\"transactionId\":\"%s\"}", id));
  }
  if (path.rfind(kTransactions, 0) == 0 && req.Method == "GET") {
    std::string id = path.substr(kTransactions.size());
    const bool result = id.size() > 7 && id.substr(id.size() - 7) == "/result";
    if (result) id.resize(id.size() - 7);
    auto it = transactions_.find(id);
    if (it == transactions_.end()) return Error(404, "transaction not found");
    // Each read of the state takes the next scripted one, and the last is kept. With {"OPEN",
    // "FINISHED"} the reads give OPEN, FINISHED, FINISHED. Reading "/result" does not advance the
    // script, so it goes by the state last read or set.
    if (!result && !it->second.next.empty()) {
      it->second.state = it->second.next.front();
      if (it->second.next.size() > 1) it->second.next.erase(it->second.next.begin());
    }
    if (result) {
      if (it->second.state != "RESPONSE_RECEIVED" && it->second.state != "FINISHED") return Error(409, "no result yet");
      return JSONAnswer(200, it->second.result);
    }
    return JSONAnswer(200, lib::Sprintf("{\"id\":\"%s\",\"state\":\"%s\",\"validTo\":\"2030-01-02T03:09:05Z\"}", id,
                                        it->second.state));
  }
  return Error(404, "not found");
}

}  // namespace kestova::server::edoklady::testing
