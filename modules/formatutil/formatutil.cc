/*
 * Turns byte counts and time spans into display text. Bytes picks a binary unit by repeated
 * division; Duration splits a span into days, hours, minutes and seconds and lets
 * appendDurationPart choose the Czech word form.
 */
#include "formatutil/formatutil.h"

#include "lib/format.h"
#include "lib/text.h"

namespace kestova::formatutil {

std::string Bytes(std::uint64_t count) {
  constexpr std::uint64_t kUnit = 1024;
  if (count < kUnit) return lib::Sprintf("%d B", count);
  std::uint64_t div = kUnit;
  int exp = 0;
  // The largest 64-bit count leaves exp at 5, so the unit index stays within the six letters.
  // 1048575 / 1024 = 1023 skips the loop, hence "1024.0 KiB" rather than a step up to MiB.
  for (std::uint64_t n = count / kUnit; n >= kUnit; n /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return lib::FormatFixed(static_cast<double>(count) / static_cast<double>(div), 1) + " " +
         "KMGTPE"[exp] + "iB";
}

void appendDurationPart(std::vector<std::string>& parts, std::int64_t amount, std::string_view one,
                        std::string_view two_to_four, std::string_view five_and_more) {
  if (amount < 1) return;
  if (amount == 1) {
    parts.push_back(lib::Sprintf("1 %s", one));
  } else if (amount <= 4) {
    parts.push_back(lib::Sprintf("%d %s", amount, two_to_four));
  } else {
    parts.push_back(lib::Sprintf("%d %s", amount, five_and_more));
  }
}

std::string Duration(std::chrono::nanoseconds span) {
  using namespace std::chrono;
  // Integer division truncates toward zero and remainders keep the span's
  // sign, so negative spans produce no positive part.
  const std::int64_t days = span / hours(24);
  // For 90061 seconds: 25 hours % 24 = 1, after one whole day.
  const std::int64_t hrs = (span / hours(1)) % 24;
  const std::int64_t mins = (span / minutes(1)) % 60;
  const std::int64_t secs = (span / seconds(1)) % 60;
  std::vector<std::string> parts;
  appendDurationPart(parts, days, "den", "dny", "dnů");
  appendDurationPart(parts, hrs, "hodina", "hodiny", "hodin");
  appendDurationPart(parts, mins, "minuta", "minuty", "minut");
  // A zero amount still appends nothing, so an empty span gives an empty text.
  if (secs > 0 || parts.empty()) appendDurationPart(parts, secs, "sekunda", "sekundy", "sekund");
  return lib::Join(parts, ", ");
}

}  // namespace kestova::formatutil
