/*
 * Tests how a chain orders its stages, hands on errors and events, and picks its timeout. Registry
 * collects factories by position and build makes the Chain; a message then goes in through write
 * or read and comes out of poll_write or poll_read. Tagger stages leave a trail: attributes on the
 * message show the path it took, and the shared log shows which stages saw an event.
 */
#include "rtc/interceptor/chain.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/log.hpp"

namespace rtc::interceptor {
namespace {

// Records the order in which messages pass, by tagging each with its name as an attribute.
class Tagger : public Interceptor {
 public:
  Tagger(std::uint32_t tag, std::vector<std::string>* log, bool fail_writes = false)
      : tag_(tag), log_(log), fail_writes_(fail_writes) {}
  base::Status handle_write(Message m) override {
    // Returning before the push drops the message, so a refused write must leave nothing to poll.
    if (fail_writes_) return base::invalid_input("refused by " + std::to_string(tag_));
    m.attributes.push_back({tag_, 0});
    write_out_.push_back(std::move(m));
    return {};
  }
  base::Status handle_read(Message m) override {
    m.attributes.push_back({tag_, 0});
    read_out_.push_back(std::move(m));
    // Only the stage with tag 1 raises an event, so each log entry has a known source.
    if (tag_ == 1) events_out_.push_back(TargetBitrateChanged{1234});
    return {};
  }
  void handle_event(base::Instant, const Event& e) override {
    log_->push_back(std::to_string(tag_) + " got " + std::to_string(std::get<TargetBitrateChanged>(e).bps));
  }
  std::optional<base::Instant> poll_timeout() const override {
    // Each stage asks for its own time, tag milliseconds after zero, so the chain's choice among
    // them can be told.
    return base::Instant{} + std::chrono::milliseconds(tag_);
  }

 private:
  std::uint32_t tag_;
  std::vector<std::string>* log_;
  bool fail_writes_;
};

std::vector<std::uint32_t> tags(const Message& m) {
  std::vector<std::uint32_t> out;
  for (const auto& a : m.attributes) out.push_back(a.kind);
  return out;
}

Message rtp_message() { return Message{base::Instant{}, {}, Payload(rtp::Packet{}), {}}; }

TEST(InterceptorChain, PositionsOrderWritesDownwardAndReadsUpwardAndLaterAdditionsReplace) {
  std::vector<std::string> log;
  Registry registry;
  // Added out of order, so that the order below can come only from the positions.
  registry.add(3000, factory_of<Tagger>(3u, &log, false));
  registry.add(1000, factory_of<Tagger>(1u, &log, false));
  registry.add(2000, factory_of<Tagger>(99u, &log, false));
  registry.add(2000, factory_of<Tagger>(2u, &log, false));  // replaces 99
  EXPECT_EQ(registry.positions(), (std::vector<std::uint32_t>{1000, 2000, 3000}));
  auto chain = registry.build();
  ASSERT_TRUE(chain.ok());

  ASSERT_TRUE(chain->write(rtp_message()).ok());
  auto written = chain->poll_write();
  ASSERT_TRUE(written);
  // Writes enter at the highest position and leave at the lowest; the read below runs the other
  // way.
  EXPECT_EQ(tags(*written), (std::vector<std::uint32_t>{3, 2, 1}));
  EXPECT_FALSE(chain->poll_write());

  ASSERT_TRUE(chain->read(rtp_message()).ok());
  auto read = chain->poll_read();
  ASSERT_TRUE(read);
  EXPECT_EQ(tags(*read), (std::vector<std::uint32_t>{1, 2, 3}));

  // The event raised by 1 reaches every other interceptor and the owner.
  EXPECT_EQ(log, (std::vector<std::string>{"2 got 1234.000000", "3 got 1234.000000"}));
  auto event = chain->poll_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(std::get<TargetBitrateChanged>(*event).bps, 1234);
  EXPECT_EQ(chain->poll_timeout(), base::Instant{} + std::chrono::milliseconds(1));
}

TEST(InterceptorChain, ErrorsDropThePacketAndTheFirstStageErrorIsReturned) {
  std::vector<std::string> log;
  Registry top_fails;
  top_fails.add(1000, factory_of<Tagger>(1u, &log, false));
  top_fails.add(2000, factory_of<Tagger>(2u, &log, true));
  auto chain = top_fails.build();
  auto status = chain->write(rtp_message());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "refused by 2");
  EXPECT_FALSE(chain->poll_write());

  Registry inner_fails;
  inner_fails.add(1000, factory_of<Tagger>(1u, &log, true));
  inner_fails.add(2000, factory_of<Tagger>(2u, &log, false));
  auto inner = inner_fails.build();
  // The capture must exist before the write, as the failure of an inner stage shows up in the
  // diagnostics and not in the status.
  base::DiagCapture capture;
  EXPECT_TRUE(inner->write(rtp_message()).ok());  // the entry stage accepted it
  EXPECT_FALSE(inner->poll_write());
  EXPECT_TRUE(capture.contains("refused by 1"));

  Registry failing_factory;
  // A failing factory fails the whole build, and its message gains the position it was added at.
  failing_factory.add(5, []() -> base::Result<std::unique_ptr<Interceptor>> { return base::internal_error("no"); });
  auto built = failing_factory.build();
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message, "interceptor at position 5: no");
}

TEST(InterceptorChain, EmptyChainPassesThrough) {
  // With no stage to go through, a message is ready at the far end at once, and there is no
  // timeout to wait for.
  Chain chain;
  ASSERT_TRUE(chain.write(rtp_message()).ok());
  ASSERT_TRUE(chain.read(rtp_message()).ok());
  EXPECT_TRUE(chain.poll_write());
  EXPECT_TRUE(chain.poll_read());
  EXPECT_FALSE(chain.poll_timeout());
}

}  // namespace
}  // namespace rtc::interceptor
