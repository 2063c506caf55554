// main() of every test program: tests see one fixed local zone (Central
// European, with its DST rules) whether they run under CTest or by hand.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

int main(int argc, char** argv) {
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
