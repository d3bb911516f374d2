// Placeholder: link inspection returns the neutral triple until built.
#include "link.h"

namespace lumora {
LinkInfo parse_netsh_interfaces(std::string_view) { return {}; }
LinkInfo parse_system_profiler(std::string_view) { return {}; }
LinkInfo parse_nmcli(std::string_view) { return {}; }
LinkInfo get_signal_info(const CommandRunner&, const std::string&) { return {}; }
}  // namespace lumora
