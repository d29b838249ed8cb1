// A scripted LocalTaskBackend: records what it was asked to run and answers what the test set.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "agent/local_tasks.hpp"

namespace agent::testing {

// Each recipe goes through ran(), which notes the call as one string, with the language tag after
// the recipe name, and hands back the preset answer.
class FakeTaskBackend final : public LocalTaskBackend {
 public:
  base::Result<RecipeOutput> temp_clean(base::Instant deadline) override { return ran("temp_clean", deadline); }
  base::Result<RecipeOutput> set_display_language(std::string_view tag, base::Instant deadline) override {
    return ran("set_display_language " + std::string(tag), deadline);
  }
  base::Result<RecipeOutput> system_info(base::Instant deadline) override { return ran("system_info", deadline); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Set this before the call under test. It is returned by copy, so the same answer or error
  // serves repeated calls.
  base::Result<RecipeOutput> answer = RecipeOutput{"done", ""};
  base::Instant last_deadline{};

 private:
  // Records the call even when the answer is an error, so calls() tells whether the backend was
  // reached, not whether it succeeded.
  base::Result<RecipeOutput> ran(std::string call, base::Instant deadline) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    last_deadline = deadline;
    return answer;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace agent::testing
