/*
 * Measures how far the local clock is from a list of NTP servers and turns the result into texts.
 * getWorldTimeAndDiff starts one thread per server; each runs fetchTimeFromNTP and puts one
 * ntpResult, good or failed, into a shared queue. The calling thread takes as many results as
 * there are servers, joins the threads, averages the successful offsets and words the difference.
 * Offsets count server minus local, the reported difference local minus server, so the sign turns
 * once on the way.
 */
#include "server/operations/diagnostics/timecheck.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/format.h"
#include "lib/text.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"

namespace kestova::server::diagnostics {

namespace {

// Room for every result, so no task waits to deliver.
class ResultQueue {
 public:
  void Put(ntpResult r) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(r));
    cv_.notify_one();
  }
  ntpResult Take() {
    std::unique_lock lock(mu_);
    // The predicate covers a result that was put before the wait began, and a wake-up without one.
    cv_.wait(lock, [&] { return !results_.empty(); });
    ntpResult r = std::move(results_.front());
    results_.pop_front();
    return r;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ntpResult> results_;  // guarded by mu_
};

const lib::Clock& ClockOf(const TimeCheckOptions& o) { return o.clock != nullptr ? *o.clock : lib::SystemClock(); }

}  // namespace

TimeCheckOptions TimeCheckOptionsFor(const tConfig& cfg, logging::Logger* logger) {
  TimeCheckOptions o;
  const std::string list = cfg.env ? cfg.env->ntp_servers : std::string();
  o.servers = ParseNTPServers(list);
  // A blank list falls back to the shipped one. A list with malformed entries does not: each stays
  // in it with its error text and shows up later as a failed server.
  if (o.servers.empty()) o.servers = ParseNTPServers(kDefaultNTPServers);
  o.timeout = cfg.GetHTTPClientDefaultTimeout();
  o.clock = cfg.env ? cfg.env->clock : nullptr;
  o.logger = logger;
  return o;
}

ntpResult fetchTimeFromNTP(const NTPServer& server, const TimeCheckOptions& opts) {
  const lib::Clock& clock = ClockOf(opts);
  ntpResult r;
  r.source = server.name;
  auto answer = QuerySNTP(server, opts.timeout, clock);
  if (!answer.ok()) {
    r.error = server.name + ": " + answer.error().message();
    if (opts.logger) opts.logger->Warnf("Error getting time from NTP server %s: %v", server.name, answer.error());
    return r;
  }
  r.offset = answer->offset;
  // The clock is read after the query has returned, so the sum is the server's time at arrival,
  // not at sending.
  r.serverTime = clock.Now().Add(answer->offset);
  return r;
}

AverageTime calculateAverageTimeExcludingOutliers(std::vector<ntpResult> results, const lib::Clock& clock,
                                                  logging::Logger* logger) {
  AverageTime avg;
  if (results.empty()) {
    avg.worldTime = clock.Now();
    return avg;
  }
  if (results.size() > 2) {
    std::stable_sort(results.begin(), results.end(),
                     [](const ntpResult& a, const ntpResult& b) { return a.offset < b.offset; });
    const ntpResult& low = results.front();
    const ntpResult& high = results.back();
    if (logger) {
      logger->Infof("Excluded extremes: lowest=%s (%v), highest=%s (%v)", low.source, low.offset, high.source,
                    high.offset);
    }
    // low and high refer to elements of the old vector, so they are logged before this assignment.
    // Offsets of -20 ms, 5 ms and 3 s leave 5 ms.
    results = std::vector<ntpResult>(results.begin() + 1, results.end() - 1);
  }
  // 128 bits hold a sum of nanosecond counts that could overflow 64. The division below cuts
  // towards zero: -5 ns over 2 answers gives -2 ns.
  __int128 sum = 0;
  std::vector<std::string> names;
  for (const ntpResult& r : results) {
    sum += r.offset.count();
    names.push_back(r.source);
  }
  avg.offset = lib::Duration(static_cast<std::int64_t>(sum / static_cast<__int128>(results.size())));
  avg.worldTime = clock.Now().Add(avg.offset);
  avg.sources = lib::Join(names, ", ");
  return avg;
}

std::string timeDifferenceText(lib::Duration difference) {
  const char* direction = difference >= lib::Duration::zero() ? "server ahead" : "server behind";
  const double a = std::abs(std::chrono::duration<double>(difference).count());
  if (a < 1) return std::string(kSynchronizedText);
  if (a < 60) return lib::Sprintf("%.2f s (%s)", a, direction);
  if (a < 3600) return lib::Sprintf("%.2f min (%s)", a / 60, direction);
  return lib::Sprintf("%.2f h (%s)", a / 3600, direction);
}

TimeCheck getWorldTimeAndDiff(const TimeCheckOptions& opts) {
  const lib::Clock& clock = ClockOf(opts);
  ResultQueue queue;
  std::vector<std::thread> tasks;
  tasks.reserve(opts.servers.size());
  for (const NTPServer& server : opts.servers) {
    // The server is copied into the task; queue and options are borrowed, which holds because the
    // threads are joined below before this function returns.
    tasks.emplace_back([&queue, &opts, server] { queue.Put(fetchTimeFromNTP(server, opts)); });
  }
  std::vector<ntpResult> answers;
  std::vector<std::string> errors;
  // Each task puts one result, failed or not, so counting the takes is enough to know when to
  // stop. Results come in order of arrival, not of the list.
  for (std::size_t i = 0; i < opts.servers.size(); ++i) {
    ntpResult r = queue.Take();
    if (r.error.empty() && !r.serverTime.IsZero()) {
      if (opts.logger) opts.logger->Infof("Time successfully retrieved from NTP server: %s (offset: %v)", r.source, r.offset);
      answers.push_back(std::move(r));
    } else {
      errors.push_back(r.error);
    }
  }
  for (std::thread& t : tasks) t.join();

  TimeCheck check;
  if (answers.empty()) {
    if (opts.logger) opts.logger->Errorf("Cannot get time from any NTP server. Errors: %v", errors);
    check.worldTime = "Error";
    check.timeDiff = "Error";
    check.worldTimeError = "All NTP servers failed: " + lib::Join(errors, "; ");
    check.timeDiffError = check.worldTimeError;
    return check;
  }
  // Counted before the move hands the vector over; the number includes the two extremes that the
  // average leaves out.
  const std::size_t answered = answers.size();
  const AverageTime avg = calculateAverageTimeExcludingOutliers(std::move(answers), clock, opts.logger);
  if (opts.logger) {
    opts.logger->Infof("Average time calculated from %d NTP servers (after excluding extremes): %s", answered,
                       avg.sources);
  }
  const lib::Duration difference = -avg.offset;
  check.worldTime = lib::FormatRFC3339(avg.worldTime.Local());
  check.timeDiff = timeDifferenceText(difference);
  check.difference = difference;
  return check;
}

}  // namespace kestova::server::diagnostics
