// A loopback HTTP/1.1 server for the tests of outgoing requests: canned
// answers by path, every request recorded, chunked bodies and stalls.
//
//   testutil::HTTPFake fake;
//   fake.Answer("/file.zip", {.Status = 200, .Header = {{"Content-Disposition", "attachment; filename=\"OP.zip\""}},
//                             .Body = zip});
//   client.Do(ctx, {.URL = fake.URL("/file.zip?typ=0")});
//   EXPECT_EQ(fake.Requests()[0].Target, "/file.zip?typ=0");
//
// With `HTTPFakeTLS` it speaks HTTPS (URL then begins "https://") and may
// require a client certificate issued by a given CA; a handler may answer
// from the request in place of a canned answer.
//
// Requests of no handler and no canned path go to the fallback handler when
// one is set (a fake service with state of its own), else get 404. A
// stalled answer sends its header (and nothing
// more) and then holds the connection until ReleaseStalls or the fake's end;
// a silent one sends nothing. TLS sessions are resumable, and each request
// records whether its handshake resumed one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestova::testutil {

struct FakeAnswer {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  bool Chunked = false;  // no Content-Length; the body in chunks of 4 KiB
  bool Stall = false;    // the header only, then nothing
  bool Silent = false;   // nothing at all, until ReleaseStalls or the fake's end
  // The Content-Length sent in place of the body's size (a body cut short,
  // or a HEAD answer for a large file); the body is sent as it is.
  std::optional<std::uint64_t> ContentLength;
};

struct RecordedRequest {
  std::string Method;
  std::string Target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> Header;
  std::string Body;
  // The subject's common name of the client certificate shown in the TLS
  // handshake; "" without one.
  std::string PeerCommonName;
  // The TLS handshake resumed an earlier session.
  bool Resumed = false;
};

struct HTTPFakeTLS {
  std::string CertPEM;  // the server's certificate (then its chain)
  std::string KeyPEM;
  // When set, a handshake without a client certificate issued by one of
  // these PEM certificates fails.
  std::string ClientCAPEM;
  // Accepts TLS 1.3 only (a client that offers at most 1.2 fails).
  bool OnlyTLS13 = false;
};

using FakeHandler = std::function<FakeAnswer(const RecordedRequest&)>;

class HTTPFake {
 public:
  HTTPFake();  // listens on 127.0.0.1 on a free port
  explicit HTTPFake(HTTPFakeTLS tls);
  ~HTTPFake();
  HTTPFake(const HTTPFake&) = delete;
  HTTPFake& operator=(const HTTPFake&) = delete;

  // "http://127.0.0.1:<port>" followed by `target`.
  std::string URL(std::string_view target) const;
  // The answer for requests whose path (the target without its query) is `path`.
  void Answer(std::string path, FakeAnswer answer);
  // Answers requests for `path` by calling `handler` (on the connection's
  // thread, without the fake's lock); replaces a canned answer.
  void Handle(std::string path, FakeHandler handler);
  // Answers every request of no handler and no canned path; called on the
  // connection's thread without the fake's lock, so it guards its own state.
  void Handle(FakeHandler fallback);
  std::vector<RecordedRequest> Requests() const;
  // Lets stalled answers end (they close their connection).
  void ReleaseStalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::testutil
