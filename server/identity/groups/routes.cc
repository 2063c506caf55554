/*
 * Serves the list, read, create, change and delete requests for the groups held in the shared
 * configuration. Reads copy groups under a shared lock and mask the secrets in the copy. Writes
 * check and alter the list under one exclusive lock, release it, save the configuration and only
 * then reply, so no response is written while the lock is held. Checks return a refusal as a
 * value, which the handlers turn into a response. A change also tells clients and drivers, after
 * the save, that a new configuration is available.
 */
#include "server/identity/groups/routes.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "lib/json.h"
#include "lib/record.h"
#include "lib/uuid.h"
#include "logging/logger.h"
#include "server/core/http/router/api.h"
#include "server/core/http/router/member_handlers.h"
#include "server/core/platform/config/config.h"
#include "server/identity/groups/secrets.h"
#include "server/identity/groups/validation.h"

namespace kestova::server {

namespace {

constexpr std::string_view kNewConfigAvailable = "NEW-CONFIG-AVAILABLE";

using Groups = std::vector<tConfigGroup>;

// The caller must hold the configuration lock for as long as it uses the iterator. An unknown UUID
// gives end().
Groups::iterator FindGroup(Groups& groups, const std::string& uuid) {
  return std::find_if(groups.begin(), groups.end(), [&](const tConfigGroup& g) { return g.uuid == uuid; });
}

// Takes the group by value, so masking touches this copy and never the stored secrets.
void ReplyGroup(Response& res, int status, tConfigGroup group) {
  MaskGroupSecrets(group);
  respondSuccessWith(res, status, "group", [&](json::Writer& w) { lib::WriteJSON(group, w); });
}

// The refusal chooses its own response shape: "group not found", made with standardForm false,
// goes out as a plain error object, while standard refusals take the bad-request reply for 400 and
// the general one for other statuses.
void ReplyRefusal(Request& req, Response& res, const GroupRefusal& refusal) {
  if (!refusal.standardForm) return respondErrorObject(res, refusal.status, refusal.message);
  if (refusal.status == 400) return respondBadRequest(req, res, refusal.message);
  respondError(req, res, refusal.status, std::nullopt, refusal.message);
}

class GroupRoutes {
 public:
  explicit GroupRoutes(GroupRoutesOptions o) : o_(std::move(o)) {
    // A caller may leave the clock out; the handlers then use the system clock and need no null
    // check.
    if (o_.clock == nullptr) o_.clock = &lib::SystemClock();
  }

  void apiGroupListGET(Request& req, Response& res) const;
  void apiGroupDetailGET(Request& req, Response& res) const;
  void apiGroupPOST(Request& req, Response& res) const;
  void apiGroupPUT(Request& req, Response& res) const;
  void apiGroupDELETE(Request& req, Response& res) const;

 private:
  logging::Logger* log() const { return o_.logger; }
  // Runs `change` on the stored group under the write lock; 404 "group not
  // found" without one. The lock is free again when a refusal comes back.
  GroupCheck ChangeStored(const std::string& uuid,
                          const std::function<GroupCheck(Groups& groups, Groups::iterator it)>& change) const;
  // A copy of the stored group, when it is still there.
  std::optional<tConfigGroup> Stored(const std::string& uuid) const;
  // The save after a change; false after replying 500.
  bool Save(Response& res) const;

  // The configuration pointer is used unchecked and must be set. The logger and both notify
  // callbacks may be missing and are tested before use.
  GroupRoutesOptions o_;
};

GroupCheck GroupRoutes::ChangeStored(const std::string& uuid,
                                     const std::function<GroupCheck(Groups&, Groups::iterator)>& change) const {
  // Held until `change` has returned, so its check and its edit are one step for other requests.
  // The callback must not take this lock again, as the mutex is not recursive.
  std::unique_lock lock(o_.config->lock);
  Groups& groups = o_.config->groups;
  auto it = FindGroup(groups, uuid);
  if (it == groups.end()) return GroupRefusal{404, "group not found", false};
  return change(groups, it);
}

std::optional<tConfigGroup> GroupRoutes::Stored(const std::string& uuid) const {
  std::shared_lock lock(o_.config->lock);
  auto it = FindGroup(o_.config->groups, uuid);
  if (it == o_.config->groups.end()) return std::nullopt;
  // Returns a copy, because the lock ends with the function and a reference could be changed or
  // erased by another request.
  return *it;
}

// Replies by itself on failure, so a handler that gets false must return without writing a second
// response. Handlers call it after they have released the configuration lock.
bool GroupRoutes::Save(Response& res) const {
  lib::Status st = o_.config->Save();
  if (st.ok()) return true;
  if (log()) log()->Errorf("API-Groups error while saving configuration: %v", st.error());
  respondErrorObject(res, 500, "failed to save configuration");
  return false;
}

void GroupRoutes::apiGroupListGET(Request&, Response& res) const {
  if (log()) log()->Info("API-Groups GET requested");
  Groups groups;
  {
    // Only the copying happens under the lock; masking and writing the JSON work on the copy and
    // hold up no writer.
    std::shared_lock lock(o_.config->lock);
    groups = o_.config->groups;
  }
  for (tConfigGroup& g : groups) MaskGroupSecrets(g);
  respondSuccessWith(res, 200, "groups", [&](json::Writer& w) {
    w.BeginArray();
    for (const tConfigGroup& g : groups) lib::WriteJSON(g, w);
    w.EndArray();
  });
}

void GroupRoutes::apiGroupDetailGET(Request& req, Response& res) const {
  std::string id;
  if (!validateUUIDParam(req, res, "id", id)) return;
  if (log()) log()->Infof("API-Group GET requested for group UUID: %s", id);
  std::optional<tConfigGroup> group = Stored(id);
  if (!group) return respondNotFound(req, res, "Group");
  ReplyGroup(res, 200, std::move(*group));
}

void GroupRoutes::apiGroupPOST(Request& req, Response& res) const {
  if (log()) log()->Info("API-Groups POST requested");
  tConfigGroup submitted;
  if (!bindJSON(req, res, submitted)) return;
  // A new group has no stored record to take secrets from, so masked values are handled
  // differently here than in the PUT, which passes the stored group along.
  DropMaskedGroupSecrets(submitted);
  // Looks at the request alone and so needs no lock; the check against the existing groups follows
  // under it.
  if (auto refusal = checkNewGroupRequest(submitted)) return ReplyRefusal(req, res, *refusal);
  lib::Result<std::string> uuid = lib::generateUUID();
  if (!uuid.ok()) return respondInternalError(req, res, lib::Errorf("failed to generate group UUID: %w", uuid.error()));

  tConfigGroup created;
  {
    std::unique_lock lock(o_.config->lock);
    // The check and the push_back share one exclusive lock. Otherwise two requests at the same
    // moment could both pass against the same list and both be added.
    if (auto refusal = checkNewGroupAgainst(submitted, o_.config->groups)) {
      // Released by hand, since the reply is written inside the scope and would otherwise go out
      // under the lock.
      lock.unlock();
      return ReplyRefusal(req, res, *refusal);
    }
    created = newGroupFrom(submitted, std::move(*uuid), o_.clock->Now());
    o_.config->groups.push_back(created);
  }
  if (!Save(res)) return;
  if (log()) log()->Infof("API-Groups created new group: %s (URL: %s)", created.name, created.serverUrl);
  // Reads the group again to show it as it is after the save, and falls back to the local copy if
  // another request has deleted it meanwhile.
  ReplyGroup(res, 201, Stored(created.uuid).value_or(std::move(created)));
}

void GroupRoutes::apiGroupPUT(Request& req, Response& res) const {
  std::string id;
  if (!validateUUIDParam(req, res, "id", id)) return;
  if (log()) log()->Infof("API-Groups PUT requested for group UUID: %s", id);
  tConfigGroup submitted;
  if (!bindJSON(req, res, submitted)) return;

  // Filled in under the lock and kept outside it, as the fallback for the reply when the group is
  // gone by then.
  tConfigGroup changed;
  GroupCheck refusal = ChangeStored(id, [&](Groups& groups, Groups::iterator it) -> GroupCheck {
    // Comes before the check and the merge, which both work on the submitted record it adjusts.
    KeepMaskedGroupSecrets(submitted, *it);
    if (auto r = checkGroupChange(submitted, *it, groups)) return r;
    changed = changedGroupFrom(submitted, *it, o_.clock->Now());
    *it = changed;
    return std::nullopt;
  });
  if (refusal) return ReplyRefusal(req, res, *refusal);
  if (!Save(res)) return;

  // The save normalises some keys: the reply shows the group as now stored.
  tConfigGroup stored = Stored(id).value_or(std::move(changed));
  if (log()) log()->Infof("API-Groups updated group: %s (URL: %s)", stored.name, stored.serverUrl);
  // Sent after a successful save only, so a failed one announces nothing.
  if (o_.notifyClients) o_.notifyClients(stored.uuid, kNewConfigAvailable);
  if (o_.notifyDrivers) o_.notifyDrivers(stored.uuid, kNewConfigAvailable);
  ReplyGroup(res, 200, std::move(stored));
}

void GroupRoutes::apiGroupDELETE(Request& req, Response& res) const {
  std::string id;
  if (!validateUUIDParam(req, res, "id", id)) return;
  if (log()) log()->Infof("API-Groups DELETE requested for group UUID: %s", id);
  tConfigGroup removed;
  GroupCheck refusal = ChangeStored(id, [&](Groups& groups, Groups::iterator it) -> GroupCheck {
    // The name is compared exactly, and under the lock, so a rename cannot slip in between this
    // check and the erase.
    if (it->name == "Default") return GroupRefusal{403, "Default group cannot be deleted", false};
    // Moved out before the erase, which destroys the element; the name and UUID are still needed
    // for the log line.
    removed = std::move(*it);
    groups.erase(it);
    return std::nullopt;
  });
  if (refusal) return ReplyRefusal(req, res, *refusal);
  if (!Save(res)) return;
  if (log()) log()->Infof("API-Groups deleted group: %s (UUID: %s)", removed.name, removed.uuid);
  respondJSON(res, 200, APIResponse{.Status = "success", .Message = "group has been deleted"});
}

}  // namespace

// Gives the handlers by name, not by path. They share one const GroupRoutes through the shared
// pointer, so what they change lies in the configuration and not in the object.
std::vector<std::pair<std::string, HandlerFunc>> GroupHandlers(GroupRoutesOptions opts) {
  return MemberHandlers(std::make_shared<const GroupRoutes>(std::move(opts)),
                        {{"apiGroupListGET", &GroupRoutes::apiGroupListGET},
                         {"apiGroupDetailGET", &GroupRoutes::apiGroupDetailGET},
                         {"apiGroupPOST", &GroupRoutes::apiGroupPOST},
                         {"apiGroupPUT", &GroupRoutes::apiGroupPUT},
                         {"apiGroupDELETE", &GroupRoutes::apiGroupDELETE}});
}

}  // namespace kestova::server
