// The four kinds of metrics records and their one-line JSON form.
//
// Each record is written as one compact JSON object whose first member is "kind", followed by the
// kind's fields in declaration order; an absent optional and a non-finite float are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace node {

// Which side wrote a record.
enum class MetricsOrigin { Host, Controller };
std::string_view to_string(MetricsOrigin origin);

// Which hand-off a queue sample describes.
enum class QueueName {
  CaptureToEncode,
  EncodeToSend,
  RecvToDecode,
  DecodeToPresent,
  ChannelInputFast,
  ChannelInputReliable,
  ChannelControl,
  ChannelCursor,
  ChannelChat,
};
std::string_view to_string(QueueName name);

// One frame's passage through the stages the writing side observes (the others stay absent).
struct FrameTiming {
  std::string session_id;
  MetricsOrigin origin = MetricsOrigin::Host;
  std::uint64_t frame_id = 0;
  std::optional<std::uint64_t> capture_ns;
  std::optional<std::uint64_t> encode_submit_ns;
  std::optional<std::uint64_t> encode_done_ns;
  std::optional<std::uint64_t> send_ns;
  std::optional<std::uint64_t> recv_ns;
  std::optional<std::uint64_t> decode_done_ns;
  std::optional<std::uint64_t> present_ns;
  bool operator==(const FrameTiming&) const = default;
};

// The state of one BoundedQueue right after a change.
struct QueueSample {
  std::string session_id;
  QueueName queue = QueueName::CaptureToEncode;
  std::uint32_t depth = 0;
  std::uint32_t capacity = 0;
  std::uint32_t high_water = 0;
  std::uint64_t dropped = 0;
  std::uint64_t replaced = 0;
  std::uint64_t at_ns = 0;
  bool operator==(const QueueSample&) const = default;
};

// The process's own resource use.
struct ResourceSample {
  std::string session_id;
  MetricsOrigin origin = MetricsOrigin::Host;
  std::optional<float> cpu_percent;
  std::optional<float> gpu_percent;
  std::optional<std::uint64_t> memory_working_set_bytes;
  std::optional<std::uint64_t> gpu_memory_bytes;
  std::uint64_t at_ns = 0;
  bool operator==(const ResourceSample&) const = default;
};

// The transport's link figures.
struct LinkSample {
  std::string session_id;
  std::optional<std::uint32_t> send_bitrate_kbps;
  std::optional<std::uint32_t> recv_bitrate_kbps;
  std::optional<float> rtt_ms;
  std::optional<float> loss_percent;
  std::optional<std::uint32_t> available_bandwidth_kbps;
  std::optional<float> remote_loss_percent;
  std::optional<float> remote_rtt_ms;
  std::uint64_t at_ns = 0;
  bool operator==(const LinkSample&) const = default;
};

using MetricRecord = std::variant<FrameTiming, QueueSample, ResourceSample, LinkSample>;

// record_kind() is the record's "kind" text: "frame_timing", "queue_sample", "resource_sample" or
// "link_sample".
std::string_view record_kind(const MetricRecord& record);

// to_json_line() is the record's compact JSON object, without a line feed.
std::string to_json_line(const MetricRecord& record);

// append_json_line() appends the same text to `out` (the writer reuses one buffer per record).
void append_json_line(const MetricRecord& record, std::string& out);

}  // namespace node
