#pragma once

#ifdef _WIN32

#include <windows.h>

#include <utility>
#include <vector>

namespace korvel::platform::windows {

// A handle closed when this goes away (null and INVALID_HANDLE_VALUE hold none).
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE h = nullptr) : h_(h) {}
  ~OwnedHandle() { Reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  // Closes the handle held, if any, and holds `h` instead.
  void Reset(HANDLE h = nullptr) {
    if (ok()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_;
};

// The attribute list that lets a child inherit exactly these handles, so that a
// program another thread starts meanwhile cannot keep our pipes open. For
// CreateProcessW with EXTENDED_STARTUPINFO_PRESENT.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles);
  ~InheritedHandles();
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

}  // namespace korvel::platform::windows

#endif  // _WIN32
