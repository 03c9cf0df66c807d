#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <random>
#include <stdexcept>

namespace korvel::testing {
namespace {

// The C runtime of Windows has neither setenv nor unsetenv; _putenv_s with an empty
// value removes a variable there.
void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

TempDir::TempDir() {
  std::random_device seed;
  std::mt19937_64 random(seed());
  std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::filesystem::path candidate =
        base / ("korvel-test-" + std::to_string(random() % 1000000000000ULL));
    std::error_code err;
    // Fails on an existing directory, so a directory is never shared.
    if (std::filesystem::create_directory(candidate, err)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

}  // namespace korvel::testing
