/*
 * Loads a file whole, parses it as JSON and picks one string member from the top-level object.
 * Every failure on that path gives the same empty result, so callers cannot tell them apart.
 */
#include "host_file.hpp"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace drovik {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses keep this from declaring a function; an empty file gives an empty
  // string, not nullopt.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

namespace {

std::optional<std::string> read_string_member(const std::filesystem::path& path, const char* member) {
  const auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  // The strict reader refuses text that is not UTF-8 as well as text that is not JSON.
  auto doc = jsonio::parse_value(*bytes);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const auto it = doc->find(member);
  // A null or numeric member counts as absent.
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> read_host_state(const std::filesystem::path& path) {
  return read_string_member(path, "host_state");
}

std::optional<std::string> read_host_device_id(const std::filesystem::path& path) {
  return read_string_member(path, "device_id");
}

}  // namespace drovik
