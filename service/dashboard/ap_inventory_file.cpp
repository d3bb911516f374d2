#include "dashboard/ap_inventory_file.h"

#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

namespace lumora::service {
namespace {

// Refused rows logged one by one for each read; the rest are counted.
constexpr std::size_t LOGGED_REFUSALS = 20;

void to_stderr(const std::string& s) {
  const std::string line = "lumora-server: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

struct Stamp {
  std::filesystem::file_time_type time{};
  std::uintmax_t size = 0;
  bool missing = false;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const std::string& path) {
  std::error_code ec;
  Stamp s;
  s.time = std::filesystem::last_write_time(path, ec);
  if (!ec) s.size = std::filesystem::file_size(path, ec);
  if (ec) return Stamp{{}, 0, true};
  return s;
}

// The file's text, at most one byte over the size the parser accepts (so
// that it refuses a larger file), or why it cannot be read.
Result<std::string> read_text(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail("cannot read " + path + ": it is a directory");
  std::ifstream f(path, std::ios::binary);
  if (!f) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::string text(INVENTORY_MAX_BYTES + 1, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (f.bad()) return fail("cannot read " + path + ": " + std::strerror(errno));
  text.resize(static_cast<std::size_t>(f.gcount()));
  return text;
}

// The log lines of one read: the refused rows, then the count.
void log_read(const ApInventoryFile& f, const InventoryRead& read, const std::string& what) {
  for (std::size_t i = 0; i < read.refused.size() && i < LOGGED_REFUSALS; ++i)
    f.log("access points file " + f.path + " line " + std::to_string(read.refused[i].line) +
          " refused: " + read.refused[i].reason);
  if (read.refused.size() > LOGGED_REFUSALS)
    f.log("access points file " + f.path + ": " + std::to_string(read.refused.size() - LOGGED_REFUSALS) +
          " more rows refused");
  f.log("access points: " + what + std::to_string(read.inventory.points.size()) + " named by " + f.path +
        " (" + std::to_string(read.rows) + " rows, " + std::to_string(read.refused.size()) + " refused)");
}

struct Watch {
  boost::asio::steady_timer timer;
  std::shared_ptr<ApInventoryFile> file;
  std::chrono::milliseconds every;
};

void arm(const std::shared_ptr<Watch>& w) {
  w->timer.expires_after(w->every);
  w->timer.async_wait([w](const boost::system::error_code& ec) {
    if (ec) return;
    try {
      reload_ap_inventory_file(*w->file);
    } catch (const std::exception& e) {
      w->file->log(std::string("access points: the check of the file failed: ") + e.what());
    }
    arm(w);
  });
}

}  // namespace

Result<std::shared_ptr<ApInventoryFile>> open_ap_inventory_file(const std::string& path,
                                                                std::function<void(const std::string&)> log) {
  auto f = std::make_shared<ApInventoryFile>();
  f->path = path;
  f->log = log ? std::move(log) : to_stderr;
  const Stamp before = stamp_of(path);
  auto text = read_text(path);
  if (!text) return fail("--access-points-file: " + text.reason());
  auto read = parse_ap_inventory(*text);
  if (!read) return fail("--access-points-file " + path + " cannot be used: " + read.reason());
  log_read(*f, *read, "");
  f->now = {std::make_shared<const ApInventory>(std::move(read->inventory)), 1};
  f->stamp_time = before.time;
  f->stamp_size = before.size;
  f->stamp_missing = before.missing;
  f->text_hash = std::hash<std::string>{}(*text);
  return f;
}

InventorySnapshot inventory_snapshot(ApInventoryFile& f) {
  std::lock_guard lock(f.m);
  return f.now;
}

bool reload_ap_inventory_file(ApInventoryFile& f) {
  const Stamp seen{f.stamp_time, f.stamp_size, f.stamp_missing};
  const Stamp before = stamp_of(f.path);
  if (before == seen) return false;
  const std::size_t kept = inventory_snapshot(f).inventory->points.size();
  const std::string keeping = "; the " + std::to_string(kept) + " access points read before stay";
  auto remember = [&](const Stamp& s) {
    f.stamp_time = s.time;
    f.stamp_size = s.size;
    f.stamp_missing = s.missing;
  };
  auto text = read_text(f.path);
  // Changed while being read: looked at again at the next check, when the
  // writer is likely done.
  if (!(stamp_of(f.path) == before)) return false;
  remember(before);
  if (!text) {
    f.log("access points: " + text.reason() + keeping);
    f.text_hash = 0;
    return false;
  }
  const std::size_t hash = std::hash<std::string>{}(*text);
  if (hash == f.text_hash) return false;  // touched, not changed
  f.text_hash = hash;
  auto read = parse_ap_inventory(*text);
  if (!read) {
    f.log("access points: " + f.path + " changed but cannot be used: " + read.reason() + keeping);
    return false;
  }
  log_read(f, *read, "changed: ");
  auto next = std::make_shared<const ApInventory>(std::move(read->inventory));
  std::lock_guard lock(f.m);
  f.now = {std::move(next), f.now.generation + 1};
  return true;
}

void watch_ap_inventory_file(boost::asio::io_context& io, std::shared_ptr<ApInventoryFile> f,
                             std::chrono::milliseconds every) {
  arm(std::make_shared<Watch>(Watch{boost::asio::steady_timer(io), std::move(f), every}));
}

}  // namespace lumora::service
