// A scripted peer connection for engine tests: it answers each operation from its script (always
// through the executor, never inline), or holds the callback forever when told to stay silent, and
// records what it was asked.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "manual_executor.hpp"
#include "peer_handle.hpp"
#include "transport_engine.hpp"

namespace transport::testing {

class FakeChannel final : public DataChannelHandle {
 public:
  FakeChannel(ManualExecutor& executor, std::string label) : executor_(executor), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  void send(base::Bytes message, Callback<base::Status> done) override;
  void next_event(Callback<DataChannelEvent> on_event) override;
  void close() override { closed = true; }

  // emit() delivers a notification to the reader (queued until the reader asks).
  void emit(DataChannelEvent event);
  void emit_open() { emit({DataChannelEvent::Kind::Open, false, {}, {}}); }
  void emit_binary(base::Bytes data) { emit({DataChannelEvent::Kind::Message, false, std::move(data), {}}); }

  std::vector<base::Bytes> sent;
  std::deque<base::Status> send_script;  // outcomes of the next sends; success when empty
  bool closed = false;
  bool reader_waiting() const { return static_cast<bool>(reader_); }
  // drop_reader() lets go of the reader's pending callback (which holds the reader, which holds us).
  void drop_reader() { reader_ = {}; }

 private:
  void deliver();
  ManualExecutor& executor_;
  std::string label_;
  std::deque<DataChannelEvent> events_;
  Callback<DataChannelEvent> reader_;
};

class FakeTrack final : public LocalVideoTrack {
 public:
  explicit FakeTrack(ManualExecutor& executor) : executor_(executor) {}
  void write_rtp(std::vector<OutgoingRtp> packets, Callback<WriteOutcome> done) override;

  std::vector<OutgoingRtp> written;
  std::optional<std::size_t> fail_at;  // index within a call's packets that fails
  bool silent = false;                 // writes never complete
  void drop_held() { held_.clear(); }

 private:
  ManualExecutor& executor_;
  std::vector<Callback<WriteOutcome>> held_;
};

class FakeRemoteTrack final : public RemoteTrack {
 public:
  explicit FakeRemoteTrack(ManualExecutor& executor) : executor_(executor) {}
  void read(Callback<std::optional<base::Result<rtc::rtp::Packet>>> on_packet) override;
  void push(rtc::rtp::Packet packet);
  void end();
  void drop_reader() { reader_ = {}; }
  bool reading() const { return static_cast<bool>(reader_); }

 private:
  void deliver();
  ManualExecutor& executor_;
  std::deque<std::optional<base::Result<rtc::rtp::Packet>>> packets_;
  Callback<std::optional<base::Result<rtc::rtp::Packet>>> reader_;
};

class FakePeer final : public PeerConnectionHandle {
 public:
  explicit FakePeer(ManualExecutor& executor) : executor_(executor) {}

  void close(Callback<base::Status> done) override;
  void restart_ice(Callback<base::Status> done) override;
  void create_offer(Callback<base::Result<SessionDescription>> done) override;
  void create_answer(Callback<base::Result<SessionDescription>> done) override;
  void set_local_description(SessionDescription description, Callback<base::Status> done) override;
  void set_remote_description(SessionDescription description, Callback<base::Status> done) override;
  void local_description(Callback<std::optional<SessionDescription>> done) override;
  void remote_description(Callback<std::optional<SessionDescription>> done) override;
  void add_ice_candidate(CandidateInit candidate, Callback<base::Status> done) override;
  void create_data_channel(std::string label, DataChannelOptions options,
                           Callback<base::Result<std::shared_ptr<DataChannelHandle>>> done) override;
  void add_track(LocalTrackSpec spec, Callback<base::Result<AddedTrack>> done) override;
  void add_video_transceiver(MediaDirection direction, Callback<base::Status> done) override;
  void get_stats(Callback<LinkReport> done) override;

  // Script. An operation named in `silent` holds its callback forever; one in `errors` fails with
  // that text.
  std::set<std::string> silent;
  std::map<std::string, std::string> errors;
  std::string offer_sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  std::string answer_sdp = "v=0\r\no=- 2 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  std::vector<CodecInfo> codecs{{"video/H264", 102}};
  LinkReport report;

  // What it was asked.
  std::vector<std::string> calls;
  std::vector<CandidateInit> candidates;
  std::vector<std::pair<std::string, DataChannelOptions>> channels_created;
  std::vector<std::shared_ptr<FakeChannel>> channels;
  std::vector<LocalTrackSpec> tracks_added;
  std::shared_ptr<FakeTrack> track;
  std::optional<SessionDescription> local;
  std::optional<SessionDescription> remote;
  std::size_t held_callbacks() const { return held_.size(); }
  // drop_held() lets go of the callbacks held for silent operations (they hold tasks that hold us).
  void drop_held() {
    held_.clear();
    if (track) track->drop_held();
  }

 private:
  // answer() posts the outcome, or holds the callback when the operation is silent; true to go on.
  template <class T>
  void answer(const std::string& op, Callback<T> done, T value);
  std::optional<std::string> error_for(const std::string& op) const;

  ManualExecutor& executor_;
  std::vector<std::shared_ptr<void>> held_;
};

// A factory that hands out one FakePeer. Its script and what it saw live in a record of their own,
// which outlives the factory (a construction that fails early destroys it).
struct FactoryScript {
  std::optional<PeerSetup> prepared;
  std::shared_ptr<PeerEventHandler> events;
  std::optional<std::string> prepare_error;
  std::optional<std::string> build_error;
  bool build_silent = false;
  std::optional<ReplyTo<base::Result<std::shared_ptr<PeerConnectionHandle>>>> held;
};

class FakeFactory final : public PeerConnectionFactory {
 public:
  FakeFactory(std::shared_ptr<FakePeer> peer, std::shared_ptr<FactoryScript> script)
      : peer_(std::move(peer)), script_(std::move(script)) {}
  base::Status prepare(const PeerSetup& setup) override;
  void build(Executor& executor, std::shared_ptr<PeerEventHandler> events,
             ReplyTo<base::Result<std::shared_ptr<PeerConnectionHandle>>> reply) override;

 private:
  std::shared_ptr<FakePeer> peer_;
  std::shared_ptr<FactoryScript> script_;
};

}  // namespace transport::testing
