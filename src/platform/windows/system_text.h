#pragma once

#ifdef _WIN32

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvel::platform::windows {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// Text that a console program wrote in the OEM code page, as UTF-8.
std::string FromOemCodePage(std::string_view text);

// The system's own message for a Win32 error code, without the trailing line end,
// e.g. "The specified module could not be found."
Error SystemError(unsigned long code);

}  // namespace korvel::platform::windows

#endif  // _WIN32
