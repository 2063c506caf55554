#include "server/program/wire_operations.h"

#include <memory>

#include "server/operations/scheduler/scheduler.h"

namespace kestova::server {

namespace {

class WiredScheduler final : public SchedulerComponent {
 public:
  std::unique_ptr<TaskScheduler> NewScheduler(logging::Logger* logger, const lib::Clock& clock) override {
    return server::NewScheduler(logger, clock);
  }
};

}  // namespace

void WireOperations(Subsystems& subsystems) { subsystems.scheduler = std::make_shared<WiredScheduler>(); }

}  // namespace kestova::server
