#include "stack_rehearsal.hpp"

#include <memory>
#include <optional>
#include <variant>

#include "rtc/datachannel/data_channel_session.hpp"
#include "rtc/dtls/certificate.hpp"
#include "rtc/dtls/crypto_provider.hpp"
#include "rtc/dtls/dtls_endpoint.hpp"
#include "rtc/dtls/fingerprint.hpp"
#include "rtc/srtp/srtp_context.hpp"

namespace transport {
namespace {

// What a session's largest message and the peer connection's receive buffer are; the association
// allocates by them.
constexpr std::uint32_t kMaxMessageSize = 262144;
// Enough passes for the four DTLS flights, the four SCTP handshake packets, DCEP and the messages.
constexpr int kPasses = 64;

// One end: a DTLS endpoint and, once it is connected, the data-channel session over it.
struct End {
  std::unique_ptr<rtc::dtls::DtlsEndpoint> dtls;
  std::unique_ptr<rtc::datachannel::DataChannelSession> session;
  rtc::sctp::Role role = rtc::sctp::Role::Client;
  bool opened = false;
  bool received = false;
  bool failed = false;
};

std::unique_ptr<rtc::dtls::DtlsEndpoint> endpoint(rtc::dtls::DtlsRole role, const rtc::dtls::Certificate& certificate,
                                                  const std::vector<rtc::dtls::Fingerprint>& fingerprints,
                                                  const std::shared_ptr<rtc::dtls::CryptoProvider>& provider) {
  rtc::dtls::DtlsConfig config;
  config.role = role;
  config.certificate = certificate;
  config.remote_fingerprints = fingerprints;
  config.crypto_provider = provider;
  auto created = rtc::dtls::DtlsEndpoint::create(std::move(config));
  if (!created.ok()) return nullptr;
  return std::move(created).value();
}

// step() moves what `from` produced to `to`; true when anything moved.
bool step(End& from, End& to, base::Instant now) {
  bool moved = false;
  while (auto datagram = from.dtls->poll_transmit()) {
    moved = true;
    if (!to.dtls->handle_receive(now, *datagram).ok()) to.failed = true;
  }
  while (auto event = from.dtls->poll_event()) {
    moved = true;
    if (event->kind != rtc::dtls::DtlsEvent::Kind::Connected) {
      from.failed = true;
      continue;
    }
    // What the peer connection does at this point: the SRTP keys, then the association.
    if (auto keys = from.dtls->export_srtp_keys(); keys.ok()) (void)rtc::srtp::make_srtp_contexts(*keys).ok();
    rtc::sctp::AssociationSettings settings;
    settings.max_message_size = kMaxMessageSize;
    settings.mtu = static_cast<std::uint32_t>(from.dtls->max_application_data());
    auto session = rtc::datachannel::DataChannelSession::create(from.role, settings, now);
    if (!session.ok()) {
      from.failed = true;
      continue;
    }
    from.session = std::move(session).value();
    if (from.role == rtc::sctp::Role::Server) {
      (void)from.session->create_channel(now, rtc::datachannel::ChannelOptions{"rehearsal", "", true, {}, {}, {}}).ok();
    }
  }
  while (auto data = from.dtls->poll_application_data()) {
    moved = true;
    if (from.session) from.session->handle_receive(now, *data);
  }
  if (!from.session) return moved;
  while (auto packet = from.session->poll_transmit()) {
    moved = true;
    if (!from.dtls->write(now, *packet).ok()) from.failed = true;
  }
  while (auto event = from.session->poll_event()) {
    moved = true;
    if (auto* opened = std::get_if<rtc::datachannel::ChannelOpened>(&*event)) {
      from.opened = true;
      const std::uint8_t hello[] = {1, 2, 3, 4};
      (void)from.session->send(now, opened->id, base::ByteView(hello, sizeof hello), false).ok();
    } else if (std::holds_alternative<rtc::datachannel::ChannelMessage>(*event)) {
      from.received = true;
    } else if (std::holds_alternative<rtc::datachannel::SessionHandshakeFailed>(*event) ||
               std::holds_alternative<rtc::datachannel::SessionLost>(*event)) {
      from.failed = true;
    }
  }
  return moved;
}

}  // namespace

bool rehearse_set_up() {
  auto provider = rtc::dtls::openssl_crypto_provider();
  if (!provider) return false;
  auto certificate = rtc::dtls::generate_self_signed(*provider);
  if (!certificate.ok()) return false;
  auto fingerprints = rtc::dtls::certificate_fingerprints(*certificate, *provider);
  if (!fingerprints.ok()) return false;
  // The one certificate on both ends: each checks the other against its fingerprint.
  End server, client;
  server.role = rtc::sctp::Role::Server;
  server.dtls = endpoint(rtc::dtls::DtlsRole::Server, *certificate, *fingerprints, provider);
  client.dtls = endpoint(rtc::dtls::DtlsRole::Client, *certificate, *fingerprints, provider);
  if (!server.dtls || !client.dtls) return false;
  // One instant throughout: nothing is lost, so no timer is ever due.
  const base::Instant now = base::monotonic_now();
  if (!server.dtls->start(now).ok() || !client.dtls->start(now).ok()) return false;
  for (int pass = 0; pass < kPasses; ++pass) {
    const bool moved = step(client, server, now) | step(server, client, now);
    if (server.failed || client.failed) return false;
    if (server.received && client.received) return true;
    if (!moved) return false;
  }
  return false;
}

}  // namespace transport
