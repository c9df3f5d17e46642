// A JSON value of any kind, for the free-form dynamic data of a pass update.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velrin {

// Holds exactly one of six kinds in a variant; arrays and objects nest further JsonValues.
class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::map<std::string, JsonValue>;  // keys kept in byte order

  JsonValue() = default;  // null
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : value_(b) {}
  JsonValue(double d) : value_(d) {}
  // Ints are stored as doubles, so JsonValue(1) and JsonValue(1.0) hold the same number and
  // compare equal.
  JsonValue(int i) : value_(static_cast<double>(i)) {}
  JsonValue(std::string s) : value_(std::move(s)) {}
  // Without this, a string literal would convert to bool rather than to std::string and become a
  // boolean value.
  JsonValue(const char* s) : value_(std::string(s)) {}
  JsonValue(Array a) : value_(std::move(a)) {}
  JsonValue(Object o) : value_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_number() const { return std::holds_alternative<double>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_array() const { return std::holds_alternative<Array>(value_); }
  bool is_object() const { return std::holds_alternative<Object>(value_); }

  // Each accessor throws std::bad_variant_access when the value holds another kind, so check with
  // the matching is_ test first.
  bool as_bool() const { return std::get<bool>(value_); }
  double as_number() const { return std::get<double>(value_); }
  const std::string& as_string() const { return std::get<std::string>(value_); }
  const Array& as_array() const { return std::get<Array>(value_); }
  const Object& as_object() const { return std::get<Object>(value_); }

  // Equal only when both hold the same kind with equal contents, compared recursively through
  // arrays and objects.
  friend bool operator==(const JsonValue&, const JsonValue&) = default;

 private:
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> value_ = nullptr;
};

}  // namespace velrin
