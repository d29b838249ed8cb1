/*
 * Checks the JSON-lines report from the text of a single record up to the files on disk. The first
 * tests compare exact lines, names and parsed intervals; the next open whole reports, whose
 * records pass from a sink through a queue to a writer thread, and read the files back once the
 * last handle is released. The rest drive the channel, the report writer and the buffered file
 * directly, with made-up instants in place of waiting. Tests that touch the disk work in a
 * temporary folder of their own.
 */
#include "session_metrics/jsonl_report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "jsonl_channel.hpp"
#include "report_writer.hpp"

namespace node {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp() replaces the six X characters in place, so it needs a writable string and not a
    // constant.
    std::string tmpl = (fs::temp_directory_path() / "metrics-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads whatever has reached the file so far, which lets tests see whether lines are still
// buffered in a live writer. A file that cannot be opened gives no lines, the same as an empty
// one.
std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Samples differ only in their time, so those with a one-digit time all give lines of the same
// length, which the rotation test relies on.
QueueSample small_sample(std::uint64_t at) {
  return QueueSample{"d-pre-session", QueueName::CaptureToEncode, 1, 1, 1, 0, 0, at};
}

// The whole line is compared, so the order of the keys is fixed as well as their names and values.
// Fields left empty must appear as null and not vanish.
TEST(MetricRecordJson, OneGoldenLinePerKind) {
  FrameTiming frame{"dev-9-pre-session", MetricsOrigin::Host, 42, 1000, 2000, 3000, 4000, {}, {}, {}};
  QueueSample queue{"dev-9-pre-session", QueueName::RecvToDecode, 3, 8, 5, 2, 7, 123456789};
  ResourceSample resource{"dev-9-pre-session", MetricsOrigin::Controller, 12.5f, {}, 52428800, {}, 99};
  // Covers the number cases in one record: a whole float keeps its \".0\", NaN becomes null, and a
  // negative value is written as it is.
  LinkSample link{"dev-9-pre-session", 6000, {}, 100.0f, 0.1f, 5400, std::nanf(""), -3.25f, 7};
  struct Case {
    MetricRecord record;
    const char* line;
  };
  const Case cases[] = {
      {frame,
       R"({"kind":"frame_timing","session_id":"dev-9-pre-session","origin":"host","frame_id":42,"capture_ns":1000,)"
       R"("encode_submit_ns":2000,"encode_done_ns":3000,"send_ns":4000,"recv_ns":null,"decode_done_ns":null,)"
       R"("present_ns":null})"},
      {queue,
       R"({"kind":"queue_sample","session_id":"dev-9-pre-session","queue":"recv_to_decode","depth":3,"capacity":8,)"
       R"("high_water":5,"dropped":2,"replaced":7,"at_ns":123456789})"},
      {resource,
       R"({"kind":"resource_sample","session_id":"dev-9-pre-session","origin":"controller","cpu_percent":12.5,)"
       R"("gpu_percent":null,"memory_working_set_bytes":52428800,"gpu_memory_bytes":null,"at_ns":99})"},
      {link,
       R"({"kind":"link_sample","session_id":"dev-9-pre-session","send_bitrate_kbps":6000,"recv_bitrate_kbps":null,)"
       R"("rtt_ms":100.0,"loss_percent":0.1,"available_bandwidth_kbps":5400,"remote_loss_percent":null,)"
       R"("remote_rtt_ms":-3.25,"at_ns":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(record_kind(c.record)));
    EXPECT_EQ(to_json_line(c.record), c.line);
  }
}

TEST(MetricRecordJson, TextsAreEscapedAndInfinityIsNull) {
  ResourceSample r{"a\"b\\c\n\x01", MetricsOrigin::Host, std::numeric_limits<float>::infinity(), {}, {}, {}, 0};
  EXPECT_EQ(to_json_line(r),
            R"({"kind":"resource_sample","session_id":"a\"b\\c\n\u0001","origin":"host","cpu_percent":null,)"
            R"("gpu_percent":null,"memory_working_set_bytes":null,"gpu_memory_bytes":null,"at_ns":0})");
}

// Readers of the report files compare these texts: a 32-bit value in its shortest form, ".0" on a
// whole value unless an exponent is shorter.
// A report line stays valid JSON whatever bytes a session id holds.
TEST(MetricRecordJson, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Neither of the two bytes after the s can be part of valid UTF-8, so each turns into its own
  // replacement character, the three bytes EF BF BD.
  QueueSample q{"s\xc0\xaf", QueueName::EncodeToSend, 0, 1, 0, 0, 0, 0};
  EXPECT_EQ(to_json_line(q), "{\"kind\":\"queue_sample\",\"session_id\":\"s\xef\xbf\xbd\xef\xbf\xbd\",\"queue\":"
                             "\"encode_to_send\",\"depth\":0,\"capacity\":1,\"high_water\":0,\"dropped\":0,"
                             "\"replaced\":0,\"at_ns\":0}");
}

TEST(MetricRecordJson, FloatsKeepTheirShortestThirtyTwoBitForm) {
  struct Case {
    float value;
    const char* text;
  };
  // Widening 0.1f to a double before printing would give 0.10000000149011612. 100000 is shorter as
  // 1e+05, whereas 123456 is shorter written out than as 1.23456e+05. Negative zero keeps its
  // sign.
  const Case cases[] = {{0.1f, "0.1"},      {123456.0f, "123456.0"},         {100000.0f, "1e+05"},
                        {1e10f, "1e+10"},   {0.0001f, "1e-04"},              {-0.0f, "-0.0"},
                        {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResourceSample r{"s", MetricsOrigin::Host, c.value, {}, {}, {}, 0};
    EXPECT_EQ(to_json_line(r), std::string(R"({"kind":"resource_sample","session_id":"s","origin":"host","cpu_percent":)") +
                                   c.text + R"(,"gpu_percent":null,"memory_working_set_bytes":null,"gpu_memory_bytes":null,"at_ns":0})");
  }
}

// These texts end up in the report lines, so changing one changes the format that readers see.
TEST(MetricsNames, EveryQueueNameHasItsWrittenForm) {
  const std::pair<QueueName, const char*> names[] = {
      {QueueName::CaptureToEncode, "capture_to_encode"},
      {QueueName::EncodeToSend, "encode_to_send"},
      {QueueName::RecvToDecode, "recv_to_decode"},
      {QueueName::DecodeToPresent, "decode_to_present"},
      {QueueName::ChannelInputFast, "channel_input_fast"},
      {QueueName::ChannelInputReliable, "channel_input_reliable"},
      {QueueName::ChannelControl, "channel_control"},
      {QueueName::ChannelCursor, "channel_cursor"},
      {QueueName::ChannelChat, "channel_chat"},
  };
  for (const auto& [name, text] : names) EXPECT_EQ(to_string(name), text);
}

// Only digits with at most one leading plus count as a value. A space, a unit, a minus sign, a
// bare plus or a number too large to hold gives the default of 1000 ms, as does an unset variable.
// 0 is a real value and not a missing one.
TEST(FlushInterval, EnvironmentValueTable) {
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  };
  const Case cases[] = {
      {"250", 250ms},  {"+250", 250ms}, {"0", 0ms},        {" 250", 1000ms}, {"250ms", 1000ms},
      {"-250", 1000ms}, {"", 1000ms},   {"+", 1000ms},     {"++250", 1000ms}, {"250 ", 1000ms},
      {"99999999999999999999", 1000ms}, {nullptr, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    EXPECT_EQ(parse_flush_interval(c.value, 1000ms), c.expected);
  }
}

// The variable is read when a report is opened: the first report keeps 250 ms although the
// variable changes afterwards. A malformed value does not make the open fail, it only gives the
// default. The variable belongs to the whole process, so it is removed again before the last open.
TEST(JsonlReport, OpenReadsTheFlushIntervalFromTheEnvironment) {
  TempFolder dir;
  ::setenv(kFlushEnvVar, "+250", 1);
  auto set = open_jsonl_report(dir.path(), "env");
  ::setenv(kFlushEnvVar, "250ms", 1);
  auto bad = open_jsonl_report(dir.path(), "env");
  ::unsetenv(kFlushEnvVar);
  auto unset = open_jsonl_report(dir.path(), "env");
  ASSERT_TRUE(set.ok() && bad.ok() && unset.ok());
  EXPECT_EQ(set->flush_interval(), 250ms);
  EXPECT_EQ(bad->flush_interval(), 1000ms);
  EXPECT_EQ(unset->flush_interval(), 1000ms);
}

TEST(JsonlReport, SecondAndThirdOpenPickNumberedNames) {
  TempFolder dir;
  // Neither of these two folders exists yet, so the first open has to create both.
  const fs::path folder = dir.path() / "nested" / "metrics";
  std::vector<fs::path> paths;
  for (int i = 0; i < 3; ++i) {
    auto report = open_jsonl_report(folder, "m4-app-dev");
    ASSERT_TRUE(report.ok()) << report.error().message;
    paths.push_back(report->first_path());
  }  // each report is released (and its writer joined) before the next open
  // The first name carries no number and the count starts at 1; files left by earlier reports keep
  // their names taken.
  EXPECT_EQ(paths[0], folder / "m4-app-dev.jsonl");
  EXPECT_EQ(paths[1], folder / "m4-app-dev-1.jsonl");
  EXPECT_EQ(paths[2], folder / "m4-app-dev-2.jsonl");
  for (const auto& p : paths) EXPECT_TRUE(fs::is_regular_file(p));
}

// Reports open at the same time with one folder and stem each get a file of their own.
TEST(JsonlReport, ReportsOpenAtOnceGetFilesOfTheirOwn) {
  TempFolder dir;
  std::vector<fs::path> paths;
  {
    // The inner scope destroys the reports, which ends their writers, before the files are read
    // below.
    std::vector<JsonlReport> reports;
    for (int i = 0; i < 4; ++i) {
      auto report = open_jsonl_report(dir.path(), "same");
      ASSERT_TRUE(report.ok()) << report.error().message;
      paths.push_back(report->first_path());
      reports.push_back(std::move(report).value());
    }
    // Each report gets one sample with its own index as the time, so a line that landed in the
    // wrong file would show up.
    for (std::size_t i = 0; i < reports.size(); ++i) JsonlSink(reports[i]).record(small_sample(i));
  }
  EXPECT_EQ(paths, (std::vector<fs::path>{dir.path() / "same.jsonl", dir.path() / "same-1.jsonl",
                                          dir.path() / "same-2.jsonl", dir.path() / "same-3.jsonl"}));
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Exactly one line is expected, the one sent to this report.
    EXPECT_EQ(read_lines(paths[i]), std::vector<std::string>{to_json_line(small_sample(i))}) << paths[i];
  }
}

// A check that follows links would call this name free, because the target does not exist, yet
// creating the file exclusively would then fail. The choice has to look at the link itself.
TEST(JsonlReport, DanglingLinkCountsAsTakenName) {
  TempFolder dir;
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "s.jsonl");
  EXPECT_EQ(choose_report_path(dir.path(), "s"), dir.path() / "s-1.jsonl");
}

TEST(JsonlReport, FolderThatCannotBeCreatedIsAnError) {
  TempFolder dir;
  // A regular file stands where a parent folder is needed, so creating the folder below it must
  // fail, and the open has to pass that on as an Io error.
  std::ofstream(dir.path() / "file") << "x";
  auto report = open_jsonl_report(dir.path() / "file" / "sub", "m");
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().code, base::ErrorCode::Io);
}

TEST(JsonlReport, ReleasingReportAndSinksDrainsEveryQueuedRecord) {
  TempFolder dir;
  fs::path path;
  {
    auto report = open_jsonl_report(dir.path(), "drain");
    ASSERT_TRUE(report.ok());
    path = report->first_path();
    JsonlSink a(*report);
    JsonlSink b(*report);
    // Odd samples go through a and even ones through b. Both sinks feed the same queue from one
    // thread, so the file must show the order of sending, with no grouping by sink.
    for (std::uint64_t i = 0; i < 10; ++i) (i % 2 ? a : b).record(small_sample(i));
  }  // the last release joins "jsonl-writer" after its drain
  const auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 10u);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(lines[i], to_json_line(small_sample(i)));
}

// A sink keeps the channel and its writer alive on its own, so a record sent after the report is
// gone still arrives.
TEST(JsonlReport, SinkOutlivingTheReportKeepsWriting) {
  TempFolder dir;
  fs::path path;
  std::optional<JsonlSink> sink;
  {
    auto report = open_jsonl_report(dir.path(), "late");
    ASSERT_TRUE(report.ok());
    path = report->first_path();
    sink.emplace(*report);
  }
  sink->record(small_sample(1));
  // The sink is now the last handle, so its release drains the queue and ends the writer; reading
  // the file earlier could miss the line.
  sink.reset();
  EXPECT_EQ(read_lines(path).size(), 1u);
}

TEST(JsonlReport, PlantedLinkAtTheReportPathIsNotFollowed) {
  TempFolder dir;
  const fs::path victim = dir.path() / "victim.txt";
  std::ofstream(victim) << "keep me";
  const fs::path link = dir.path() / "evil.jsonl";
  // Planted after the name was chosen, before the writer creates the file.
  fs::create_symlink(victim, link);
  // O_NOFOLLOW makes the open itself fail, so the truncation is never reached and the target keeps
  // its text.
  auto fd = jsonl_internal::open_report_file(link);
  EXPECT_FALSE(fd.ok());
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

// The writer's queue holds at most kJsonlQueueRecords records; while it is full (the writer is
// stalled) further records are dropped and the queued ones stay, and once the writer has ended
// nothing is queued at all.
TEST(JsonlReport, WriterQueueKeepsTheOldestUpToItsLimit) {
  auto channel = jsonl_internal::new_channel();
  {
    jsonl_internal::Sender sender(channel);  // no writer: nothing leaves the queue
    // Ten more than fit: samples 0 to kJsonlQueueRecords - 1 stay, and the last ten are dropped
    // without blocking the sender.
    for (std::uint64_t i = 0; i < kJsonlQueueRecords + 10; ++i) sender.send(small_sample(i));
    // Closing the receiving side hands back what was still queued, which lets the test look at
    // both ends of the queue.
    const auto queued = channel->close_receiver();
    ASSERT_EQ(queued.size(), kJsonlQueueRecords);
    EXPECT_EQ(queued.front(), MetricRecord(small_sample(0)));
    EXPECT_EQ(queued.back(), MetricRecord(small_sample(kJsonlQueueRecords - 1)));
  }
  auto ended = jsonl_internal::new_channel();
  ended->close_receiver();  // what the writer does when it ends
  jsonl_internal::Sender sender(ended);
  // With the receiver closed, the record is discarded instead of piling up for a writer that will
  // not come.
  sender.send(small_sample(1));
  EXPECT_EQ(ended->size(), 0u);
}

TEST(ReportWriter, RotatesAfterTheLineThatReachesTheLimit) {
  const std::string line = to_json_line(small_sample(5));
  // The extra byte per line is the newline, which append_line() counts too.
  const std::uint64_t two_lines = (line.size() + 1) * 2;
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::size_t> lines_per_file;  // after seven lines: the first file, then .1, .2...
  };
  // With a limit of two lines plus one byte, the second line ends one byte short and the third
  // crosses it, so seven lines split 3, 3, 1. With a limit of exactly two lines, reaching it is
  // enough, which gives 2, 2, 2, 1.
  const Case cases[] = {
      {"the third line crosses it", two_lines + 1, {3, 3, 1}},
      {"the second line ends exactly on it", two_lines, {2, 2, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const fs::path first = dir.path() / "r.jsonl";
    auto t0 = base::monotonic_now();
    auto writer = jsonl_internal::ReportWriter::create(first, 64, c.limit, 1000ms, t0);
    ASSERT_TRUE(writer.ok());
    // The instant never moves, so no timed flush takes place and the split depends on size alone.
    for (int i = 0; i < 7; ++i) writer->write(small_sample(5), t0);
    EXPECT_EQ(writer->rotation_index(), c.lines_per_file.size() - 1);
    // The last file may still have its line in the buffer, so it is finished before any counting.
    writer->finish();
    std::vector<std::size_t> got{read_lines(first).size()};
    for (std::size_t n = 1; n < c.lines_per_file.size(); ++n) {
      got.push_back(read_lines(fs::path(first.string() + "." + std::to_string(n))).size());
    }
    EXPECT_EQ(got, c.lines_per_file);
  }
}

// Something other than a regular file sits on the name of the first rotation. No record may be
// lost, and whatever the link points to must stay as it was.
TEST(ReportWriter, RotationThatCannotCreateItsFileKeepsWritingTheCurrentOne) {
  enum class Obstacle { Directory, LinkToAnotherFile };
  for (const auto obstacle : {Obstacle::Directory, Obstacle::LinkToAnotherFile}) {
    SCOPED_TRACE(obstacle == Obstacle::Directory ? "directory" : "symbolic link");
    TempFolder dir;
    const fs::path first = dir.path() / "r.jsonl";
    const fs::path victim = dir.path() / "victim";
    std::ofstream(victim) << "keep me\n";
    if (obstacle == Obstacle::Directory) {
      fs::create_directory(dir.path() / "r.jsonl.1");
    } else {
      fs::create_symlink(victim, dir.path() / "r.jsonl.1");
    }
    auto t0 = base::monotonic_now();
    // A limit of one byte makes each of the three lines try to rotate, and all of them aim at the
    // same r.jsonl.1.
    auto writer = jsonl_internal::ReportWriter::create(first, 64, 1, 1000ms, t0);
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < 3; ++i) writer->write(small_sample(1), t0);
    // A failed attempt does not use up an index.
    EXPECT_EQ(writer->rotation_index(), 0u);
    writer->finish();
    EXPECT_EQ(read_lines(first).size(), 3u);
    EXPECT_EQ(read_lines(victim), std::vector<std::string>{"keep me"});
  }
}

TEST(ReportWriter, QuietStreamReachesTheFileOnceTheIntervalHasPassed) {
  struct Case {
    std::chrono::milliseconds interval;
    std::chrono::milliseconds quiet;
    bool on_disk;
  };
  // The limit is inclusive: 800 ms of 1000 is too early, exactly 1000 is enough. An interval of 0
  // switches the timed flush off, so even a quiet minute writes nothing.
  const Case cases[] = {
      {1000ms, 800ms, false}, {1000ms, 1000ms, true}, {250ms, 400ms, true}, {0ms, 60'000ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.interval.count()) + " ms interval, " + std::to_string(c.quiet.count()) + " ms quiet");
    TempFolder dir;
    const fs::path first = dir.path() / "q.jsonl";
    const auto t0 = base::monotonic_now();
    // The 1 MiB buffer and the large rotation limit leave time as the only reason to write
    // anything out.
    auto writer = jsonl_internal::ReportWriter::create(first, 1 << 20, kJsonlRotateBytes, c.interval, t0);
    ASSERT_TRUE(writer.ok());
    writer->write(small_sample(1), t0);
    writer->on_quiet(t0 + c.quiet);
    EXPECT_EQ(read_lines(first).size(), c.on_disk ? 1u : 0u);
    // Finishing writes the buffer out whatever the interval, so the line is there in all four
    // cases.
    writer->finish();
    EXPECT_EQ(read_lines(first).size(), 1u);
  }
}

// A steady stream never falls quiet, yet it reaches the file once per interval: a process killed
// in the middle of a session keeps all but the last interval of its records.
TEST(ReportWriter, SteadyStreamReachesTheFileEveryInterval) {
  TempFolder dir;
  const fs::path first = dir.path() / "s.jsonl";
  const auto t0 = base::monotonic_now();
  auto writer = jsonl_internal::ReportWriter::create(first, 1 << 20, kJsonlRotateBytes, 1000ms, t0);
  ASSERT_TRUE(writer.ok());
  // One record every 16 ms for 2.5 s, as frame timings come.
  std::size_t written = 0;
  bool first_write_out_seen = false;
  for (auto at = 0ms; at <= 2500ms; at += 16ms) {
    writer->write(small_sample(1), t0 + at);
    ++written;
    // The records up to 992 ms stay in the buffer; the next one, at 1008 ms, is the first at least
    // a second after the start.
    if (at < 1000ms) {
      EXPECT_EQ(read_lines(first).size(), 0u) << at.count() << " ms";
    } else if (!first_write_out_seen) {
      first_write_out_seen = true;
      // The record is appended before the flush is checked, so the one that triggers it is written
      // as well: 64 lines, from 0 to 1008 ms.
      EXPECT_EQ(read_lines(first).size(), written) << "the first record past 1 s takes all before it along";
    }
  }
  // The second write-out came at 2 s: only the records after it are still buffered.
  const std::size_t on_disk = read_lines(first).size();
  // The interval restarts at 1008 ms, so the next write-out falls on the record at 2016 ms, the
  // 127th. The last record comes at 2496 ms, which leaves 30 of 157 in the buffer.
  EXPECT_EQ(written - on_disk, static_cast<std::size_t>((2500 - 2016) / 16));
  writer->finish();
  EXPECT_EQ(read_lines(first).size(), written);
}

TEST(BufferedFile, LongTextsBypassTheBuffer) {
  TempFolder dir;
  const fs::path p = dir.path() / "b";
  auto fd = jsonl_internal::open_report_file(p);
  ASSERT_TRUE(fd.ok());
  // Eight bytes of buffer hold abc with five to spare. The ten digits neither fit nor could be
  // buffered after a flush, so 3 + 10 = 13 bytes are on disk before the file is closed.
  jsonl_internal::BufferedFile file(*fd, 8);
  file.write("abc");
  EXPECT_EQ(fs::file_size(p), 0u);
  file.write("0123456789");  // longer than the buffer: the buffered bytes first, then straight through
  EXPECT_EQ(fs::file_size(p), 13u);
  file.write("xyz");
  file.close();
  // The bytes come out in the order they were written, although some went through the buffer and
  // some around it.
  EXPECT_EQ(read_lines(p).front(), "abc0123456789xyz");
}

}  // namespace
}  // namespace node
