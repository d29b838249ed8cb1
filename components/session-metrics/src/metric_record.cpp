// JSON form of metrics records, written member by member: the writer thread serialises every record,
// and a tree per record would only be flattened again. Floats keep their 32-bit shortest form.
#include "session_metrics/metric_record.hpp"

#include "jsonio/writer.hpp"

namespace node {

// The returned view points at a string literal, so it stays valid for the life of the program.
std::string_view to_string(MetricsOrigin origin) {
  switch (origin) {
    case MetricsOrigin::Host: return "host";
    case MetricsOrigin::Controller: return "controller";
  }
  // Reached only by a value that matches no case, such as an integer cast to the enum or an
  // enumerator added without its own case.
  return "unknown";
}

std::string_view to_string(QueueName name) {
  switch (name) {
    case QueueName::CaptureToEncode: return "capture_to_encode";
    case QueueName::EncodeToSend: return "encode_to_send";
    case QueueName::RecvToDecode: return "recv_to_decode";
    case QueueName::DecodeToPresent: return "decode_to_present";
    case QueueName::ChannelInputFast: return "channel_input_fast";
    case QueueName::ChannelInputReliable: return "channel_input_reliable";
    case QueueName::ChannelControl: return "channel_control";
    case QueueName::ChannelCursor: return "channel_cursor";
    case QueueName::ChannelChat: return "channel_chat";
  }
  return "unknown";
}

namespace {

// One record's object: "kind" first, then the members in the order given; closed on destruction.
class ObjectWriter {
 public:
  ObjectWriter(std::string& out, std::string_view kind) : out_(out) {
    w_.begin_object().key("kind").string(kind);
  }
  // The object is built in w_ and reaches out_ only here, in one append after whatever out_
  // already holds. A caller therefore sees the text only once the ObjectWriter has gone out of
  // scope.
  ~ObjectWriter() {
    w_.end_object();
    out_ += w_.text();
  }
  // A copy would run the destructor a second time and append a second object to the same string.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void text(std::string_view key, std::string_view value) { w_.key(key).string(value); }
  void u64(std::string_view key, std::uint64_t value) { w_.key(key).u64(value); }
  // The key is written even when the value is absent, so records of one kind have the same members
  // in the same order.
  void opt_u64(std::string_view key, const std::optional<std::uint64_t>& value) { w_.key(key).optional_u64(value); }
  void opt_f32(std::string_view key, const std::optional<float>& value) { w_.key(key).optional_f32(value); }

 private:
  // Held by reference and used in the destructor, so the string must outlive this object.
  std::string& out_;
  jsonio::JsonWriter w_;
};

// With session "s", origin Host, frame 7 and only capture_ns set to 100, the text begins
// {"kind":"frame_timing","session_id":"s","origin":"host","frame_id":7,"capture_ns":100,"encode_submit_ns":null.
void write(const FrameTiming& r, std::string& out) {
  ObjectWriter w(out, "frame_timing");
  w.text("session_id", r.session_id);
  w.text("origin", to_string(r.origin));
  w.u64("frame_id", r.frame_id);
  w.opt_u64("capture_ns", r.capture_ns);
  w.opt_u64("encode_submit_ns", r.encode_submit_ns);
  w.opt_u64("encode_done_ns", r.encode_done_ns);
  w.opt_u64("send_ns", r.send_ns);
  w.opt_u64("recv_ns", r.recv_ns);
  w.opt_u64("decode_done_ns", r.decode_done_ns);
  w.opt_u64("present_ns", r.present_ns);
}

void write(const QueueSample& r, std::string& out) {
  ObjectWriter w(out, "queue_sample");
  w.text("session_id", r.session_id);
  w.text("queue", to_string(r.queue));
  w.u64("depth", r.depth);
  w.u64("capacity", r.capacity);
  w.u64("high_water", r.high_water);
  w.u64("dropped", r.dropped);
  w.u64("replaced", r.replaced);
  w.u64("at_ns", r.at_ns);
}

void write(const ResourceSample& r, std::string& out) {
  ObjectWriter w(out, "resource_sample");
  w.text("session_id", r.session_id);
  w.text("origin", to_string(r.origin));
  w.opt_f32("cpu_percent", r.cpu_percent);
  w.opt_f32("gpu_percent", r.gpu_percent);
  w.opt_u64("memory_working_set_bytes", r.memory_working_set_bytes);
  w.opt_u64("gpu_memory_bytes", r.gpu_memory_bytes);
  w.u64("at_ns", r.at_ns);
}

void write(const LinkSample& r, std::string& out) {
  ObjectWriter w(out, "link_sample");
  w.text("session_id", r.session_id);
  // The 32-bit optional converts to a temporary 64-bit one; an empty optional stays empty and is
  // not turned into 0.
  w.opt_u64("send_bitrate_kbps", r.send_bitrate_kbps);
  w.opt_u64("recv_bitrate_kbps", r.recv_bitrate_kbps);
  w.opt_f32("rtt_ms", r.rtt_ms);
  w.opt_f32("loss_percent", r.loss_percent);
  w.opt_u64("available_bandwidth_kbps", r.available_bandwidth_kbps);
  w.opt_f32("remote_loss_percent", r.remote_loss_percent);
  w.opt_f32("remote_rtt_ms", r.remote_rtt_ms);
  w.u64("at_ns", r.at_ns);
}

}  // namespace

std::string_view record_kind(const MetricRecord& record) {
  // Indexed by the variant's alternative, so the order must match MetricRecord: a QueueSample has
  // index 1 and gives "queue_sample". The write() overloads spell the same texts separately, so a
  // renamed kind must change in both places.
  static constexpr std::string_view kKinds[] = {"frame_timing", "queue_sample", "resource_sample", "link_sample"};
  return kKinds[record.index()];
}

void append_json_line(const MetricRecord& record, std::string& out) {
  // Overload resolution picks write() by the held type, so a new alternative without an overload
  // does not compile.
  std::visit([&out](const auto& r) { write(r, out); }, record);
}

std::string to_json_line(const MetricRecord& record) {
  std::string out;
  // A starting capacity, not a limit; a longer record makes the string grow.
  out.reserve(256);
  append_json_line(record, out);
  return out;
}

}  // namespace node
