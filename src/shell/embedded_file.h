#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::shell {

// One file compiled into the program (see cmake/EmbedFiles.cmake).
struct EmbeddedFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view mime_type;
  std::span<const unsigned char> data;

  std::string_view text() const {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
  }
};

}  // namespace korvel::shell
