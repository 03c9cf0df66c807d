/*
 * Matches request paths exactly against the embedded files, with no normalising of dots or
 * slashes.
 */
#include "shell/page_files.h"

namespace korvel::shell {

const EmbeddedFile* FindPageFile(std::string_view request_path) {
  // With neither character present, npos keeps the whole path.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  for (const EmbeddedFile& file : PageFiles()) {
    if (file.path == request_path) return &file;
  }
  return nullptr;
}

}  // namespace korvel::shell
