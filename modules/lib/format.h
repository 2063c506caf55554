// printf-style formatting with the system's placeholder rules.
//
//   lib::Sprintf("Cleaned up %d inactive transactions (%d minutes)", n, m);
//   lib::Errorf("failed to open database: %w", cause);   // keeps the cause
//
// Verbs: %s and %v (natural text form: texts as they are, integers in
// decimal, doubles in shortest form with exponent from 1e6 or below 1e-4,
// booleans true/false, errors as their message, durations as "1m2.5s", times
// as "2006-01-02 15:04:05.999999999 -0700 MST", lists as "[a b]"), %d, %x,
// %X, %o, %b, %c, %U, %q (quoted text), %t, %f, %e, %g with precision, %w
// (the cause's message), %T (the value's type name) and %%. Flags "-", "+",
// "0", " " and "#", widths and precisions work as in C; a width or precision
// above 1000000 prints "%!(BADWIDTH)" or "%!(BADPREC)" and is left out. A verb without an
// argument prints "%!d(MISSING)", surplus arguments "%!(EXTRA ...)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::lib {

// One formatting argument, type-erased. Views refer to the caller's values,
// which live until the formatting call returns.
struct FmtArg {
  enum class Kind : std::uint8_t {
    kBool, kInt, kUint, kDouble, kString, kError, kDuration, kTime, kText, kPointer,
    kNil  // no value at all: "<nil>" under %v, a bad verb under any other
  };
  Kind kind = Kind::kString;
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double d;
    const void* p;
  };
  const Error* err = nullptr;  // kError
  Time time;                   // kTime
  std::string_view type_name;  // for %T

  FmtArg() : i(0) {}

  // kString and kError: the text; kText: the value's natural text form.
  std::string_view str() const { return owns_ ? std::string_view(owned_) : view_; }
  void SetView(std::string_view v) { view_ = v; owns_ = false; }
  void SetOwned(std::string v) { owned_ = std::move(v); owns_ = true; }

 private:
  std::string_view view_;
  std::string owned_;  // for values formatted eagerly
  bool owns_ = false;
};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

template <class T>
FmtArg MakeFmtArg(const T& v);

namespace internal {
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

std::string FormatImpl(std::string_view format, const FmtArg* args, std::size_t n,
                       const Error** wrapped);
std::string NaturalText(const FmtArg& a);
}  // namespace internal

template <class T>
FmtArg MakeFmtArg(const T& v) {
  FmtArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = FmtArg::Kind::kBool; a.b = v; a.type_name = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FmtArg::Kind::kString; a.SetOwned(std::string(1, v)); a.type_name = "string";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FmtArg::Kind::kInt; a.i = v; a.type_name = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FmtArg::Kind::kUint; a.u = v; a.type_name = "uint";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FmtArg::Kind::kInt; a.i = static_cast<std::int64_t>(v); a.type_name = "int";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FmtArg::Kind::kDouble; a.d = v; a.type_name = "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = FmtArg::Kind::kString; a.SetView(std::string_view(v)); a.type_name = "string";
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = FmtArg::Kind::kError; a.err = &v; a.SetView(v.message()); a.type_name = "*errors.errorString";
  } else if constexpr (std::is_same_v<D, Status>) {
    if (v.ok()) {
      a.kind = FmtArg::Kind::kText; a.SetView("<nil>"); a.type_name = "<nil>";
    } else {
      a.kind = FmtArg::Kind::kError; a.err = &v.error(); a.SetView(v.error().message());
      a.type_name = "*errors.errorString";
    }
  } else if constexpr (internal::IsDuration<D>::value) {
    a.kind = FmtArg::Kind::kDuration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.type_name = "time.Duration";
  } else if constexpr (std::is_same_v<D, Time>) {
    a.kind = FmtArg::Kind::kTime; a.time = v; a.type_name = "time.Time";
  } else if constexpr (HasStringMethod<D>) {
    a.kind = FmtArg::Kind::kText; a.SetOwned(v.String()); a.type_name = "stringer";
  } else if constexpr (internal::IsVector<D>::value) {
    a.kind = FmtArg::Kind::kText;
    std::string text = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) text += ' ';
      first = false;
      text += internal::NaturalText(MakeFmtArg(e));
    }
    text += ']';
    a.SetOwned(std::move(text));
    a.type_name = "slice";
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FmtArg::Kind::kPointer; a.p = static_cast<const void*>(v); a.type_name = "pointer";
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted");
  }
  return a;
}

// Formats `format` with the arguments.
template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return internal::FormatImpl(format, nullptr, 0, nullptr);
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    return internal::FormatImpl(format, a, sizeof...(Args), nullptr);
  }
}

// Formats an error message; the first argument printed with %w becomes the
// new error's cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const Error* wrapped = nullptr;
  std::string text;
  if constexpr (sizeof...(Args) == 0) {
    text = internal::FormatImpl(format, nullptr, 0, &wrapped);
  } else {
    const FmtArg a[] = {MakeFmtArg(args)...};
    text = internal::FormatImpl(format, a, sizeof...(Args), &wrapped);
  }
  if (wrapped != nullptr) return Error(std::move(text), *wrapped);
  return Error(std::move(text));
}

// "context: cause", keeping the cause.
Error Wrap(std::string_view context, const Error& cause);

}  // namespace kestova::lib
