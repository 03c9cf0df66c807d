#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel {

// A salted Argon2id hash of the password as a PHC string
// ("$argon2id$v=19$m=...,t=...,p=...$salt$hash"), with a fresh random salt.
Result<std::string> HashPassword(std::string_view password);

// True when `password` is the one `phc` was made from. A malformed hash never
// verifies.
bool VerifyPassword(std::string_view phc, std::string_view password);

}  // namespace korvel
