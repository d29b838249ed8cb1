/*
 * Turns the result of a STUN binding request into a server-reflexive candidate whose related
 * address is the local one.
 */
#include "rtc/ice/gathering.hpp"

namespace rtc::ice {

base::Result<std::optional<Candidate>> server_reflexive_from(const stun::BindingResult& result, std::string url) {
  if (!result.mapped) return base::io_error(result.error.empty() ? "stun binding failed" : result.error);
  // An unchanged address means no translation was seen, so the result is a success without a
  // candidate.
  if (*result.mapped == result.local) return std::optional<Candidate>{};
  CandidateConfig c;
  c.network = "udp";
  c.address = result.mapped->ip_string();
  c.port = result.mapped->port();
  c.related_address = result.local.ip_string();
  c.related_port = result.local.port();
  c.url = std::move(url);
  ORV_ASSIGN_OR_RETURN(Candidate candidate, make_server_reflexive_candidate(c));
  return std::optional<Candidate>(std::move(candidate));
}

}  // namespace rtc::ice
