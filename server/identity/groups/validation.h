// What the server does with a group record that an administrator submits
// before it becomes part of the configuration: which keys a create and a
// change take, the checks with their refusals, and the defaults that fill
// empty settings.
//
//   if (auto refusal = server::checkNewGroupRequest(submitted)) return reply(*refusal);
//   {
//     std::unique_lock lock(cfg.lock);
//     if (auto refusal = server::checkNewGroupAgainst(submitted, cfg.groups)) ...;
//     cfg.groups.push_back(server::newGroupFrom(submitted, uuid, clock.Now()));
//   }
//
// A refusal is a reply, never a fault: nothing of the configuration changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/time.h"
#include "server/core/platform/config/group.h"

namespace kestova::server {

struct GroupRefusal {
  int status = 400;
  std::string message;
  // The administrator API's {"status":"error","error":...}, logged; else
  // the bare {"error":...}, not logged.
  bool standardForm = false;
};
using GroupCheck = std::optional<GroupRefusal>;

// Create, before the list is looked at: the name and the server address.
GroupCheck checkNewGroupRequest(const tConfigGroup& submitted);
// Create, against the current list: the unique name, the eDoklady datasets
// and both shortcuts.
GroupCheck checkNewGroupAgainst(const tConfigGroup& submitted, const std::vector<tConfigGroup>& groups);
// The group a create stores: the keys a create takes, then the defaults.
tConfigGroup newGroupFrom(const tConfigGroup& submitted, std::string uuid, lib::Time now);

// Change of `stored` (one of `groups`, found by its uuid): every check in order.
GroupCheck checkGroupChange(const tConfigGroup& submitted, const tConfigGroup& stored,
                            const std::vector<tConfigGroup>& groups);
// The group a change stores in place of `stored`, with the defaults.
tConfigGroup changedGroupFrom(const tConfigGroup& submitted, const tConfigGroup& stored, lib::Time now);

// The defaults of the MRZ reader, the full-page scanner and the mobile reader.
void applyGroupDefaults(tConfigGroup& group);

// A lenient parse as a URL reference: any reference passes (relative ones
// and bare host names too) but one with a control character, a malformed
// percent escape or a port that is not a number.
bool IsURLReference(std::string_view text);

}  // namespace kestova::server
