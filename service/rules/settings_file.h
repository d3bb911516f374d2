// Settings read from the KEY=value file that the systemd unit reads as its
// EnvironmentFile, for hosts without systemd: lumora-server --settings-file.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "rules/settings.h"

namespace lumora::service {

// Largest settings file read; a longer one is refused.
inline constexpr std::size_t SETTINGS_FILE_MAX_BYTES = 64 * 1024;

// The arguments the unit's command line gets from the file's text:
// `--database VALUE` from LUMORA_DATABASE (one word, as ${LUMORA_DATABASE}),
// then LUMORA_OPTIONS split at blanks (as $LUMORA_OPTIONS). Comments (lines
// starting with # or ;) and blank lines are skipped; a value may be single-
// or double-quoted, and a line ending in a backslash goes on on the next, as
// systemd reads the file; the last assignment of a key wins. Any other key,
// a line that is no assignment, an empty LUMORA_DATABASE, a NUL byte or an
// unclosed quote is refused with its line number ("line N: ...").
Result<std::vector<std::string>> settings_file_arguments(std::string_view text);

// Reads a file's text, or says why it cannot.
using ReadSettingsFile = std::function<Result<std::string>(const std::string& path)>;

// `args` with `--settings-file FILE` replaced by the file's arguments in
// front of the rest, so a setting given on the command line too overrides
// the file's, and a repeatable one (--campus-net, --trusted-proxy,
// --dashboard-net) adds to the file's. Without --settings-file, `args` as
// they are. A refusal names the file and the line.
Result<std::vector<std::string>> with_settings_file(const std::vector<std::string>& args,
                                                    const ReadSettingsFile& read);

// One log line naming the defaults taken when `args` (the settings file's
// arguments included) name no setting but --secret-file; empty otherwise.
std::string defaults_taken(const std::vector<std::string>& args, const ServerSettings& s);

}  // namespace lumora::service
