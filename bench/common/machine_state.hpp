// What the machine was like while a bench ran: its load averages and how long copying a 1080p BGRA
// frame (8 MB) takes. Shared virtual machines vary a lot in memory bandwidth from minute to minute,
// and every stage of the video path moves whole frames, so the copy time says how to read the rest.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

inline std::string machine_state() {
  double one = 0, five = 0, fifteen = 0;
  FILE* f = std::fopen("/proc/loadavg", "r");
  const bool read = f != nullptr && std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3;
  if (f != nullptr) std::fclose(f);
  // Copies between buffers larger than the caches, so that each one goes to memory and back.
  constexpr std::size_t kFrame = 1920 * 1080 * 4;
  std::vector<unsigned char> a(kFrame * 4, 1), b(kFrame, 2);
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data() + (i % 4) * kFrame, kFrame);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  char text[160];
  if (read) {
    std::snprintf(text, sizeof text, "load average %.2f %.2f %.2f, an 8 MB frame copy takes %.2f ms", one, five,
                  fifteen, ms[ms.size() / 2]);
  } else {
    std::snprintf(text, sizeof text, "load average unknown, an 8 MB frame copy takes %.2f ms", ms[ms.size() / 2]);
  }
  return text;
}

}  // namespace bench
