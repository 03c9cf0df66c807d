#include "configurl/masking.h"

#include <algorithm>

#include "base/ip_address.h"
#include "configurl/element_types.h"
#include "configurl/element_url.h"
#include "configurl/transport_config.h"

namespace korvel::configurl {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isPort(std::string_view port) {
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), isDigit);
}

bool isAddress(IpAddress::Family family, std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  std::optional<IpAddress> address = IpAddress::Parse(text);
  return address && address->family() == family;
}

bool isDnsLabel(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
    return false;
  }
  return std::all_of(label.begin(), label.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Two labels at least: a single word could be base64.
bool isDottedDnsName(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  while (true) {
    size_t dot = name.find('.');
    if (!isDnsLabel(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name = name.substr(dot + 1);
  }
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

bool IsPlainHost(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !(after.front() == ':' && isPort(after.substr(1)))) return false;
    return isAddress(IpAddress::Family::kV6, host.substr(1, close - 1));
  }
  std::string_view name = host;
  if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!isPort(host.substr(colon + 1))) return false;
    name = host.substr(0, colon);
  }
  return isAddress(IpAddress::Family::kV4, name) || isDottedDnsName(name);
}

std::string MaskValue(std::string_view value) {
  constexpr size_t kLongestShown = 32;
  constexpr std::string_view kKeySyntax = ":/@%#|";
  bool plain =
      value.size() <= kLongestShown && std::all_of(value.begin(), value.end(), [&](char c) {
        return c >= ' ' && c < 0x7f && kKeySyntax.find(c) == std::string_view::npos;
      });
  return plain ? std::string(value) : std::string(kMask);
}

std::string MaskTypeName(std::string_view name, std::string_view element) {
  constexpr size_t kShortestEncodedKey = 18;
  std::string lower = lowerCase(name);
  if (IsElementType(lower)) return lower;
  if (IsValidScheme(lower) && lower.size() < kShortestEncodedKey &&
      element.find('@') == std::string_view::npos) {
    return lower;
  }
  return std::string(kMask);
}

namespace {

std::string maskElement(std::string_view text, bool show_user_info_mask) {
  if (text.empty()) return "";
  ElementParts parts = SplitElement(text);
  std::string out;
  if (!parts.HasScheme) {
    // A bare word reads as a type name; anything else it might be stays hidden.
    out = MaskTypeName(text.substr(0, text.find('#')), text);
  } else {
    out = MaskTypeName(parts.Scheme, text);
    if (out == kMask) return out;
    out += ":";
    if (parts.HasAuthority) {
      out += "//";
      if (parts.RawUserInfo && show_user_info_mask) out += std::string(kMask) + "@";
      if (!parts.Host.empty()) out += IsPlainHost(parts.Host) ? parts.Host : kMask;
      if (!parts.Path.empty()) out += parts.Path == "/" ? "/" : "/" + std::string(kMask);
    } else {
      std::string_view body = parts.Opaque.empty() ? parts.Path : parts.Opaque;
      if (!body.empty()) out += IsPlainHost(body) ? body : kMask;
    }
    if (parts.Query && !parts.Query->empty()) out += "?" + std::string(kMask);
  }
  if (parts.Fragment && !parts.Fragment->empty()) out += "#" + std::string(kMask);
  return out;
}

}  // namespace

std::string MaskElement(std::string_view element) { return maskElement(element, true); }

std::string MaskElementForMessage(std::string_view element) { return maskElement(element, false); }

std::string MaskConfig(std::string_view config) {
  std::string out;
  bool first = true;
  for (std::string_view element : SplitConfigText(config)) {
    if (!first) out += '|';
    first = false;
    out += MaskElement(element);
  }
  return out;
}

}  // namespace korvel::configurl
