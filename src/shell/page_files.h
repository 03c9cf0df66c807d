#pragma once

#include <span>
#include <string_view>

#include "shell/embedded_file.h"

namespace korvel::shell {

// The built page: index.html and its script and style sheet under /assets/.
std::span<const EmbeddedFile> PageFiles();

// The page file a request path names: "/" is index.html; a query or fragment is
// ignored. Null for anything else.
const EmbeddedFile* FindPageFile(std::string_view request_path);

}  // namespace korvel::shell
