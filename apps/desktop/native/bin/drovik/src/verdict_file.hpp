// The verdict file: at the end of a run the console peer adds its identity and its Verdict to the
// status file its engine kept, so that whoever started the run reads one file per instance.
#pragma once

#include <string>
#include <string_view>

#include "child_args.hpp"
#include "verdict.hpp"

namespace drovik {

// verdict_document() is the status text `status_text` (the engine's snapshot; anything that is not a
// JSON object counts as an empty one) with "device_id" and "role" set from the flags and "verdict"
// set to the verdict object, written pretty: members sorted by name at every level, two blanks per
// level, no line end after the closing brace.
std::string verdict_document(std::string_view status_text, const ChildArgs& args, const Verdict& verdict);

// write_verdict() rewrites the status file with verdict_document() of its present content, through a
// new uniquely named file in the same folder and a rename. Every error is swallowed: the run's result
// does not depend on the file. Call it after the engine has stopped writing the file.
void write_verdict(const ChildArgs& args, const Verdict& verdict);

}  // namespace drovik
