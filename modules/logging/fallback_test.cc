/*
 * Checks both routes of the logging helpers: with nullptr the formatted line goes to standard
 * error behind a timestamp, and with a logger it goes to that logger alone. Standard error is
 * captured through a file in a temporary directory and read back with Take().
 */
#include "logging/fallback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "testutil/testutil.h"

namespace kestova::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Fallback, WithoutLoggerEveryLevelGoesToStderrWithTheTime) {
  testutil::TempDir dir;
  testutil::StderrCapture err(dir.Path("stderr"));
  logging::Debugf(nullptr, "[DEBUG] step %d of %s", 1, "init");
  logging::Infof(nullptr, "Using %s", "/data");
  logging::Errorf(nullptr, "failed: %v", lib::Error("boom"));
  // StderrLine takes finished text, not a format, so the percent sign comes out as it is.
  StderrLine("plain 100%");
  const std::string text = err.Take();

  // regex_match must cover the whole text, so an extra line or a missing line end fails too.
  const std::regex want(
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} \\[DEBUG\\] step 1 of init\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} Using /data\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} failed: boom\n"
      "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} plain 100%\n");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST(Fallback, WithLoggerLinesGoToItAtTheirLevel) {
  testutil::TempDir dir;
  auto log = testutil::CapturedLogger::New(kInfo);
  testutil::StderrCapture err(dir.Path("stderr"));
  logging::Debugf(log.logger.get(), "hidden %d", 1);
  logging::Infof(log.logger.get(), "shown %d", 2);
  logging::Errorf(log.logger.get(), "failed: %v", lib::Error("boom"));
  // Nothing may reach standard error here, not even the debug line that the logger's kInfo level
  // drops.
  EXPECT_EQ(err.Take(), "");

  const std::string text = log.text();
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
  EXPECT_THAT(text, HasSubstr("shown 2"));
  EXPECT_THAT(text, HasSubstr("failed: boom"));
  EXPECT_EQ(log.logger->GetErrorCount(), 1);
}

TEST(Fallback, SourceIsTheCaller) {
  auto out = std::make_shared<testutil::CaptureWriter>();
  LoggerOptions opts;
  opts.LogFileName = "test.log";
  opts.ConsoleOutput = true;
  opts.ConsoleWriter = out;
  opts.AddSource = true;
  auto logger = Logger::New(opts);
  ASSERT_TRUE(logger.ok()) << logger.error().message();
  logging::Infof(logger->get(), "here");
  // Must stay directly below the Infof call, as it works out that call's line by subtracting 1.
  const int line = __LINE__ - 1;
  EXPECT_THAT(out->text(), HasSubstr("(fallback_test.cc:" + std::to_string(line) + ")"));
}

}  // namespace
}  // namespace kestova::logging
