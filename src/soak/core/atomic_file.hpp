// Replacing a file's whole content so that readers see the old file or the
// new one, never a part of either.
#pragma once

#include <filesystem>
#include <string_view>

namespace soak::core {

// Writes data to a new temporary file in target's directory (created
// exclusively, mode 0666 before the umask, like a plain new file), flushes it
// to the device and renames it over target. On failure nothing is left
// behind: the temporary file is removed and an existing target is untouched.
// Returns 0 on success, else the errno value of the step that failed.
// Blocking file I/O only; safe to call without any interpreter lock.
int replace_file(const std::filesystem::path& target, std::string_view data);

}  // namespace soak::core
