// One HTTP client for the server's outgoing requests, on libcurl.
//
//   httpclient::Client client({.Timeout = std::chrono::seconds(30)});
//   auto res = client.Download(ctx, {.URL = url}, dir + "/.download.tmp");
//   if (!res.ok()) return lib::Errorf("failed to download: %w", res.error());
//   if (res->Status != 200) ...;  res->Header("Content-Disposition") ...
//
// Every request is bound to a context (cancelling it stops the transfer with
// the context's error) and to the client's overall time-out, which covers
// connecting, redirects and the whole body. Only http and https addresses
// are taken, also for redirects. The proxy is the environment's (http_proxy,
// https_proxy, no_proxy) or none. A body larger than `MaxBodyBytes`,
// declared or counted while it arrives, fails with ErrResponseTooLarge
// ("response too large: %d bytes"), and a streamed body's file is removed.
// A Client holds no connection between calls and may be used from any
// number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/time.h"

namespace kestova::httpclient {

// The cause of every over-long body; the error given holds the size.
const lib::Error& ErrResponseTooLarge();  // "response too large"

enum class ProxyMode { kEnvironment, kNone };

struct ClientOptions {
  lib::Duration Timeout = std::chrono::seconds(30);
  ProxyMode Proxy = ProxyMode::kEnvironment;
  std::uint64_t MaxBodyBytes = std::uint64_t{256} << 20;
  std::string UserAgent = "Kestova-Server";
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;
};

struct Response {
  int Status = 0;
  Headers Header;    // of the final response, in arrival order
  std::string Body;  // empty for Download
  std::uint64_t BodyBytes = 0;
  // The first value of the header `name` (any case), "" when absent.
  std::string Get(std::string_view name) const;
};

class Client {
 public:
  explicit Client(ClientOptions opts = {});

  // The whole body in memory.
  lib::Result<Response> Do(const lib::ContextPtr& ctx, const Request& req) const;
  // The body streamed into `path` (created or truncated, mode 0644); on any
  // failure the file is removed. The status is not judged here.
  lib::Result<Response> Download(const lib::ContextPtr& ctx, const Request& req, const std::string& path) const;

  const ClientOptions& options() const { return opts_; }

 private:
  lib::Result<Response> Run(const lib::ContextPtr& ctx, const Request& req, std::FILE* out) const;
  ClientOptions opts_;
};

}  // namespace kestova::httpclient
