// The Content-Type check of the JSON endpoints.
#include <cctype>

#include "fuzz_check.h"
#include "rules/validate.h"

using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value = lumora::fuzz::as_text(data, size);
  const bool json = is_json_content_type(value);
  // Accepted: the media type before any ";" is application/json, in any
  // case, with only blanks around it.
  std::string type(value.substr(0, value.find(';')));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  std::size_t lead = 0;
  while (lead < type.size() && (type[lead] == ' ' || type[lead] == '\t')) ++lead;
  type.erase(0, lead);
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(json == (type == "application/json"));
  return 0;
}
