#include "json_text.hpp"

#include "jsonio/text_reader.hpp"

namespace dev_server {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scanner over text that is known to be valid JSON: no recursion, so any nesting depth is safe.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ >= text_.size(); }
  char peek() const { return done() ? '\0' : text_[pos_]; }
  void skip_space() {
    while (!done() && is_space(text_[pos_])) ++pos_;
  }
  bool take(char c) {
    skip_space();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // string() passes a string token (the scanner stands on its opening quote) and returns it with quotes.
  std::string_view string() {
    const std::size_t start = pos_++;
    while (!done() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    pos_ = std::min(pos_ + 1, text_.size());
    return text_.substr(start, pos_ - start);
  }

  // value() passes one value of any kind and returns its text.
  std::string_view value() {
    skip_space();
    const std::size_t start = pos_;
    if (peek() == '"') return string();
    if (peek() == '{' || peek() == '[') {
      std::size_t depth = 0;
      while (!done()) {
        const char c = text_[pos_];
        if (c == '"') {
          string();
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) break;
      }
    } else {
      while (!done() && text_[pos_] != ',' && text_[pos_] != '}' && text_[pos_] != ']' && !is_space(text_[pos_])) ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// key_is(): whether a key token (with its quotes) names `key`; escaped keys are decoded first.
bool key_is(std::string_view token, std::string_view key) {
  const std::string_view inner = token.substr(1, token.size() >= 2 ? token.size() - 2 : 0);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  jsonio::TextReader reader(token);
  const auto decoded = reader.read_string();
  return decoded.ok() && *decoded == key;
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view object, std::string_view key) {
  Scanner scan(object);
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string_view> found;
  while (true) {
    scan.skip_space();
    if (scan.peek() != '"') return found;  // the closing brace of an empty object
    const std::string_view name = scan.string();
    if (!scan.take(':')) return found;
    const std::string_view value = scan.value();
    if (key_is(name, key)) found = value;
    if (!scan.take(',')) return found;
  }
}

}  // namespace dev_server
