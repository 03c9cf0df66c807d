#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace korvel::backend {

struct Credentials {
  std::string email;
  std::string password;
};

inline constexpr size_t kMinPasswordLength = 8;
inline constexpr size_t kMaxPasswordBytes = 1024;

// Reads {"email": …, "password": …} from a request body and checks both. The
// error is the reason shown to the user.
Result<Credentials> ParseCredentials(std::string_view body);

}  // namespace korvel::backend
