// The administrator routes of the registered devices under "/api/v1":
// the list with each device's effective group and connection state, the
// move of a desktop to another group, and the removal of a device (a live
// program is told to quit first).
//
//   DeviceLinkDeps d = BuildDeviceLinkDeps(...);
//   d.Notify = NotifyHub;                           // "device_disconnected" after a removal
//   for (auto& [name, h] : server::DeviceHandlers(d)) handlers.Register(name, h);
//
// The ids come from the catch-all "*id", so "SRV/CLIENT7" and "PC1:DRIVER"
// stay whole. Replies are the administrator API's {status, message, data, error}.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "server/core/http/router/http.h"
#include "server/devicelink/services.h"

namespace kestova::server {

// apiDeviceListGET, apiDevicePUT and apiDeviceDELETE by name. Required of
// `deps`: Config, DB, Devices and Streams.
std::vector<std::pair<std::string, HandlerFunc>> DeviceHandlers(DeviceLinkDeps deps);

}  // namespace kestova::server
