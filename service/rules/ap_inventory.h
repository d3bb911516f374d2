// The campus's inventory of access points, as its Wi-Fi controller exports
// it: a CSV file (RFC 4180) whose header row names the columns, read into a
// lookup from a BSSID to the access point's name, building and floor.
//
// Columns (names matched without regard to case or surrounding blanks; any
// other column is ignored): `bssid` (or `mac`) and `name` required,
// `building` and `floor` optional. Lines end in CRLF or LF; a UTF-8 byte
// order mark before the header is skipped; blank lines and rows of empty
// cells are no rows; blanks around a quoted field are not part of it. A
// BSSID is six hex octets joined by ':' or '-', or written as aabb.ccdd.eeff
// or aabbccddeeff, in any case.
//
// Every row's BSSID names itself. A row whose BSSID ends in a hex 0
// (...:c0, ...:10) names a radio's base address, as controllers list a radio
// whose SSIDs take the BSSIDs after it: it also covers every BSSID with the
// same first five octets. A lookup takes an exact BSSID first, then the base
// address covering it. Two base addresses with the same first five octets
// that name the same access point (its two radios) agree; two that name
// different ones would both cover those BSSIDs, so neither does (each still
// names its own) and the later row's line says so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.h"

namespace lumora::service {

// Bounds of an inventory file: beyond the size or the row count the whole
// file is refused; a field beyond its length, or a row of more fields than
// INVENTORY_MAX_COLUMNS, refuses its row (the header: the file).
inline constexpr std::size_t INVENTORY_MAX_BYTES = 32u << 20;
inline constexpr std::size_t INVENTORY_MAX_ROWS = 100'000;
inline constexpr std::size_t INVENTORY_MAX_FIELD_BYTES = 200;
inline constexpr std::size_t INVENTORY_MAX_COLUMNS = 100;

// What the inventory says of one access point; building and floor empty
// when the file has no such column or leaves the cell empty.
struct AccessPointName {
  std::string name, building, floor;
  bool operator==(const AccessPointName&) const = default;
};

struct ApInventory {
  std::vector<AccessPointName> points;                   // one per row kept
  std::unordered_map<std::uint64_t, std::size_t> exact;  // BSSID -> points index
  std::unordered_map<std::uint64_t, std::size_t> bases;  // first five octets -> points index
};

// A line of the file and why its row (or, for a radio's base address, its
// cover of other BSSIDs) was not taken: "bssid: ...", "name: ...".
struct InventoryRefusal {
  std::size_t line = 0;  // 1-based line of the file on which the row begins
  std::string reason;
};

struct InventoryRead {
  ApInventory inventory;
  std::size_t rows = 0;  // rows in the file (not the header, not blank lines)
  std::vector<InventoryRefusal> refused;
};

// Reads an inventory file's text. Fails, saying why, only when the file as a
// whole cannot be used: larger than INVENTORY_MAX_BYTES, more than
// INVENTORY_MAX_ROWS rows, or no header row naming a bssid (or mac) and a
// name column. Otherwise every row that can be used is kept and each other
// one is in `refused` with its line, in file order.
Result<InventoryRead> parse_ap_inventory(std::string_view text);

// The 48-bit value of a BSSID in any of the forms above; nullopt when it is
// none, or the all-zero, broadcast or a multicast address.
std::optional<std::uint64_t> inventory_bssid(std::string_view text);

// What the inventory names `bssid` (in any form above): its exact row, else
// the base address covering it; nullptr when neither. The pointer lives as
// long as `inv`.
const AccessPointName* find_access_point(const ApInventory& inv, std::string_view bssid);

}  // namespace lumora::service
