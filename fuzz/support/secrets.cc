/*
 * Finds the strings in a config text that messages must not show, and aborts when one is shown.
 * SecretsOf splits the text at '|', secretsOfElement picks the password or base64 part out of each
 * piece, and addRuns keeps the runs distinctive enough to search for. Runs are counted against the
 * whole text rather than their own element. CheckNoSecret then compares with case respected.
 */
#include "secrets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "base/base64.h"

namespace korvel::fuzz {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 0x7f can be
  // as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Occurrences of `needle` in `hay`, overlapping ones too, in any letter case.
size_t occurrences(std::string_view hay, std::string_view needle) {
  std::string h = lower(hay), n = lower(needle);
  size_t count = 0;
  for (size_t at = h.find(n); at != std::string::npos; at = h.find(n, at + 1)) ++count;
  return count;
}

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Cipher names that messages may spell out themselves, and the mask word.
constexpr std::string_view kFixedTexts[] = {
    "AEAD_CHACHA20_POLY1305", "chacha20-ietf-poly1305", "AEAD_AES_128_GCM",
    "AEAD_AES_256_GCM",       "AEAD_AES_192_GCM",       "REDACTED",
};

// Adds the telling runs of `secret` that occur `expected` times in `text`.
void addRuns(std::string_view secret, std::string_view text, size_t expected,
             std::vector<std::string>& out) {
  // Splits at anything but letters and digits: "Tr0ub4dor-abc" gives "Tr0ub4dor", which can be
  // kept, and "abc", which is too short.
  size_t i = 0;
  while (i < secret.size()) {
    if (!alnum(secret[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < secret.size() && alnum(secret[j])) ++j;
    std::string_view run = secret.substr(i, j - i);
    i = j;
    if (run.size() < 6) continue;
    bool hasLetter = std::any_of(run.begin(), run.end(), [](char c) { return std::isalpha(c); });
    if (!hasLetter || lower(run) == run) continue;
    // Callers expect 1 for a secret spelled out in the text and 0 for one decoded from base64. Any
    // other count means the run also stands somewhere harmless, where a message could quote it.
    if (occurrences(text, run) != expected) continue;
    // A run inside a fixed text is dropped in any letter case, so "Poly1305" is never reported.
    bool fixed = std::any_of(std::begin(kFixedTexts), std::end(kFixedTexts),
                             [&](std::string_view t) { return occurrences(t, run) > 0; });
    if (!fixed) out.emplace_back(run);
  }
}

std::string decodeBase64Loosely(std::string_view text) {
  std::string s(text);
  // Maps the URL-safe alphabet to the standard one, then pads: "YWI" becomes "YWI=". Text that
  // does not decode gives an empty string, from which no runs follow.
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  auto decoded = Base64StdDecode(s);
  return decoded.ok() ? *decoded : std::string();
}

// The password of "method:password[@host:port]".
std::string_view keyPassword(std::string_view decoded) {
  // The first ':' and the last '@' delimit, so the password may hold both: "m:a:b@c@h:1" gives
  // "a:b@c".
  size_t colon = decoded.find(':');
  if (colon == std::string_view::npos) return {};
  std::string_view rest = decoded.substr(colon + 1);
  size_t at = rest.rfind('@');
  return at == std::string_view::npos ? rest : rest.substr(0, at);
}

void secretsOfElement(std::string_view element, std::string_view text,
                      std::vector<std::string>& out) {
  size_t slashes = element.find("://");
  if (slashes == std::string_view::npos) return;
  bool ss = lower(element.substr(0, slashes)) == "ss";
  std::string_view body = element.substr(slashes + 3);
  // Without a '#', find gives npos and the body stays whole. Cutting the fragment first keeps an
  // '@' in it from passing for the end of the user-info.
  body = body.substr(0, body.find('#'));
  size_t at = body.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = body.substr(0, at);
    size_t colon = userinfo.find(':');
    addRuns(colon == std::string_view::npos ? userinfo : userinfo.substr(colon + 1), text, 1, out);
    if (ss && colon == std::string_view::npos) {
      // The decoded temporary lives until this call ends, which is enough because addRuns copies
      // the runs into `out`.
      addRuns(keyPassword(decodeBase64Loosely(userinfo)), text, 0, out);
    }
    return;
  }
  if (!ss) return;
  // A legacy key: base64 of "method:password@host:port" up to the first byte
  // outside the alphabets.
  size_t end = 0;
  while (end < body.size() && (alnum(body[end]) || std::string_view("+/-_=").find(body[end]) !=
                                                       std::string_view::npos)) {
    ++end;
  }
  // Base64 followed by "." or ":" is a host name (and may be shown), not a key.
  if (end < body.size() && (body[end] == '.' || body[end] == ':')) return;
  std::string_view encoded = body.substr(0, end);
  std::string decoded = decodeBase64Loosely(encoded);
  // No colon means no "method:password", so the body is not taken for a key; a failed decode ends
  // here too.
  if (decoded.find(':') == std::string::npos) return;
  addRuns(keyPassword(decoded), text, 0, out);
  addRuns(encoded, text, 1, out);
}

}  // namespace

std::vector<std::string> SecretsOf(std::string_view config_text) {
  std::vector<std::string> secrets;
  size_t start = 0;
  // `<=` lets an empty last piece through, as after a trailing '|'; the step past the end then
  // stops the loop.
  while (start <= config_text.size()) {
    size_t bar = config_text.find('|', start);
    if (bar == std::string_view::npos) bar = config_text.size();
    secretsOfElement(config_text.substr(start, bar - start), config_text, secrets);
    start = bar + 1;
  }
  return secrets;
}

void CheckNoSecret(std::string_view what, std::string_view shown,
                   const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (shown.find(secret) != std::string_view::npos) {
      std::fprintf(stderr, "%.*s shows the secret \"%s\": %.*s\n", static_cast<int>(what.size()),
                   what.data(), secret.c_str(), static_cast<int>(shown.size()), shown.data());
      std::abort();
    }
  }
}

}  // namespace korvel::fuzz
