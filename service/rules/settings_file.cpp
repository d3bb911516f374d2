#include "rules/settings_file.h"

#include <optional>
#include <utility>

namespace lumora::service {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool key_char(char c, bool first) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (!first && c >= '0' && c <= '9');
}

std::string at_line(std::size_t line, const std::string& why) {
  return "line " + std::to_string(line) + ": " + why;
}

// One assignment's value, read from `text` at `i` (just after the '='), up to
// the end of its line or, across continued lines and open quotes, of the last
// line it spans; `line` follows the lines it reads.
Result<std::string> read_value(std::string_view text, std::size_t& i, std::size_t& line) {
  std::string value;
  const std::size_t first_line = line;
  while (i < text.size() && blank(text[i])) ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
    const char quote = text[i++];
    for (;;) {
      if (i >= text.size()) return fail(at_line(first_line, std::string("no closing ") + quote));
      const char c = text[i++];
      if (c == quote) break;
      if (c == '\n') ++line;
      if (quote == '"' && c == '\\' && i < text.size()) {
        const char next = text[i++];
        if (next == '\n') {
          ++line;
          continue;  // a continued line
        }
        if (next != '"' && next != '\\' && next != '`' && next != '$') value.push_back(c);
        value.push_back(next);
        continue;
      }
      value.push_back(c);
    }
    while (i < text.size() && blank(text[i])) ++i;
    if (i < text.size() && text[i] != '\n') return fail(at_line(line, "text after the closing quote"));
    return value;
  }
  std::size_t kept = 0;  // the value's length without trailing blanks
  while (i < text.size() && text[i] != '\n') {
    const char c = text[i++];
    if (c == '\\' && i < text.size()) {
      const char next = text[i++];
      if (next == '\n') {
        ++line;
        continue;  // a continued line
      }
      value.push_back(next);
      kept = value.size();
      continue;
    }
    value.push_back(c);
    if (!blank(c)) kept = value.size();
  }
  value.resize(kept);
  return value;
}

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> words;
  std::string w;
  for (const char c : s) {
    if (blank(c) || c == '\n') {
      if (!w.empty()) words.push_back(std::move(w));
      w.clear();
    } else {
      w.push_back(c);
    }
  }
  if (!w.empty()) words.push_back(std::move(w));
  return words;
}

}  // namespace

Result<std::vector<std::string>> settings_file_arguments(std::string_view text) {
  if (text.size() > SETTINGS_FILE_MAX_BYTES)
    return fail("longer than " + std::to_string(SETTINGS_FILE_MAX_BYTES) + " bytes");
  std::optional<std::string> database, options;
  std::size_t database_line = 0;
  std::size_t line = 1;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t end = text.find('\n', i);
    const std::string_view whole = text.substr(i, end == std::string_view::npos ? end : end - i);
    if (whole.find('\0') != std::string_view::npos) return fail(at_line(line, "a NUL byte"));
    while (i < text.size() && blank(text[i])) ++i;
    if (i >= text.size()) break;
    if (text[i] == '\n' || text[i] == '#' || text[i] == ';') {  // blank line or comment
      i = end == std::string_view::npos ? text.size() : end + 1;
      ++line;
      continue;
    }
    const std::size_t key_start = i;
    while (i < text.size() && key_char(text[i], i == key_start)) ++i;
    const std::string key(text.substr(key_start, i - key_start));
    while (i < text.size() && blank(text[i])) ++i;
    if (key.empty() || i >= text.size() || text[i] != '=')
      return fail(at_line(line, "not a KEY=value assignment: " + std::string(whole.substr(0, 80))));
    if (key != "LUMORA_DATABASE" && key != "LUMORA_OPTIONS")
      return fail(
          at_line(line, "unknown key " + key + " (the file holds LUMORA_DATABASE and LUMORA_OPTIONS)"));
    ++i;
    const std::size_t key_line = line;
    auto value = read_value(text, i, line);
    if (!value) return value.failure();
    if (value->find('\0') != std::string::npos) return fail(at_line(line, "a NUL byte"));
    if (key == "LUMORA_DATABASE") {
      database = std::move(value).take();
      database_line = key_line;
    } else {
      options = std::move(value).take();
    }
    if (i < text.size()) ++i;  // the newline
    ++line;
  }
  std::vector<std::string> args;
  if (database) {
    if (database->empty()) return fail(at_line(database_line, "LUMORA_DATABASE is empty"));
    args = {"--database", *database};
  }
  if (options)
    for (auto& w : split_blanks(*options)) args.push_back(std::move(w));
  return args;
}

Result<std::vector<std::string>> with_settings_file(const std::vector<std::string>& args,
                                                    const ReadSettingsFile& read) {
  std::vector<std::string> rest;
  std::optional<std::string> path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--settings-file") {
      rest.push_back(args[i]);
      continue;
    }
    if (i + 1 >= args.size()) return fail("--settings-file needs a value");
    if (path) return fail("--settings-file given twice");
    path = args[++i];
  }
  if (!path) return args;
  auto text = read(*path);
  if (!text) return fail("--settings-file " + *path + ": " + text.reason());
  auto from_file = settings_file_arguments(*text);
  if (!from_file) return fail("--settings-file " + *path + ": " + from_file.reason());
  for (const auto& w : *from_file)
    if (w == "--settings-file")
      return fail("--settings-file " + *path + ": a settings file cannot name another");
  std::vector<std::string> out = std::move(from_file).take();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string defaults_taken(const std::vector<std::string>& args, const ServerSettings& s) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--secret-file") {
      ++i;
      continue;
    }
    return "";
  }
  return "no settings given but --secret-file, so the defaults: --listen " + s.collector.address +
         " --port " + std::to_string(s.collector.port) +
         " (plain HTTP, for a reverse proxy on this host), --database " + s.database + ", ndt7 on port " +
         std::to_string(s.ndt7_port) +
         ", no dashboard, no metrics, the private ranges as campus networks"
         " (see --help, or --settings-file /etc/lumora/lumora-server.env)";
}

}  // namespace lumora::service
