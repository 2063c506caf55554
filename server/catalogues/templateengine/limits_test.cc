// The bounds on parsing and execution, each on a thread with the 2 MiB
// stack of a handler thread: the engine stops with its own error and the
// process lives on.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>

#include "lib/context.h"
#include "lib/time.h"
#include "server/catalogues/templateengine/budget.h"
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
            "template: test:1:17: executing \"test\" at <$.K>: exceeded maximum memory (67108864 bytes)");
  // What the run wrote is dropped with it.
  EXPECT_EQ(r.out, "");
}

// Values that are never written count too: a text doubled in a variable
// stops at the budget, long before it would take a GiB.
TEST(Limits, ValuesBuiltWithoutOutputStopAtTheBudget) {
  lib::FakeClock still{lib::Time::FromUnix(1'700'000'000)};
  Outcome r = RunOnHandlerStack(R"({{$s := "ab"}}{{range 40}}{{$s = printf "%s%s" $s $s}}{{end}}{{len $s}})", Value(),
                                Limits{.clock = &still});
  EXPECT_EQ(r.status.message(),
            "template: test:1:33: executing \"test\" at <printf>: exceeded maximum memory (67108864 bytes)");
  EXPECT_EQ(r.out, "");

  // The same under a budget of its own: 2^19 bytes fit in 1 MiB beside the
  // half as long text they were made from, 2^20 not.
  for (int rounds : {17, 18}) {
    Outcome fits = RunOnHandlerStack(R"({{$s := "ab"}}{{range )" + std::to_string(rounds) +
                                         R"(}}{{$s = printf "%s%s" $s $s}}{{end}}{{len $s}})",
                                     Value(), Limits{.max_memory = std::size_t{1} << 20, .clock = &still});
    ASSERT_TRUE(fits.status.ok()) << rounds << ": " << fits.status.message();
    EXPECT_EQ(fits.out, std::to_string(std::size_t{2} << rounds));
  }
  Outcome over = RunOnHandlerStack(R"({{$s := "ab"}}{{range 19}}{{$s = printf "%s%s" $s $s}}{{end}})", Value(),
                                   Limits{.max_memory = std::size_t{1} << 20, .clock = &still});
  EXPECT_NE(over.status.message().find("exceeded maximum memory (1048576 bytes)"), std::string::npos)
      << over.status.message();
}

// The output and the values live share one budget; borrowed data counts
// in neither.
TEST(Limits, OutputAndValuesShareTheBudget) {
  const std::string mib(std::size_t{1} << 20, 'k');
  lib::FakeClock still{lib::Time::FromUnix(1'700'000'000)};
  const std::string ten = R"({{$v := printf "%s%s%s%s%s%s%s%s%s%s" .K .K .K .K .K .K .K .K .K .K}})";
  Value::Map m{{"K", Value::StringRef(mib)}};
  Outcome alone = RunOnHandlerStack("{{range 60}}{{$.K}}{{end}}", Value::OwnMap(m), Limits{.clock = &still});
  ASSERT_TRUE(alone.status.ok()) << alone.status.message();
  Outcome shared = RunOnHandlerStack(ten + "{{range 60}}{{$.K}}{{end}}", Value::OwnMap(m), Limits{.clock = &still});
  EXPECT_NE(shared.status.message().find("exceeded maximum memory (67108864 bytes)"), std::string::npos)
      << shared.status.message();
  // A value freed before the output grows leaves its room to it.
  Outcome freed = RunOnHandlerStack("{{if 1}}" + ten + "{{end}}{{range 60}}{{$.K}}{{end}}", Value::OwnMap(m),
                                    Limits{.clock = &still});
  EXPECT_TRUE(freed.status.ok()) << freed.status.message();
}

// A function that works for long asks after the limits itself, and the
// render then ends with the engine's own error.
TEST(Limits, ALongFunctionCallStopsAtTheRunTime) {
  SteppingClock clock;
  FuncMap funcs;
  funcs["spin"] = {{}, false, [](std::span<const Value>) -> lib::Result<Value> {
                     for (;;) CheckRender();
                   }};
  funcs["fill"] = {{Param::kInt}, false, [](std::span<const Value> a) -> lib::Result<Value> {
                     CheckRender(static_cast<std::size_t>(a[0].as_int()));
                     return Value::String(std::string(static_cast<std::size_t>(a[0].as_int()), 'x'));
                   }};
  Outcome r;
  OnStack(kHandlerStack, [&] {
    Template t("test", funcs, MissingKey::kDefault, Limits{.clock = &clock});
    r.status = t.Parse("a{{spin}}");
    if (r.status.ok()) r.status = t.Execute(Value(), r.out);
  });
  EXPECT_EQ(r.status.message(), "template: test:1:3: executing \"test\" at <spin>: exceeded maximum run time (10s)");
  EXPECT_EQ(r.out, "");

  OnStack(kHandlerStack, [&] {
    Template t("test", funcs, MissingKey::kDefault, Limits{.max_memory = 1000});
    ASSERT_TRUE(t.Parse("{{len (fill 500)}} {{fill 2000}}").ok());
    r.out.clear();
    r.status = t.Execute(Value(), r.out);
  });
  EXPECT_EQ(r.status.message(),
            "template: test:1:21: executing \"test\" at <fill>: exceeded maximum memory (1000 bytes)");
  // Outside a render the checks do nothing.
  CheckRender(std::size_t{1} << 62);
}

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
