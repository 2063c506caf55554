/*
 * Passes a notice to the running program's hub through its hub component, and drops it when the
 * program, the hub or the component is absent.
 */
#include "server/program/wire_notify.h"

#include <memory>

#include "server/core/lifecycle/globals.h"
#include "server/core/lifecycle/program.h"
#include "server/core/lifecycle/subsystems.h"

namespace kestova::server {

void NotifyHub(const std::string& type, json::Value data) {
  program* p = CurrentProgram();
  if (p == nullptr) return;
  auto hub = p->hub();
  if (hub && p->components().hub) p->components().hub->Post(hub, type, std::move(data));
}

}  // namespace kestova::server
