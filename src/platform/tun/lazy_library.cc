/*
 * Resolves a procedure on demand in two cached steps: LazyProc::Find has its library load, then
 * looks its name up in the module. Both steps cache only success, so a failure leaves the pointer
 * null and the next call starts over.
 */
#include "platform/tun/lazy_library.h"

namespace korvel::platform::tun {

LazyLibrary::LazyLibrary(std::shared_ptr<LibraryLoader> loader, std::string file_name,
                         std::function<void(LibraryLoader&, void*)> on_load)
    : loader_(std::move(loader)), file_name_(std::move(file_name)), on_load_(std::move(on_load)) {}

Result<void*> LazyLibrary::Load() {
  std::lock_guard lock(mu_);
  if (module_ != nullptr) return module_;
  auto module = loader_->Open(file_name_);
  if (!module.ok()) return Wrapf(module.error(), "Unable to load library");
  module_ = *module;
  // Runs with mu_ held, so the hook must work with the loader and module it is given; calling
  // Load() on this library would lock mu_ twice.
  if (on_load_) on_load_(*loader_, module_);
  return module_;
}

LazyProc::LazyProc(LazyLibrary& library, std::string name)
    : library_(library), name_(std::move(name)) {}

Result<void*> LazyProc::Find() {
  std::lock_guard lock(mu_);
  if (address_ != nullptr) return address_;
  auto module = library_.Load();
  if (!module.ok()) return Wrapf(module.error(), "Error loading {} DLL", library_.FileName());
  auto address = library_.Loader().FindProc(*module, name_);
  if (!address.ok()) return Wrapf(address.error(), "Error getting {} address", name_);
  address_ = *address;
  return address_;
}

}  // namespace korvel::platform::tun
