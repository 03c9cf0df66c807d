#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/tun/lazy_library.h"

namespace korvel::testing {

// Libraries as a table of file names and the procedures each one exports. A
// missing file or procedure fails with the texts Windows gives.
class FakeLibraryLoader : public platform::tun::LibraryLoader {
 public:
  void AddLibrary(const std::string& file_name, std::set<std::string> procs);
  int Opens() const;

  Result<void*> Open(const std::string& file_name) override;
  Result<void*> FindProc(void* module, const std::string& proc_name) override;

 private:
  struct Library {
    std::string file_name;
    std::set<std::string> procs;
  };
  mutable std::mutex mu_;
  std::map<std::string, Library> libraries_;
  int opens_ = 0;
};

}  // namespace korvel::testing
