/*
 * Reads the system's interface table into address records, narrows such records to the addresses a
 * bound socket should offer, and formats one address as candidate text. The functions share no
 * state and do not call each other, so the caller carries the results from one to the next.
 */
#include "host_candidates.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "rtc/ice/candidate.hpp"

namespace transport {
namespace {

// Matches the text prefix, so the whole 127.x.x.x range counts and not just 127.0.0.1.
bool is_loopback_ip(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

}  // namespace

std::vector<InterfaceAddress> local_interfaces() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  // A failed query looks the same as a machine without interfaces, and there is no list to free
  // yet.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry may have no address at all, so the null test must come before the family is read.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* sa = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text)) == nullptr) continue;
    out.push_back(InterfaceAddress{it->ifa_name, text, (it->ifa_flags & IFF_UP) != 0, (it->ifa_flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> host_candidate_ips(const std::string& bind_ip, CandidateFilter filter,
                                            const std::vector<InterfaceAddress>& interfaces) {
  const bool loopback_only = filter == CandidateFilter::LoopbackOnly;
  // A specific bind address is taken as given, without looking it up in the interface table.
  if (bind_ip != "0.0.0.0") {
    if (loopback_only && !is_loopback_ip(bind_ip)) return {};
    return {bind_ip};
  }
  std::vector<std::string> chosen;
  std::vector<std::string> loopbacks;
  for (const auto& i : interfaces) {
    if (!i.up) continue;
    const bool loopback = i.loopback || is_loopback_ip(i.ip);
    auto& into = loopback ? loopbacks : chosen;
    if (std::find(into.begin(), into.end(), i.ip) == into.end()) into.push_back(i.ip);
  }
  // Under LoopbackOnly this may be empty, which leaves nothing to offer.
  if (loopback_only || chosen.empty()) return loopbacks;
  return chosen;
}

std::string host_candidate_line(const std::string& ip, std::uint16_t port) {
  rtc::ice::CandidateConfig config;
  config.network = "udp";
  config.address = ip;
  config.port = port;
  auto candidate = rtc::ice::make_host_candidate(config);
  // The address is one of this machine's IPv4 texts and the network is "udp": the constructor's
  // checks cannot fail.
  return "candidate:" + candidate.value().to_line();
}

}  // namespace transport
