// The dashboard's request texts: its paths, form bodies and query strings,
// and the Cookie header. Pure, so the collector's routing and the fuzz
// targets read them without a dashboard.
#pragma once
#include <map>
#include <string>
#include <string_view>

namespace lumora::service {

// True for /dashboard and everything under it.
bool is_dashboard_path(std::string_view path);

// The fields of a form body or query string (application/x-www-form-
// urlencoded): "+" is a space, "%XX" a byte, a malformed escape stays as
// text; a name without "=" has an empty value; the first of repeated names
// counts.
std::map<std::string, std::string> form_fields(std::string_view s);

// The value of cookie `name` in a Cookie header; empty when it is absent.
std::string cookie_value(std::string_view header, std::string_view name);

}  // namespace lumora::service
