/*
 * Turns line-by-line JSON reports into frame timings and link samples, pairs presented controller
 * records with host records, and reduces the pairs or bare present times to figures.
 * match_frames() keeps only records with a present time and sorts them by it; picture_age() and
 * first_after() read that time unchecked and depend on that order. The functions that take plain
 * numbers sort their own copies, so their callers may pass them unsorted.
 */
#include "frame_figures.hpp"

#include <algorithm>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "jsonio/value.hpp"

namespace bench {

namespace {
constexpr std::uint64_t kSendStampSlack = 500'000'000;
}  // namespace

std::vector<Timing> read_timings(const std::filesystem::path& file, const char* origin) {
  std::vector<Timing> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    // The text test spares other records a full parse. A line that does not parse is skipped, and
    // a file that cannot be opened gives an empty result.
    if (line.find("\"frame_timing\"") == std::string::npos) continue;
    auto parsed = jsonio::parse_value(line);
    if (!parsed.ok() || !parsed->is_object() || parsed->value("origin", "") != origin) continue;
    const nlohmann::json& j = *parsed;
    auto opt = [&](const char* k) -> std::optional<std::uint64_t> {
      // A missing key and a JSON null both leave the field empty. contains() must come first,
      // since reading a missing key of a const object is undefined.
      return !j.contains(k) || j[k].is_null() ? std::nullopt : std::optional(j[k].get<std::uint64_t>());
    };
    Timing t;
    t.frame_id = j["frame_id"].get<std::uint64_t>();
    t.capture_ns = opt("capture_ns");
    t.encode_submit_ns = opt("encode_submit_ns");
    t.encode_done_ns = opt("encode_done_ns");
    t.send_ns = opt("send_ns");
    t.recv_ns = opt("recv_ns");
    t.decode_done_ns = opt("decode_done_ns");
    t.present_ns = opt("present_ns");
    out.push_back(t);
  }
  return out;
}

std::vector<double> read_send_rates(const std::filesystem::path& file, std::uint64_t from_ns, std::uint64_t to_ns) {
  std::vector<double> out;
  for (const LinkSample& s : read_link_samples(file)) {
    if (s.send_kbps && s.at_ns >= from_ns && s.at_ns <= to_ns) out.push_back(*s.send_kbps);
  }
  return out;
}

std::vector<LinkSample> read_link_samples(const std::filesystem::path& file) {
  std::vector<LinkSample> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("\"link_sample\"") == std::string::npos) continue;
    auto parsed = jsonio::parse_value(line);
    if (!parsed.ok() || !parsed->is_object()) continue;
    const nlohmann::json& j = *parsed;
    // Without a numeric time the sample is dropped whole; a missing rate leaves just that rate
    // empty.
    if (!j.contains("at_ns") || !j["at_ns"].is_number()) continue;
    const auto figure = [&](const char* key) -> std::optional<double> {
      if (!j.contains(key) || !j[key].is_number()) return std::nullopt;
      return j[key].get<double>();
    };
    out.push_back({j["at_ns"].get<std::uint64_t>(), figure("available_bandwidth_kbps"), figure("send_bitrate_kbps")});
  }
  return out;
}

std::vector<Shown> match_frames(const std::vector<Timing>& host, const std::vector<Timing>& controller) {
  std::map<std::uint64_t, std::vector<const Timing*>> sent;  // by frame id, in send order
  for (const Timing& h : host) {
    // Unsent host frames cannot match, and the sort below dereferences send_ns. The pointers refer
    // into `host`, which outlives the map.
    if (h.send_ns) sent[h.frame_id].push_back(&h);
  }
  for (auto& [id, list] : sent) {
    std::sort(list.begin(), list.end(), [](const Timing* a, const Timing* b) { return *a->send_ns < *b->send_ns; });
  }
  std::vector<Shown> out;
  for (const Timing& c : controller) {
    if (!c.present_ns) continue;
    // The host part stays empty when nothing matches, and the picture is still kept. Below, the
    // present time stands in for a missing receive time.
    Shown s{c, std::nullopt};
    // The host stamps a frame once the transport took all of it, which on loopback can be after its
    // first packet arrived; the same id in another pipeline is seconds away.
    const std::uint64_t arrived = c.recv_ns.value_or(*c.present_ns) + kSendStampSlack;
    if (auto it = sent.find(c.frame_id); it != sent.end()) {
      for (const Timing* h : it->second) {
        // The list ascends, so the last hit wins. With sends at 1 s and 6 s, a receipt at 5.8 s
        // allows up to 6.3 s and takes the second; one at 3 s takes the first.
        if (*h->send_ns <= arrived) s.host = *h;
      }
    }
    out.push_back(s);
  }
  std::sort(out.begin(), out.end(),
            [](const Shown& a, const Shown& b) { return *a.controller.present_ns < *b.controller.present_ns; });
  return out;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank without interpolating: for ten values, q 0.5 gives index 5 and q
  // 0.95 gives index 9.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

std::pair<std::size_t, double> freezes(std::vector<std::uint64_t> presented_ns) {
  std::sort(presented_ns.begin(), presented_ns.end());
  std::size_t count = 0;
  double longest = 0;
  for (std::size_t i = 1; i < presented_ns.size(); ++i) {
    const double gap = double(presented_ns[i] - presented_ns[i - 1]) / 1e6;
    longest = std::max(longest, gap);
    // A gap of exactly 200 ms is not counted, though it can still be the longest.
    if (gap > 200) ++count;
  }
  return {count, longest};
}

AgeFigures picture_age(const std::vector<Shown>& shown, std::uint64_t from_ns, std::uint64_t to_ns) {
  constexpr std::uint64_t kStep = 5'000'000;
  std::vector<double> ages;
  std::size_t next = 0;  // the first picture not yet presented at t
  std::optional<std::uint64_t> captured;
  for (std::uint64_t t = from_ns; t <= to_ns; t += kStep) {
    while (next < shown.size() && *shown[next].controller.present_ns <= t) {
      // The newest picture on the viewer; one without its host record keeps the age running.
      if (shown[next].host && shown[next].host->capture_ns) captured = *shown[next].host->capture_ns;
      ++next;
    }
    // Sampling starts once a picture with a known capture time has been presented, so there can be
    // fewer samples than steps. The min() makes a capture later than t an age of 0 instead of
    // wrapping the unsigned difference.
    if (captured) ages.push_back(double(t - std::min(t, *captured)) / 1e6);
  }
  AgeFigures f;
  f.samples = ages.size();
  if (ages.empty()) return f;
  f.median_ms = percentile(ages, 0.5);
  f.p95_ms = percentile(ages, 0.95);
  f.max_ms = *std::max_element(ages.begin(), ages.end());
  return f;
}

double longest_gap_around(std::vector<std::uint64_t> presented_ns, std::uint64_t at_ns, std::uint64_t window_ns) {
  std::sort(presented_ns.begin(), presented_ns.end());
  double longest = 0;
  for (std::size_t i = 1; i < presented_ns.size(); ++i) {
    // A gap that overlaps the window counts at full length: for a change at 1000 ms, a gap from
    // 900 to 1100 ms gives 200 ms.
    if (presented_ns[i] <= at_ns || presented_ns[i - 1] >= at_ns + window_ns) continue;
    longest = std::max(longest, double(presented_ns[i] - presented_ns[i - 1]) / 1e6);
  }
  return longest;
}

std::optional<Shown> first_after(const std::vector<Shown>& shown, std::uint64_t at_ns, std::uint64_t captured_after_ns) {
  for (const Shown& s : shown) {
    // Pictures without a known capture time are passed over, since they cannot be told from ones
    // that waited.
    if (*s.controller.present_ns <= at_ns || !s.host || !s.host->capture_ns) continue;
    if (*s.host->capture_ns >= captured_after_ns) return s;
  }
  return std::nullopt;
}

}  // namespace bench
