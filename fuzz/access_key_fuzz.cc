// Shadowsocks access keys: SIP002 and legacy base64 forms read from an `ss`
// element, the salt prefix, and the strict base64 decoder they use. No error
// and no masked form may show the key's password.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/base64.h"
#include "configurl/element_url.h"
#include "configurl/ss_element.h"
#include "support/fuzz_input.h"
#include "support/secrets.h"

namespace korvel::fuzz {
namespace {

void checkKeyResult(std::string_view what, const Result<configurl::ShadowsocksConfig>& key,
                    const std::vector<std::string>& secrets) {
  if (!key.ok()) {
    CheckNoSecret(what, key.error().Message(), secrets);
    return;
  }
  if (!key->cryptoKey) {
    std::fprintf(stderr, "%.*s gave a key without a cipher\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
  }
}

void fuzzKey(std::string_view input) {
  std::string text(input);
  if (text.size() < 5 || (text.compare(0, 5, "ss://") != 0 && text.compare(0, 5, "SS://") != 0)) {
    text = "ss://" + text;
  }
  const std::vector<std::string> secrets = SecretsOf(text);

  auto url = configurl::ParseElementURL(text);
  if (!url.ok()) {
    CheckNoSecret("the element parse error", url.error().Message(), secrets);
  } else {
    CheckNoSecret("the masked element", url->Redacted(), secrets);
    checkKeyResult("the key", configurl::parseShadowsocksURL(*url), secrets);
    checkKeyResult("the SIP002 key", configurl::parseShadowsocksSIP002URL(*url), secrets);
    checkKeyResult("the legacy key", configurl::parseShadowsocksLegacyBase64URL(*url), secrets);
  }

  auto prefix = configurl::parseStringPrefix(input);
  if (prefix.ok() && prefix->size() > input.size()) {
    std::fprintf(stderr, "a prefix longer than its text\n");
    std::abort();
  }

  // Strict decoding: what decodes is the one canonical encoding of its bytes.
  auto decoded = Base64StdDecode(input);
  if (decoded.ok() && Base64StdEncode(*decoded) != input) {
    std::fprintf(stderr, "base64 text that decodes but is not canonical\n");
    std::abort();
  }
}

}  // namespace
}  // namespace korvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvel::fuzz::fuzzKey(korvel::fuzz::AsText({data, size}));
  return 0;
}
