/*
 * Compares Bytes and Duration with tables of expected texts, chosen around unit changes, rounding
 * and the Czech plural forms.
 */
#include "formatutil/formatutil.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestova::formatutil {
namespace {

using namespace std::chrono;

// 1023 and 1024 bracket the first unit change. 1000000000 / 1048576 is about 953.67, shown as
// 953.7.
TEST(Bytes, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25 rounds to even
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1000000000, "953.7 MiB"},
      {1ULL << 40, "1.0 TiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(Bytes(n), want) << n;
}

// Fractions of a second are dropped: 21 minutes and 900 ms give "21 minut". Units that come to
// zero are left out, as in "5 dnů, 22 hodin".
TEST(Duration, Table) {
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds(0), ""},
      {milliseconds(500), ""},
      {-seconds(90), ""},
      {seconds(1), "1 sekunda"},
      {seconds(59), "59 sekund"},
      {seconds(61), "1 minuta, 1 sekunda"},
      {hours(1), "1 hodina"},
      {hours(24 * 2 + 3) + minutes(4), "2 dny, 3 hodiny, 4 minuty"},
      {hours(25) + minutes(1) + seconds(1), "1 den, 1 hodina, 1 minuta, 1 sekunda"},
      {hours(5 * 24 + 22), "5 dnů, 22 hodin"},
      {minutes(21) + milliseconds(900), "21 minut"},
      {seconds(3), "3 sekundy"},
  };
  for (const auto& [span, want] : cases) EXPECT_EQ(Duration(span), want) << span.count();
}

}  // namespace
}  // namespace kestova::formatutil
