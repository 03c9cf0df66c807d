#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::fuzz {

// The secrets a config text carries, as an oracle for "no message shows them":
// the password of each element's user-info, and for `ss` elements the password
// inside a base64 user-info or a legacy all-base64 key, together with the legacy
// key's base64 body itself. Only pieces that cannot turn up in a message by
// chance are kept: runs of six or more letters and digits, not all lower case
// (messages are lower-case phrases), found in the text only where the secret is.
std::vector<std::string> SecretsOf(std::string_view config_text);

// Aborts, naming `what`, when `shown` holds one of `secrets`.
void CheckNoSecret(std::string_view what, std::string_view shown,
                   const std::vector<std::string>& secrets);

}  // namespace korvel::fuzz
