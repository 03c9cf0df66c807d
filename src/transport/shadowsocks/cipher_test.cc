/*
 * Checks the chain from cipher name to sealed data: name lookup, master key, HKDF, nonce counter,
 * AEAD and salt generator. Key derivation is compared with independent results, from OpenSSL's own
 * functions and published vectors, while sealing is checked by round trips and by changing one
 * input at a time. The AEAD test runs once for each supported cipher.
 */
#include "transport/shadowsocks/cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <string>
#include <vector>

#include "transport/shadowsocks/aead.h"
#include "transport/shadowsocks/kdf.h"
#include "transport/shadowsocks/salt.h"

namespace korvel::shadowsocks {
namespace {

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  // Takes two digits per byte; an odd last digit is ignored, so "0b1" gives the single byte 0b.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(CipherByName, AcceptsEveryNameInAnyCase) {
  struct Case {
    std::string_view name;
    std::string_view canonical;
    size_t key_size;
  };
  // Covers both naming forms of each cipher in mixed letter case; either form must lead to the
  // same canonical spec.
  const Case cases[] = {
      {"AEAD_CHACHA20_POLY1305", "AEAD_CHACHA20_POLY1305", 32},
      {"chacha20-ietf-poly1305", "AEAD_CHACHA20_POLY1305", 32},
      {"aead_aes_256_gcm", "AEAD_AES_256_GCM", 32},
      {"AES-256-GCM", "AEAD_AES_256_GCM", 32},
      {"Aes-192-Gcm", "AEAD_AES_192_GCM", 24},
      {"AEAD_AES_192_GCM", "AEAD_AES_192_GCM", 24},
      {"aes-128-gcm", "AEAD_AES_128_GCM", 16},
      {"AEAD_AES_128_GCM", "AEAD_AES_128_GCM", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<const CipherSpec*> spec = cipherByName(c.name);
    ASSERT_TRUE(spec) << spec.error().Message();
    EXPECT_EQ((*spec)->name, c.canonical);
    EXPECT_EQ((*spec)->keySize, c.key_size);
    EXPECT_EQ((*spec)->saltSize, c.key_size);
    EXPECT_EQ((*spec)->tagSize, 16u);
    // A null here would mean that the OpenSSL in use does not provide the cipher.
    EXPECT_NE((*spec)->evp(), nullptr);
  }
}

TEST(CipherByName, RefusesOtherNames) {
  // The name with a trailing space shows that input is not trimmed before the lookup.
  for (std::string_view name : {"aes-256-cfb", "rc4-md5", "", "AES-256-GCM "}) {
    // Going through NewEncryptionKey also shows that the lookup's error is passed on unchanged.
    Result<EncryptionKeyPtr> key = NewEncryptionKey(name, "secret");
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), "unsupported cipher " + std::string(name));
  }
}

TEST(MasterKey, SixteenBytesAreTheMd5OfTheSecret) {
  Result<EncryptionKeyPtr> key = NewEncryptionKey("AES-128-GCM", "correct horse");
  ASSERT_TRUE(key);
  uint8_t md5[MD5_DIGEST_LENGTH];
  // 13 is the length of the text without its terminating null. One MD5 digest is 16 bytes, so this
  // key needs just the first block.
  EVP_Digest("correct horse", 13, md5, nullptr, EVP_md5(), nullptr);
  EXPECT_EQ(std::vector<uint8_t>((*key)->Secret().begin(), (*key)->Secret().end()),
            std::vector<uint8_t>(md5, md5 + 16));
}

TEST(MasterKey, MatchesOpenSslBytesToKeyForEveryLength) {
  // Key sizes of 16, 24 and 32 bytes need one digest, one and a half, and two, which covers both
  // the chaining and the cut.
  for (std::string_view cipher : {"AES-128-GCM", "AES-192-GCM", "AES-256-GCM"}) {
    SCOPED_TRACE(cipher);
    Result<EncryptionKeyPtr> key = NewEncryptionKey(cipher, "a long enough secret text");
    ASSERT_TRUE(key);
    const EVP_CIPHER* evp = EVP_get_cipherbyname(std::string(cipher).c_str());
    uint8_t expected[64];
    const std::string secret = "a long enough secret text";
    // EVP_BytesToKey takes the key length from the cipher and returns it, or 0 on failure.
    ASSERT_GT(
        EVP_BytesToKey(evp, EVP_md5(), nullptr, reinterpret_cast<const uint8_t*>(secret.data()),
                       static_cast<int>(secret.size()), 1, expected, nullptr),
        0);
    ConstBytes got = (*key)->Secret();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
              std::vector<uint8_t>(expected, expected + got.size()));
  }
}

TEST(Hkdf, MatchesRfc5869Sha1Vectors) {
  struct Case {
    std::string_view ikm, salt, info, okm;
  };
  const Case cases[] = {
      // RFC 5869 test case 4
      {"0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9",
       "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"},
      // RFC 5869 test case 7: no salt
      {"0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "", "",
       "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> ikm = fromHex(c.ikm), salt = fromHex(c.salt), info = fromHex(c.info);
    // The expected text sets the output length: 84 digits ask for 42 bytes, which is two full
    // 20-byte SHA-1 blocks and 2 bytes of a third.
    std::vector<uint8_t> okm(c.okm.size() / 2);
    hkdfSha1(ikm, salt, std::string_view(reinterpret_cast<const char*>(info.data()), info.size()),
             okm);
    EXPECT_EQ(okm, fromHex(c.okm));
  }
}

TEST(Nonce, IsALittleEndianCounter) {
  Nonce n{};
  EXPECT_TRUE(isZero(n));
  // The 256th step wraps byte 0 from ff to 0 and carries into byte 1.
  for (int i = 0; i < 256; ++i) increment(n);
  EXPECT_EQ(n[0], 0);
  EXPECT_EQ(n[1], 1);
  EXPECT_FALSE(isZero(n));
  Nonce all_ones;
  // With every byte at ff the carry runs off the end, and the counter returns to zero.
  all_ones.fill(0xff);
  increment(all_ones);
  EXPECT_TRUE(isZero(all_ones));
}

// The parameter is a cipher name as a user would write it.
class AeadTest : public testing::TestWithParam<std::string_view> {};

TEST_P(AeadTest, SealedChunkOpensOnlyWithTheSameSaltAndNonce) {
  Result<EncryptionKeyPtr> key = NewEncryptionKey(GetParam(), "pw");
  ASSERT_TRUE(key);
  std::vector<uint8_t> salt((*key)->SaltSize(), 7);
  Result<Aead> sealer = (*key)->NewAEAD(salt);
  // Both AEADs are derived from the same salt and so hold the same sub-key, as the two ends of a
  // connection would.
  Result<Aead> opener = (*key)->NewAEAD(salt);
  ASSERT_TRUE(sealer && opener);

  std::string text = "hello, shadowsocks";
  std::vector<uint8_t> buf(text.begin(), text.end());
  // Seal expects room for the tag at the end: 18 bytes of text become a 34-byte buffer.
  buf.resize(buf.size() + Aead::kTagSize);
  Nonce nonce{};
  increment(nonce);
  ASSERT_FALSE(sealer->Seal(nonce, buf));
  EXPECT_NE(std::string(buf.begin(), buf.begin() + text.size()), text);

  // Open works in place and overwrites its buffer even when authentication fails, so each attempt
  // starts from a fresh copy.
  std::vector<uint8_t> copy = buf;
  EXPECT_TRUE(opener->Open(Nonce{}, copy)) << "wrong nonce must fail";
  copy = buf;
  std::vector<uint8_t> other_salt((*key)->SaltSize(), 8);
  Result<Aead> other = (*key)->NewAEAD(other_salt);
  EXPECT_TRUE(other->Open(nonce, copy)) << "another salt's sub-key must fail";
  copy = buf;
  // A single flipped ciphertext bit must be enough to make the tag check fail.
  copy[0] ^= 1;
  EXPECT_TRUE(opener->Open(nonce, copy)) << "tampered data must fail";

  // Uses the same opener after its failures, which shows that a rejected buffer does not spoil the
  // context.
  ASSERT_FALSE(opener->Open(nonce, buf));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + text.size()), text);

  // Re-keying an existing AEAD gives the same sub-key as making a new one.
  ASSERT_FALSE((*key)->RekeyAEAD(*other, salt));
  copy.assign(text.begin(), text.end());
  copy.resize(copy.size() + Aead::kTagSize);
  ASSERT_FALSE(other->Seal(nonce, copy));
  // The opener still holds the sub-key of `salt`, so it can open this only if re-keying really
  // replaced the sub-key of `other_salt`.
  ASSERT_FALSE(opener->Open(nonce, copy));
}

INSTANTIATE_TEST_SUITE_P(AllCiphers, AeadTest,
                         testing::Values("chacha20-ietf-poly1305", "aes-256-gcm", "aes-192-gcm",
                                         "aes-128-gcm"));

TEST(SaltGenerator, PrefixStartsEverySaltAndTheRestIsRandom) {
  SaltGeneratorPtr gen = NewPrefixSaltGenerator({22, 3, 1});
  std::vector<uint8_t> a(32), b(32);
  ASSERT_FALSE(gen->GetSalt(a));
  ASSERT_FALSE(gen->GetSalt(b));
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 3), (std::vector<uint8_t>{22, 3, 1}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 3), (std::vector<uint8_t>{22, 3, 1}));
  // The prefix leaves 29 random bytes, so two equal salts are practically impossible.
  EXPECT_NE(a, b);

  // A salt of exactly the prefix length is allowed and has no random part.
  std::vector<uint8_t> exact(3);
  ASSERT_FALSE(gen->GetSalt(exact));
  EXPECT_EQ(exact, (std::vector<uint8_t>{22, 3, 1}));

  // One byte less than the prefix must be an error, not a truncated prefix.
  std::vector<uint8_t> too_short(2);
  Error err = gen->GetSalt(too_short);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "prefix is too long");
}

}  // namespace
}  // namespace korvel::shadowsocks
