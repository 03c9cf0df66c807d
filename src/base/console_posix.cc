#include "base/console.h"

namespace korvel {

void UseUtf8Console() {}

}  // namespace korvel
