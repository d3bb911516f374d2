// Replacing a file's contents as one step.
#pragma once
#include <string>
#include <string_view>

namespace lumora {

// Writes `contents` to a new temporary file in the same directory as `path`,
// flushes it to disk and renames it over `path`. A reader therefore sees the
// old file or the new one, never a partial one, even after a crash or a full
// disk mid-write. Returns false on any failure; the old file is then left as
// it was and the temporary file is removed. Prints nothing.
bool replace_file_contents(const std::string& path, std::string_view contents);

}  // namespace lumora
