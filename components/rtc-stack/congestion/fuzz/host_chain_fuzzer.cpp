// Fuzz target: whatever RTCP a peer sends, the host's full interceptor stack (estimator, TWCC,
// pacer, NACK, reports) must take it without a crash, and its target must stay within its bounds.
#include <cmath>
#include <cstdlib>

#include "rtc/congestion/congestion_interceptor.hpp"
#include "rtc/interceptor/nack.hpp"
#include "rtc/interceptor/pacer.hpp"
#include "rtc/interceptor/reports.hpp"
#include "rtc/interceptor/twcc.hpp"

namespace {

using namespace rtc;
using namespace std::chrono_literals;

interceptor::Chain host_chain() {
  interceptor::Registry r;
  r.add(1000, congestion::CongestionInterceptor::factory({4'000'000, 300'000, 12'000'000}));
  r.add(2000, interceptor::TwccSender::factory());
  r.add(3000, interceptor::Pacer::factory());
  r.add(4000, interceptor::NackResponder::factory());
  r.add(7000, interceptor::NackGenerator::factory({512, 100ms, 0, 0, 1}));
  r.add(8000, interceptor::TwccReceiver::factory({100ms, 2}));
  r.add(10000, interceptor::ReceiverReportGenerator::factory({1s, 3}));
  r.add(11000, interceptor::SenderReportGenerator::factory());
  return std::move(r.build().value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto compound = rtcp::unmarshal(base::ByteView(data, size));
  if (!compound.ok()) return 0;
  interceptor::Chain chain = host_chain();
  interceptor::StreamInfo info;
  info.ssrc = 2;  // the media SSRC of the seed packets
  info.header_extensions = {{std::string(interceptor::kTransportCcUri), 3}};
  info.rtcp_feedback = {{"nack", ""}, {"transport-cc", ""}};
  chain.bind_local_stream(info);
  chain.bind_remote_stream(info);
  base::Instant now = base::Instant{} + 1h;
  for (std::uint16_t s = 0; s < 200; ++s) {
    rtp::Packet p;
    p.header.ssrc = 2;
    p.header.sequence_number = s;
    p.payload.assign(1000, 0);
    (void)chain.write({now, {}, interceptor::Payload(p), {}});
    now += 1ms;
    (void)chain.handle_timeout(now);
    while (chain.poll_write()) {
    }
  }
  // The same feedback several times, as a replaying peer would send it.
  for (int i = 0; i < 3; ++i) {
    now += 50ms;
    (void)chain.read({now, {}, interceptor::Payload(*compound), {}});
    (void)chain.handle_timeout(now);
    while (chain.poll_write() || chain.poll_read()) {
    }
    while (auto e = chain.poll_event()) {
      const double bps = std::get<interceptor::TargetBitrateChanged>(*e).bps;
      if (!(bps >= 300'000 && bps <= 12'000'000)) std::abort();
    }
  }
  return 0;
}
