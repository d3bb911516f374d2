// The bandwidth test driver and the two ping-based echo probes.
#include "probes.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include "numtext.h"
#include "platform/text_util.h"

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

Result<Speeds> measure_speed(const SpeedTestClient& client) {
  if (!client.create_secure || !client.select_best_server || !client.download || !client.upload ||
      !client.latency) {
    return fail("the bandwidth-test client is incomplete");
  }
  for (const auto& step : {client.create_secure, client.select_best_server}) {
    if (const Status done = step(); !done) return done.failure();
  }
  const Result<double> down_bps = client.download();
  if (!down_bps) return down_bps.failure();
  const Result<double> up_bps = client.upload();
  if (!up_bps) return up_bps.failure();
  const Result<double> latency_ms = client.latency();
  if (!latency_ms) return latency_ms.failure();
  Speeds out;
  out.download = round_to(*down_bps / 1000000, 2);
  out.upload = round_to(*up_bps / 1000000, 2);
  out.latency = round_to(*latency_ms, 2);
  if (client.round_trips) {
    const LoadRoundTrips trips = client.round_trips();
    out.download_loaded = loaded_latency(trips.download.samples, out.latency);
    out.upload_loaded = loaded_latency(trips.upload.samples, out.latency);
    out.upload_loaded_source = out.upload_loaded ? trips.upload.source : RttSource::None;
  }
  return out;
}

Command echo_command(const std::string& os, const std::string& host, int count, double limit_s) {
  Command c;
  c.argv = {"ping", os == "Windows" ? "-n" : "-c", std::to_string(count), host};
  c.time_limit_s = limit_s;
  c.capture_stderr = true;
  c.decoding = Decoding::SystemDefault;
  c.nonzero_is_failure = false;   // ping exits 1 when replies are lost; the text still counts
  c.keep_output_at_limit = true;  // an unreachable host outlasts the limit on Windows
  return c;
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number right after an English marker: "time=9ms TTL=64" is 9, not
// the digits of the TTL joined to it. Empty when no number follows.
std::string_view number_after(std::string_view lower, std::size_t from) {
  std::size_t end = from;
  while (end < lower.size() && (is_digit(lower[end]) || lower[end] == '.')) ++end;
  return lower.substr(from, end - from);
}

// The first round-trip field of a line, by shape: "=" or "<", optional
// blanks, a number (a "," is read as the decimal point), optional blanks,
// "ms". Returns the number text with "." as the point; empty when none.
std::string round_trip_field(std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower[i] != '=' && lower[i] != '<') continue;
    std::size_t j = i + 1;
    while (j < lower.size() && lower[j] == ' ') ++j;
    const std::size_t num = j;
    while (j < lower.size() && (is_digit(lower[j]) || lower[j] == '.' || lower[j] == ',')) ++j;
    if (j == num || !is_digit(lower[num])) continue;
    std::string text(lower.substr(num, j - num));
    while (j < lower.size() && lower[j] == ' ') ++j;
    if (lower.substr(j, 2) != "ms") continue;
    for (char& c : text) {
      if (c == ',') c = '.';
    }
    return text;
  }
  return {};
}

}  // namespace

EchoReplies echo_replies(std::string_view output) {
  EchoReplies r;
  for (std::string_view line : split_lines(output)) {
    const std::string lower = ascii_lower(line);
    std::string sample;
    bool reply = false;
    for (const char* marker : {"time=", "time<"}) {
      const auto at = lower.find(marker);
      if (at == std::string::npos) continue;
      const std::string_view n = number_after(lower, at + std::char_traits<char>::length(marker));
      if (n.empty()) continue;
      sample = std::string(n);
      reply = true;
      break;
    }
    if (!reply && lower.find("ttl=") != std::string::npos) {
      // Any display language: "Zeit=14ms TTL=117", "temps=14 ms TTL=117",
      // "時間 =14ms TTL=117", "时间<1ms TTL=64".
      sample = round_trip_field(lower);
      reply = !sample.empty();
    }
    if (!reply) continue;
    ++r.lines;
    // No echo takes an hour: a longer time is not a reading, and the squares
    // of absurd ones (1e300 ms) would make the jitter infinite.
    constexpr double MAX_ROUND_TRIP_MS = 3600000;
    const std::optional<double> v = read_decimal(sample);
    if (v && *v <= MAX_ROUND_TRIP_MS) {
      r.times.push_back(*v);
    } else {
      r.malformed = true;  // such as "1.2.3"
    }
  }
  return r;
}

std::optional<double> jitter_from_output(std::string_view output) {
  const EchoReplies r = echo_replies(output);
  if (r.malformed || r.times.size() < 2) return std::nullopt;
  double sum = 0;
  for (double s : r.times) sum += s;
  const double mean = sum / static_cast<double>(r.times.size());
  double sq = 0;
  for (double s : r.times) sq += (s - mean) * (s - mean);
  return round_to(std::sqrt(sq / static_cast<double>(r.times.size())), 2);
}

double parse_jitter(std::string_view output) { return jitter_from_output(output).value_or(0.0); }

std::optional<double> summary_loss(std::string_view output) {
  const std::string lower = ascii_lower(output);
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
  return std::nullopt;
}

double parse_packet_loss(std::string_view output) { return summary_loss(output).value_or(0.0); }

std::optional<double> loss_from_output(std::string_view output, int count) {
  if (count < 1) return std::nullopt;
  if (const std::optional<double> v = summary_loss(output)) return v;
  // Duplicated replies never make the loss negative.
  const int replies = std::min(echo_replies(output).lines, count);
  return round_to(static_cast<double>(count - replies) / count * 100, 1);
}

Result<double> measure_jitter(const CommandRunner& run, const std::string& os, const std::string& host,
                              int count, double limit_s) {
  const Result<std::string> out = run(echo_command(os, host, count, limit_s));
  if (!out) return fail("ping could not be run");
  const std::optional<double> jitter = jitter_from_output(*out);
  if (!jitter) return fail("ping had fewer than two replies with a round-trip time");
  return *jitter;
}

Result<double> measure_packet_loss(const CommandRunner& run, const std::string& os, const std::string& host,
                                   int count, double limit_s) {
  const Result<std::string> out = run(echo_command(os, host, count, limit_s));
  if (!out) return fail("ping could not be run");
  const std::optional<double> loss = loss_from_output(*out, count);
  if (!loss) return fail("no echo was sent");
  return *loss;
}

}  // namespace lumora
