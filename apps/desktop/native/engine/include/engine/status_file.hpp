// Writing a status file so that readers never see half of it, without opening a predictable path for
// writing (a link planted there by another user would be followed).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace engine {

// write_status_file(): writes `text` to a new, uniquely named file in the target's folder and renames
// it over the target, so readers see the old or the new content whole. The file is owner-only. On an
// error the temporary file is removed and the target is left as it was. Any thread.
base::Status write_status_file(const std::filesystem::path& target, std::string_view text);

}  // namespace engine
