/*
 * Registers the Shadowsocks element and reads its key from either of two URL forms. The key is
 * tried first as user info plus a plain host, then as a host that is base64 as a whole. Both forms
 * meet in one step that separates cipher and password, creates the encryption key and reads the
 * optional salt prefix. The build functions make the base first, then parse the key and combine
 * base and server address into an endpoint; the packet dialer is an adapter over the packet
 * listener.
 */
#include "configurl/ss_element.h"

#include <algorithm>

#include "base/base64.h"
#include "configurl/masking.h"
#include "configurl/percent_encoding.h"
#include "transport/endpoints.h"
#include "transport/packet_listener_dialer.h"
#include "transport/shadowsocks/cipher.h"
#include "transport/shadowsocks/packet_listener.h"
#include "transport/shadowsocks/stream_dialer.h"

namespace korvel::configurl {
namespace {

// Stands for any malformed sequence. It lies above 255, so such input fails the same range check
// as a character that is too large.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// The user-info as written in a URL: user name and, when given, ":" and the
// password, escaping every byte but letters, digits and -_.~$&+,;=
std::string userInfoText(const ElementURL& url) {
  if (!url.User) return "";
  auto escape = [](std::string_view s) {
    // The URL-safe base64 alphabet, + and = all pass unescaped, so user info made of them reaches
    // the base64 decoders as it was.
    constexpr std::string_view kKept = "-_.~$&+,;=";
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
      // Unsigned, so that a byte above 127 gives table indexes from 0 to 15. With a signed char
      // the shift below could give a negative index.
      auto byte = static_cast<unsigned char>(c);
      bool alnum = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                   (byte >= '0' && byte <= '9');
      if (alnum || kKept.find(c) != std::string_view::npos) {
        out += c;
      } else {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    }
    return out;
  };
  std::string text = escape(url.User->Username);
  // PasswordSet tells "user:" from "user", which an empty password alone could not. A colon inside
  // either part is escaped to %3A, so the one added here is the only separator.
  if (url.User->PasswordSet) text += ":" + escape(url.User->Password);
  return text;
}

// The first value of `prefix` in a query; pairs that do not decode are skipped.
std::string prefixParameter(std::string_view raw_query) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A pair with a semicolon is passed over, whereas ParseOptionPairs fails on it. An unreadable
    // parameter therefore does not make the key unusable.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    Result<std::string> key = PercentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    Result<std::string> value = PercentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    if (*key == "prefix") return *value;
  }
  return "";
}

// Fills the key and prefix of the given config. On an error the config may be half filled, and
// both callers drop it.
Error readCipherAndPrefix(std::string_view cipher_info, std::string_view raw_query,
                          ShadowsocksConfig& config) {
  // The first colon separates, so a password may hold colons itself: name:a:b gives the password
  // a:b.
  size_t colon = cipher_info.find(':');
  if (colon == std::string_view::npos) {
    return Error::New("invalid cipher info: no ':' separator");
  }
  std::string_view cipher = cipher_info.substr(0, colon);
  Result<shadowsocks::EncryptionKeyPtr> key =
      shadowsocks::NewEncryptionKey(cipher, cipher_info.substr(colon + 1));
  if (!key) {
    // The name runs to the first ":", so in a garbled key it can hold the
    // password: quote it only in a form that cannot.
    if (!shadowsocks::cipherByName(cipher)) {
      return Wrapf(shadowsocks::ErrUnsupportedCipher(MaskValue(cipher)), "failed to create cipher");
    }
    return Wrapf(key.error(), "failed to create cipher");
  }
  config.cryptoKey = std::move(*key);
  // An absent prefix and an empty one look the same here, and both leave the config's prefix
  // empty.
  std::string prefix = prefixParameter(raw_query);
  if (!prefix.empty()) {
    Result<std::vector<uint8_t>> bytes = parseStringPrefix(prefix);
    if (!bytes) return Wrapf(bytes.error(), "failed to parse prefix");
    config.prefix = std::move(*bytes);
  }
  return Error();
}

}  // namespace

// Reads the text as UTF-8 and stores each code point as one byte, so text can carry any byte value
// from 0 to 255. The bytes C3 BF are U+00FF and give the single byte 255, while a lone FF is
// malformed and fails.
Result<std::vector<uint8_t>> parseStringPrefix(std::string_view text) {
  std::vector<uint8_t> prefix;
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    char32_t cp = kReplacementCharacter;
    size_t len = 1;
    // Includes the bounds check that the next lambda lacks, so cont(k) may be called only after
    // continuation(k) has held.
    auto continuation = [&](size_t k) {
      return i + k < text.size() && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    };
    auto cont = [&](size_t k) { return static_cast<unsigned char>(text[i + k]) & 0x3Fu; };
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF && continuation(1)) {
      // For C3 BF this is 3 << 6 | 0x3F = 192 + 63 = 255. Lead bytes C0 and C1 are not accepted,
      // as they could only spell ASCII in two bytes.
      cp = (lead & 0x1Fu) << 6 | cont(1);
      len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && continuation(1) && continuation(2)) {
      char32_t v = (lead & 0x0Fu) << 12 | cont(1) << 6 | cont(2);
      // Overlong forms and surrogates keep the replacement value. Everything accepted here is at
      // least 0x800 and fails the range check anyway, but decoding it lets the error name the real
      // character, such as 8364 for the euro sign.
      if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) {
        cp = v;
        len = 3;
      }
    } else if (lead >= 0xF0 && lead <= 0xF4 && continuation(1) && continuation(2) &&
               continuation(3)) {
      char32_t v = (lead & 0x07u) << 18 | cont(1) << 12 | cont(2) << 6 | cont(3);
      // The lead byte alone does not settle the range: F0 can start an overlong form and F4 a
      // value past the last code point.
      if (v >= 0x10000 && v <= 0x10FFFF) {
        cp = v;
        len = 4;
      }
    }
    // Malformed input is reported as 65533, the decimal value of the replacement character.
    if (cp > 255) return Errorf("character out of range: {}", static_cast<uint32_t>(cp));
    prefix.push_back(static_cast<uint8_t>(cp));
    i += len;
  }
  return prefix;
}

Result<ShadowsocksConfig> parseShadowsocksSIP002URL(const ElementURL& url) {
  if (url.Host.empty()) return Error::New("host not specified");
  ShadowsocksConfig config;
  config.serverAddress = url.Host;
  std::string user_info = userInfoText(url);
  std::string cipher_info;
  // Plain cipher:password text holds a colon, which neither base64 alphabet has, so both decoders
  // refuse it and the last branch takes it as it stands. The URL-safe alphabet is tried first, the
  // standard one second.
  if (Result<std::string> raw = Base64RawURLDecode(user_info)) {
    cipher_info = std::move(*raw);
  } else if (Result<std::string> padded = Base64StdDecode(user_info)) {
    cipher_info = std::move(*padded);
  } else {
    cipher_info = std::move(user_info);
  }
  if (Error err = readCipherAndPrefix(cipher_info, url.RawQuery, config)) return err;
  return config;
}

Result<ShadowsocksConfig> parseShadowsocksLegacyBase64URL(const ElementURL& url) {
  if (url.Host.empty()) return Error::New("host not specified");
  // In this form the base64 text of the whole key stands where the host would be.
  Result<std::string> decoded = Base64RawURLDecode(url.Host);
  if (!decoded) {
    return Wrapf(decoded.error(), "failed to decode host string [{}]", url.Redacted());
  }
  // The decoded text is the key itself, not a URL: the cipher runs to the first
  // ":", the password on to the LAST "@" and is used exactly as written (it may
  // hold "@", "/", "%" or anything else), then come the server and optionally a
  // query of its own. The element's tag is a label and is not read.
  std::string_view key = *decoded;
  // With name:p@w@host:1 the credentials are name:p@w and the server is host:1.
  size_t at = key.rfind('@');
  if (at == std::string_view::npos) return Error::New("invalid user info");
  std::string_view server = key.substr(at + 1);
  // Drops a tag inside the decoded text. Without a # the search gives npos and the server text
  // stays whole.
  server = server.substr(0, server.find('#'));
  // Only the server part goes through the URL parser, with the scheme put back in front, so
  // characters in the password cannot upset the parse.
  Result<ElementURL> inner = ParseElementURL(url.Scheme + "://" + std::string(server));
  if (!inner) return Wrapf(inner.error(), "failed to parse config part");
  ShadowsocksConfig config;
  config.serverAddress = inner->Host;
  if (Error err = readCipherAndPrefix(key.substr(0, at), inner->RawQuery, config)) return err;
  return config;
}

// The forms are not told apart beforehand. A legacy key without user info also parses as a URL
// with a host, and fails the first attempt for lack of a colon in its cipher info. When both
// attempts fail, the error returned is the one from the legacy form.
Result<ShadowsocksConfig> parseShadowsocksURL(const ElementURL& url) {
  if (Result<ShadowsocksConfig> sip002 = parseShadowsocksSIP002URL(url)) return sip002;
  return parseShadowsocksLegacyBase64URL(url);
}

void RegisterShadowsocksElement(ProviderContainer& container) {
  // The build functions hold this pointer after the call returns, so the container must still be
  // in place when they run.
  ProviderContainer* providers = &container;

  // Shared by the packet dialer and the packet listener, each of which captures its own copy of
  // this lambda.
  auto newPacketListener = [providers](const Context& ctx, const TransportConfig* config)
      -> Result<std::shared_ptr<shadowsocks::PacketListener>> {
    Result<transport::PacketDialerPtr> base =
        providers->PacketDialers.NewInstance(ctx, config->BaseConfig.get());
    if (!base) return base.error();
    Result<ShadowsocksConfig> key = parseShadowsocksURL(config->URL);
    if (!key) return key.error();
    auto endpoint =
        std::make_shared<transport::PacketDialerEndpoint>(std::move(*base), key->serverAddress);
    // Datagram salts stay fully random: the prefix is for streams only.
    return shadowsocks::NewPacketListener(std::move(endpoint), key->cryptoKey);
  };

  container.StreamDialers.RegisterType(
      "ss",
      [providers](const Context& ctx,
                  const TransportConfig* config) -> Result<transport::StreamDialerPtr> {
        // Built before the key is parsed, so an error in an inner element is reported ahead of one
        // in this key.
        Result<transport::StreamDialerPtr> base =
            providers->StreamDialers.NewInstance(ctx, config->BaseConfig.get());
        if (!base) return base.error();
        Result<ShadowsocksConfig> key = parseShadowsocksURL(config->URL);
        if (!key) return key.error();
        auto endpoint =
            std::make_shared<transport::StreamDialerEndpoint>(std::move(*base), key->serverAddress);
        Result<std::shared_ptr<shadowsocks::StreamDialer>> dialer =
            shadowsocks::NewStreamDialer(std::move(endpoint), key->cryptoKey);
        if (!dialer) return dialer.error();
        // Without a prefix the dialer keeps the salt generator it was created with.
        if (!key->prefix.empty()) {
          (*dialer)->SetSaltGenerator(shadowsocks::NewPrefixSaltGenerator(key->prefix));
        }
        return transport::StreamDialerPtr(std::move(*dialer));
      });

  container.PacketDialers.RegisterType(
      "ss",
      [newPacketListener](const Context& ctx,
                          const TransportConfig* config) -> Result<transport::PacketDialerPtr> {
        auto listener = newPacketListener(ctx, config);
        if (!listener) return listener.error();
        // The listener is wrapped so that it can be used where a dialer is wanted; encryption and
        // endpoint are the same as for the listener kind below.
        return transport::PacketDialerPtr(
            std::make_shared<transport::PacketListenerDialer>(std::move(*listener)));
      });

  container.PacketListeners.RegisterType(
      "ss",
      [newPacketListener](const Context& ctx,
                          const TransportConfig* config) -> Result<transport::PacketListenerPtr> {
        auto listener = newPacketListener(ctx, config);
        if (!listener) return listener.error();
        return transport::PacketListenerPtr(std::move(*listener));
      });
}

}  // namespace korvel::configurl
