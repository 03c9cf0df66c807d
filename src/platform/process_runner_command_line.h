#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

// One argument written so that a Windows program that splits its command line the
// usual way (CommandLineToArgvW, the C runtime) gets it back unchanged: quoted
// when it is empty or holds blanks or quotes, with backslashes doubled only where
// they precede a quote.
std::string QuoteWindowsArgument(std::string_view arg);

// The whole command line for CreateProcessW: the program, then each argument.
std::string WindowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace korvel::platform
