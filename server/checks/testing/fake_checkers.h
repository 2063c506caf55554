// In-memory checkers for tests and benchmarks. Each answers from what the
// test put in (found, not found, an error) and can be slow: it advances a
// fake clock by `Latency` during the call, so durations are exact, and runs
// `DuringCall` while the caller waits for it. Calls are recorded.
//
//   auto lists = std::make_shared<FakeStoplistChecker>();
//   lists->Passports["P1234567"] = "CZ_PASY";
//   lists->Clock = &clock;  lists->Latency = std::chrono::milliseconds(40);
//   DocumentCheckers c;  c.Stoplist = lists;
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/time.h"
#include "server/checks/checkers.h"

namespace kestova::server {

// What every fake shares: the slowness and the call hook.
class FakeCheckerBase {
 public:
  lib::FakeClock* Clock = nullptr;  // advanced by Latency in every call
  lib::Duration Latency{};
  std::function<void()> DuringCall;
  int Calls() const;

 protected:
  // Counts the call, then waits as configured.
  void Enter();
  mutable std::mutex mu_;  // guards what the fakes record

 private:
  int calls_ = 0;  // guarded by mu_
};

class FakeStoplistChecker : public StoplistChecker, public FakeCheckerBase {
 public:
  std::map<std::string, std::string> Passports;  // number -> code
  std::map<std::string, std::string> IDCards;
  std::optional<lib::Error> Error;

  lib::Result<StoplistLookup> CheckPassport(std::string_view documentNumber) override;
  lib::Result<StoplistLookup> CheckIDCard(std::string_view documentNumber) override;
  // "passport:<number>" and "idcard:<number>", in call order.
  std::vector<std::string> Lookups() const;

 private:
  lib::Result<StoplistLookup> Look(const std::map<std::string, std::string>& list, std::string_view kind,
                                   std::string_view number);
  std::vector<std::string> lookups_;  // guarded by mu_
};

class FakeSanctionsChecker : public SanctionsChecker, public FakeCheckerBase {
 public:
  std::vector<SanctionMatch> Matches;  // the answer to every query
  std::optional<lib::Error> Error;

  lib::Result<SanctionsResult> Check(const SanctionsQuery& query) override;
  std::vector<SanctionsQuery> Queries() const;

 private:
  std::vector<SanctionsQuery> queries_;  // guarded by mu_
};

class FakeManualStoplistManager : public ManualStoplistManager, public FakeCheckerBase {
 public:
  std::vector<ManualStoplist> Lists;
  // Matches by list uuid; only enabled, allowed lists answer.
  std::map<std::string, std::vector<StoplistRecord>> DocumentHits;
  std::map<std::string, std::vector<StoplistRecord>> PersonHits;
  // An error of a look-up comes together with its hits (a list that could
  // not be searched beside those that could).
  std::optional<lib::Error> ListError, DocumentError, PersonError;

  lib::Result<std::vector<ManualStoplist>> ListStoplists() override;
  StoplistMatches CheckDocumentInStoplists(std::string_view documentNumber, std::string_view issuingCountry,
                                           const std::vector<std::string>& allowedUUIDs) override;
  StoplistMatches CheckPersonInStoplists(std::string_view firstName, std::string_view lastName,
                                         std::string_view dateOfBirth, std::string_view nationality,
                                         const std::vector<std::string>& allowedUUIDs) override;
  // "document:<number>/<country>" and "person:<first>/<last>/<dob>/<nationality>".
  std::vector<std::string> Lookups() const;

 private:
  std::vector<StoplistMatch> Hits(const std::map<std::string, std::vector<StoplistRecord>>& hits,
                                  const std::vector<std::string>& allowed) const;
  std::vector<std::string> lookups_;  // guarded by mu_
};

class FakeOnlineCheckService : public onlinecheck::Service, public FakeCheckerBase {
 public:
  onlinecheck::CheckAnswer Answer;  // the answer to every request

  onlinecheck::CheckAnswer Check(const onlinecheck::OnlineCheckRequest& request, int timeoutSeconds) override;
  std::vector<onlinecheck::OnlineCheckRequest> Requests() const;
  std::vector<int> Timeouts() const;

 private:
  std::vector<onlinecheck::OnlineCheckRequest> requests_;  // guarded by mu_
  std::vector<int> timeouts_;                               // guarded by mu_
};

}  // namespace kestova::server
