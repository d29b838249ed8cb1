/*
 * Checks an RTCConfiguration and derives a few settings from it. Validation runs on a copy of the
 * ICE servers whose URLs went through cut_stun_query, so the caller's configuration stays as
 * written, and the first error ends it. A server counts as valid when its URLs parse together with
 * its credentials.
 */
#include "peerlink/configuration.hpp"

#include "peerlink/setting_engine.hpp"

namespace peerlink {

base::Result<std::vector<rtc::ice::IceUrl>> RTCIceServer::parsed_urls() const {
  return rtc::ice::parse_server_urls(urls, username, credential);
}

base::Status RTCIceServer::validate() const {
  auto parsed = parsed_urls();
  if (!parsed.ok()) return parsed.error();
  return {};
}

// Moves out of the object it is called on, so callers must go on with the returned value.
RTCConfiguration RTCConfiguration::set_ice_servers(std::vector<RTCIceServer> servers) && {
  ice_servers = std::move(servers);
  return std::move(*this);
}

std::vector<RTCIceServer> servers_without_stun_queries(const std::vector<RTCIceServer>& servers) {
  std::vector<RTCIceServer> out = servers;
  for (auto& server : out) {
    for (auto& url : server.urls) url = rtc::ice::cut_stun_query(url);
  }
  return out;
}

base::Status validate_configuration(const RTCConfiguration& configuration) {
  const std::vector<RTCIceServer> servers = servers_without_stun_queries(configuration.ice_servers);
  for (const auto& server : servers) ORV_TRY(server.validate());
  // One TURN URL on any server is enough; an empty server list fails here.
  if (configuration.ice_transport_policy == RTCIceTransportPolicy::Relay) {
    bool has_turn = false;
    for (const auto& server : servers) {
      ORV_ASSIGN_OR_RETURN(auto parsed, server.parsed_urls());
      for (const auto& url : parsed) has_turn = has_turn || url.is_turn();
      if (has_turn) break;
    }
    if (!has_turn) {
      return base::invalid_input("Relay-only ICE transport policy configured, but no TURN/TURNS servers are available");
    }
  }
  ORV_TRY(rtc::dtls::check_not_expired(configuration.certificates, rtc::dtls::system_now()));
  return {};
}

// The result carries the first error's code and every message, one per line.
base::Status flatten_errs(const std::vector<base::Error>& errors) {
  if (errors.empty()) return {};
  std::string text;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += "\n";
    text += errors[i].message;
  }
  return base::Error{errors.front().code, std::move(text)};
}

// Zero also selects the ceiling: 0 gives 262144, while 65536 and 262143 are returned unchanged.
std::uint32_t SettingEngine::sctp_local_max_message_size() const {
  constexpr std::uint32_t kCeiling = 262144;
  if (sctp_force_max_message_size || sctp_max_message_size == 0 || sctp_max_message_size > kCeiling - 1) {
    return kCeiling;
  }
  return sctp_max_message_size;
}

}  // namespace peerlink
