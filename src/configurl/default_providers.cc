#include "configurl/default_providers.h"

#include <utility>

#include "configurl/disorder_element.h"
#include "configurl/do53_element.h"
#include "configurl/doh_element.h"
#include "configurl/override_element.h"
#include "configurl/socks5_element.h"
#include "configurl/split_element.h"
#include "configurl/ss_element.h"
#include "configurl/tls_element.h"
#include "configurl/tlsfrag_element.h"
#include "configurl/ws_element.h"

namespace korvel::configurl {

std::shared_ptr<ProviderContainer> RegisterDefaultProviders(
    std::shared_ptr<ProviderContainer> container) {
  // Each element type lives in its own file (e.g. split_element.cc) with one
  // function, e.g. RegisterSplitElement(ProviderContainer&), that registers its
  // build functions on every provider that has a form of it. Call them here, in
  // this order: disorder, do53, doh, override, socks5, split, ss, tls, tlsfrag, ws.
  RegisterDisorderElement(*container);
  RegisterDO53Element(*container);
  RegisterDOHElement(*container);
  RegisterOverrideElement(*container);
  RegisterSocks5Element(*container);
  RegisterSplitElement(*container);
  RegisterShadowsocksElement(*container);
  RegisterTLSElement(*container);
  RegisterTlsfragElement(*container);
  RegisterWebSocketElement(*container);
  return container;
}

std::shared_ptr<ProviderContainer> NewDefaultProviders() {
  return RegisterDefaultProviders(NewProviderContainer());
}

}  // namespace korvel::configurl
