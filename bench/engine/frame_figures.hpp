// The engine bench's figures from the two engines' frame_timing records: which host frame each
// presented picture was, the picture's age on the viewer over time, freezes, the freeze at each
// quality change and the first picture after each outage. Times are nanoseconds of the engines'
// shared clock (both count from the bench's anchor).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Timing {
  std::optional<std::uint64_t> capture_ns, encode_submit_ns, encode_done_ns, send_ns, recv_ns, decode_done_ns,
      present_ns;
  std::uint64_t frame_id = 0;
};

// read_timings(): the frame_timing records of one side ("host" or "controller"), in file order.
std::vector<Timing> read_timings(const std::filesystem::path& file, const char* origin);

// read_send_rates(): the send bit rate (kbit/s) of each link_sample record of a host report whose time
// lies in [from_ns, to_ns], in file order.
std::vector<double> read_send_rates(const std::filesystem::path& file, std::uint64_t from_ns, std::uint64_t to_ns);

// One link_sample record of a host report: when, the rate estimate (none while the transport had
// none) and the send rate, kbit/s (each left out where the record has none).
struct LinkSample {
  std::uint64_t at_ns = 0;
  std::optional<double> estimate_kbps;
  std::optional<double> send_kbps;
};

// read_link_samples(): the link_sample records of a host report, in file order.
std::vector<LinkSample> read_link_samples(const std::filesystem::path& file);

// A presented picture with the host frame it showed (when found).
struct Shown {
  Timing controller;
  std::optional<Timing> host;
};

// match_frames(): each presented controller record with its host record. Frame ids restart with
// every host pipeline (a quality change builds a new one), so the host record is the one with the
// same id sent last before the controller received it (give or take half a second).
std::vector<Shown> match_frames(const std::vector<Timing>& host, const std::vector<Timing>& controller);

// percentile(): the value at quantile q (0..1) of v, 0 for an empty v.
double percentile(std::vector<double> v, double q);

// freezes(): the gaps over 200 ms between consecutive presented frames, and the longest gap (ms).
std::pair<std::size_t, double> freezes(std::vector<std::uint64_t> presented_ns);

struct AgeFigures {
  double median_ms = 0, p95_ms = 0, max_ms = 0;
  std::size_t samples = 0;
};

// picture_age(): how old the picture on the viewer is (now minus the capture time of the newest
// picture presented by now), sampled every 5 ms over [from_ns, to_ns].
AgeFigures picture_age(const std::vector<Shown>& shown, std::uint64_t from_ns, std::uint64_t to_ns);

// longest_gap_around(): the longest gap between consecutive presented frames among those that end
// after `at_ns` and start before `at_ns + window_ns` (the freeze a change at `at_ns` caused), ms.
double longest_gap_around(std::vector<std::uint64_t> presented_ns, std::uint64_t at_ns, std::uint64_t window_ns);

// first_after(): the first presented picture after `at_ns` that was captured after `captured_after_ns`
// (a new picture, not one that waited out the outage), if any.
std::optional<Shown> first_after(const std::vector<Shown>& shown, std::uint64_t at_ns, std::uint64_t captured_after_ns);

}  // namespace bench
