// JSON form of metrics records, written by hand: the writer thread serialises every record, and a
// generic JSON library would build a tree per record only to flatten it again.
#include "node_runtime/metric_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace node {

// The returned view points at a string literal, so it stays valid for the whole run.
std::string_view to_string(MetricsOrigin origin) {
  switch (origin) {
    case MetricsOrigin::Host: return "host";
    case MetricsOrigin::Controller: return "controller";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer; the result
  // is still usable text.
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

// Builds one compact object; every member after the first is preceded by a comma.
class ObjectWriter {
 public:
  // Appends after whatever out already holds. Because kind is written here without a comma,
  // member() can put one before every key without tracking which comes first.
  ObjectWriter(std::string& out, std::string_view kind) : out_(out) {
    out_ += "{\"kind\":";
    append_string(kind);
  }
  // The closing brace is added here, so out holds a complete object only once the writer has gone
  // out of scope.
  ~ObjectWriter() { out_ += '}'; }

  void text(std::string_view key, std::string_view value) {
    member(key);
    append_string(value);
  }
  void u64(std::string_view key, std::uint64_t value) {
    member(key);
    append_u64(value);
  }
  // An absent value keeps its key and reads null, so records of one kind all carry the same keys.
  void opt_u64(std::string_view key, const std::optional<std::uint64_t>& value) {
    member(key);
    if (value) append_u64(*value); else out_ += "null";
  }
  void opt_u32(std::string_view key, const std::optional<std::uint32_t>& value) {
    member(key);
    if (value) append_u64(*value); else out_ += "null";
  }
  void opt_f32(std::string_view key, const std::optional<float>& value) {
    member(key);
    // JSON has no NaN or infinity, so both are written as null, just like a missing value.
    if (!value || !std::isfinite(*value)) {
      out_ += "null";
      return;
    }
    // Shortest decimal text that reads back as the same 32-bit value; whole numbers keep a ".0".
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, *value);
    // to_chars() writes no terminating zero, so the length comes from res.ptr.
    std::string_view digits(buf, static_cast<std::size_t>(res.ptr - buf));
    out_ += digits;
    // For example, 60 comes out as "60" and becomes "60.0", while "12.5" and "1e+20" already
    // contain one of the two characters and stay as they are.
    if (digits.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  }

 private:
  void member(std::string_view key) {
    out_ += ",\"";
    out_ += key;  // keys are our own lower snake-case names: nothing to escape
    out_ += "\":";
  }
  void append_u64(std::uint64_t value) {
    // The largest 64-bit value has 20 digits, so the conversion always fits.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
  }
  void append_string(std::string_view value) {
    out_ += '"';
    for (char c : value) {
      // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
      // characters below. The unsigned copy lets UTF-8 sequences through unchanged.
      const auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          if (u < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out_ += esc;
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }

  std::string& out_;
};

// The order of the calls is the order of the keys in the output. The same holds for the other
// write() overloads.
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
  w.opt_u32("send_bitrate_kbps", r.send_bitrate_kbps);
  w.opt_u32("recv_bitrate_kbps", r.recv_bitrate_kbps);
  w.opt_f32("rtt_ms", r.rtt_ms);
  w.opt_f32("loss_percent", r.loss_percent);
  w.opt_u32("available_bandwidth_kbps", r.available_bandwidth_kbps);
  w.opt_f32("remote_loss_percent", r.remote_loss_percent);
  w.opt_f32("remote_rtt_ms", r.remote_rtt_ms);
  w.u64("at_ns", r.at_ns);
}

}  // namespace

// index() selects the name, so the table must follow the order of the variant's alternatives, and
// each entry must equal the kind its write() overload passes. The record must hold a value.
std::string_view record_kind(const MetricRecord& record) {
  static constexpr std::string_view kKinds[] = {"frame_timing", "queue_sample", "resource_sample", "link_sample"};
  return kKinds[record.index()];
}

// The variant's current alternative selects the write() overload, so a new record type needs one
// before this compiles. No line feed is added and out is not cleared.
void append_json_line(const MetricRecord& record, std::string& out) {
  std::visit([&out](const auto& r) { write(r, out); }, record);
}

std::string to_json_line(const MetricRecord& record) {
  std::string out;
  // Saves repeated regrowth while the members are appended; a longer record still grows the
  // string.
  out.reserve(256);
  append_json_line(record, out);
  return out;
}

}  // namespace node
