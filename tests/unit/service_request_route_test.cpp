// The collection endpoints' request rules: which endpoint a path names, and
// what a request to it is refused with (status, field, rule and message) or
// accepted as.
#include <gtest/gtest.h>

#include "buildings_data.h"
#include "rules/request_route.h"

namespace lumora::service {
namespace {

TEST(CheckRequest, EachRefusalCarriesItsStatusFieldAndRule) {
  const std::string vote = R"({"bssid": "aa:bb:cc:dd:ee:01", "building": ")" + CAMPUS_BUILDINGS.at(0) + "\"}";
  struct Case {
    const char* name;
    Endpoint endpoint;
    const char* method;
    const char* path;
    const char* content_type;
    std::string body;
    int status;  // 0: accepted
    const char* field;
    const char* rule;
    const char* message;  // the whole message sent back
  };
  const Case cases[] = {
      {"lookup", Endpoint::Lookup, "GET", "/resolve-bssid/AA%3Abb:cc:dd:ee:01", "", "", 0, "", "", ""},
      {"vote", Endpoint::Vote, "POST", "/vote-bssid", "application/json; charset=utf-8", vote, 0, "", "", ""},
      {"no such endpoint", Endpoint::NotFound, "GET", "/nope", "", "", 404, "path", "no such endpoint",
       "path: no such endpoint; received /nope"},
      {"lookup by POST", Endpoint::Lookup, "POST", "/resolve-bssid/aa:bb:cc:dd:ee:01", "", "", 405, "method",
       "must be GET", "method: must be GET; received POST"},
      {"upload by GET", Endpoint::Upload, "GET", "/log-wifi", "application/json", "", 405, "method",
       "must be POST", "method: must be POST; received GET"},
      {"broken escape in the path", Endpoint::Lookup, "GET", "/resolve-bssid/aa%3", "", "", 400, "bssid",
       "path segment must be valid percent-encoding",
       "bssid: path segment must be valid percent-encoding; received aa%3"},
      // A bad address in the path is a bad request; in a body it is a bad entity.
      {"broadcast address in the path", Endpoint::Lookup, "GET", "/resolve-bssid/ff:ff:ff:ff:ff:ff", "", "",
       400, "bssid", "must be a station address, not the broadcast address",
       "bssid: must be a station address, not the broadcast address; received \"ff:ff:ff:ff:ff:ff\""},
      {"text body", Endpoint::Vote, "POST", "/vote-bssid", "text/plain", vote, 415, "Content-Type",
       "must be application/json", "Content-Type: must be application/json; received \"text/plain\""},
      {"body not JSON", Endpoint::Upload, "POST", "/log-wifi", "application/json", "{", 400, "body",
       "must be JSON text", "body: must be JSON text; received 1 bytes that do not parse"},
      {"body an array", Endpoint::Vote, "POST", "/vote-bssid", "application/json", "[]", 400, "body",
       "must be a JSON object", "body: must be a JSON object; received a JSON array"},
      {"vote without a building", Endpoint::Vote, "POST", "/vote-bssid", "application/json",
       R"({"bssid": "aa:bb:cc:dd:ee:01"})", 422, "building", "is required and must be a string",
       "building: is required and must be a string; received nothing"},
      {"upload without a location", Endpoint::Upload, "POST", "/log-wifi", "application/json", "{}", 422,
       "location", "is required and must be a string",
       "location: is required and must be a string; received nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = check_request(c.endpoint, c.method, c.path, c.content_type, c.body);
    if (c.status == 0) {
      EXPECT_TRUE(r.ok()) << r.failure().reason;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().status, c.status);
    EXPECT_EQ(r.failure().field, c.field);
    EXPECT_EQ(r.failure().rule, c.rule);
    EXPECT_EQ(r.reason(), c.message);
    if (c.status == 405) {
      EXPECT_NE(allowed_method(c.endpoint), std::string_view(c.method));
    }
  }
}

TEST(CheckRequest, AcceptedRequestsCarryTheCheckedRecord) {
  const auto lookup = check_request(Endpoint::Lookup, "GET", "/resolve-bssid/AA%3ABB:cc:dd:ee:01", "", "");
  ASSERT_TRUE(lookup.ok()) << lookup.failure().reason;
  EXPECT_EQ(std::get<LookupOf>(*lookup).bssid, "aa:bb:cc:dd:ee:01");
  const std::string body = R"({"bssid": "AA:bb:cc:dd:ee:02", "building": ")" + CAMPUS_BUILDINGS.at(1) + "\"}";
  const auto vote = check_request(Endpoint::Vote, "POST", "/vote-bssid", "application/json", body);
  ASSERT_TRUE(vote.ok()) << vote.failure().reason;
  const auto& v = std::get<Vote>(std::get<Write>(*vote));
  EXPECT_EQ(v.bssid, "aa:bb:cc:dd:ee:02");
  EXPECT_EQ(v.building, CAMPUS_BUILDINGS.at(1));
}

}  // namespace
}  // namespace lumora::service
