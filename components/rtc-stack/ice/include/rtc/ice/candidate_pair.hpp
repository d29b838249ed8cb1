// Candidate pair states, priorities and statistics (RFC 8445 sections 6.1.2.3 and 6.1.2.6).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace rtc::ice {

enum class PairState : std::uint8_t { Frozen, Waiting, InProgress, Succeeded, Failed };
const char* to_string(PairState state);  // "frozen", "waiting", "in-progress", "succeeded", "failed"

// pair_priority() is 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D ? 1 : 0), G the controlling side's candidate
// priority and D the controlled side's.
std::uint64_t pair_priority(std::uint32_t controlling, std::uint32_t controlled);

struct CandidatePairStats {
  std::string local_candidate_id;
  std::string remote_candidate_id;
  PairState state = PairState::Frozen;
  bool nominated = false;
  std::uint64_t priority = 0;
  std::uint64_t requests_sent = 0;        // checks and consent requests, retransmissions included
  std::uint64_t requests_received = 0;    // authenticated requests
  std::uint64_t responses_sent = 0;
  std::uint64_t responses_received = 0;   // authenticated success responses
  std::optional<std::chrono::microseconds> current_round_trip_time;
  std::chrono::microseconds total_round_trip_time{0};
  std::uint64_t round_trip_time_measurements = 0;
  std::optional<base::Instant> last_request_sent;
  std::optional<base::Instant> last_response_received;
};

}  // namespace rtc::ice
