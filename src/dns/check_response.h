#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dns/message.h"

namespace korvel::dns {

// Whether two names are equal, ignoring the letter case of ASCII letters only.
bool equalASCIIName(std::string_view a, std::string_view b);

// Checks that a response answers the request: QR set, the same ID, and a first
// question of the same type and class whose name is the request's in any
// letter case. The first failed check decides the error.
Error checkResponse(uint16_t request_id, const Question& request, const Header& response,
                    const std::vector<Question>& response_questions);

}  // namespace korvel::dns
