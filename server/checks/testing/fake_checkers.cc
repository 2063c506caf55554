/*
 * Answers checker calls from values a test has set, without any real list or service behind them.
 * A look-up or check first records its arguments under mu_, then passes through Enter, which
 * counts the call, runs the hook and moves the fake clock, and then builds its answer from the
 * public fields. Those fields are read without the lock, so a test sets them before other threads
 * start calling. The getters return copies taken under the lock, so they can be used while calls
 * are running.
 */
#include "server/checks/testing/fake_checkers.h"

#include <algorithm>

namespace kestova::server {

int FakeCheckerBase::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The lock is released before the hook runs: std::mutex is not recursive, so a DuringCall that
// asks for Calls() or Lookups() would otherwise deadlock.
void FakeCheckerBase::Enter() {
  {
    std::lock_guard lock(mu_);
    ++calls_;
  }
  if (DuringCall) DuringCall();
  // The clock moves after the hook, so DuringCall still sees the time at which the call began.
  // Without a clock or with zero latency, time stands still.
  if (Clock != nullptr && Latency > lib::Duration::zero()) Clock->Advance(Latency);
}

lib::Result<StoplistLookup> FakeStoplistChecker::Look(const std::map<std::string, std::string>& list,
                                                      std::string_view kind, std::string_view number) {
  {
    std::lock_guard lock(mu_);
    // Recorded before Enter, so DuringCall can already see the look-up it interrupts.
    lookups_.push_back(std::string(kind) + ":" + std::string(number));
  }
  Enter();
  // Tested after Enter, so a failing call is counted and takes its latency too. An error wins over
  // an entry in the list.
  if (Error) return *Error;
  auto it = list.find(std::string(number));
  // A number that is not listed is a normal answer, a default StoplistLookup, and not an error.
  if (it == list.end()) return StoplistLookup{};
  return StoplistLookup{true, it->second};
}

lib::Result<StoplistLookup> FakeStoplistChecker::CheckPassport(std::string_view documentNumber) {
  return Look(Passports, "passport", documentNumber);
}

lib::Result<StoplistLookup> FakeStoplistChecker::CheckIDCard(std::string_view documentNumber) {
  return Look(IDCards, "idcard", documentNumber);
}

std::vector<std::string> FakeStoplistChecker::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

lib::Result<SanctionsResult> FakeSanctionsChecker::Check(const SanctionsQuery& query) {
  {
    std::lock_guard lock(mu_);
    queries_.push_back(query);
  }
  Enter();
  if (Error) return *Error;
  // The first value is derived from Matches, so the flag and the list cannot disagree.
  return SanctionsResult{!Matches.empty(), Matches};
}

std::vector<SanctionsQuery> FakeSanctionsChecker::Queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

lib::Result<std::vector<ManualStoplist>> FakeManualStoplistManager::ListStoplists() {
  Enter();
  if (ListError) return *ListError;
  return Lists;
}

// Walks Lists rather than the hits, so matches come in the order of Lists, and hits under a UUID
// that is not in Lists never appear.
std::vector<StoplistMatch> FakeManualStoplistManager::Hits(
    const std::map<std::string, std::vector<StoplistRecord>>& hits, const std::vector<std::string>& allowed) const {
  std::vector<StoplistMatch> out;
  for (const ManualStoplist& list : Lists) {
    // An empty `allowed` allows no list at all; it does not mean "no restriction".
    if (!list.Enabled || std::find(allowed.begin(), allowed.end(), list.UUID) == allowed.end()) continue;
    auto it = hits.find(list.UUID);
    if (it == hits.end()) continue;
    for (const StoplistRecord& r : it->second)
      out.push_back(StoplistMatch{.StoplistUUID = list.UUID, .StoplistName = list.Name, .Record = r});
  }
  return out;
}

StoplistMatches FakeManualStoplistManager::CheckDocumentInStoplists(
    std::string_view documentNumber, std::string_view issuingCountry, const std::vector<std::string>& allowedUUIDs) {
  {
    std::lock_guard lock(mu_);
    lookups_.push_back("document:" + std::string(documentNumber) + "/" + std::string(issuingCountry));
  }
  Enter();
  // A ListError replaces the whole answer and gives no hits, unlike DocumentError below, which is
  // added to them.
  if (ListError) return {{}, *ListError};
  StoplistMatches out{Hits(DocumentHits, allowedUUIDs), {}};
  if (DocumentError) out.Error = *DocumentError;
  return out;
}

StoplistMatches FakeManualStoplistManager::CheckPersonInStoplists(
    std::string_view firstName, std::string_view lastName, std::string_view dateOfBirth, std::string_view nationality,
    const std::vector<std::string>& allowedUUIDs) {
  {
    std::lock_guard lock(mu_);
    lookups_.push_back("person:" + std::string(firstName) + "/" + std::string(lastName) + "/" +
                       std::string(dateOfBirth) + "/" + std::string(nationality));
  }
  Enter();
  if (ListError) return {{}, *ListError};
  StoplistMatches out{Hits(PersonHits, allowedUUIDs), {}};
  if (PersonError) out.Error = *PersonError;
  return out;
}

std::vector<std::string> FakeManualStoplistManager::Lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

// The timeout is recorded but not enforced; a slow service is played through Latency. Request and
// timeout are stored under one lock, so entry i of Requests() belongs to entry i of Timeouts().
onlinecheck::CheckAnswer FakeOnlineCheckService::Check(const onlinecheck::OnlineCheckRequest& request,
                                                       int timeoutSeconds) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    timeouts_.push_back(timeoutSeconds);
  }
  Enter();
  return Answer;
}

std::vector<onlinecheck::OnlineCheckRequest> FakeOnlineCheckService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<int> FakeOnlineCheckService::Timeouts() const {
  std::lock_guard lock(mu_);
  return timeouts_;
}

}  // namespace kestova::server
