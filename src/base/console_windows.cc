#include <windows.h>

#include "base/console.h"

namespace korvel {

void UseUtf8Console() {
  // Fails harmlessly when the process has no console (output to a file or pipe).
  SetConsoleOutputCP(CP_UTF8);
}

}  // namespace korvel
