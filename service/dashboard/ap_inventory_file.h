// The access points' inventory file (--access-points-file, the CSV a Wi-Fi
// controller exports; rules/ap_inventory.h says what it holds): read at
// start, and again whenever it changes on disk, checked at an interval. A
// file that cannot be used at start stops the start; on a reload, the last
// good inventory stays and the reason is logged. Each change of the file is
// logged once, with the lines of the rows it refused.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "rules/ap_inventory.h"
#include "result.h"

namespace lumora::service {

// How often the file is looked at for a change.
inline constexpr std::chrono::milliseconds INVENTORY_CHECK_INTERVAL{60000};

// The inventory in use and its number: each inventory read in place of the
// last gets the next one, so what was computed from an older one can be
// told apart.
struct InventorySnapshot {
  std::shared_ptr<const ApInventory> inventory;
  std::uint64_t generation = 0;
};

struct ApInventoryFile {
  std::string path;
  std::function<void(const std::string&)> log;  // one line each, without the program's name
  std::mutex m;
  InventorySnapshot now;  // under m
  // The file as last looked at (its time and size, and its text's hash),
  // so an unchanged file is neither read nor logged again.
  std::filesystem::file_time_type stamp_time{};
  std::uintmax_t stamp_size = 0;
  bool stamp_missing = false;
  std::size_t text_hash = 0;
};

// Reads `path`; fails, saying why, when it cannot be read or used (no
// usable header, beyond its bounds). `log` gets the count and each refused
// row's line; by default lines go to stderr after "lumora-server: ".
Result<std::shared_ptr<ApInventoryFile>> open_ap_inventory_file(
    const std::string& path, std::function<void(const std::string&)> log = {});

// The inventory in use now; safe from any thread.
InventorySnapshot inventory_snapshot(ApInventoryFile& f);

// Looks at the file and reads it again when it changed since it was last
// looked at; true when a new inventory took the place of the one in use.
bool reload_ap_inventory_file(ApInventoryFile& f);

// Calls reload_ap_inventory_file every `every` on `io`'s threads until `io`
// stops.
void watch_ap_inventory_file(boost::asio::io_context& io, std::shared_ptr<ApInventoryFile> f,
                             std::chrono::milliseconds every = INVENTORY_CHECK_INTERVAL);

}  // namespace lumora::service
