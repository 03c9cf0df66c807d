// Config texts as a user pastes them or a backend sends them: parsing, the
// masked chain, and building the stream dialer and packet listener of the
// whole chain over base dialers that refuse, then one dial and one listen
// through what was built. No message may show a password or key body.

#include <cstdint>
#include <memory>
#include <string>

#include "configurl/default_providers.h"
#include "configurl/transport_config.h"
#include "support/fakes.h"
#include "support/fuzz_input.h"
#include "support/secrets.h"

namespace korvel::fuzz {
namespace {

std::shared_ptr<configurl::ProviderContainer> refusingProviders() {
  auto container = std::make_shared<configurl::ProviderContainer>();
  container->StreamDialers = configurl::NewExtensibleProvider<transport::StreamDialer>(
      std::make_shared<RefusingStreamDialer>());
  container->PacketDialers = configurl::NewExtensibleProvider<transport::PacketDialer>(
      std::make_shared<RefusingPacketDialer>());
  container->PacketListeners = configurl::NewExtensibleProvider<transport::PacketListener>(
      std::make_shared<RefusingPacketListener>());
  return configurl::RegisterDefaultProviders(container);
}

void fuzzConfig(std::string_view text) {
  static const auto providers = refusingProviders();
  const std::vector<std::string> secrets = SecretsOf(text);
  const Context ctx = Context::Background();

  auto config = configurl::ParseConfig(text);
  if (config.ok()) {
    CheckNoSecret("the masked chain", configurl::RedactedChain(config->get()), secrets);
  } else {
    CheckNoSecret("the parse error", config.error().Message(), secrets);
  }

  auto dialer = providers->NewStreamDialer(ctx, text);
  if (dialer.ok()) {
    auto conn = (*dialer)->DialStream(ctx, "example.com:443");
    if (conn.ok()) {
      (*conn)->Close();
    } else {
      CheckNoSecret("the dial error", conn.error().Message(), secrets);
    }
  } else {
    CheckNoSecret("the stream dialer error", dialer.error().Message(), secrets);
  }

  auto listener = providers->NewPacketListener(ctx, text);
  if (listener.ok()) {
    auto socket = (*listener)->ListenPacket(ctx);
    if (socket.ok()) {
      (*socket)->Close();
    } else {
      CheckNoSecret("the listen error", socket.error().Message(), secrets);
    }
  } else {
    CheckNoSecret("the packet listener error", listener.error().Message(), secrets);
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzConfig(korvel::fuzz::AsText({data, size}));
  return 0;
}
