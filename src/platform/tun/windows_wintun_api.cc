/*
 * Implements WintunApi by calling wintun.dll through function pointers looked up by name. Adapter
 * calls look up their procedure when they are made, while StartSession finds everything a session
 * needs in advance and stores it in the WindowsSession that later packet calls use. Adapters and
 * sessions are handed out as raw pointers to heap objects; CloseAdapter and EndSession take them
 * back and delete them. A null result from the library becomes the thread's last error, except for
 * two codes that turn into kNoMoreItems and kSendRingFull, which WindowsTUN treats as normal
 * conditions.
 */
#ifdef _WIN32

#include <windows.h>

#include <memory>

#include "base/logger.h"
#include "platform/tun/lazy_library.h"
#include "platform/tun/wintun_api.h"
#include "platform/windows/system_text.h"

namespace korvel::platform::tun {
namespace {

using windows::Narrow;
using windows::SystemError;
using windows::Widen;

// wintun.h, as the library exports it.
using AdapterHandle = void*;
using SessionHandle = void*;
using LoggerCallback = void(CALLBACK*)(int level, DWORD64 timestamp, LPCWSTR message);
using SetLoggerFn = void(WINAPI*)(LoggerCallback);
using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                               const GUID* requested_guid);
using OpenAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD* packet_size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle, DWORD packet_size);
using SendPacketFn = void(WINAPI*)(SessionHandle, const BYTE* packet);

// Only the program's own directory and System32: never the current directory
// or PATH, where anyone could have left a wintun.dll.
class WindowsLibraryLoader : public LibraryLoader {
 public:
  Result<void*> Open(const std::string& file_name) override {
    HMODULE module =
        LoadLibraryExW(Widen(file_name).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // GetLastError has to be read straight after the failed call, before another Windows call
    // replaces the code.
    if (module == nullptr) return SystemError(GetLastError());
    return static_cast<void*>(module);
  }
  Result<void*> FindProc(void* module, const std::string& proc_name) override {
    FARPROC proc = GetProcAddress(static_cast<HMODULE>(module), proc_name.c_str());
    if (proc == nullptr) return SystemError(GetLastError());
    // Passed on as a plain pointer to fit the LibraryLoader interface; find() casts it back to the
    // exact type before it is called.
    return reinterpret_cast<void*>(proc);
  }
};

// Called by the library itself, so the signature and calling convention must match LoggerCallback.
void CALLBACK logWintunMessage(int /*level*/, DWORD64 /*timestamp*/, LPCWSTR message) {
  if (message != nullptr) LogLine(Narrow(message));
}

// Logging is optional: if the export is missing, the library is used without its messages.
void setLogger(LibraryLoader& loader, void* module) {
  auto proc = loader.FindProc(module, "WintunSetLogger");
  if (proc.ok()) reinterpret_cast<SetLoggerFn> (*proc)(&logWintunMessage);
}

class WindowsAdapter : public WintunAdapter {
 public:
  explicit WindowsAdapter(AdapterHandle h) : handle(h) {}
  const AdapterHandle handle;
};

// A session keeps its procedures, all found when it started, so that the
// operations on it cannot fail for want of one.
class WindowsSession : public WintunSession {
 public:
  SessionHandle handle = nullptr;
  EndSessionFn end = nullptr;
  GetReadWaitEventFn read_wait_event = nullptr;
  ReceivePacketFn receive = nullptr;
  ReleaseReceivePacketFn release = nullptr;
  AllocateSendPacketFn allocate = nullptr;
  SendPacketFn send = nullptr;
};

// Both casts are unchecked, so the pointers must come from this API's own Open, Create or Start
// calls.
AdapterHandle handleOf(WintunAdapter* a) { return static_cast<WindowsAdapter*>(a)->handle; }
WindowsSession& sessionOf(WintunSession* s) { return *static_cast<WindowsSession*>(s); }

// Fn must match the export's real signature and calling convention, since nothing checks the cast.
// A failed lookup comes back as an error, so no null pointer is called.
template <class Fn>
Result<Fn> find(LazyProc& proc) {
  auto address = proc.Find();
  if (!address.ok()) return address.error();
  return reinterpret_cast<Fn>(*address);
}

class WindowsWintunApi : public WintunApi {
 public:
  WindowsWintunApi()
      : library_(std::make_shared<WindowsLibraryLoader>(), "wintun.dll", &setLogger),
        create_adapter_(library_, "WintunCreateAdapter"),
        open_adapter_(library_, "WintunOpenAdapter"),
        close_adapter_(library_, "WintunCloseAdapter"),
        start_session_(library_, "WintunStartSession"),
        end_session_(library_, "WintunEndSession"),
        get_read_wait_event_(library_, "WintunGetReadWaitEvent"),
        receive_packet_(library_, "WintunReceivePacket"),
        release_receive_packet_(library_, "WintunReleaseReceivePacket"),
        allocate_send_packet_(library_, "WintunAllocateSendPacket"),
        send_packet_(library_, "WintunSendPacket") {}

  Result<WintunAdapter*> OpenAdapter(std::string_view name) override {
    auto open = find<OpenAdapterFn>(open_adapter_);
    if (!open.ok()) return open.error();
    // The widened name is a temporary that lives until the end of this statement, long enough for
    // the call.
    AdapterHandle h = (*open)(Widen(name).c_str());
    if (h == nullptr) return SystemError(GetLastError());
    return static_cast<WintunAdapter*>(new WindowsAdapter(h));
  }

  Result<WintunAdapter*> CreateAdapter(std::string_view name,
                                       std::string_view tunnel_type) override {
    auto create = find<CreateAdapterFn>(create_adapter_);
    if (!create.ok()) return create.error();
    // The null GUID leaves the choice of one to the system.
    AdapterHandle h = (*create)(Widen(name).c_str(), Widen(tunnel_type).c_str(), nullptr);
    if (h == nullptr) return SystemError(GetLastError());
    return static_cast<WintunAdapter*>(new WindowsAdapter(h));
  }

  Error CloseAdapter(WintunAdapter* adapter) override {
    // Takes ownership first, so the wrapper is freed even if the procedure cannot be found. The
    // pointer must not be used after this call.
    std::unique_ptr<WindowsAdapter> owned(static_cast<WindowsAdapter*>(adapter));
    auto close = find<CloseAdapterFn>(close_adapter_);
    if (!close.ok()) return close.error();
    (*close)(owned->handle);
    return Error();
  }

  Result<WintunSession*> StartSession(WintunAdapter* adapter, uint32_t capacity) override {
    // Held by a unique_ptr so that each early return below frees it.
    auto session = std::make_unique<WindowsSession>();
    auto start = find<StartSessionFn>(start_session_);
    auto end = find<EndSessionFn>(end_session_);
    auto wait = find<GetReadWaitEventFn>(get_read_wait_event_);
    auto receive = find<ReceivePacketFn>(receive_packet_);
    auto release = find<ReleaseReceivePacketFn>(release_receive_packet_);
    auto allocate = find<AllocateSendPacketFn>(allocate_send_packet_);
    auto send = find<SendPacketFn>(send_packet_);
    // All lookups are checked before anything starts, so no session can begin that could not later
    // be ended. With several failures, the first in this order is returned.
    for (const Error& err : {start.error(), end.error(), wait.error(), receive.error(),
                             release.error(), allocate.error(), send.error()}) {
      if (err) return err;
    }
    session->end = *end;
    session->read_wait_event = *wait;
    session->receive = *receive;
    session->release = *release;
    session->allocate = *allocate;
    session->send = *send;
    session->handle = (*start)(handleOf(adapter), capacity);
    if (session->handle == nullptr) return SystemError(GetLastError());
    // Here release() is the unique_ptr's and hands the object to the caller until EndSession; the
    // member session->release is the library's procedure.
    return static_cast<WintunSession*>(session.release());
  }

  void EndSession(WintunSession* session) override {
    // The wrapper is deleted on return, after the library has ended the session, so no other call
    // may still be using it.
    std::unique_ptr<WindowsSession> owned(&sessionOf(session));
    owned->end(owned->handle);
  }

  Result<ReceivedPacket> ReceivePacket(WintunSession* session) override {
    WindowsSession& s = sessionOf(session);
    DWORD size = 0;
    BYTE* packet = s.receive(s.handle, &size);
    if (packet == nullptr) {
      DWORD code = GetLastError();
      // An empty ring is no failure: WindowsTUN::Read waits on this value and tries again.
      if (code == ERROR_NO_MORE_ITEMS) return kNoMoreItems;
      return SystemError(code);
    }
    // Points into the session's own memory, without a copy, and stays valid until
    // ReleaseReceivePacket.
    return ReceivedPacket{packet, size};
  }

  void ReleaseReceivePacket(WintunSession* session, const uint8_t* packet) override {
    WindowsSession& s = sessionOf(session);
    s.release(s.handle, packet);
  }

  ReadWaitEvent GetReadWaitEvent(WintunSession* session) override {
    WindowsSession& s = sessionOf(session);
    // The event belongs to the session and must not be closed by the caller.
    return s.read_wait_event(s.handle);
  }

  Result<uint8_t*> AllocateSendPacket(WintunSession* session, uint32_t size) override {
    WindowsSession& s = sessionOf(session);
    BYTE* packet = s.allocate(s.handle, size);
    if (packet == nullptr) {
      DWORD code = GetLastError();
      // Windows reports a full send ring with this code; WindowsTUN::Write then drops the packet
      // instead of failing.
      if (code == ERROR_BUFFER_OVERFLOW) return kSendRingFull;
      return SystemError(code);
    }
    // The caller fills this space in the ring and passes the same pointer to SendPacket.
    return packet;
  }

  void SendPacket(WintunSession* session, const uint8_t* packet) override {
    WindowsSession& s = sessionOf(session);
    // Hands the packet to the library, after which its memory must no longer be touched.
    s.send(s.handle, packet);
  }

 private:
  // Declared first, and so built before the procedures below, whose constructors are given it.
  LazyLibrary library_;
  LazyProc create_adapter_;
  LazyProc open_adapter_;
  LazyProc close_adapter_;
  LazyProc start_session_;
  LazyProc end_session_;
  LazyProc get_read_wait_event_;
  LazyProc receive_packet_;
  LazyProc release_receive_packet_;
  LazyProc allocate_send_packet_;
  LazyProc send_packet_;
};

}  // namespace

std::shared_ptr<WintunApi> SystemWintunApi() {
  // Built on the first call, once even if several threads arrive together, so all users share one
  // loaded library.
  static const auto api = std::make_shared<WindowsWintunApi>();
  return api;
}

}  // namespace korvel::platform::tun

#endif  // _WIN32
