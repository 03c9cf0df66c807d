/*
 * Answers library and procedure lookups from a table that the test fills. Open hands out the
 * address of a table entry as the module, and FindProc casts it back to search that entry's names.
 */
#include "tests/support/fake_library_loader.h"

namespace korvel::testing {

void FakeLibraryLoader::AddLibrary(const std::string& file_name, std::set<std::string> procs) {
  std::lock_guard lock(mu_);
  // Adding a name again replaces its procedures in the same entry: the module pointer still holds,
  // but procedure addresses given out earlier do not.
  libraries_[file_name] = Library{file_name, std::move(procs)};
}

int FakeLibraryLoader::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

Result<void*> FakeLibraryLoader::Open(const std::string& file_name) {
  std::lock_guard lock(mu_);
  // Failed opens count too.
  ++opens_;
  auto it = libraries_.find(file_name);
  if (it == libraries_.end()) return Error::New("The specified module could not be found.");
  return static_cast<void*>(&it->second);
}

Result<void*> FakeLibraryLoader::FindProc(void* module, const std::string& proc_name) {
  std::lock_guard lock(mu_);
  auto* library = static_cast<Library*>(module);
  auto it = library->procs.find(proc_name);
  if (it == library->procs.end()) return Error::New("The specified procedure could not be found.");
  // Any stable, distinct address stands for the procedure.
  return const_cast<void*>(static_cast<const void*>(&*it));
}

}  // namespace korvel::testing
