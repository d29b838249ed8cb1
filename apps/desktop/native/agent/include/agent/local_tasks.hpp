// The local_task tool: three fixed maintenance recipes run on this machine (temp_clean,
// set_display_language, system_info), each within a time limit, with a journal line in the result.
//
// Nothing here starts a shell or a child process: the recipes are carried out in process by a
// LocalTaskBackend, and the only value a call passes on is a language tag that has been checked to be
// letters, digits and hyphens. Runs on the thread "assistant"; one recipe at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace agent {

// What a recipe printed: its normal output and its complaints, each possibly empty.
struct RecipeOutput {
  std::string out;
  std::string err;
};

// Carries out the recipes. Each must stop by `deadline` (saying so in `err`); an error means the
// recipe could not be run at all.
class LocalTaskBackend {
 public:
  virtual ~LocalTaskBackend() = default;
  virtual base::Result<RecipeOutput> temp_clean(base::Instant deadline) = 0;
  // `tag` has passed valid_language_tag().
  virtual base::Result<RecipeOutput> set_display_language(std::string_view tag, base::Instant deadline) = 0;
  virtual base::Result<RecipeOutput> system_info(base::Instant deadline) = 0;
};

struct LocalTaskOptions {
  base::Duration time_limit = std::chrono::seconds(60);
  std::function<base::Instant()> now;         // empty: the monotonic clock
  std::function<std::uint64_t()> unix_ms;     // empty: the system clock, for the journal line
};

inline constexpr std::size_t kMaxTaskOutputBytes = 4000;

// run_local_task() reads "recipe" (a string, matched exactly) and, for set_display_language, "tag";
// other keys are ignored. The answer is "{label}: {output}\n[journal] [{ms}] local_task {recipe}
// ({label})", the output being the recipe's trimmed text, then "\n[stderr] " and its trimmed
// complaints when there are any, cut to 4000 bytes on a character boundary. Refused calls
// ("local_task requires {"recipe": ...}", "unknown recipe: {}", "set_display_language requires
// {"tag": "pt-PT"}", "invalid language tag: {} (expected e.g. pt-PT)") run nothing and carry no
// journal line. Never fails.
std::string run_local_task(const nlohmann::json& arguments, LocalTaskBackend& backend,
                           const LocalTaskOptions& options = {});

// local_task_failed() is whether an answer of run_local_task() says that nothing was done: its tag was
// refused ("invalid language tag: …") or its recipe could not be run ("{label}: failed to run …").
// The other refusals are the tools' common forms ("… requires …", "unknown recipe: …").
bool local_task_failed(std::string_view answer);

// valid_language_tag() is true for at most 20 bytes of "-"-separated parts, each 2 to 10 ASCII
// letters or digits (pt-PT, en-US, zh-Hant-TW).
bool valid_language_tag(std::string_view tag);

// cut_utf8() is at most `limit` bytes of a UTF-8 text, never ending inside a character.
std::string_view cut_utf8(std::string_view text, std::size_t limit);

}  // namespace agent
