// Feeds arbitrary datagrams to a started agent, once as they are and once re-signed with the right
// credentials (and, for answers, the id of a pending check), so the authenticated paths see
// arbitrary attributes too.
#include <cstddef>
#include <cstdint>

#include "rtc/ice/agent.hpp"
#include "rtc/stun/message.hpp"

namespace {

using namespace std::chrono_literals;
using rtc::stun::SocketAddress;

// Agent::create() holds local credentials to RFC 8839 (ufrag 4 to 256 ice-chars, pwd 22 to 256),
// so these must stay within those limits or value() below has no agent to give.
const rtc::ice::Credentials kLocal{"fuzzufrag", "fuzzpasswordfuzzpassword"};
const rtc::ice::Credentials kRemote{"peer", "peerpasswordpeerpassword"};

rtc::ice::Candidate host(const char* ip, std::uint16_t port) {
  rtc::ice::CandidateConfig c;
  c.address = ip;
  c.port = port;
  return rtc::ice::make_host_candidate(c).value();
}

// Empties both queues, as the agent's drain rule asks after each call that takes the time; what
// comes out is discarded.
void drain(rtc::ice::Agent& agent) {
  while (agent.poll_transmit()) {
  }
  while (agent.poll_event()) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rtc::ice::AgentConfig config;
  config.local = kLocal;
  // Fixed because an absent tie-breaker is drawn at random, and a role conflict should go the same
  // way on each run.
  config.tie_breaker = 5;
  auto agent = rtc::ice::Agent::create(config).value();
  auto local = SocketAddress::parse("192.0.2.1:5000").value();
  auto remote = SocketAddress::parse("198.51.100.2:6000").value();
  base::Instant now = base::Instant{} + 10s;
  (void)agent.add_local_candidate(host("192.0.2.1", 5000));
  (void)agent.add_remote_candidate(host("198.51.100.2", 6000));
  (void)agent.start(now, true, kRemote);
  agent.handle_timeout(now);
  rtc::stun::TransactionId pending{};
  // Taken before drain(), which would throw the check away along with its transaction id.
  if (auto t = agent.poll_transmit()) pending = rtc::stun::decode(t->data).value().transaction_id();
  drain(agent);

  base::ByteView bytes(data, size);
  (void)agent.handle_receive(now, {local, remote, bytes});
  drain(agent);

  auto m = rtc::stun::decode(bytes);
  if (m.ok()) {
    bool request = m->message_class() == rtc::stun::MessageClass::Request;
    // A request keeps its own id; any other class takes the id of the pending check, so that a
    // response can match it.
    rtc::stun::Message signed_copy(m->message_class(), m->method(), request ? m->transaction_id() : pending);
    // The receiver's ufrag comes first, here "fuzzufrag:peer".
    if (request) signed_copy.add_username(kLocal.ufrag + ":" + kRemote.ufrag);
    for (const auto& a : m->attributes()) {
      if (a.type != rtc::stun::attr::kUsername) signed_copy.add(a.type, a.value);
    }
    // Requests are keyed with the receiving agent's password, responses with that of the peer
    // answering.
    auto wire = rtc::stun::encode(signed_copy, {request ? kLocal.pwd : kRemote.pwd, true});
    (void)agent.handle_receive(now + 1ms, {local, remote, wire});
    drain(agent);
  }
  // Jumps straight to each deadline; the bound ends the run even if the agent keeps setting new
  // ones.
  for (int i = 0; i < 4; ++i) {
    auto due = agent.poll_timeout();
    if (!due) break;
    agent.handle_timeout(*due);
    drain(agent);
  }
  return 0;
}
