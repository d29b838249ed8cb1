/*
 * Resolves a key name to its KeyCode by a linear scan of one fixed table. Matching is exact and
 * case-sensitive, so "enter" is found and "Enter" is not, and an unknown name gives nullopt.
 */
#include "protocol/key_names.hpp"

namespace protocol {

namespace {

struct NamedKey {
  std::string_view name;
  KeyCode code;
};

// "win" names the super (logo) key: it is what models and MCP clients send for it, so it stays.
constexpr NamedKey kKeys[] = {
    {"escape", {0x01, false}}, {"enter", {0x1C, false}}, {"tab", {0x0F, false}},   {"backspace", {0x0E, false}},
    {"delete", {0x53, true}},  {"home", {0x47, true}},   {"end", {0x4F, true}},    {"pageup", {0x49, true}},
    {"pagedown", {0x51, true}}, {"up", {0x48, true}},    {"down", {0x50, true}},   {"left", {0x4B, true}},
    {"right", {0x4D, true}},   {"space", {0x39, false}}, {"alt", {0x38, false}},   {"ctrl", {0x1D, false}},
    {"shift", {0x2A, false}},  {"win", {0x5B, true}},    {"f1", {0x3B, false}},    {"f2", {0x3C, false}},
    {"f3", {0x3D, false}},     {"f4", {0x3E, false}},    {"f5", {0x3F, false}},    {"f6", {0x40, false}},
    {"f7", {0x41, false}},     {"f8", {0x42, false}},    {"f9", {0x43, false}},    {"f10", {0x44, false}},
    {"f11", {0x57, false}},    {"f12", {0x58, false}},
};

}  // namespace

std::optional<KeyCode> key_named(std::string_view name) {
  for (const NamedKey& key : kKeys) {
    if (key.name == name) return key.code;
  }
  return std::nullopt;
}

// An alias wins over a built-in name, and the first matching alias decides. Its target is looked
// up in the fixed table only, so aliases do not chain, and an alias with an unknown target gives
// nullopt.
std::optional<KeyCode> key_named(std::string_view name, std::span<const KeyAlias> aliases) {
  for (const KeyAlias& alias : aliases) {
    if (alias.alias == name) return key_named(alias.name);
  }
  return key_named(name);
}

}  // namespace protocol
