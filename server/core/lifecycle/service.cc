/*
 * Takes the running executable's path into a service definition, or passes on the lookup error.
 */
#include "server/core/lifecycle/service.h"

namespace kestova::server {

lib::Result<ServiceDefinition> NewServiceDefinition() {
  auto exe = servicectl::RunningExecutable();
  if (!exe.ok()) return exe.error();
  ServiceDefinition def;
  def.Executable = *exe;
  return def;
}

}  // namespace kestova::server
