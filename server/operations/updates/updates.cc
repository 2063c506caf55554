/*
 * Turns one update check into at most one feed fetch and one JSON reply. The handler takes the
 * channel and time-out from the shared configuration, ChannelPath decides whether the channel is
 * known, ChannelURL joins its path to the checked endpoint, and fetchLatestJSON gets and decodes
 * the file. Errors of the last two steps travel as Result values into one branch, which logs the
 * cause and sends a fixed message. The object holds only its options, so the configuration and
 * logger they point to must outlive the handlers.
 */
#include "server/operations/updates/updates.h"

#include <mutex>
#include <shared_mutex>

#include "httpclient/httpclient.h"
#include "lib/context.h"
#include "lib/record_builder.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/platform/config/config.h"

namespace kestova::server::updates {

namespace {

constexpr std::string_view kFetchFailed = "Failed to fetch update information";

struct UpdateCheckResponse {
  std::string Status;
  std::string Channel;
  std::string Message;  // left out when empty
  json::Value Data;     // left out when absent or empty
  // The description is built on the first call and shared afterwards. Fields marked kAlways appear
  // even when empty, so a disabled reply still carries "channel":"".
  static const lib::RecordInfo& Describe() {
    using Self = UpdateCheckResponse;
    static const lib::RecordInfo info = lib::RecordBuilder<Self>("UpdateCheckResponse")
        .KESTOVA_FIELD(Status, "status", kAlways)
        .KESTOVA_FIELD(Channel, "channel", kAlways)
        .KESTOVA_FIELD(Message, "message", kOmitEmpty)
        .KESTOVA_FIELD(Data, "data", kOmitEmpty)
        .Build();
    return info;
  }
};

}  // namespace

// The match is exact and case-sensitive: "RC" is unknown. The handler uses the empty result as its
// test for an invalid channel.
std::string_view ChannelPath(std::string_view channel) {
  if (channel == "release") return "/download/Kestova/latest.json";
  if (channel == "rc") return "/download/Kestova/rc/latest.json";
  if (channel == "beta") return "/download/Kestova/beta/latest.json";
  return "";
}

lib::Result<json::Value> fetchLatestJSON(const std::string& url, const FetchOptions& opts) {
  httpclient::Client client({.Timeout = opts.timeout, .RootsPEM = opts.rootsPEM});
  auto res = client.Do(lib::Background(), {.URL = url});
  if (!res.ok()) return lib::Errorf("HTTP request failed: %w", res.error());
  if (res->Status != 200) return lib::Errorf("unexpected status code: %d", res->Status);
  auto v = json::Parse(res->Body);
  if (!v.ok()) return lib::Errorf("failed to parse JSON: %w", v.error());
  // Valid JSON of another kind, such as [1,2], gets the same error prefix as a syntax error.
  if (!v->is_object() && !v->is_null()) {
    return lib::Errorf("failed to parse JSON: %w",
                       lib::Error(lib::Sprintf("cannot decode %s into an object", v->type_name())));
  }
  return v;
}

Updates::Updates(Options opts) : o_(std::move(opts)) {}

std::vector<std::pair<std::string, HandlerFunc>> Updates::Handlers() {
  // The handler captures the bare `this`, so the object must outlive the registry that holds it.
  return {{"apiUpdatesCheckGET", [this](Request& req, Response& res) { apiUpdatesCheckGET(req, res); }}};
}

lib::Result<std::string> Updates::ChannelURL(std::string_view channel) const {
  std::string_view base = lib::TrimSpace(o_.endpoint);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return lib::Error("update feed endpoint is not configured");
  if (!lib::StartsWith(base, "https://") || base.size() == 8) {
    return lib::Error("update feed endpoint must be an https address");
  }
  // An unknown channel would add nothing here and yield the bare endpoint; the handler rules that
  // out first.
  return std::string(base) + std::string(ChannelPath(channel));
}

void Updates::apiUpdatesCheckGET(Request&, Response& res) {
  std::string channel;
  lib::Duration timeout = std::chrono::seconds(10);
  if (o_.config != nullptr) {
    {
      // Held only for the copy, so a slow feed never blocks writers of the configuration.
      std::shared_lock lock(o_.config->lock);
      channel = o_.config->updateChannel;
    }
    timeout = o_.config->GetUpdateCheckTimeout();
  }
  if (channel.empty()) {
    return respondRecord(res, 200,
                         UpdateCheckResponse{.Status = "disabled", .Message = "Automatic updates are disabled"});
  }
  if (ChannelPath(channel).empty()) {
    return respondRecord(res, 200, UpdateCheckResponse{.Status = "error", .Channel = channel,
                                                       .Message = "Invalid update channel: " + channel});
  }
  auto url = ChannelURL(channel);
  lib::Result<json::Value> feed =
      url.ok() ? fetchLatestJSON(*url, {.timeout = timeout, .rootsPEM = o_.rootsPEM}) : url.error();
  if (!feed.ok()) {
    if (o_.logger != nullptr) {
      o_.logger->Error(kFetchFailed, "error", feed.error().message(), "url",
                       url.ok() ? httpclient::RedactURL(*url) : std::string());
    }
    return respondRecord(res, 200,
                         UpdateCheckResponse{.Status = "error", .Channel = channel, .Message = std::string(kFetchFailed)});
  }
  // An empty object is no data.
  if (feed->is_object() && feed->as_object().empty()) *feed = json::Value();
  respondRecord(res, 200, UpdateCheckResponse{.Status = "enabled", .Channel = channel, .Data = std::move(*feed)});
}

}  // namespace kestova::server::updates
