#include "rules/ap_inventory.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace lumora::service {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digits of a BSSID's text with its separators taken out, or empty
// when its shape is none of the accepted forms.
std::string bssid_digits(std::string_view t) {
  std::string digits;
  auto take = [&](std::initializer_list<std::size_t> seps, char sep) {
    for (std::size_t i = 0; i < t.size(); ++i) {
      const bool at_sep = std::find(seps.begin(), seps.end(), i) != seps.end();
      if (at_sep) {
        if (t[i] != sep) return std::string();
      } else {
        digits += t[i];
      }
    }
    return digits;
  };
  if (t.size() == 17) {
    const char sep = t[2];
    if (sep != ':' && sep != '-') return {};
    return take({2, 5, 8, 11, 14}, sep);
  }
  if (t.size() == 14) return take({4, 9}, '.');
  if (t.size() == 12) return std::string(t);
  return {};
}

// The BSSID's value, or why it is not one.
Result<std::uint64_t> bssid_value(std::string_view t) {
  const std::string digits = bssid_digits(t);
  std::uint64_t v = 0;
  if (digits.size() != 12)
    return fail("must be six hex octets (aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff or aabb.ccdd.eeff)");
  for (const char c : digits) {
    const int d = hex_digit(c);
    if (d < 0) return fail("must be six hex octets (aa:bb:cc:dd:ee:ff, aa-bb-cc-dd-ee-ff or aabb.ccdd.eeff)");
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  if (v == 0) return fail("must be a station address, not the all-zero address");
  if (v == 0xFFFFFFFFFFFFull) return fail("must be a station address, not the broadcast address");
  if ((v >> 40) & 1) return fail("must be a station address, not a multicast address");
  return v;
}

std::string bssid_text(std::uint64_t v) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(v >> 40 & 0xFF),
                static_cast<unsigned>(v >> 32 & 0xFF), static_cast<unsigned>(v >> 24 & 0xFF),
                static_cast<unsigned>(v >> 16 & 0xFF), static_cast<unsigned>(v >> 8 & 0xFF),
                static_cast<unsigned>(v & 0xFF));
  return buf;
}

// A cell as a log line shows it: at most 40 bytes, bytes outside printable
// ASCII as '?', so a hostile file cannot write into the log.
std::string shown(std::string_view s) {
  std::string out;
  for (const char c : s.substr(0, 40)) out += c >= 0x20 && c < 0x7F ? c : '?';
  if (s.size() > 40) out += "...";
  return "\"" + out + "\"";
}

// Why `s` is not text to show (valid UTF-8, no control characters); empty
// when it is.
std::string text_problem(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return "holds a control character";
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07;
    else return "is not UTF-8 text (export the file as UTF-8)";
    if (i + n >= s.size()) return "is not UTF-8 text (export the file as UTF-8)";
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return "is not UTF-8 text (export the file as UTF-8)";
      cp = cp << 6 | (cc & 0x3F);
    }
    static constexpr std::array<std::uint32_t, 4> LEAST = {0, 0x80, 0x800, 0x10000};
    if (cp < LEAST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp < 0xA0))
      return cp >= 0x80 && cp < 0xA0 ? "holds a control character"
                                     : "is not UTF-8 text (export the file as UTF-8)";
    i += n + 1;
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One record of the file: its fields (each cut at INVENTORY_MAX_FIELD_BYTES,
// with a mark when it was longer; at most INVENTORY_MAX_COLUMNS + 1 of
// them), the line it begins on, and what is wrong with it, if anything. A
// record whose fields are all blank (an empty line, or a spreadsheet's
// ",,,") is no row.
struct Record {
  std::size_t line = 0;
  std::vector<std::string> fields;
  std::vector<bool> too_long;
  std::string error;
  bool blank() const {
    if (!error.empty()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (too_long[i] || !trim(fields[i]).empty()) return false;
    return true;
  }
  void add(std::string field, bool long_field) {
    if (fields.size() > INVENTORY_MAX_COLUMNS) {
      if (error.empty()) error = "more than " + std::to_string(INVENTORY_MAX_COLUMNS) + " fields";
      return;
    }
    fields.push_back(std::move(field));
    too_long.push_back(long_field);
  }
};

// Reads the records of RFC 4180 text one at a time.
struct RecordReader {
  std::string_view text;
  std::size_t at = 0;
  std::size_t line = 1;

  bool done() const { return at >= text.size(); }

  // Past the end of the line `at` is on (CRLF, LF or a lone CR).
  void end_line() {
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    ++line;
  }
  bool at_line_end() const { return at >= text.size() || text[at] == '\r' || text[at] == '\n'; }

  Record next() {
    Record r;
    r.line = line;
    for (;;) {
      std::string field;
      bool long_field = false;
      auto add = [&](char c) {
        if (field.size() < INVENTORY_MAX_FIELD_BYTES) field += c;
        else long_field = true;
      };
      // Blanks around a quoted field are not part of it.
      std::size_t start = at;
      while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
      if (start < text.size() && text[start] == '"') {
        at = start + 1;
        bool closed = false;
        while (at < text.size()) {
          const char c = text[at];
          if (c == '"') {
            if (at + 1 < text.size() && text[at + 1] == '"') {
              add('"');
              at += 2;
              continue;
            }
            ++at;
            closed = true;
            break;
          }
          if (c == '\n' || (c == '\r' && (at + 1 >= text.size() || text[at + 1] != '\n'))) ++line;
          add(c);
          ++at;
        }
        if (!closed) {
          r.error = "a quoted field is not closed (a quote inside one is written twice)";
          r.add(std::move(field), long_field);
          return r;
        }
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
        if (at < text.size() && text[at] != ',' && !at_line_end()) {
          if (r.error.empty())
            r.error = "a quoted field goes on after its closing quote (a quote inside one is written twice)";
          while (at < text.size() && text[at] != ',' && !at_line_end()) ++at;
        }
      } else {
        while (at < text.size() && text[at] != ',' && !at_line_end()) add(text[at++]);
      }
      r.add(std::move(field), long_field);
      if (at < text.size() && text[at] == ',') {
        ++at;
        continue;
      }
      end_line();
      return r;
    }
  }
};

// "1 field", "3 fields".
std::string count_of(std::size_t n, const char* what) {
  return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Where the header puts the columns that are read.
struct Columns {
  std::size_t count = 0;  // columns the header names
  std::optional<std::size_t> bssid, mac, name, building, floor;
};

Result<Columns> read_header(const Record& h) {
  const std::string at = "line " + std::to_string(h.line) + ", the header row: ";
  if (!h.error.empty()) return fail(at + h.error);
  if (h.fields.size() > INVENTORY_MAX_COLUMNS)
    return fail(at + "more than " + std::to_string(INVENTORY_MAX_COLUMNS) + " columns");
  Columns c;
  c.count = h.fields.size();
  std::string found;
  for (std::size_t i = 0; i < h.fields.size(); ++i) {
    const std::string n = lower(trim(h.fields[i]));
    if (i < 10) found += (i ? ", " : "") + shown(n);
    std::optional<std::size_t>* slot = n == "bssid"      ? &c.bssid
                                       : n == "mac"      ? &c.mac
                                       : n == "name"     ? &c.name
                                       : n == "building" ? &c.building
                                       : n == "floor"    ? &c.floor
                                                         : nullptr;
    if (!slot) continue;
    if (*slot)
      return fail(at + "names the column " + n + " twice (columns " + std::to_string(**slot + 1) + " and " +
                  std::to_string(i + 1) + ")");
    *slot = i;
  }
  if (!c.bssid) c.bssid = c.mac;
  if (!c.bssid || !c.name)
    return fail(at + "must name the columns bssid (or mac) and name, separated by commas; it names " + found);
  return c;
}

}  // namespace

std::optional<std::uint64_t> inventory_bssid(std::string_view text) {
  auto v = bssid_value(text);
  if (!v) return std::nullopt;
  return *v;
}

Result<InventoryRead> parse_ap_inventory(std::string_view text) {
  if (text.size() > INVENTORY_MAX_BYTES)
    return fail("the file is larger than " + std::to_string(INVENTORY_MAX_BYTES >> 20) + " MiB");
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
  RecordReader reader{text};
  Record head;
  do {
    if (reader.done()) return fail("the file is empty: it needs a header row naming bssid (or mac) and name");
    head = reader.next();
  } while (head.blank());
  auto columns = read_header(head);
  if (!columns) return columns.failure();
  const Columns& col = *columns;
  const std::string column_names[] = {"bssid", "name", "building", "floor"};
  const std::optional<std::size_t> used[] = {col.bssid, col.name, col.building, col.floor};
  std::size_t last_used = 0;
  for (const auto& u : used)
    if (u) last_used = std::max(last_used, *u);

  InventoryRead out;
  ApInventory& inv = out.inventory;
  std::vector<std::uint64_t> bssid_of;                         // points index -> BSSID
  std::vector<std::size_t> line_of;                            // points index -> line
  std::unordered_map<std::uint64_t, std::size_t> radio_first;  // first five octets -> points index
  while (!reader.done()) {
    Record r = reader.next();
    if (r.blank()) continue;
    if (++out.rows > INVENTORY_MAX_ROWS)
      return fail("more than " + std::to_string(INVENTORY_MAX_ROWS) + " rows (line " +
                  std::to_string(r.line) + ")");
    auto refuse = [&](std::string why) { out.refused.push_back({r.line, std::move(why)}); };
    if (!r.error.empty()) {
      refuse(r.error);
      continue;
    }
    if (r.fields.size() <= last_used) {
      refuse("has " + count_of(r.fields.size(), "field") + " where the header has " +
             std::to_string(col.count));
      continue;
    }
    bool extra = false;
    for (std::size_t i = col.count; i < r.fields.size(); ++i) extra = extra || !trim(r.fields[i]).empty();
    if (extra) {
      refuse("has " + count_of(r.fields.size(), "field") + " where the header has " +
             std::to_string(col.count) + " (a comma inside a field needs the field in quotes)");
      continue;
    }
    std::string cells[4];
    std::string problem;
    for (std::size_t k = 0; k < 4 && problem.empty(); ++k) {
      if (!used[k]) continue;
      if (r.too_long[*used[k]])
        problem = column_names[k] + ": longer than " + std::to_string(INVENTORY_MAX_FIELD_BYTES) + " bytes";
      else if (const std::string p = text_problem(trim(r.fields[*used[k]])); !p.empty())
        problem = column_names[k] + ": " + p;
      else cells[k] = std::string(trim(r.fields[*used[k]]));
    }
    if (!problem.empty()) {
      refuse(problem);
      continue;
    }
    const auto bssid = bssid_value(cells[0]);
    if (!bssid) {
      refuse("bssid: " + bssid.reason() + "; received " + shown(cells[0]));
      continue;
    }
    if (cells[1].empty()) {
      refuse("name: empty (every access point needs its name)");
      continue;
    }
    AccessPointName ap{cells[1], cells[2], cells[3]};
    if (auto seen = inv.exact.find(*bssid); seen != inv.exact.end()) {
      const std::string first = "line " + std::to_string(line_of[seen->second]);
      refuse(inv.points[seen->second] == ap
                 ? "bssid: " + bssid_text(*bssid) + " repeats " + first
                 : "bssid: " + bssid_text(*bssid) + " is already on " + first + " as " +
                       shown(inv.points[seen->second].name) + "; that row is kept");
      continue;
    }
    const std::size_t index = inv.points.size();
    inv.points.push_back(std::move(ap));
    line_of.push_back(r.line);
    bssid_of.push_back(*bssid);
    inv.exact.emplace(*bssid, index);
    if ((*bssid & 0xF) != 0) continue;  // one BSSID, not a radio's base address
    const std::uint64_t radio = *bssid >> 8;
    const auto first = radio_first.find(radio);
    if (first == radio_first.end()) {
      radio_first.emplace(radio, index);
      inv.bases.emplace(radio, index);
    } else if (!(inv.points[first->second] == inv.points[index])) {
      inv.bases.erase(radio);
      refuse("bssid: " + bssid_text(*bssid) + " and line " + std::to_string(line_of[first->second]) + "'s " +
             bssid_text(bssid_of[first->second]) + " are base addresses with the same first five octets (" +
             bssid_text(*bssid).substr(0, 14) +
             ":xx) naming different access points, so neither covers the BSSIDs there; each names only "
             "its own");
    }
  }
  return out;
}

const AccessPointName* find_access_point(const ApInventory& inv, std::string_view bssid) {
  const auto v = inventory_bssid(bssid);
  if (!v) return nullptr;
  if (auto it = inv.exact.find(*v); it != inv.exact.end()) return &inv.points[it->second];
  if (auto it = inv.bases.find(*v >> 8); it != inv.bases.end()) return &inv.points[it->second];
  return nullptr;
}

}  // namespace lumora::service
