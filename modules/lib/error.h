// Errors as values.
//
// An `Error` is a message with an optional wrapped cause. Wrapping adds a
// short lower-case context in front of the cause's text and keeps the cause
// reachable, so callers can test for a particular error anywhere in the chain:
//
//   const lib::Error kNotAvailable("database not available");
//
//   lib::Status Open() {
//     if (auto st = CreateBuckets(); !st.ok())
//       return lib::Errorf("failed to open database: %w", st.error());
//     return {};
//   }
//
//   if (lib::Is(st, kNotAvailable)) ...
//
// `Status` is success or one error; `Result<T>` a value or one error. Both are
// [[nodiscard]]. No exception leaves the modules that use these types.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestova::lib {

class Error {
 public:
  // A leaf error with this message.
  explicit Error(std::string message);
  // An error whose message is `message` and whose cause is `cause`; the
  // message normally already holds the cause's text ("context: cause").
  Error(std::string message, Error cause);

  const std::string& message() const { return node_->message; }
  // The wrapped cause, or nullptr for a leaf.
  const Error* cause() const { return node_->cause.get(); }

  // True when both refer to the same error value (copies share identity).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// True when `err` or any error it wraps is `target` (identity, not text).
bool Is(const Error& err, const Error& target);

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  Status(Error err) : err_(std::make_shared<Error>(std::move(err))) {}  // NOLINT

  bool ok() const { return err_ == nullptr; }
  // Only valid when !ok().
  const Error& error() const { return *err_; }
  // The error's message, "" on success.
  std::string message() const { return err_ ? err_->message() : std::string(); }

 private:
  std::shared_ptr<const Error> err_;
};

inline bool Is(const Status& st, const Error& target) { return !st.ok() && Is(st.error(), target); }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT
  Result(Error err) : v_(std::move(err)) {}      // NOLINT
  Result(Status st) : v_(st.error()) {}          // NOLINT: only for failed statuses

  bool ok() const { return v_.index() == 0; }
  const Error& error() const { return std::get<1>(v_); }
  Status status() const { return ok() ? Status() : Status(error()); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kestova::lib
