// Writes the dashboard page's table of figures (members.js) from
// run_members.h at build time, so that the page's columns, headings and
// digits come from the one table of a run's members. "text": the figure is
// a name (a band), not a number.
//   lumora_members_js OUT
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "run_members.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumora_members_js OUT\n");
    return 2;
  }
  using nlohmann::ordered_json;
  ordered_json members = ordered_json::array();
  for (const lumora::RunMember& r : lumora::RUN_MEMBERS) {
    if (r.figure.empty()) continue;
    members.push_back({{"figure", r.figure},
                       {"rise", r.rise},
                       {"label", r.label},
                       {"riseLabel", r.rise_label},
                       {"card", r.card},
                       {"cardLate", r.card_late},
                       {"unit", r.unit},
                       {"score", (r.aggregate & lumora::AGG_SHARE) != 0},
                       {"text", r.scale == lumora::BinScale::Band},
                       {"shown", r.shown}});
  }
  const ordered_json show = {{"BUILDINGS", lumora::SHOW_BUILDINGS},
                             {"AP", lumora::SHOW_AP},
                             {"CAMPUS", lumora::SHOW_CAMPUS},
                             {"WORST_LOADED", lumora::SHOW_WORST_LOADED},
                             {"TABLE", lumora::SHOW_TABLE},
                             {"BUILDING_CARD", lumora::SHOW_BUILDING_CARD},
                             {"CAMPUS_CARD", lumora::SHOW_CAMPUS_CARD}};
  std::string text =
      "'use strict';\n"
      "// Generated from common/run_members.h by members_js.cpp; do not edit.\n"
      "// Each figure the dashboard shows: its member in the views, its rise's,\n"
      "// their column headings, its summary card, and where it is shown (SHOW\n"
      "// flags).\n"
      "const MEMBERS = " +
      members.dump() + ";\nconst SHOW = " + show.dump() + ";\n";
  std::ofstream out(argv[1], std::ios::binary);
  out << text;
  return out.good() ? 0 : 1;
}
