/*
 * Tests the layer between a tool call's JSON and the backend, with FakeTaskBackend in place of
 * real recipes. run_local_task() checks the arguments, calls one recipe with a deadline, and joins
 * its label, output, complaints and a journal line into a single string. Since that string is the
 * whole result, most checks compare it in full, and the fake's record shows whether and how the
 * backend was called. A fixed clock makes the journal time and the deadline predictable.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/local_tasks.hpp"
#include "fake_task_backend.hpp"
#include "jsonio/value.hpp"

namespace agent {
namespace {

using nlohmann::json;
using testing::FakeTaskBackend;

constexpr std::uint64_t kNowMs = 1700000000123;

// Two separate clocks: unix_ms stamps the journal line, while now plus time_limit gives the
// deadline passed to the backend, here one hour and seven seconds after the zero instant.
LocalTaskOptions fixed_clock() {
  LocalTaskOptions options;
  options.unix_ms = [] { return kNowMs; };
  options.now = [] { return base::Instant{} + std::chrono::hours(1); };
  options.time_limit = std::chrono::seconds(7);
  return options;
}

// Recipe names must match exactly, so a capital letter or a leading space makes them unknown. The
// tag is trimmed before it is checked, which is why " pt_PT " is quoted back without its spaces. A
// refusal returns before the backend is reached and adds no journal line.
TEST(LocalTask, RefusedCallsRunNothingAndCarryNoJournal) {
  struct Case {
    json args;
    std::string answer;
  } cases[] = {
      {json::object(), "local_task requires {\"recipe\": ...}"},
      {json::array({"temp_clean"}), "local_task requires {\"recipe\": ...}"},
      {{{"recipe", 3}}, "local_task requires {\"recipe\": ...}"},
      {{{"recipe", nullptr}}, "local_task requires {\"recipe\": ...}"},
      {{{"recipe", "Temp_Clean"}}, "unknown recipe: Temp_Clean"},
      {{{"recipe", " temp_clean"}}, "unknown recipe:  temp_clean"},
      {{{"recipe", "rm -rf /"}}, "unknown recipe: rm -rf /"},
      {{{"recipe", "set_display_language"}}, "set_display_language requires {\"tag\": \"pt-PT\"}"},
      {{{"recipe", "set_display_language"}, {"tag", 7}}, "set_display_language requires {\"tag\": \"pt-PT\"}"},
      {{{"recipe", "set_display_language"}, {"tag", " pt_PT "}}, "invalid language tag: pt_PT (expected e.g. pt-PT)"},
      {{{"recipe", "set_display_language"}, {"tag", "pt-PT; rm x"}},
       "invalid language tag: pt-PT; rm x (expected e.g. pt-PT)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(jsonio::compact_text(c.args));
    FakeTaskBackend backend;
    EXPECT_EQ(run_local_task(c.args, backend, fixed_clock()), c.answer);
    EXPECT_TRUE(backend.calls().empty());
  }
}

// The first part passes with ten letters and fails with eleven; a later part passes with eight and
// fails with ten. Single characters, empty parts and anything outside ASCII letters and digits
// fail. Whitespace fails as well, because trimming is the caller's job.
TEST(LocalTask, LanguageTagRule) {
  for (const char* good : {"pt-PT", "en-US", "zh-Hant-TW", "de", "es-419", "abcdefghij-ABCDEFGH"}) {
    EXPECT_TRUE(valid_language_tag(good)) << good;
  }
  for (const char* bad : {"", "p", "pt-", "-pt", "pt--PT", "pt_PT", "pt PT", "abcdefghijk", "abcdefghij-abcdefghij",
                          "pt-P", "p\xc3\xa9-PT", "pt-PT\n", "pt/PT"}) {
    EXPECT_FALSE(valid_language_tag(bad)) << bad;
  }
}

// Output and complaints are trimmed, and the [stderr] line appears only when complaints remain.
// Empty output still leaves the label with its colon and space. A tag given to a recipe that takes
// none is ignored. The byte 0xff isn't valid UTF-8 and is replaced by U+FFFD, the three bytes ef
// bf bd.
TEST(LocalTask, ResultLineLabelAndJournal) {
  const std::string journal_ms = "[journal] [" + std::to_string(kNowMs) + "] local_task ";
  struct Case {
    json args;
    std::string call;
    RecipeOutput output;
    std::string answer;
  } cases[] = {
      {{{"recipe", "temp_clean"}, {"tag", "ignored"}}, "temp_clean", {"  temp cleanup done\n", ""},
       "temp files older than 24h + trash: temp cleanup done\n" + journal_ms +
           "temp_clean (temp files older than 24h + trash)"},
      {{{"recipe", "system_info"}}, "system_info", {"", ""},
       "disk + memory + OS info: \n" + journal_ms + "system_info (disk + memory + OS info)"},
      {{{"recipe", "set_display_language"}, {"tag", " pt-PT\t"}}, "set_display_language pt-PT",
       {"language set to pt-PT (sign-out applies it)", " not installed \n"},
       "display language -> pt-PT: language set to pt-PT (sign-out applies it)\n[stderr] not installed\n" + journal_ms +
           "set_display_language (display language -> pt-PT)"},
      {{{"recipe", "system_info"}}, "system_info", {"", "only complaints"},
       "disk + memory + OS info: \n[stderr] only complaints\n" + journal_ms + "system_info (disk + memory + OS info)"},
      {{{"recipe", "system_info"}}, "system_info", {"bad \xff byte", ""},
       "disk + memory + OS info: bad \xef\xbf\xbd byte\n" + journal_ms + "system_info (disk + memory + OS info)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(jsonio::compact_text(c.args));
    FakeTaskBackend backend;
    backend.answer = c.output;
    EXPECT_EQ(run_local_task(c.args, backend, fixed_clock()), c.answer);
    EXPECT_EQ(backend.calls(), std::vector<std::string>{c.call});
    EXPECT_EQ(backend.last_deadline, base::Instant{} + std::chrono::hours(1) + std::chrono::seconds(7));
  }
}

// The backend's error message takes the place of the output, after "failed to run" and the recipe
// name. The journal line follows because the recipe was attempted, unlike in the refused calls
// above.
TEST(LocalTask, RecipeThatCannotRunStillGetsItsJournalLine) {
  FakeTaskBackend backend;
  backend.answer = base::io_error("cannot open /tmp: Permission denied (os error 13)");
  EXPECT_EQ(run_local_task({{"recipe", "temp_clean"}}, backend, fixed_clock()),
            "temp files older than 24h + trash: failed to run temp_clean: cannot open /tmp: Permission denied "
            "(os error 13)\n[journal] [" + std::to_string(kNowMs) +
                "] local_task temp_clean (temp files older than 24h + trash)");
}

TEST(LocalTask, OutputIsCutAt4000BytesOnACharacterBoundary) {
  std::string two_byte;
  for (int i = 0; i < 2500; ++i) two_byte += "\xc3\xa9";  // 5000 bytes
  struct Case {
    std::string out;
    std::string err;
    std::size_t kept;
  } cases[] = {
      {two_byte, "", 4000},
      {"a" + two_byte, "", 3999},
      {std::string(4000, 'x'), "", 4000},
      {std::string(3990, 'x'), "0123456789abcdef", 4000},  // the complaints count toward the limit
      {std::string(3998, 'y') + "\xe2\x82\xac", "", 3998},
  };
  for (const auto& c : cases) {
    FakeTaskBackend backend;
    backend.answer = RecipeOutput{c.out, c.err};
    const std::string answer = run_local_task({{"recipe", "system_info"}}, backend, fixed_clock());
    const std::string prefix = "disk + memory + OS info: ";
    // Searches from the end, as the journal comes last. What lies between the label and this point
    // is the part the limit applies to; label and journal are not counted.
    const std::size_t journal = answer.rfind("\n[journal] ");
    ASSERT_NE(journal, std::string::npos);
    const std::string output = answer.substr(prefix.size(), journal - prefix.size());
    EXPECT_EQ(output.size(), c.kept);
    EXPECT_EQ(cut_utf8(output, c.kept), output);
  }
  // The three-byte sign covers offsets 2 to 4, so a limit of 3 falls inside it and gives "ab",
  // while 5 holds it exactly.
  EXPECT_EQ(cut_utf8("ab\xe2\x82\xac", 3), "ab");
  EXPECT_EQ(cut_utf8("ab\xe2\x82\xac", 5), "ab\xe2\x82\xac");
  EXPECT_EQ(cut_utf8("", 0), "");
}

}  // namespace
}  // namespace agent
