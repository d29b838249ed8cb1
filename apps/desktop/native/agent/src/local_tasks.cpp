/*
 * Runs one maintenance recipe picked by a JSON request and turns the outcome into a single text
 * answer. The request is checked first, so a bad one is answered without reaching the backend;
 * otherwise the backend works against a deadline, and its output or error goes behind the recipe's
 * label with a journal line after it. The answer's wording doubles as its status:
 * local_task_failed() parses the same label constants back out, so a change to the answer's layout
 * has to be made on both sides.
 */
#include "agent/local_tasks.hpp"

#include <nlohmann/json.hpp>

#include "jsonio/utf8.hpp"

namespace agent {
namespace {

std::string trimmed_text(std::string_view bytes) { return std::string(utf8::trim(utf8::sanitize(bytes))); }

// The recipes' labels: each answer of a recipe that was run, or could not be, begins with its label.
constexpr std::string_view kTempCleanLabel = "temp files older than 24h + trash";
constexpr std::string_view kSystemInfoLabel = "disk + memory + OS info";
constexpr std::string_view kLanguageLabel = "display language -> ";  // followed by the tag
constexpr std::string_view kBadTagLead = "invalid language tag: ";
constexpr std::string_view kCannotRun = "failed to run ";

// Compares against explicit ASCII ranges, so the process locale cannot let other letters through.
bool tag_part_ok(std::string_view part) {
  if (part.size() < 2 || part.size() > 10) return false;
  for (const char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Checks the tag part by part: "pt-PT" tests "pt", then "PT". For "pt-" start ends up at 3, the
// tag's size, where substr() still gives an empty part, and the two-character minimum rejects it;
// "pt--PT" fails the same way.
bool valid_language_tag(std::string_view tag) {
  if (tag.empty() || tag.size() > 20) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = tag.find('-', start);
    if (!tag_part_ok(tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start))) {
      return false;
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
  }
}

// Returns a view into the caller's text, which must outlive it. Reading text[end] is in range
// because the text is longer than the limit here. With "aé" (three bytes) and limit 2, byte 2 is a
// continuation byte, so the cut moves back to 1 and leaves "a".
std::string_view cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the character that byte `limit` falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string run_local_task(const nlohmann::json& arguments, LocalTaskBackend& backend, const LocalTaskOptions& options) {
  const nlohmann::json* recipe_value = nullptr;
  if (arguments.is_object()) {
    if (const auto it = arguments.find("recipe"); it != arguments.end() && it->is_string()) recipe_value = &*it;
  }
  if (!recipe_value) return "local_task requires {\"recipe\": ...}";
  const std::string& recipe = recipe_value->get_ref<const std::string&>();

  std::string label;
  std::string tag;
  if (recipe == "temp_clean") {
    label = kTempCleanLabel;
  } else if (recipe == "system_info") {
    label = kSystemInfoLabel;
  } else if (recipe == "set_display_language") {
    // A recipe was found above, so arguments is known to be an object here.
    const auto it = arguments.find("tag");
    if (it == arguments.end() || !it->is_string()) return "set_display_language requires {\"tag\": \"pt-PT\"}";
    tag = std::string(utf8::trim(it->get_ref<const std::string&>()));
    if (!valid_language_tag(tag)) return std::string(kBadTagLead) + tag + " (expected e.g. pt-PT)";
    label = std::string(kLanguageLabel) + tag;
  } else {
    return "unknown recipe: " + recipe;
  }

  // Wall time stamps the journal with the start of the run; the deadline uses the monotonic clock,
  // which a change of system time does not move.
  const std::uint64_t started_ms = options.unix_ms ? options.unix_ms() : base::unix_time_ms();
  const std::string journal =
      "[" + std::to_string(started_ms) + "] local_task " + recipe + " (" + label + ")";
  const base::Instant deadline = (options.now ? options.now() : base::monotonic_now()) + options.time_limit;

  base::Result<RecipeOutput> ran = recipe == "temp_clean"    ? backend.temp_clean(deadline)
                                   : recipe == "system_info" ? backend.system_info(deadline)
                                                             : backend.set_display_language(tag, deadline);
  std::string line;
  if (!ran.ok()) {
    line = label + ": " + std::string(kCannotRun) + recipe + ": " + ran.error().message;
  } else {
    std::string output = trimmed_text(ran->out);
    const std::string complaints = trimmed_text(ran->err);
    if (!complaints.empty()) output += "\n[stderr] " + complaints;
    // The limit covers output and complaints together, but not the label or the journal line,
    // which local_task_failed() and readers therefore get whole.
    line = label + ": " + std::string(cut_utf8(output, kMaxTaskOutputBytes));
  }
  return line + "\n[journal] " + journal;
}

bool local_task_failed(std::string_view answer) {
  if (answer.starts_with(kBadTagLead)) return true;
  // No label contains ": ", so the first one ends the label, as in "display language -> pt-PT:
  // failed to run ...".
  const std::size_t colon = answer.find(": ");
  if (colon == std::string_view::npos || !answer.substr(colon + 2).starts_with(kCannotRun)) return false;
  const std::string_view label = answer.substr(0, colon);
  return label == kTempCleanLabel || label == kSystemInfoLabel ||
         (label.starts_with(kLanguageLabel) && valid_language_tag(label.substr(kLanguageLabel.size())));
}

}  // namespace agent
