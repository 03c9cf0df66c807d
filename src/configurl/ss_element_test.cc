/*
 * Checks how the text of an `ss` key becomes a ShadowsocksConfig, and that config a dialer or
 * listener. Most key cases go through parseKey, where a key that fails both readings carries the
 * message of the legacy one; the SIP002 messages are therefore checked by calling that reading
 * directly. The element cases build whole chains through the default providers, and the last of
 * them sends datagrams over loopback to look at the bytes on the wire.
 */
#include "configurl/ss_element.h"

#include <gtest/gtest.h>

#include "base/base64.h"
#include "configurl/default_providers.h"
#include "transport/direct.h"
#include "transport/make_net_addr.h"
#include "transport/shadowsocks/packet.h"
#include "transport/shadowsocks/stream_dialer.h"

namespace korvel::configurl {
namespace {

// A text that ParseElementURL refuses returns that error before either reading of the key is
// tried, so an error from here can come from two layers.
Result<ShadowsocksConfig> parseKey(std::string_view text) {
  Result<ElementURL> url = ParseElementURL(text);
  if (!url) return url.error();
  return parseShadowsocksURL(*url);
}

// Derives the secret a case expects from its cipher and password. The result of NewEncryptionKey
// is dereferenced unchecked, so `cipher` must be a supported name. Callers pass the AEAD_ names
// while the keys spell `aes-128-gcm` and the like; both spellings have to lead to the same secret.
// The bytes are copied out because `key` ends with the function.
std::vector<uint8_t> secretOf(std::string_view cipher, std::string_view password) {
  auto key = *shadowsocks::NewEncryptionKey(cipher, password);
  return std::vector<uint8_t>(key->Secret().begin(), key->Secret().end());
}

TEST(AccessKey, ReadsEveryAcceptedForm) {
  struct Case {
    std::string name;
    std::string key;
    // `password` is the text the secret is derived from, which is not always the text typed:
    // `pa!ss` in a plain SIP002 key counts as `pa%21ss`, while the legacy `legacy-pw!` stays as it
    // is.
    std::string cipher, password, server;
  };
  // The first password is picked for its encoding: its last three bytes, `?t>`, become `P3Q-`, and
  // that final `-` would be `+` in standard base64, so the case fails if the URL-safe alphabet is
  // not understood. The second text has 16 bytes, one more than a multiple of three, so its
  // standard form ends in two padding signs.
  const Case cases[] = {
      {"SIP002 URL-safe base64 without padding",
       "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:s3cr?t>") +
           "@127.0.0.1:8388/?outline=1#Tag",
       "AEAD_CHACHA20_POLY1305", "s3cr?t>", "127.0.0.1:8388"},
      {"SIP002 standard base64 with padding",
       "ss://" + Base64StdEncode("aes-128-gcm:test") + "@[::1]:443", "AEAD_AES_128_GCM", "test",
       "[::1]:443"},
      {"SIP002 plain text, password in its escaped form", "ss://aes-256-gcm:pa!ss@host.example:1",
       "AEAD_AES_256_GCM", "pa%21ss", "host.example:1"},
      {"upper-case cipher name", "ss://AES-192-GCM:pw@10.0.0.1:2", "AEAD_AES_192_GCM", "pw",
       "10.0.0.1:2"},
      // The legacy text is the key itself: its password is used as written, up
      // to the last "@", whatever it holds.
      {"legacy base64 with a tag",
       "ss://" + Base64RawURLEncode("aes-128-gcm:legacy-pw!@192.0.2.1:8443") + "#My%20server",
       "AEAD_AES_128_GCM", "legacy-pw!", "192.0.2.1:8443"},
      {"legacy password with '@'",
       "ss://" + Base64RawURLEncode("chacha20-ietf-poly1305:p@ss@127.0.0.1:8388"),
       "AEAD_CHACHA20_POLY1305", "p@ss", "127.0.0.1:8388"},
      {"legacy password with '/', '?', '#', ':' and '%'",
       "ss://" + Base64RawURLEncode("aes-256-gcm:a/b?c#d:e%41%zz@[::1]:8388"), "AEAD_AES_256_GCM",
       "a/b?c#d:e%41%zz", "[::1]:8388"},
      // A tag is a label and never fails a key, however it is written.
      {"legacy tag with '%'", "ss://" + Base64RawURLEncode("aes-128-gcm:pw@1.2.3.4:5") + "#50%",
       "AEAD_AES_128_GCM", "pw", "1.2.3.4:5"},
      {"legacy tag with an escaped '%'",
       "ss://" + Base64RawURLEncode("aes-128-gcm:pw@1.2.3.4:5") + "#50%25%zz#@x",
       "AEAD_AES_128_GCM", "pw", "1.2.3.4:5"},
      {"SIP002 tag with '%'", "ss://" + Base64RawURLEncode("aes-128-gcm:pw") + "@1.2.3.4:5#50%",
       "AEAD_AES_128_GCM", "pw", "1.2.3.4:5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ShadowsocksConfig> config = parseKey(c.key);
    // An ASSERT leaves the whole test, so the cases after a key that does not parse are not run.
    ASSERT_TRUE(config) << config.error().Message();
    EXPECT_EQ(config->serverAddress, c.server);
    EXPECT_EQ(config->cryptoKey->Cipher().name, c.cipher);
    // The config has no password field, so a password read wrongly, say unescaped once too often,
    // shows up as a different secret.
    EXPECT_EQ(std::vector<uint8_t>(config->cryptoKey->Secret().begin(),
                                   config->cryptoKey->Secret().end()),
              secretOf(c.cipher, c.password));
    // The `outline=1` query of the first case must not be taken for a prefix.
    EXPECT_TRUE(config->prefix.empty());
  }
}

// These keys fail both readings, and the legacy error is the one reported. That is why the rc4-md5
// key, though written in SIP002 form, complains about its host string and not about its cipher.
TEST(AccessKey, FailedReadingsReportTheLegacyErrorWithoutTheKey) {
  struct Case {
    std::string name;
    std::string key;
    std::string want;  // prefix of the message
  };
  // The text has 29 bytes, so its standard base64 ends in one padding sign. The legacy reading
  // refuses it for that, although SIP002 user-info may be padded.
  const std::string legacy_padded = "ss://" + Base64StdEncode("aes-128-gcm:hunter2@1.2.3.4:5");
  const Case cases[] = {
      {"unsupported cipher", "ss://" + Base64RawURLEncode("rc4-md5:pw") + "@127.0.0.1:8388",
       "failed to decode host string [ss://127.0.0.1:8388]: "},
      {"no user-info", "ss://127.0.0.1:8388",
       "failed to decode host string [ss://127.0.0.1:8388]: "},
      {"padded legacy key", legacy_padded, "failed to decode host string [ss://REDACTED]: "},
      {"legacy key followed by a port",
       "ss://" + Base64RawURLEncode("aes-128-gcm:hunter2@1.2.3.4:5") + ":8388",
       "failed to decode host string [ss://REDACTED]: "},
      {"legacy key without a server", "ss://" + Base64RawURLEncode("aes-128-gcm:hunter2"),
       "invalid user info"},
      {"legacy key with a bad server port",
       "ss://" + Base64RawURLEncode("aes-128-gcm:hunter2@1.2.3.4:x"),
       "failed to parse config part: parse \"ss://REDACTED\": invalid port after host"},
      {"legacy key without cipher and password", "ss://" + Base64RawURLEncode("1.2.3.4:5"),
       "invalid user info"},
      {"legacy key without ':' in its user-info", "ss://" + Base64RawURLEncode("aes@1.2.3.4:5"),
       "invalid cipher info: no ':' separator"},
      {"legacy key with a bad cipher", "ss://" + Base64RawURLEncode("des:pw@1.2.3.4:5"),
       "failed to create cipher: unsupported cipher des"},
      // An "@" typed for the method's ":" leaves the password in the cipher name.
      {"legacy key whose cipher name holds the password",
       "ss://" + Base64RawURLEncode("aes-128-gcm@hunter2:x@1.2.3.4:5"),
       "failed to create cipher: unsupported cipher REDACTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ShadowsocksConfig> config = parseKey(c.key);
    ASSERT_FALSE(config);
    // Compares just the first want.size() characters, so a case can stop at `]: ` and leave the
    // cause that follows open.
    EXPECT_EQ(config.error().Message().substr(0, c.want.size()), c.want)
        << config.error().Message();
    // Searches the whole message, so the password is also found in the tail that the comparison
    // above leaves open.
    EXPECT_EQ(config.error().Message().find("hunter2"), std::string::npos);
    EXPECT_EQ(config.error().Message().find(Base64StdEncode("aes-128-gcm:hunter2@1.2.3.4:5")),
              std::string::npos);
  }
}

// Skips parseShadowsocksURL, which would replace these messages with those of the legacy reading.
TEST(AccessKey, Sip002ReadingReportsItsOwnErrors) {
  struct Case {
    std::string key, want;
  };
  // In the last case %FF unescapes to a lone byte that is not valid UTF-8. It is read as the
  // replacement character U+FFFD, which is 65533 and so above the limit of 255.
  const Case cases[] = {
      {"ss://aes-128-gcm:pw@", "host not specified"},
      {"ss://nocolon@h:1", "invalid cipher info: no ':' separator"},
      {"ss://foo:pw@h:1", "failed to create cipher: unsupported cipher foo"},
      {"ss://aes-128-gcm:pw@h:1?prefix=%FF",
       "failed to parse prefix: character out of range: 65533"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<ElementURL> url = ParseElementURL(c.key);
    // The keys must pass as URLs, so that the error checked next comes from the SIP002 reading.
    ASSERT_TRUE(url);
    EXPECT_EQ(parseShadowsocksSIP002URL(*url).error().Message(), c.want);
  }
}

TEST(AccessKey, PrefixComesFromTheQueryOfTheKeyItself) {
  // The malformed pair `a=%zz` neither fails the key nor hides the pair after it. The escapes are
  // hexadecimal: %16 is 22.
  Result<ShadowsocksConfig> sip002 = parseKey("ss://aes-128-gcm:pw@h:1/?a=%zz&prefix=%16%03%01");
  ASSERT_TRUE(sip002) << sip002.error().Message();
  EXPECT_EQ(sip002->prefix, (std::vector<uint8_t>{22, 3, 1}));

  // Here the query is encoded together with the rest of the legacy text, so it belongs to the key
  // and its prefix counts.
  std::string inside = "ss://" + Base64RawURLEncode("aes-128-gcm:pw@h:1/?prefix=abc");
  ASSERT_TRUE(parseKey(inside));
  EXPECT_EQ(parseKey(inside)->prefix, (std::vector<uint8_t>{'a', 'b', 'c'}));

  // Here the query follows the base64 text. The key still parses, but the prefix is ignored.
  std::string outside = "ss://" + Base64RawURLEncode("aes-128-gcm:pw@h:1") + "?prefix=abc";
  ASSERT_TRUE(parseKey(outside));
  EXPECT_TRUE(parseKey(outside)->prefix.empty());
}

TEST(StringPrefix, EachCodePointBecomesOneByte) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  // Values above 127 take two bytes in UTF-8: C3 BF is 255, the largest accepted, and C4 80 is
  // 256, the first refused. In `\x80z` the `z` ends the escape; a hexadecimal digit in its place
  // would be read as part of it.
  const Case cases[] = {
      {"\x16\x03\x01", {22, 3, 1}, ""},
      {"\xC3\xBF", {255}, ""},
      {"a\xC2\x80z", {'a', 128, 'z'}, ""},
      {"\xFF", {}, "character out of range: 65533"},
      {"\xC4\x80", {}, "character out of range: 256"},
      {"\xE2\x82\xAC", {}, "character out of range: 8364"},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> prefix = parseStringPrefix(c.text);
    // An empty `error` marks a text that must be accepted.
    if (c.error.empty()) {
      ASSERT_TRUE(prefix);
      EXPECT_EQ(*prefix, c.bytes);
    } else {
      ASSERT_FALSE(prefix);
      EXPECT_EQ(prefix.error().Message(), c.error);
    }
  }
}

TEST(ShadowsocksElement, BuildsAllThreeKindsWithoutTouchingTheNetwork) {
  auto providers = NewDefaultProviders();
  const std::string key = "ss://" + Base64RawURLEncode("aes-128-gcm:pw") + "@127.0.0.1:9";
  Result<transport::StreamDialerPtr> sd = providers->NewStreamDialer(Context::Background(), key);
  ASSERT_TRUE(sd) << sd.error().Message();
  // The cast shows that the element returns the Shadowsocks dialer itself.
  EXPECT_NE(dynamic_cast<shadowsocks::StreamDialer*>(sd->get()), nullptr);
  ASSERT_TRUE(providers->NewPacketListener(Context::Background(), key));
  // The packet dialer is requested from its own provider, which takes a parsed config instead of
  // text.
  Result<TransportConfigPtr> config = ParseConfig(key);
  ASSERT_TRUE(config);
  ASSERT_TRUE(providers->PacketDialers.NewInstance(Context::Background(), config->get()));
}

// Both halves of the chain are wrong. The element below is built before the key is read, so its
// error is the one returned.
TEST(ShadowsocksElement, ErrorsBelowComeBeforeKeyErrors) {
  auto providers = NewDefaultProviders();
  Result<transport::StreamDialerPtr> sd =
      providers->NewStreamDialer(Context::Background(), "nosuch:|ss://bad@h:1");
  EXPECT_EQ(sd.error().Message(), "config type 'nosuch' is not registered");
}

// Datagram salts stay random even when the key has a prefix.
TEST(ShadowsocksElement, PacketListenerIgnoresThePrefix) {
  // Port 0 lets the system pick a free port; the key below takes the real one from LocalAddr.
  auto server_socket = transport::UDPListener("127.0.0.1:0").ListenPacket(Context::Background());
  ASSERT_TRUE(server_socket) << server_socket.error().Message();
  transport::DatagramSocketPtr server = *server_socket;
  const std::string key = "ss://aes-128-gcm:pw@" + server->LocalAddr().String() + "/?prefix=PPPP";
  auto providers = NewDefaultProviders();
  Result<transport::PacketListenerPtr> listener =
      providers->NewPacketListener(Context::Background(), key);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto socket = (*listener)->ListenPacket(Context::Background());
  ASSERT_TRUE(socket) << socket.error().Message();
  // Were the prefix used, all eight datagrams would start with `PPPP`. A random salt does so by
  // chance about once in four billion.
  int prefixed = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE((*socket)->WriteTo(AsBytes("x"), *transport::MakeNetAddr("udp", "1.2.3.4:5")).err);
    std::vector<uint8_t> buf(2048);
    transport::PacketReadResult r = server->ReadFrom(buf);
    ASSERT_FALSE(r.err);
    if (std::string(buf.begin(), buf.begin() + 4) == "PPPP") ++prefixed;
  }
  EXPECT_EQ(prefixed, 0);
  (*socket)->Close();
  server->Close();
}

}  // namespace
}  // namespace korvel::configurl
