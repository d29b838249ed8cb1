/*
 * Overwrites the port field of ICE candidate lines: poll_event() edits a local candidate in place
 * inside the event it took from the wrapped transport, and add_remote_candidate() passes remote
 * ones through the same text function.
 */
#include "blackhole_candidates.hpp"

#include <vector>

namespace engine {

std::string blackhole_candidate(std::string_view candidate) {
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = candidate.find(' ', start);
    if (space == std::string_view::npos) {
      tokens.push_back(candidate.substr(start));
      break;
    }
    tokens.push_back(candidate.substr(start, space - start));
    start = space + 1;
  }
  if (tokens.size() < 6 || tokens[0].size() < 10 || !tokens[0].starts_with("candidate:")) {
    return std::string(candidate);
  }
  // Counting from 0, token 5 is the port, after foundation, component, transport, priority and
  // address.
  tokens[5] = "9";
  std::string out;
  out.reserve(candidate.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i > 0) out += ' ';
    out += tokens[i];
  }
  return out;
}

std::optional<node::TransportEvent> BlackholeCandidates::poll_event() {
  auto event = inner().poll_event();
  if (event) {
    if (auto* local = std::get_if<node::TransportEvent::LocalCandidate>(&event->value)) {
      local->candidate = blackhole_candidate(local->candidate);
    }
  }
  return event;
}

}  // namespace engine
