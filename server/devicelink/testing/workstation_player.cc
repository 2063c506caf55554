// A workstation played against a running server, for the administrator
// pages' browser runs: a desktop and its driver on the server's one port
// (TLS, any certificate), with their Events streams open and the driver's
// reader reported.
//
//   workstation_player <port> <hostname>
//
// Prints "ready" once both streams are registered, then one line per event
// ("desktop NEW-CONFIG-AVAILABLE", "driver QUIT"), the desktop's new
// configuration after its NEW-CONFIG-AVAILABLE ("desktop config <JSON on one
// line>"); reads commands from
// stdin: "mrz" sends the sample passport's lines from the driver ("mrz ok"
// or "mrz error <text>"), "quit" ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "modules/grpcclient/grpcclient.h"
#include "server/devicelink/testing/harness.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

// The "Message" of an event's JSON text.
std::string EventName(const std::string& json) {
  const std::string key = "\"Message\":\"";
  const auto at = json.find(key);
  if (at == std::string::npos) return json;
  const auto start = at + key.size();
  return json.substr(start, json.find('"', start) - start);
}

kestova::grpcclient::Metadata Identity(const std::string& id, const std::string& host, bool driver) {
  return {{"x-device-id", id},
          {"x-class", driver ? "DRIVER" : "DESKTOP"},
          {"x-hostname", host},
          {"x-device-type", driver ? "DRIVER" : "DESKTOP"},
          {"x-app-name", driver ? "Kestova-Desktop-Driver" : "Kestova-Desktop"},
          {"x-app-version", "2.0.0"}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: workstation_player <port> <hostname>\n");
    return 2;
  }
  const std::string target = std::string("127.0.0.1:") + argv[1];
  const std::string host = argv[2];
  const std::string id = "WS-" + host;
  // The channel puts each program's identity on its calls.
  auto channelOf = [&](bool driver) {
    kestova::grpcclient::ChannelOptions o;
    o.Target = target;
    o.Security = kestova::grpcclient::Security::kTLSUnverified;
    o.Identity = Identity(id, host, driver);
    return kestova::grpcclient::NewChannel(o);
  };
  auto desktopChannel = channelOf(false);
  auto driverChannel = channelOf(true);
  if (!desktopChannel.ok() || !driverChannel.ok()) {
    std::fprintf(stderr, "cannot make the channels\n");
    return 1;
  }
  kestova::testing::Client desktop(*desktopChannel, Identity(id, host, false));
  kestova::testing::Client driver(*driverChannel, Identity(id, host, true));
  auto desktopEvents = desktop.OpenEvents(false);
  auto driverEvents = driver.OpenEvents(true);
  if (desktopEvents->Next(std::chrono::seconds(30)).empty() || driverEvents->Next(std::chrono::seconds(30)).empty()) {
    std::fprintf(stderr, "the server did not open the event streams\n");
    return 1;
  }
  {
    grpc::ClientContext ctx;
    driver.Apply(ctx);
    ::UpdateConnectedDevicesRequest req;
    auto* d = req.add_devices();
    d->set_devicetype("MRZ_READER");
    d->set_deviceid("quendra");
    d->set_devicename("Quendra QR-100");
    d->set_status("connected");
    d->set_firmwareversion("3.1");
    ::Empty res;
    if (grpc::Status st = driver.driver().UpdateConnectedDevices(&ctx, req, &res); !st.ok()) {
      std::fprintf(stderr, "UpdateConnectedDevices: %s\n", st.error_message().c_str());
      return 1;
    }
  }
  // As the desktop program does, a new configuration is fetched at once.
  auto fetchConfig = [&desktop] {
    grpc::ClientContext ctx;
    ::Empty req;
    ::DesktopConfigResponse res;
    grpc::Status st = desktop.desktop().GetConfig(&ctx, req, &res);
    if (!st.ok()) return Say("desktop config error " + st.error_message());
    std::string json = res.configjson();
    for (char& c : json) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    Say("desktop config " + json);
  };
  auto pump = [&fetchConfig](const char* who, kestova::testing::Client::Events* ev) {
    for (;;) {
      std::string m = ev->Next(std::chrono::hours(24));
      if (m.empty()) {
        Say(std::string(who) + " ended");
        return;
      }
      const std::string name = EventName(m);
      if (name == "HEARTBEAT") continue;
      Say(std::string(who) + " " + name);
      if (name == "NEW-CONFIG-AVAILABLE" && std::string(who) == "desktop") fetchConfig();
    }
  };
  std::thread a(pump, "desktop", desktopEvents.get());
  std::thread b(pump, "driver", driverEvents.get());
  a.detach();
  b.detach();
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "mrz") {
      grpc::Status st = driver.SendMRZ();
      Say(st.ok() ? "mrz ok" : "mrz error " + st.error_message());
    } else if (line == "quit") {
      break;
    }
  }
  std::_Exit(0);
}
