// Windows command lines, shared by run_command and start_background.
#pragma once
#include <string>

namespace lumora {

// One argument quoted so that CommandLineToArgvW and the C runtime's
// argument parser give it back unchanged.
std::wstring quote_windows_argument(const std::wstring& arg);

}  // namespace lumora
