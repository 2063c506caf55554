// The bounds on parsing and execution, each on a thread with the 2 MiB
// stack of a handler thread: the engine stops with its own error and the
// process lives on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "lib/context.h"
#include "lib/time.h"
#include "server/catalogues/templateengine/template.h"
#include "testutil/sanitizers.h"

namespace kestova::templateengine {
namespace {

// A handler thread's stack. The sanitizers' frames are several times the
// size of a release build's (redzones, shadow bookkeeping), so their builds
// run the same depths on a proportionally larger stack.
constexpr std::size_t kHandlerStack = std::size_t{2 << 20} * (testutil::kSanitized ? 8 : 1);

// Runs fn on a new thread with a stack of `size` bytes and joins it.
void OnStack(std::size_t size, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

struct Outcome {
  std::string out;
  lib::Status status;
};

Outcome RunOnHandlerStack(std::string_view text, const Value& data = Value(), Limits limits = {}) {
  Outcome r;
  OnStack(kHandlerStack, [&] {
    Template t("test", {}, MissingKey::kDefault, limits);
    r.status = t.Parse(text);
    if (r.status.ok()) r.status = t.Execute(data, r.out);
  });
  return r;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string NestedIfs(int n) { return Repeat("{{if 1}}", n) + "x" + Repeat("{{end}}", n); }
std::string NestedParens(int n) { return "{{" + Repeat("(", n) + "1" + Repeat(")", n) + "}}"; }

TEST(Limits, NestingUpToTheLimitRuns) {
  for (const std::string& text : {NestedIfs(1000), NestedParens(1000)}) {
    Outcome r = RunOnHandlerStack(text);
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_TRUE(r.out == "x" || r.out == "1");
  }
}

TEST(Limits, NestingOverTheLimitIsAParseError) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"blocks", NestedIfs(1001)},
      {"parentheses", NestedParens(1001)},
      {"a MiB of parentheses", "{{" + std::string(1 << 20, '(')},
  };
  for (const Case& c : cases) {
    Outcome r = RunOnHandlerStack(c.text);
    EXPECT_EQ(r.status.message(), "template: test:1: exceeded maximum nesting depth (1000)") << c.name;
  }
}

TEST(Limits, RecursiveTemplateStops) {
  Outcome r = RunOnHandlerStack(R"({{define "x"}}{{template "x"}}{{end}}{{template "x"}})");
  EXPECT_EQ(r.status.message(),
            "template: test:1:16: executing \"x\" at <{{template \"x\"}}>: exceeded maximum template depth (1000)");
}

// Blocks count with the template calls, so that deep templates calling each
// other stay within the stack.
TEST(Limits, DeepBlocksInRecursiveTemplatesStop) {
  Outcome r = RunOnHandlerStack(R"({{define "x"}})" + NestedIfs(500) + R"({{template "x"}}{{end}}{{template "x"}})");
  EXPECT_NE(r.status.message().find("exceeded maximum template depth (1000)"), std::string::npos) << r.status.message();
}

TEST(Limits, OutputOver64MiBStops) {
  Value::Map m{{"K", Value::String(std::string(1024, 'k'))}};
  // A clock that stands still keeps the run-time limit out of a slow build.
  lib::FakeClock still{lib::Time::FromUnix(1'700'000'000)};
  Outcome r = RunOnHandlerStack("{{range 70000}}{{$.K}}{{end}}", Value::OwnMap(std::move(m)), Limits{.clock = &still});
  EXPECT_EQ(r.status.message(),
            "template: test:1:17: executing \"test\" at <$.K>: exceeded maximum output size (67108864 bytes)");
  EXPECT_LE(r.out.size(), std::size_t{64} << 20);
  EXPECT_GT(r.out.size(), std::size_t{63} << 20);
}

// A clock that moves on a millisecond each time it is read.
class SteppingClock final : public lib::Clock {
 public:
  lib::Time Now() const override {
    now_ = now_.Add(std::chrono::milliseconds(1));
    return now_;
  }
  bool SleepUntil(const lib::Time&, const lib::Context&) const override { return true; }

 private:
  mutable lib::Time now_ = lib::Time::FromUnix(1700000000);
};

TEST(Limits, RunOver10SecondsStops) {
  SteppingClock clock;
  Limits limits;
  limits.clock = &clock;
  Outcome r = RunOnHandlerStack("{{range 1000000000}}{{end}}", Value(), limits);
  EXPECT_EQ(r.status.message(),
            "template: test:1:2: executing \"test\" at <{{range 1000000000}}{{end}}>: exceeded maximum run time (10s)");
}

TEST(Limits, RunWithinTheTimeCompletes) {
  SteppingClock clock;
  Limits limits;
  limits.clock = &clock;
  Outcome r = RunOnHandlerStack("{{range 1000}}.{{end}}", Value(), limits);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.out.size(), 1000u);
}

}  // namespace
}  // namespace kestova::templateengine
