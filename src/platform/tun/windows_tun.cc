/*
 * Creates the virtual adapter, starts one session on it and copies single packets between that
 * session and the caller's buffers. Read and Write first take a SessionUse, which counts them in
 * users_ under mu_ unless closed_ is set. Close sets closed_, fires the signal that wakes a
 * waiting Read, waits until users_ is 0, and only then ends the session and closes the adapter.
 * Configure and SetupRoutes go straight to the configurator.
 */
#include "platform/tun/windows_tun.h"

#include <algorithm>
#include <cstring>

#include "base/logger.h"

namespace korvel::platform::tun {

Result<std::shared_ptr<WindowsTUN>> NewWindowsTUN(
    std::shared_ptr<WintunApi> api, std::shared_ptr<NetworkConfigurator> configurator) {
  LogLine("[Wintun] Initializing...");
  // Made before any adapter is touched, so a failure here leaves nothing to undo.
  auto close_signal = CloseSignal::Create();
  if (!close_signal.ok()) return close_signal.error();

  // An adapter left by an earlier run (or by another program) would collide with
  // the new one.
  auto existing = api->OpenAdapter(kAdapterName);
  // Any failure to open counts as "no adapter"; if the cause is deeper, such as a library that
  // cannot load, the creation below reports it.
  if (!existing.ok()) {
    LogLine("[Wintun] No existing adapter found (clean slate).");
  } else {
    LogLine("[Wintun] Found existing adapter, closing/deleting it...");
    (void)api->CloseAdapter(*existing);
  }

  LogLine("[Wintun] Creating new adapter...");
  auto adapter = api->CreateAdapter(kAdapterName, kTunnelType);
  if (!adapter.ok()) {
    Logf("[Wintun] CreateAdapter failed: {}", adapter.error());
    return Wrapf(adapter.error(), "failed to create Wintun adapter");
  }
  LogLine("[Wintun] Adapter created successfully.");

  LogLine("[Wintun] Starting session...");
  auto session = api->StartSession(*adapter, kRingCapacity);
  if (!session.ok()) {
    // No WindowsTUN owns the adapter yet, so it has to be closed here or it would stay behind.
    Logf("[Wintun] StartSession failed: {}", session.error());
    (void)api->CloseAdapter(*adapter);
    return Wrapf(session.error(), "failed to start Wintun session");
  }
  LogLine("[Wintun] Session started.");
  return std::make_shared<WindowsTUN>(std::move(api), std::move(configurator),
                                      std::move(*close_signal), *adapter, *session);
}

Result<std::shared_ptr<WindowsTUN>> NewWindowsTUN() {
  return NewWindowsTUN(SystemWintunApi(), SystemNetworkConfigurator());
}

// read_wait_event_ is fetched through api_, not the moved-from parameter; this works because api_
// is declared, and so initialised, earlier.
WindowsTUN::WindowsTUN(std::shared_ptr<WintunApi> api,
                       std::shared_ptr<NetworkConfigurator> configurator,
                       std::unique_ptr<CloseSignal> close_signal, WintunAdapter* adapter,
                       WintunSession* session)
    : api_(std::move(api)),
      configurator_(std::move(configurator)),
      close_signal_(std::move(close_signal)),
      adapter_(adapter),
      session_(session),
      read_wait_event_(api_->GetReadWaitEvent(session)) {}

WindowsTUN::~WindowsTUN() { (void)Close(); }

WindowsTUN::SessionUse::SessionUse(WindowsTUN& tun) : tun_(tun) {
  // Test and count happen under one lock, so Close cannot see users_ at 0 between them and end the
  // session under a starting call.
  std::lock_guard lock(tun_.mu_);
  ok_ = !tun_.closed_;
  if (ok_) ++tun_.users_;
}

WindowsTUN::SessionUse::~SessionUse() {
  if (!ok_) return;
  std::lock_guard lock(tun_.mu_);
  // Only Close waits on idle_, and only after setting closed_, so before that no wake-up is
  // needed.
  if (--tun_.users_ == 0 && tun_.closed_) tun_.idle_.notify_all();
}

bool WindowsTUN::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

IoResult WindowsTUN::Read(Bytes buf) {
  SessionUse use(*this);
  if (!use.ok()) return {0, kDeviceClosed};

  for (;;) {
    auto packet = api_->ReceivePacket(session_);
    if (packet.ok()) {
      size_t n = std::min(packet->size, buf.size());
      std::memcpy(buf.data(), packet->data, n);
      // The packet is handed back only after the copy, as its memory belongs to the session.
      api_->ReleaseReceivePacket(session_, packet->data);
      return {n, Error()};
    }
    if (!packet.error().Is(kNoMoreItems)) return {0, packet.error()};
    if (Error err = close_signal_->WaitForPackets(read_wait_event_)) return {0, err};
    // A wake-up may mean packets or closing. Close sets closed_ before it fires the signal, so a
    // Read woken by it sees the flag here.
    if (closed()) return {0, kDeviceClosed};
  }
}

IoResult WindowsTUN::Write(ConstBytes packet) {
  SessionUse use(*this);
  if (!use.ok()) return {0, kDeviceClosed};

  if (packet.empty()) return {0, Error()};
  auto buffer = api_->AllocateSendPacket(session_, static_cast<uint32_t>(packet.size()));
  if (!buffer.ok()) {
    if (buffer.error().Is(kSendRingFull)) return {packet.size(), Error()};
    return {0, buffer.error()};
  }
  std::memcpy(*buffer, packet.data(), packet.size());
  api_->SendPacket(session_, *buffer);
  return {packet.size(), Error()};
}

Error WindowsTUN::Close() {
  {
    std::unique_lock lock(mu_);
    // A second caller returns at once, even while the first is still waiting for users to leave.
    if (closed_) return Error();
    closed_ = true;
  }
  close_signal_->Fire();
  {
    std::unique_lock lock(mu_);
    // The lock is released while waiting, which lets the last SessionUse count itself out.
    idle_.wait(lock, [&] { return users_ == 0; });
  }
  api_->EndSession(session_);
  return api_->CloseAdapter(adapter_);
}

Error WindowsTUN::Configure(std::string_view address) { return configurator_->Configure(address); }

Error WindowsTUN::SetupRoutes(const ServerRoute& server, std::string_view adapter_address,
                              std::string_view adapter_address6) {
  return configurator_->SetupRoutes(server, adapter_address, adapter_address6);
}

}  // namespace korvel::platform::tun
