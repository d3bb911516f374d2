// What the console program and the collection service agree on: the
// paths, the header, the members of each request and reply, the Wi-Fi
// standards a client reports and the limits both sides check. Each is
// spelled here once; the members of a run's upload are in run_members.h.
#pragma once
#include <array>
#include <cstddef>
#include <string_view>

namespace lumora {

// POST a run's upload (JSON, see run_members.h).
inline constexpr char UPLOAD_PATH[] = "/log-wifi";
// GET this followed by the percent-encoded BSSID: the registry's building.
inline constexpr char LOOKUP_PATH[] = "/resolve-bssid/";
// POST {VOTE_BSSID, VOTE_BUILDING}: a vote pairing an access point with a
// building.
inline constexpr char VOTE_PATH[] = "/vote-bssid";

// Uploads and votes are sent as, and only accepted as, JSON.
inline constexpr char CONTENT_TYPE_HEADER[] = "Content-Type";
inline constexpr char JSON_MEDIA_TYPE[] = "application/json";

// A reply's outcome: {REPLY_STATUS: STATUS_SUCCESS}, or {REPLY_STATUS:
// STATUS_ERROR, REPLY_MESSAGE: why}.
inline constexpr char REPLY_STATUS[] = "status";
inline constexpr char REPLY_MESSAGE[] = "message";
inline constexpr char STATUS_SUCCESS[] = "success";
inline constexpr char STATUS_ERROR[] = "error";

// The lookup's reply: {LOOKUP_CONFIRMED: true, LOOKUP_BUILDING: name} or
// {LOOKUP_CONFIRMED: false}.
inline constexpr char LOOKUP_CONFIRMED[] = "confirmed";
inline constexpr char LOOKUP_BUILDING[] = "building";

// The vote's members.
inline constexpr char VOTE_BSSID[] = "bssid";
inline constexpr char VOTE_BUILDING[] = "building";

// The Wi-Fi standards a client reports for its adapter, newest first, and
// their places in that list.
inline constexpr std::array<std::string_view, 8> WIFI_STANDARDS = {
    "802.11be", "802.11ax", "802.11ac", "802.11n", "802.11g", "802.11a", "802.11b", "unknown"};
enum WifiStandard : std::size_t { WIFI_BE, WIFI_AX, WIFI_AC, WIFI_N, WIFI_G, WIFI_A, WIFI_B, WIFI_UNKNOWN };

// Whose round trips the upload's latency under load came from.
inline constexpr std::array<std::string_view, 2> LATENCY_SOURCES = {"client", "server"};
enum LatencySource : std::size_t { SOURCE_CLIENT, SOURCE_SERVER };

// Plausible ranges of the uploaded numbers (inclusive).
inline constexpr double MAX_THROUGHPUT_MBPS = 100000;  // 10-gigabit links and Wi-Fi 7 fit well below
inline constexpr double MAX_TIME_MS = 60000;
inline constexpr double MAX_PERCENT = 100;
// The link's evidence: signal and noise (whole dBm), the channel's
// frequency, number and width, the PHY rates, MCS index and spatial streams.
inline constexpr double MIN_DBM = -120, MAX_DBM = 0;
inline constexpr double MIN_FREQUENCY_MHZ = 2400, MAX_FREQUENCY_MHZ = 7300;
inline constexpr double MIN_CHANNEL = 1, MAX_CHANNEL = 233;
inline constexpr std::array<double, 5> CHANNEL_WIDTHS = {20, 40, 80, 160, 320};
inline constexpr double MAX_PHY_RATE_MBPS = 100000;
inline constexpr double MIN_MCS = 0, MAX_MCS = 15;
inline constexpr double MIN_STREAMS = 1, MAX_STREAMS = 16;
// Longest accepted text members, in bytes of UTF-8.
inline constexpr std::size_t MAX_SSID_BYTES = 128;
inline constexpr std::size_t MAX_DEVICE_OS_BYTES = 64;
inline constexpr std::size_t MAX_NAME_BYTES = 200;

}  // namespace lumora
