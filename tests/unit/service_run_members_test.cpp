// The table of a run's members against itself: the client's body names the
// members in table order, the service reads back what the client wrote,
// and refuses each member's value outside its rule naming that member.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "buildings_data.h"
#include "rules/validate.h"
#include "run_members.h"
#include "upload.h"
#include "upload_sample.h"

namespace lumora::service {
namespace {

using nlohmann::ordered_json;

ordered_json json_of(double v) { return v; }
ordered_json json_of(const std::string& v) { return v; }
template <class T>
ordered_json json_of(const std::optional<T>& v) {
  return v ? json_of(*v) : ordered_json(nullptr);
}

// Every member set, so that the body holds no null.
ExportData full_sample() { return testing::full_upload_sample(); }

TEST(RunMembers, NamesAndColumnsAreUniqueAndEachRuleHasWhatItNeeds) {
  std::set<std::string_view> names, columns, figures;
  for (const RunMember& r : RUN_MEMBERS) {
    SCOPED_TRACE(std::string(r.name));
    EXPECT_TRUE(names.insert(r.name).second) << "a second member of this name";
    EXPECT_TRUE(columns.insert(r.column).second) << "a second member in this column";
    if (!r.figure.empty()) {
      EXPECT_TRUE(figures.insert(r.figure).second) << "a second member of this figure";
    }
    EXPECT_EQ(r.aggregate != 0 && r.kind == MemberKind::Number, !r.figure.empty())
        << "an aggregated number has a figure, and only it";
    switch (r.rule) {
      case MemberRule::Range:
      case MemberRule::Whole:
        EXPECT_EQ(r.kind, MemberKind::Number);
        EXPECT_LT(r.lo, r.hi);
        EXPECT_TRUE(r.rule == MemberRule::Range || r.decimals == 0) << "a whole number has no decimals";
        break;
      case MemberRule::OneOf:
        EXPECT_EQ(r.kind, MemberKind::Number);
        EXPECT_FALSE(r.values.empty());
        break;
      case MemberRule::Text:
      case MemberRule::Building:
        EXPECT_EQ(r.kind, MemberKind::Text);
        EXPECT_GT(r.max_bytes, 0u);
        break;
      case MemberRule::Choice:
        EXPECT_FALSE(r.choices.empty());
        [[fallthrough]];
      case MemberRule::Bssid:
        EXPECT_EQ(r.kind, MemberKind::Text);
        EXPECT_TRUE(r.nullable);
        break;
    }
  }
}

// Each kept member has a slot of its own (the idle baseline's is none of
// them), bins for a number, and somewhere to be kept; a shown member has a
// figure and is kept where it is shown.
TEST(RunMembers, KeptMembersHaveTheirOwnSlotAndAreKeptWhereTheyAreShown) {
  std::set<int> slots = {IDLE_SLOT};
  for (const RunMember& r : RUN_MEMBERS) {
    SCOPED_TRACE(std::string(r.name));
    if (r.slot < 0) {
      EXPECT_EQ(r.kept, 0u);
      EXPECT_EQ(r.shown, 0u);
      continue;
    }
    EXPECT_TRUE(slots.insert(r.slot).second) << "slot " << r.slot << " taken";
    EXPECT_LT(r.slot, KEPT_SLOTS);
    EXPECT_NE(r.kept, 0u);
    EXPECT_EQ(r.scale != BinScale::None, r.kind == MemberKind::Number);
    if (!r.or_else.empty()) {
      EXPECT_LT(run_member_index(r.or_else), RUN_MEMBER_COUNT);
    }
    if (r.shown != 0) {
      EXPECT_FALSE(r.figure.empty());
    }
    const struct {
      unsigned shown, kept;
    } places[] = {{SHOW_BUILDINGS, KEEP_BUILDING},
                  {SHOW_AP, KEEP_AP},
                  {SHOW_CAMPUS, KEEP_CAMPUS},
                  {SHOW_WORST_LOADED, KEEP_AP}};
    for (const auto& p : places) {
      if (r.shown & p.shown) {
        EXPECT_TRUE(r.kept & p.kept) << "shown " << p.shown << " but not kept there";
      }
    }
  }
  EXPECT_EQ(static_cast<int>(slots.size()), KEPT_SLOTS) << "a slot between the kept ones is unused";
}

TEST(RunMembers, TheBodyNamesEveryMemberInTableOrderAndTheServiceReadsItBack) {
  const ExportData d = full_sample();
  const std::string body = upload_body(d, CAMPUS_BUILDINGS.at(0));
  const ordered_json doc = ordered_json::parse(body);
  ASSERT_EQ(doc.size(), RUN_MEMBER_COUNT) << body;
  std::size_t i = 0;
  for (const auto& [name, value] : doc.items()) {
    EXPECT_EQ(name, RUN_MEMBERS[i].name) << "member " << i;
    EXPECT_FALSE(value.is_null()) << name;
    ++i;
  }
  const auto parsed = parse_upload(body);
  ASSERT_TRUE(parsed) << parsed.reason();
  // The service's record holds each member as the body wrote it.
  std::size_t m = 0;
  for_each_member(*parsed, [&](const RunMember& r, const auto& v) {
    EXPECT_EQ(r.name, RUN_MEMBERS[m++].name);
    EXPECT_EQ(json_of(v), doc[std::string(r.name)]) << r.name;
  });
  EXPECT_EQ(m, RUN_MEMBER_COUNT);
}

// A value each member's rule refuses, and one more for the bounds' other
// side of a number.
std::vector<ordered_json> refused_values(const RunMember& r) {
  switch (r.rule) {
    case MemberRule::Range:
      return {r.hi + 1, r.lo - 1, "12", true};
    case MemberRule::Whole:
      return {r.hi + 1, r.lo - 1, r.lo + 0.5, "12", true};
    case MemberRule::OneOf:
      return {r.values.front() + 1, r.values.back() * 2, "20", true};
    case MemberRule::Text:
      return {std::string(r.max_bytes + 1, 'x'), "a\x01z", 7};
    case MemberRule::Building:
      return {"Nowhere Hall", 7};
    case MemberRule::Bssid:
      return {"aa-bb-cc-dd-ee-ff", "ff:ff:ff:ff:ff:ff", 7};
    case MemberRule::Choice:
      return {std::string(r.choices.front()) + "x", 7};
  }
  return {};
}

TEST(RunMembers, EachMembersBrokenRuleIsRefusedNamingTheMember) {
  const ordered_json valid = ordered_json::parse(upload_body(full_sample(), CAMPUS_BUILDINGS.at(0)));
  ASSERT_TRUE(parse_upload(valid.dump()));
  for (const RunMember& r : RUN_MEMBERS) {
    const std::string name(r.name);
    for (const auto& bad : refused_values(r)) {
      SCOPED_TRACE(name + " = " + bad.dump());
      ordered_json body = valid;
      body[name] = bad;
      const auto got = parse_upload(body.dump());
      ASSERT_FALSE(got);
      EXPECT_EQ(got.failure().field, name);
      EXPECT_EQ(got.reason().rfind(name + ": ", 0), 0u) << got.reason();
    }
    // Null and absence: accepted where the member may be null, else refused.
    for (const bool absent : {false, true}) {
      SCOPED_TRACE(name + (absent ? " left out" : " null"));
      ordered_json body = valid;
      if (absent) body.erase(name);
      else body[name] = nullptr;
      const auto got = parse_upload(body.dump());
      EXPECT_EQ(got.ok(), r.nullable) << (got ? std::string() : got.reason());
      if (!got) {
        EXPECT_EQ(got.failure().field, name);
      }
    }
  }
}

}  // namespace
}  // namespace lumora::service
