// A small compact JSON writer for the engine's own documents (status file, diagnostics snapshot),
// whose member order is fixed by hand. Keys are our own names and are written unescaped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace engine::json {

// append_string() writes a quoted string, escaping quotes, backslashes and control characters.
void append_string(std::string& out, std::string_view text);
// append_double() and append_float() write the shortest text that reads back as the same value; a
// value that is not finite is written as null.
void append_double(std::string& out, double value);
void append_float(std::string& out, float value);

// One object being written into `out`: members are separated by commas as they are added.
class Object {
 public:
  explicit Object(std::string& out) : out_(out) { out_ += '{'; }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  // key() starts a member whose value the caller appends next.
  std::string& key(std::string_view name);

  void text(std::string_view name, std::string_view value) { append_string(key(name), value); }
  void opt_text(std::string_view name, const std::optional<std::string>& value);
  void u64(std::string_view name, std::uint64_t value) { key(name) += std::to_string(value); }
  void i64(std::string_view name, std::int64_t value) { key(name) += std::to_string(value); }
  void opt_u64(std::string_view name, const std::optional<std::uint64_t>& value);
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }
  void number(std::string_view name, double value) { append_double(key(name), value); }
  void opt_float(std::string_view name, const std::optional<float>& value);

  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace engine::json
