// Per-stage timings of the video path at 720p, 1080p and 1440p on four desktop scenes (near-static,
// typical, full-motion scrolling text, a video playing in a browser window): capture (X11 under a
// private Xvfb), BGRA to NV12 conversion, H.264 encoding (openh264), decoding and presentation (the
// presenter window on a second private Xvfb). Prints the median and p95 of each stage in milliseconds,
// the encoded rate with the first (key) frame's size and the average frame's, and the luma PSNR of the
// decoded pictures against the encoded ones, so that a faster setting is seen to keep its quality.
// Above 720p it also times the picture as the controller's viewer shows it in its 1280x720 window:
// the scaling and conversion alone on one thread, and the whole present into that window (which
// scales and converts in bands on helper threads).
// The host path (capture, conversion, encoding) is also given in CPU time of this process, which other
// work on a busy machine does not stretch (the X server's own copy for capture is not in it), and the
// full-motion 1080p host path is held against its budget: a median of at most 8 ms, a p95 under 12.
//
//   media_bench [frames [scene [WxH]]]   scene: near-static, typical, full-motion, video or all (default
//                                        all four); WxH one size instead of all three. Anything else
//                                        is refused with this usage and exit status 2; a run that
//                                        measured no frame makes the exit status 1.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/bench_flags.hpp"
#include "../common/machine_state.hpp"
#include "base/bytes.hpp"
#include "capture/screen_capture.hpp"
#include "capture/x11_display.hpp"
#include "codec/color_convert.hpp"
#include "codec/h264_decoder.hpp"
#include "codec/h264_encoder.hpp"
#include "codec/video_converter.hpp"
#include "desktop_scenes.hpp"
#include "viewer/presenter.hpp"
#include "xvfb_server.hpp"

#include <X11/Xlib.h>
#include <sched.h>

using namespace media;
using Clock = std::chrono::steady_clock;

namespace {

double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Luma PSNR of a decoded picture against the picture that was encoded (both NV12, same size).
double luma_psnr(const FrameSurface& source, const FrameSurface& decoded) {
  const auto a = source.pixels(), b = decoded.pixels();
  std::uint64_t sum = 0;
  for (std::uint32_t y = 0; y < source.height(); ++y) {
    const std::uint8_t* ra = a.data() + std::size_t(y) * source.row_pitch();
    const std::uint8_t* rb = b.data() + std::size_t(y) * decoded.row_pitch();
    for (std::uint32_t x = 0; x < source.width(); ++x) {
      const int d = int(ra[x]) - int(rb[x]);
      sum += std::uint64_t(d * d);
    }
  }
  const double mse = double(sum) / (double(source.width()) * source.height());
  return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct Stats {
  std::vector<double> ms;
  void add(Clock::time_point start) { ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count()); }
  double pct(double p) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * double(ms.size())))];
  }
};

// viewer_scaling(): the encoded `units` (w x h) decoded again and shown in a viewer window of vw x vh
// (one presenter window at a time): the scaling and conversion alone on this thread, and the whole
// present, which scales and converts in bands on helper threads.
void viewer_scaling(const std::string& display, const FrameDevice& device, const std::vector<base::Bytes>& units, int w,
                    int h, std::uint32_t vw, std::uint32_t vh) {
  auto made = presenter_create("media bench viewer", vw, vh, display);
  if (!made.ok()) {
    std::printf("  the %ux%u viewer window: %s\n", vw, vh, made.error().to_string().c_str());
    return;
  }
  PresenterWindow window = std::move(made).value();
  auto chain = presenter_create_swap_chain(device, window, vw, vh);
  auto decoder = create_h264_decoder(device);
  if (!chain.ok() || !decoder.ok()) {
    std::printf("  the %ux%u viewer: no renderer or decoder\n", vw, vh);
    presenter_destroy(window);
    return;
  }
  PresenterRenderer renderer = std::move(chain).value();
  std::vector<std::uint8_t> planes(std::size_t(vw) * vh * 3 / 2), bgra(std::size_t(vw) * vh * 4);
  Stats alone, present;
  for (std::size_t i = 0; i < units.size(); ++i) {
    auto decoded = decoder_decode(decoder.value(), units[i], i, 0);
    if (!decoded.ok()) continue;
    const auto pixels = decoded->surface.pixels();
    const std::uint32_t pitch = decoded->surface.row_pitch();
    std::uint8_t* y = planes.data();
    std::uint8_t* uv = y + std::size_t(vw) * vh;
    auto s0 = Clock::now();
    scale_nv12(pixels.data(), pitch, pixels.data() + decoded->surface.chroma_offset(), pitch, std::uint32_t(w),
               std::uint32_t(h), y, vw, uv, vw, vw, vh);
    nv12_to_bgra_bt709(y, vw, uv, vw, vw, vh, bgra.data(), vw * 4);
    alone.add(s0);
    presenter_pump(window);
    auto p0 = Clock::now();
    if (presenter_present(renderer, *decoded).ok()) present.add(p0);
  }
  std::printf("  into the %ux%u viewer: scale+convert on one thread %5.2f/%5.2f, present (scaled in bands on helper "
              "threads) %5.2f/%5.2f (ms median/p95, %zu frames)\n",
              vw, vh, alone.pct(0.5), alone.pct(0.95), present.pct(0.5), present.pct(0.95), present.ms.size());
  presenter_destroy(window);
}

// run() is false when it measured no frame.
bool run(media_bench::SceneKind kind, int w, int h, int frames) {
  auto server = testsupport::XvfbServer::start(w, h);
  if (!server.ok()) {
    std::printf("%dx%d: %s\n", w, h, server.error().message.c_str());
    return false;
  }
  std::unique_ptr<testsupport::XvfbServer> keep(*server);
  Display* painter = XOpenDisplay(keep->display().c_str());
  auto device = *create_device();
  auto backend = *open_x11_display(keep->display());
  auto capture = std::move(capture_open(device, "primary", backend)).value();
  const std::uint32_t fps = 60;
  const std::uint32_t bitrate = w >= 2560 ? 12'000'000 : w >= 1920 ? 6'000'000 : 2'000'000;
  auto encoder = std::move(create_h264_encoder(device, {.width = std::uint32_t(w), .height = std::uint32_t(h), .fps = fps,
                                                       .bitrate_bps = bitrate, .gop_size = 100000}))
                     .value();
  auto decoder = std::move(create_h264_decoder(device)).value();
  // The viewer's window lives on its own server, so that drawing it is no change on the captured one.
  auto viewer_server = testsupport::XvfbServer::start(w, h);
  if (!viewer_server.ok()) {
    std::printf("%dx%d: %s\n", w, h, viewer_server.error().message.c_str());
    return false;
  }
  std::unique_ptr<testsupport::XvfbServer> keep_viewer(*viewer_server);
  auto window = std::move(presenter_create("media bench", std::uint32_t(w), std::uint32_t(h), keep_viewer->display())).value();
  auto renderer = std::move(presenter_create_swap_chain(device, window, std::uint32_t(w), std::uint32_t(h))).value();
  // The controller's viewer window, at its default size, where larger pictures are scaled down.
  constexpr std::uint32_t kViewerW = 1280, kViewerH = 720;
  const bool scaled = std::uint32_t(w) > kViewerW;
  std::vector<base::Bytes> units;  // what was encoded, decoded again for the viewer's window
  auto converter = std::move(VideoConverter::create(device, w, h, w, h)).value();
  auto nv12 = *FrameSurface::create(device, w, h, PixelFormat::Nv12);
  auto scene = media_bench::make_scene(kind, w, h);
  std::size_t encoded_bytes = 0, first_frame_bytes = 0;
  Stats cap, conv, enc, dec, present, host_total, host_cpu, viewer_total, psnr;
  for (int t = 0; t < frames; ++t) {
    scene->draw(painter, t);
    XSync(painter, False);
    // Let the damage notice reach the capture connection: the stage measures the capture's own work,
    // not the X server's event latency.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto start = Clock::now();
    double cpu = process_cpu_ms();
    auto frame = capture->next_frame(std::chrono::milliseconds(100));
    if (!frame.ok() || !frame->has_value() || (*frame)->pointer_only) continue;
    cap.add(start);
    cpu = process_cpu_ms() - cpu;
    auto c0 = Clock::now();
    (void)video_processor_convert(converter, (*frame)->surface, nv12);
    conv.add(c0);
    auto e0 = Clock::now();
    const double e0_cpu = process_cpu_ms();
    auto encoded = encoder_encode_frame(encoder, {{std::uint64_t(t), 0}, (*frame)->surface}, false);
    enc.add(e0);
    host_total.ms.push_back(cap.ms.back() + enc.ms.back());  // encoding includes its own conversion
    host_cpu.ms.push_back(cpu + process_cpu_ms() - e0_cpu);
    if (!encoded.ok()) continue;
    if (encoded_bytes == 0) first_frame_bytes = encoded->bytes.size();
    encoded_bytes += encoded->bytes.size();
    if (scaled) units.push_back(encoded->bytes);
    auto d0 = Clock::now();
    auto decoded = decoder_decode(decoder, encoded->bytes, std::uint64_t(t), 0);
    dec.add(d0);
    if (!decoded.ok()) continue;
    // The conversion above made the same NV12 picture the encoder made for itself.
    psnr.ms.push_back(luma_psnr(nv12, decoded->surface));
    presenter_pump(window);
    auto p0 = Clock::now();
    if (!presenter_present(renderer, *decoded).ok()) continue;
    present.add(p0);
    viewer_total.ms.push_back(dec.ms.back() + present.ms.back());
  }
  std::printf("%4dx%-4d  capture %5.2f/%5.2f  convert %5.2f/%5.2f  encode+convert %5.2f/%5.2f  "
              "capture+convert+encode %5.2f/%5.2f (cpu %5.2f/%5.2f)  decode %5.2f/%5.2f  present %5.2f/%5.2f  decode+present %5.2f/%5.2f  "
              "(ms median/p95, %zu frames, %.0f kbit/s, first (key) frame %.1f KB, average frame %.1f KB, luma PSNR median %.1f dB, "
              "5th percentile %.1f)\n",
              w, h, cap.pct(0.5), cap.pct(0.95), conv.pct(0.5), conv.pct(0.95), enc.pct(0.5), enc.pct(0.95),
              host_total.pct(0.5), host_total.pct(0.95), host_cpu.pct(0.5), host_cpu.pct(0.95), dec.pct(0.5), dec.pct(0.95), present.pct(0.5), present.pct(0.95),
              viewer_total.pct(0.5), viewer_total.pct(0.95),
              cap.ms.size(), cap.ms.empty() ? 0.0 : double(encoded_bytes) * 8 * fps / double(cap.ms.size()) / 1000,
              double(first_frame_bytes) / 1000, enc.ms.empty() ? 0.0 : double(encoded_bytes) / 1000 / double(enc.ms.size()),
              psnr.pct(0.5), psnr.pct(0.05));

  if (kind == media_bench::SceneKind::FullMotion && w == 1920 && h == 1080 && host_total.ms.empty()) {
    std::printf("  full-motion 1080p host path: no frame measured, no verdict\n");
  } else if (kind == media_bench::SceneKind::FullMotion && w == 1920 && h == 1080) {
    const double median = host_total.pct(0.5), p95 = host_total.pct(0.95);
    std::printf("  full-motion 1080p host path: median %.2f ms (budget 8), p95 %.2f ms (budget under 12): %s; "
                "in CPU time median %.2f ms, p95 %.2f ms\n",
                median, p95, median <= 8 && p95 < 12 ? "within budget" : "over budget", host_cpu.pct(0.5),
                host_cpu.pct(0.95));
  }
  scene.reset();
  capture.reset();
  presenter_destroy(window);
  if (scaled) viewer_scaling(keep_viewer->display(), device, units, w, h, kViewerW, kViewerH);
  XCloseDisplay(painter);
  return !host_total.ms.empty();
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kUsage =
      "media_bench [frames [scene [WxH]]]   frames: 1 to 100000 (default 300); scene: near-static, typical, "
      "full-motion, video or all (default all four); WxH: one size of at least 256x256 instead of all three";
  const std::pair<media_bench::SceneKind, const char*> scenes[] = {
      {media_bench::SceneKind::NearStatic, "near-static"},
      {media_bench::SceneKind::TypicalDesktop, "typical"},
      {media_bench::SceneKind::FullMotion, "full-motion"},
      {media_bench::SceneKind::VideoPlaying, "video"}};
  if (argc > 4) return bench::refuse(argv[0], std::string("unexpected argument ") + argv[4], kUsage);
  int frames = 300;
  if (argc > 1) {
    auto n = base::parse_u64(argv[1]);
    if (!n.ok() || *n < 1 || *n > 100'000) {
      return bench::refuse(argv[0], std::string("frames: ") + argv[1] + " is not a number from 1 to 100000", kUsage);
    }
    frames = static_cast<int>(*n);
  }
  const char* only = argc > 2 ? argv[2] : nullptr;
  if (only != nullptr && std::strcmp(only, "all") != 0 &&
      std::none_of(std::begin(scenes), std::end(scenes), [&](const auto& s) { return std::strcmp(only, s.second) == 0; })) {
    return bench::refuse(argv[0], std::string("unknown scene ") + only, kUsage);
  }
  std::vector<std::pair<int, int>> sizes{{1280, 720}, {1920, 1080}, {2560, 1440}};
  if (argc > 3) {
    int w = 0, h = 0;
    char rest = 0;
    if (std::sscanf(argv[3], "%dx%d%c", &w, &h, &rest) != 2 || w < 256 || h < 256) {
      return bench::refuse(argv[0], std::string("size ") + argv[3] + ": expected WxH, at least 256x256", kUsage);
    }
    sizes = {{w, h}};
  }
  // The encoder's slice threads follow the cores this process may run on (its affinity, for example
  // under taskset), which is therefore part of every figure.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  std::printf("media pipeline stages, one frame at a time (openh264 camera real-time mode); %d of %u cores usable, %s\n",
              usable, std::thread::hardware_concurrency(), bench::machine_state().c_str());
  int unmeasured = 0;
  for (const auto& [kind, key] : scenes) {
    if (only != nullptr && std::strcmp(only, "all") != 0 && std::strcmp(only, key) != 0) continue;
    std::printf("scene: %s\n", media_bench::to_string(kind));
    for (const auto& [w, h] : sizes) unmeasured += run(kind, w, h, frames) ? 0 : 1;
  }
  if (unmeasured > 0) std::printf("%d of the runs measured no frame\n", unmeasured);
  return unmeasured == 0 ? 0 : 1;
}
