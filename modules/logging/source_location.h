// The position of a logging call: std::source_location where the standard
// library has it, else the same members from the compiler's __builtin_FILE,
// __builtin_LINE and __builtin_FUNCTION (clang 14 with libstdc++ 12, whose
// std::source_location needs a builtin that clang lacks).
#pragma once

#include <cstdint>
#include <source_location>

namespace kestova::logging {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  // As a default argument, the position of the call that takes the default.
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    return l;
  }
  constexpr SourceLocation() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};
#endif

}  // namespace kestova::logging
