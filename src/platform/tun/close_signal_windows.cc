/*
 * Keeps the closed state in a Windows event that Fire sets, and waits for it together with the
 * packet event, so that either one ends the wait.
 */
#ifdef _WIN32

#include <windows.h>

#include "platform/tun/close_signal.h"
#include "platform/windows/system_text.h"

namespace korvel::platform::tun {

Result<std::unique_ptr<CloseSignal>> CloseSignal::Create() {
  // Manual reset: once set it stays set for every later wait.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return Wrapf(windows::SystemError(GetLastError()), "CreateEvent");
  return std::unique_ptr<CloseSignal>(new CloseSignal(event));
}

CloseSignal::~CloseSignal() { CloseHandle(event_); }

void CloseSignal::Fire() { SetEvent(event_); }

Error CloseSignal::WaitForPackets(ReadWaitEvent packets_ready) {
  HANDLE handles[2] = {packets_ready, event_};
  // FALSE means one signalled handle is enough. Which one it was is not passed on, so success can
  // mean packets, closing or both.
  DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (r == WAIT_FAILED)
    return Wrapf(windows::SystemError(GetLastError()), "WaitForMultipleObjects");
  return Error();
}

}  // namespace korvel::platform::tun

#endif  // _WIN32
