#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"

namespace korvel::platform::tun {

// How a library file and its procedures are found: LoadLibraryExW and
// GetProcAddress on Windows. Failures carry the system's text.
class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  virtual Result<void*> Open(const std::string& file_name) = 0;
  virtual Result<void*> FindProc(void* module, const std::string& proc_name) = 0;
};

// A library loaded on its first use. A failed load is tried again at the next
// use; a loaded one stays for the life of the process.
class LazyLibrary {
 public:
  // `on_load` runs once, right after the library loaded, with its module.
  LazyLibrary(std::shared_ptr<LibraryLoader> loader, std::string file_name,
              std::function<void(LibraryLoader&, void* module)> on_load = {});

  const std::string& FileName() const { return file_name_; }
  // The loaded module, or "Unable to load library: %w".
  Result<void*> Load();
  LibraryLoader& Loader() { return *loader_; }

 private:
  std::shared_ptr<LibraryLoader> loader_;
  const std::string file_name_;
  std::function<void(LibraryLoader&, void*)> on_load_;
  std::mutex mu_;
  void* module_ = nullptr;
};

// One procedure of a LazyLibrary, looked up on its first use.
class LazyProc {
 public:
  LazyProc(LazyLibrary& library, std::string name);

  const std::string& Name() const { return name_; }
  // The procedure's address, "Error loading %v DLL: %w" when the library does
  // not load, or "Error getting %v address: %w" when it lacks the procedure.
  Result<void*> Find();

 private:
  LazyLibrary& library_;
  const std::string name_;
  std::mutex mu_;
  void* address_ = nullptr;
};

}  // namespace korvel::platform::tun
