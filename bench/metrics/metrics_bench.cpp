// Prints the frame pacer's deadline error at 60 fps over 10 s (target: p99 under 1 ms) and the
// number of records per second the "jsonl-writer" thread serialises and writes.
//
// Usage: metrics_bench [pacer seconds (default 10)] [records (default 2000000)]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media_pacing/frame_pacer.hpp"
#include "session_metrics/jsonl_report.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the samples by value, so the sort leaves the caller's vector in its own order. The rank is
// rounded to the nearest index: 600 samples at q 0.99 give 0.99 * 599 + 0.5 = 593.51, so index
// 593. No interpolation is done, and an empty set gives 0.
double percentile_us(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Each of the seconds * 60 frames ends up either as a sample in error_us or in the skipped count,
// so the two printed counts add up to the frames asked for.
void bench_pacer(int seconds) {
  node::FramePacer pacer(60);
  pacer.reset();
  const int frames = seconds * 60;
  std::vector<double> error_us;
  error_us.reserve(static_cast<std::size_t>(frames));
  int skipped = 0;
  for (int i = 0; i < frames; ++i) {
    // Read before wait(), so that the wake-up time is compared with the deadline that was pending
    // when the wait began.
    const auto deadline = *pacer.next_deadline();
    const auto before = Clock::now();
    pacer.wait();
    const auto woke = Clock::now();
    if (before >= deadline) {
      ++skipped;  // a late caller is not made to wait; nothing to measure
      continue;
    }
    // The difference is signed: waking before the deadline would give a negative error, which
    // sorts below the punctual ones.
    error_us.push_back(std::chrono::duration<double, std::micro>(woke - deadline).count());
  }
  const double p50 = percentile_us(error_us, 0.50);
  const double p99 = percentile_us(error_us, 0.99);
  const double worst = error_us.empty() ? 0 : *std::max_element(error_us.begin(), error_us.end());
  std::printf("pacer 60 fps over %d s: %zu waits, %d late; deadline error p50 %.1f us, p99 %.1f us, max %.1f us (%s)\n",
              seconds, error_us.size(), skipped, p50, p99, worst, p99 < 1000.0 ? "p99 under 1 ms" : "p99 OVER 1 ms");
}

// Finds the losses from outside: it offers a known number of records, reads the finished files
// back and takes the missing lines as dropped.
void bench_writer(std::uint64_t records) {
  // mkdtemp() overwrites the XXXXXX in place, so the template has to be a writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "metrics-bench-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  std::filesystem::path path;
  const auto start = Clock::now();
  // Declared outside the block, because the sink must be released there before the files are read,
  // while this figure is still needed for the report.
  Clock::duration produce{};
  {
    auto report = node::open_jsonl_report(dir, "bench");
    if (!report.ok()) {
      std::printf("writer: %s\n", report.error().message.c_str());
      return;
    }
    path = report->first_path();
    node::JsonlSink sink(*report);
    const auto p0 = Clock::now();
    // The pause comes once in 4096 records, so 2,000,000 records give 488 of them; their time
    // counts towards the producer cost.
    for (std::uint64_t i = 0; i < records; ++i) {
      sink.record(node::QueueSample{"bench-device-pre-session", node::QueueName::CaptureToEncode, 1, 1, 1, i, i, i});
      // Keep within the writer queue: yield while the producer is far ahead.
      if ((i & 0xFFF) == 0xFFF) ::usleep(0);
    }
    // Taken before the block ends, so the producer cost leaves out the final drain that total_s
    // includes.
    produce = Clock::now() - p0;
  }  // releasing the last sink drains and joins the writer
  const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
  std::uint64_t lines = 0;
  std::uintmax_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) ++lines;
    bytes += entry.file_size();
  }
  std::printf("writer: %llu records offered, %llu written (%llu dropped at the full queue) in %.3f s: %.0f records/s, "
              "%.1f MB/s; producer cost %.0f ns per record\n",
              static_cast<unsigned long long>(records), static_cast<unsigned long long>(lines),
              static_cast<unsigned long long>(records - lines), total_s, static_cast<double>(lines) / total_s,
              static_cast<double>(bytes) / total_s / 1e6,
              std::chrono::duration<double, std::nano>(produce).count() / static_cast<double>(records));
  // With an error_code, a failed clean-up does not throw and the printed result stands.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// A pacer time that is not a number parses as 0 and is raised to 1 second. The writer runs first
// and is joined before bench_pacer() starts, so its thread does not disturb the wake-ups being
// timed.
int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2'000'000;
  bench_writer(records);
  bench_pacer(seconds);
  return 0;
}
