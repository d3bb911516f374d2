#include "rules/dashboard_request.h"

#include <charconv>

namespace lumora::service {

namespace {

constexpr std::string_view ROOT = "/dashboard";

// application/x-www-form-urlencoded and query strings.
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out.push_back(' ');
    else if (s[i] == '%' && i + 2 < s.size()) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      if (ec == std::errc{} && end == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
      } else {
        out.push_back('%');
      }
    } else out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> form_fields(std::string_view s) {
  std::map<std::string, std::string> out;
  while (!s.empty()) {
    const auto amp = s.find('&');
    const std::string_view pair = s.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos)
      out.emplace(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    else if (!pair.empty()) out.emplace(form_decode(pair), "");
    if (amp == std::string_view::npos) break;
    s.remove_prefix(amp + 1);
  }
  return out;
}

std::string cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    if (semi == std::string_view::npos) break;
    header.remove_prefix(semi + 1);
  }
  return {};
}

bool is_dashboard_path(std::string_view path) {
  return path.substr(0, ROOT.size()) == ROOT && (path.size() == ROOT.size() || path[ROOT.size()] == '/');
}

}  // namespace lumora::service
