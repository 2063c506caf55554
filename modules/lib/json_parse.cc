// The JSON reader: nlohmann's SAX parser feeding our own value type, so the
// heavy header stays inside this one file.
#include <nlohmann/json.hpp>

#include "lib/format.h"
#include "lib/json.h"
#include "lib/text.h"

namespace kestova::json {
namespace {

constexpr std::size_t kMaxDepth = 512;

class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value()); }
  bool boolean(bool v) override { return Put(Value(v)); }
  bool number_integer(number_integer_t v) override {
    return Put(Value(static_cast<std::int64_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) return Put(Value(static_cast<std::int64_t>(v)));
    return Put(Value(static_cast<double>(v)));
  }
  bool number_float(number_float_t v, const string_t&) override { return Put(Value(v)); }
  bool string(string_t& v) override { return Put(Value(std::move(v))); }
  bool binary(binary_t&) override { return Put(Value()); }

  bool start_object(std::size_t) override { return Open(Value(Value::Object{})); }
  bool key(string_t& k) override {
    stack_.back()->as_object().emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return Open(Value(Value::Array{})); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Keep the parser's own explanation of the fault, without its exception
    // prefix and without the excerpt of the text it read: parsed texts may
    // hold secrets, and this message can reach a log or a reply.
    if (auto at = what.find("parse error"); at != std::string::npos) {
      if (auto colon = what.find(": ", at); colon != std::string::npos) what = what.substr(colon + 2);
    }
    if (auto excerpt = what.find("; last read:"); excerpt != std::string::npos) what.resize(excerpt);
    error_ = lib::Errorf("invalid JSON at offset %d: %s", position > 0 ? position - 1 : 0, what);
    return false;
  }

  Value TakeRoot() { return std::move(root_); }
  const std::optional<lib::Error>& error() const { return error_; }

 private:
  // Where the next value goes: the root, the last member's value, or a new
  // array element.
  Value* Slot() {
    if (stack_.empty()) return &root_;
    Value* top = stack_.back();
    if (top->is_object()) return &top->as_object().back().second;
    top->as_array().emplace_back();
    return &top->as_array().back();
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Value container) {
    if (stack_.size() >= kMaxDepth) {
      error_ = lib::Error("invalid JSON: nesting too deep");
      return false;
    }
    Value* slot = Slot();
    *slot = std::move(container);
    stack_.push_back(slot);
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::optional<lib::Error> error_;
};

}  // namespace

namespace {
lib::Result<Value> ParseImpl(std::string_view text, bool strict) {
  std::string cleaned;
  if (!lib::IsValidUTF8(text)) {
    cleaned = lib::ToValidUTF8(text);
    text = cleaned;
  }
  Builder b;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                   nlohmann::json::input_format_t::json, strict, false);
  } catch (const std::exception& e) {
    return lib::Errorf("invalid JSON: %s", e.what());
  }
  if (!ok || b.error()) {
    if (b.error()) return *b.error();
    return lib::Error("invalid JSON");
  }
  return b.TakeRoot();
}
}  // namespace

lib::Result<Value> Parse(std::string_view text) { return ParseImpl(text, true); }
lib::Result<Value> ParseFirst(std::string_view text) { return ParseImpl(text, false); }

}  // namespace kestova::json
