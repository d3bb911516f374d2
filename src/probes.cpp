// The bandwidth test driver and the two ping-based echo probes.
#include "probes.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "numtext.h"

namespace lumora {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A whole decimal number: optional sign, digits with an optional point,
// optional exponent.
std::optional<double> read_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == exp_start) return std::nullopt;
    i = j;
  }
  if (i != s.size()) return std::nullopt;
  const std::size_t from = (s[0] == '+') ? 1 : 0;  // from_chars takes no '+'
  double v = 0;
  const auto r = std::from_chars(s.data() + from, s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

SpeedOutcome measure_speed(const SpeedTestClient& client) {
  SpeedOutcome out;
  if (!client.create_secure || !client.select_best_server || !client.download ||
      !client.upload || !client.latency) {
    out.error = "the bandwidth-test client is incomplete";
    return out;
  }
  double down_bps = 0, up_bps = 0, latency_ms = 0;
  for (const auto& step : {client.create_secure, client.select_best_server}) {
    if (std::string e = step(); !e.empty()) {
      out.error = e;
      return out;
    }
  }
  if (std::string e = client.download(down_bps); !e.empty()) {
    out.error = e;
    return out;
  }
  if (std::string e = client.upload(up_bps); !e.empty()) {
    out.error = e;
    return out;
  }
  if (std::string e = client.latency(latency_ms); !e.empty()) {
    out.error = e;
    return out;
  }
  out.ok = true;
  out.download = round_to(down_bps / 1000000, 2);
  out.upload = round_to(up_bps / 1000000, 2);
  out.latency = round_to(latency_ms, 2);
  return out;
}

Command echo_command(const std::string& os, const std::string& host, int count, double limit_s) {
  Command c;
  c.argv = {"ping", os == "Windows" ? "-n" : "-c", std::to_string(count), host};
  c.time_limit_s = limit_s;
  c.capture_stderr = true;
  c.decoding = Decoding::SystemDefault;
  c.nonzero_is_failure = false;  // ping exits 1 when replies are lost; the text still counts
  return c;
}

double parse_jitter(std::string_view output) {
  std::vector<double> samples;
  for (std::string_view line : split_lines(output)) {
    const std::string lower = lower_ascii(line);
    for (const char* marker : {"time=", "time<"}) {
      const auto at = lower.find(marker);
      if (at == std::string::npos) continue;
      // The sample is the number that starts right after the marker:
      // "time=9ms TTL=64" is 9, not the digits of the TTL joined to it.
      const std::size_t from = at + std::char_traits<char>::length(marker);
      std::size_t end = from;
      while (end < lower.size() &&
             (std::isdigit(static_cast<unsigned char>(lower[end])) || lower[end] == '.')) {
        ++end;
      }
      if (end == from) continue;
      const std::optional<double> v = read_decimal(std::string_view(lower).substr(from, end - from));
      if (!v) return 0.0;  // a malformed sample such as "1.2.3" spoils the probe
      samples.push_back(*v);
    }
  }
  if (samples.size() < 2) return 0.0;
  double sum = 0;
  for (double s : samples) sum += s;
  const double mean = sum / static_cast<double>(samples.size());
  double sq = 0;
  for (double s : samples) sq += (s - mean) * (s - mean);
  return round_to(std::sqrt(sq / static_cast<double>(samples.size())), 2);
}

double parse_packet_loss(std::string_view output) {
  const std::string lower = lower_ascii(output);
  for (std::string_view line : split_lines(lower)) {
    if (line.find("loss") == std::string_view::npos && line.find("lost") == std::string_view::npos) {
      continue;
    }
    // The loss is the percentage on the line: "10% packet loss",
    // "0.0% packet loss", "(10% loss),".
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      std::string_view word = line.substr(i, j - i);
      i = j;
      while (!word.empty() && word.front() == '(') word.remove_prefix(1);
      while (!word.empty() && (word.back() == ')' || word.back() == ',' || word.back() == ';')) {
        word.remove_suffix(1);
      }
      if (word.size() < 2 || word.back() != '%') continue;
      word.remove_suffix(1);
      // Only 0 to 100 is a share of the probes sent; "-5%" or "250%" is not the loss.
      const std::optional<double> v = read_decimal(word);
      if (v && *v >= 0 && *v <= 100) return round_to(*v, 1);
    }
  }
  return 0.0;
}

double measure_jitter(const CommandRunner& run, const std::string& os, const std::string& host,
                      int count) {
  const std::optional<std::string> out = run(echo_command(os, host, count, 30));
  return out ? parse_jitter(*out) : 0.0;
}

double measure_packet_loss(const CommandRunner& run, const std::string& os,
                           const std::string& host, int count) {
  const std::optional<std::string> out = run(echo_command(os, host, count, 60));
  return out ? parse_packet_loss(*out) : 0.0;
}

}  // namespace lumora
