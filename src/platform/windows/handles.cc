/*
 * Builds the attribute list that limits which handles a child process inherits. The list refers to
 * the array in handles_ instead of copying it, so the object must outlive the CreateProcessW call
 * that uses it.
 */
#ifdef _WIN32

#include "platform/windows/handles.h"

namespace korvel::platform::windows {

InheritedHandles::InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
  SIZE_T size = 0;
  // Without a buffer this call is expected to fail; it only stores the number of bytes needed in
  // `size`.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  storage_.resize(size);
  list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  ok_ = InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
        UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr);
}

InheritedHandles::~InheritedHandles() {
  if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
}

}  // namespace korvel::platform::windows

#endif  // _WIN32
