/*
 * Finds server-reflexive candidates by asking STUN servers, and leaves name lookup and network I/O
 * to the caller. After start(), the caller answers each poll_lookup() through resolved(), sends
 * what poll_transmit() gives, feeds in datagrams and timeouts, and reads poll_event(). Each usable
 * URL counts in outstanding_ until it fails or its result arrives; finished_one() queues
 * SrflxComplete when that count drops to zero.
 */
#include "rtc/ice/srflx_gatherer.hpp"

#include "rtc/ice/gathering.hpp"
#include "rtc/ice/url.hpp"
#include "rtc/stun/message.hpp"

namespace rtc::ice {

void SrflxGatherer::start(base::Instant now, const std::vector<std::string>& urls, const stun::SocketAddress& local) {
  if (started_) return;
  started_ = true;
  local_ = local;
  for (const auto& url : urls) {
    auto parsed = parse_ice_url(cut_stun_query(url));
    // Skipped URLs produce no failure event and are not counted as outstanding.
    if (!parsed.ok() || parsed->scheme != UrlScheme::Stun) continue;
    ++outstanding_;
    // A literal IP address needs no lookup and is asked right away.
    if (auto literal = stun::SocketAddress::from_ip_port(parsed->host, parsed->port); literal.ok()) {
      ask(now, url, *literal);
      continue;
    }
    const std::uint64_t id = next_lookup_++;
    resolving_[id] = url;
    lookups_.push_back(SrflxLookup{id, parsed->host, parsed->port});
  }
  if (outstanding_ == 0) events_.emplace_back(SrflxComplete{});
}

std::optional<SrflxLookup> SrflxGatherer::poll_lookup() {
  if (lookups_.empty()) return std::nullopt;
  SrflxLookup lookup = std::move(lookups_.front());
  lookups_.pop_front();
  return lookup;
}

void SrflxGatherer::resolved(base::Instant now, std::uint64_t lookup_id, std::optional<stun::SocketAddress> server) {
  auto it = resolving_.find(lookup_id);
  // An id is erased on its first answer, so an unknown or repeated one is ignored and cannot lower
  // outstanding_ twice.
  if (it == resolving_.end()) return;
  const std::string url = std::move(it->second);
  resolving_.erase(it);
  if (!server) {
    events_.emplace_back(SrflxFailure{"stun " + url + ": cannot resolve the server"});
    finished_one();
    return;
  }
  ask(now, url, *server);
}

void SrflxGatherer::ask(base::Instant now, const std::string& url, const stun::SocketAddress& server) {
  // Only IPv4 servers are asked; another family ends this URL with a failure event and no request.
  if (server.family() != stun::AddressFamily::V4) {
    events_.emplace_back(SrflxFailure{"stun " + url + ": cannot resolve the server"});
    finished_one();
    return;
  }
  // Keyed by request id so that take_results() can match a result to its URL.
  asking_[client_.start(now, local_, server)] = url;
}

bool SrflxGatherer::handle_receive(base::Instant now, const stun::SocketAddress& local,
                                   const stun::SocketAddress& remote, base::ByteView data) {
  // False leaves the datagram to the caller's other handlers, as when no request is waiting.
  if (asking_.empty() || !stun::looks_like_stun(data)) return false;
  const bool consumed = client_.handle_receive(now, local, remote, data);
  if (consumed) take_results();
  return consumed;
}

void SrflxGatherer::handle_timeout(base::Instant now) {
  client_.handle_timeout(now);
  // Drained after the client's timers, so a request they end is reported within the same call.
  take_results();
}

std::optional<stun::BindingTransmit> SrflxGatherer::poll_transmit() { return client_.poll_transmit(); }

std::optional<SrflxEvent> SrflxGatherer::poll_event() {
  if (events_.empty()) return std::nullopt;
  SrflxEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void SrflxGatherer::take_results() {
  while (auto result = client_.poll_event()) {
    auto asked = asking_.find(result->request_id);
    if (asked == asking_.end()) continue;  // cancelled, or not ours
    const std::string url = std::move(asked->second);
    asking_.erase(asked);
    auto candidate = server_reflexive_from(*result, url);
    if (!candidate.ok()) {
      events_.emplace_back(SrflxFailure{"stun " + url + ": " + candidate.error().message});
    } else if (*candidate) {
      // An empty optional, where the mapped address equals the local one, queues no candidate, yet
      // the URL still counts as finished below.
      events_.emplace_back(SrflxCandidate{std::move(**candidate)});
    }
    finished_one();
  }
}

void SrflxGatherer::finished_one() {
  // Keeps the count from going below zero.
  if (outstanding_ == 0) return;
  if (--outstanding_ == 0) events_.emplace_back(SrflxComplete{});
}

}  // namespace rtc::ice
