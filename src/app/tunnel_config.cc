#include "app/tunnel_config.h"

#include "configurl/masking.h"

namespace korvel::app {

std::string MaskedConfig(std::string_view config) { return configurl::MaskConfig(config); }

}  // namespace korvel::app
