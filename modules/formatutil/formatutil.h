// Size and time-span texts for the administration pages.
//
//   formatutil::Bytes(1536)                       -> "1.5 KiB"
//   formatutil::Duration(std::chrono::seconds(61)) -> "1 minuta, 1 sekunda"
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestova::formatutil {

// A byte count in powers of 1024: "1023 B", "1.0 KiB", ..., "16.0 EiB".
std::string Bytes(std::uint64_t count);

// A time span in Czech words, days down to seconds: "2 dny, 3 hodiny, 4 minuty".
// Spans under one second and negative spans give "".
std::string Duration(std::chrono::nanoseconds span);

// Appends "<amount> <form>" with the Czech plural form for the amount;
// amounts below 1 append nothing.
void appendDurationPart(std::vector<std::string>& parts, std::int64_t amount, std::string_view one,
                        std::string_view two_to_four, std::string_view five_and_more);

}  // namespace kestova::formatutil
