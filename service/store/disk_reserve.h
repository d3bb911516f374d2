// The disk reserve: a file of real blocks beside the SQLite database
// (DATABASE.reserve) that the service gives back when one of its writes
// meets a full disk, so that the dashboard's logins and sessions and the
// pruning can still write after something else has filled the volume.
// While it is given back, uploads stay refused until the volume has the
// floor and the reserve free again (DiskSpace::held_back); then the reserve
// is made again. PostgreSQL keeps no local file: it has none.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace lumora::service {

struct DiskReserve;
using DiskReservePtr = std::shared_ptr<DiskReserve>;

// The reserve at `path`, `bytes` long. A file already there at that size
// with its blocks is kept; otherwise it is written now (zeros, flushed).
// When it cannot be written (the disk already full, the folder missing) it
// counts as given back and is made again later. Never null.
DiskReservePtr open_disk_reserve(std::string path, std::uint64_t bytes);

// Gives the reserve back to the volume (deletes the file) and logs a
// warning: true when this call made room, false when it was already given
// back. Thread-safe.
bool give_back_disk_reserve(DiskReserve& r);

// The bytes given back and not made again yet; 0 while the reserve stands.
// Thread-safe, never blocks.
std::uint64_t disk_reserve_missing(const DiskReserve& r);

// Makes the given-back reserve again when `free_bytes` leave `floor_bytes`
// free after it; true when the reserve stands on return. Writes the file on
// the calling thread. Thread-safe.
bool remake_disk_reserve(DiskReserve& r, std::uint64_t free_bytes, std::uint64_t floor_bytes);

}  // namespace lumora::service
