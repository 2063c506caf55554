#include "server/checks/checkers.h"

namespace kestova::server {

StoplistChecker::~StoplistChecker() = default;
SanctionsChecker::~SanctionsChecker() = default;
ManualStoplistManager::~ManualStoplistManager() = default;
onlinecheck::Service::~Service() = default;

}  // namespace kestova::server
