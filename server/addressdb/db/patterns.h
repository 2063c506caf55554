// The compiled patterns of the normal forms and the free-text parser (RE2
// syntax, leftmost-first; "\d", "\s" and "\b" are ASCII-only), built once.
#pragma once

#include <re2/re2.h>

#include <array>

namespace kestova::addressdb::internal {

struct Patterns {
  RE2 delimiter{"[,;]"};
  std::array<RE2, 7> postal_codes{{
      RE2(R"(\b(\d{3}\s?\d{2})\b)"),
      RE2(R"(\b(\d{2}-\d{3})\b)"),
      RE2(R"(\b([A-Z]{1,2}-?\d{4,5})\b)"),
      RE2(R"(\b(\d{4,5})\b)"),
      RE2(R"(\b(\d{4}\s?[A-Z]{2})\b)"),
      RE2(R"(\b([A-Z]\d[A-Z]\s?\d[A-Z]\d)\b)"),
      RE2(R"(\b(\d{5}(-\d{4})?)\b)"),
  }};
  RE2 house_number{R"((?i)(?:č\.?\s*p\.?\s*|čp\s*)?(\d+)\s*([a-zA-Z])?(?:\s*/\s*(\d+)\s*([a-zA-Z])?)?$)"};
  RE2 city_like{R"((?i)^[a-záčďéěíňóřšťúůýž]+\s*\d+$)"};
  RE2 punctuation{R"([^\p{L}\p{N}\s])"};
  RE2 whitespace{R"(\s+)"};
};

const Patterns& GetPatterns();

}  // namespace kestova::addressdb::internal
