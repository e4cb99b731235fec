// Tests of the DES-CBC password cipher against the published DES vectors and OpenSSL.
#include "sshdes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "runtime/scratch_dir.h"
#include "vlog.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Turns each pair of hex digits into one byte, high digit first, so "0a1f" gives {0x0a, 0x1f}; a
// lone trailing digit is dropped, and a non-hex pair makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Two lower-case digits per byte, high nibble first, so 0xA5 becomes "a5"; lower case matters
// because the vectors and ExpectedStoredForm are compared as lower-case text.
std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Single DES-CBC by OpenSSL: triple DES with the same key three times is single DES, and unlike
// the DES-CBC cipher it is available without the legacy provider.
Bytes OpenSslDesCbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  // Repeating the 8-byte key three times gives K1 = K2 = K3, so encrypt-decrypt-encrypt collapses
  // to one DES encryption under that key.
  Bytes key3;
  for (int i = 0; i < 3; ++i) key3.insert(key3.end(), key.begin(), key.end());
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // One block of room beyond the input for EVP_CipherUpdate; the real length is set afterwards
  // from n and tail.
  Bytes out(in.size() + 8);
  int n = 0, tail = 0;
  // Padding is off, so the input must be a whole number of 8-byte blocks; otherwise the final step
  // fails and an empty result is returned.
  if (EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key3.data(), iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    ADD_FAILURE() << "OpenSSL DES-EDE3-CBC failed";
    return {};
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// Our DES-CBC in one direction from the given chaining value.
Bytes Crypt(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  DESContext ctx;
  des_set_key(&ctx, key.data());
  // Only the chaining value of the chosen direction is loaded; the other stays as des_set_key left
  // it.
  uint32_t* chain = encrypt ? ctx.encryptIv : ctx.decryptIv;
  for (int half = 0; half < 2; ++half) {
    chain[half] = 0;
    // The IV is read big-endian into two 32-bit words, so bytes 12 34 56 78 90 ab cd ef give
    // chain[0] = 0x12345678 and chain[1] = 0x90abcdef.
    for (int i = 0; i < 4; ++i) chain[half] = chain[half] << 8 | iv[4 * half + i];
  }
  Bytes out(in.size());
  auto run = encrypt ? des_cbc_encrypt : des_cbc_decrypt;
  // The length is in bytes, and the output is the same size as the input.
  run(out.data(), in.data(), static_cast<unsigned int>(in.size()), &ctx);
  return out;
}

Bytes Encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
  return Crypt(key, iv, plain, true);
}

Bytes Decrypt(const Bytes& key, const Bytes& iv, const Bytes& cipher) {
  return Crypt(key, iv, cipher, false);
}

// Hex strings: cipher is what CBC encryption of plain under key gives, starting from iv.
struct KnownAnswer {
  const char* key;
  const char* iv;
  const char* plain;
  const char* cipher;
};

// FIPS 81 appendix C (CBC example), then single blocks from NIST SP 800-17 (variable plaintext,
// variable key, permutation and substitution tests) and the classic worked example.
const KnownAnswer kKnownAnswers[] = {
    {"0123456789abcdef", "1234567890abcdef", "4e6f77206973207468652074696d6520666f7220616c6c20",
     "e5c7cdde872bf27c43e934008c389c0f683788499a7c05f6"},
    {"0101010101010101", "0000000000000000", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "0000000000000000", "4000000000000000", "dd7f121ca5015619"},
    {"0101010101010101", "0000000000000000", "2000000000000000", "2e8653104f3834ea"},
    {"8001010101010101", "0000000000000000", "0000000000000000", "95a8d72813daa94d"},
    {"4001010101010101", "0000000000000000", "0000000000000000", "0eec1487dd8c26d5"},
    {"1046913489980131", "0000000000000000", "0000000000000000", "88d55e54f54c97b4"},
    {"7ca110454a1a6e57", "0000000000000000", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"133457799bbcdff1", "0000000000000000", "0123456789abcdef", "85e813540f0ab405"},
};

TEST(DesCbc, PublishedVectors) {
  // Each vector is run both ways; the trace names the key of a failing vector.
  for (const auto& v : kKnownAnswers) {
    SCOPED_TRACE(v.key);
    EXPECT_EQ(ToHex(Encrypt(FromHex(v.key), FromHex(v.iv), FromHex(v.plain))), v.cipher);
    EXPECT_EQ(ToHex(Decrypt(FromHex(v.key), FromHex(v.iv), FromHex(v.cipher))), v.plain);
  }
}

TEST(DesCbc, RandomInputsMatchOpenSsl) {
  for (int round = 0; round < 200; ++round) {
    // The plaintext takes 1 to 6 blocks in turn: round 7 gives 7 % 6 = 1, so 2 blocks of 16 bytes.
    Bytes key(8), iv(8), plain(8 * (1 + round % 6));
    ASSERT_EQ(RAND_bytes(key.data(), 8), 1);
    ASSERT_EQ(RAND_bytes(iv.data(), 8), 1);
    ASSERT_EQ(RAND_bytes(plain.data(), static_cast<int>(plain.size())), 1);
    SCOPED_TRACE("key " + ToHex(key) + " iv " + ToHex(iv) + " plain " + ToHex(plain));
    Bytes cipher = OpenSslDesCbc(key, iv, plain, true);
    // ASSERT stops at the first mismatch, so the trace shows the inputs that caused it.
    ASSERT_EQ(Encrypt(key, iv, plain), cipher);
    ASSERT_EQ(Decrypt(key, iv, cipher), plain);
  }
}

// The reference is one OpenSSL pass over 32 bytes from a zero IV; matching it with 8 + 24 bytes in
// two calls requires the context to carry the chaining value between calls, starting from zero.
TEST(DesCbc, ChainingCarriesAcrossCallsAndDirectionsStayApart) {
  Bytes key = FromHex("0123456789abcdef");
  Bytes plain(32);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(i * 7);
  Bytes expected = OpenSslDesCbc(key, Bytes(8, 0), plain, true);

  DESContext ctx;
  des_set_key(&ctx, key.data());
  Bytes work = plain;  // in place, in two calls
  des_cbc_encrypt(work.data(), work.data(), 8, &ctx);
  des_cbc_encrypt(work.data() + 8, work.data() + 8, 24, &ctx);
  EXPECT_EQ(work, expected);
  // Encrypting must leave the decryption chain untouched, which is why decryption below can start
  // from zero and restore the plaintext.
  EXPECT_EQ(ctx.decryptIv[0], 0u);
  EXPECT_EQ(ctx.decryptIv[1], 0u);

  des_cbc_decrypt(work.data(), work.data(), 16, &ctx);
  des_cbc_decrypt(work.data() + 16, work.data() + 16, 16, &ctx);
  EXPECT_EQ(work, plain);
}

// --- Stored password form ---------------------------------------------------------------------

const char kKey[] = "k3y-str1ng-0f-twenty-five";
const char kDefaultKey[] = "default-key-string-of-31-chars!";

struct Value {
  // The buffer starts zeroed, and at most size - 1 bytes are copied, so text always stays
  // terminated.
  char text[kDbPassValueSize] = {};
  explicit Value(const std::string& s) { std::strncpy(text, s.c_str(), sizeof text - 1); }
};

// The stored form computed independently: CR padding, OpenSSL DES-CBC from a zero IV under the
// first 8 bytes of the key string (completed with CRs), lower-case hexadecimal.
std::string ExpectedStoredForm(const std::string& plain, std::string key) {
  // An empty password stores as an empty string, with no block.
  if (plain.empty()) return "";
  // Longer keys are cut to 8 bytes and shorter ones padded with CRs: "abc" becomes
  // "abc\r\r\r\r\r".
  key.resize(8, '\r');
  Bytes data(plain.begin(), plain.end());
  // Rounds up to whole blocks with CRs, so 9 bytes become 16.
  data.resize((data.size() + 7) / 8 * 8, '\r');
  return ToHex(OpenSslDesCbc(Bytes(key.begin(), key.begin() + 8), Bytes(8, 0), data, true));
}

// The stored length is two hex digits per padded byte: 1 to 8 characters give one block (16
// digits), 9 give 32, and 120 give 240.
TEST(DbPassword, StoredFormLengthAndContent) {
  const struct {
    size_t plain;
    size_t stored;
  } kCases[] = {{0, 0}, {1, 16}, {7, 16}, {8, 16}, {9, 32}, {120, 240}};
  for (const auto& c : kCases) {
    std::string plain;
    // The characters run from '!' to 'z' and include no CR, so the round trip gives back the exact
    // text.
    for (size_t i = 0; i < c.plain; ++i) plain += static_cast<char>('!' + (i * 13) % 90);
    SCOPED_TRACE(c.plain);
    Value v(plain);
    ASSERT_TRUE(ScrambleDbPassword(v.text, kKey, kDefaultKey));
    EXPECT_EQ(std::strlen(v.text), c.stored);
    EXPECT_EQ(std::string(v.text), ExpectedStoredForm(plain, kKey));
    ASSERT_TRUE(UnscrambleDbPassword(v.text, kKey, kDefaultKey));
    EXPECT_EQ(std::string(v.text), plain);
  }
}

TEST(DbPassword, KeyStringRules) {
  // Only the first 8 bytes count.
  Value a("secret"), b("secret");
  // Both keys start with the same 8 bytes, so the results must match.
  ScrambleDbPassword(a.text, "12345678-one", kDefaultKey);
  ScrambleDbPassword(b.text, "12345678-two", kDefaultKey);
  EXPECT_STREQ(a.text, b.text);

  // A short key is completed with carriage returns.
  Value shortKey("secret");
  ScrambleDbPassword(shortKey.text, "abc", kDefaultKey);
  EXPECT_EQ(std::string(shortKey.text), ExpectedStoredForm("secret", "abc\r\r\r\r\r"));

  // An empty key selects the default key, in both directions.
  Value byDefault("secret");
  // ExpectedStoredForm cuts kDefaultKey to its first 8 bytes, as the cipher is expected to do.
  ScrambleDbPassword(byDefault.text, "", kDefaultKey);
  EXPECT_EQ(std::string(byDefault.text), ExpectedStoredForm("secret", kDefaultKey));
  UnscrambleDbPassword(byDefault.text, "", kDefaultKey);
  EXPECT_STREQ(byDefault.text, "secret");
}

TEST(DbPassword, UpperCaseHexDeciphers) {
  std::string stored = ExpectedStoredForm("Tiger-2024", kKey);
  // Upper-casing the hex digits must not change what they decode to.
  for (char& c : stored) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Value v(stored);
  ASSERT_TRUE(UnscrambleDbPassword(v.text, kKey, kDefaultKey));
  EXPECT_STREQ(v.text, "Tiger-2024");
}

TEST(DbPassword, ValuesThatAreNotStoredFormsPassUnchanged) {
  // None of these looks like a stored form, either by length or because it contains letters that
  // are not hex digits; each is expected back unchanged, with true.
  for (const char* text : {"", "abcdefgh", "abcdefghij", "0123456789abcde", "0123456789abcdef0",
                           "abcdefghijklmnopqrstuvwx"}) {
    Value v(text);
    EXPECT_TRUE(UnscrambleDbPassword(v.text, kKey, kDefaultKey));
    EXPECT_STREQ(v.text, text);
  }
}

TEST(DbPassword, TrailingCarriageReturnsAreLost) {
  // The CR padding cannot be told apart from CRs in the password, so trailing ones vanish on
  // decoding; the 6 bytes still fill only one block.
  Value v("pass\r\r");
  ASSERT_TRUE(ScrambleDbPassword(v.text, kKey, kDefaultKey));
  EXPECT_EQ(std::strlen(v.text), 16u);
  ASSERT_TRUE(UnscrambleDbPassword(v.text, kKey, kDefaultKey));
  EXPECT_STREQ(v.text, "pass");
}

TEST(DbPassword, RefusalsLeaveTheValueUnchanged) {
  // 121 characters is one more than the 120 that the stored form accepts.
  std::string tooLong(121, 'p');
  Value v(tooLong);
  EXPECT_FALSE(ScrambleDbPassword(v.text, kKey, kDefaultKey));
  EXPECT_EQ(std::string(v.text), tooLong);

  Value noKey("secret");
  EXPECT_FALSE(ScrambleDbPassword(noKey.text, nullptr, kDefaultKey));
  // An empty key with no default key is refused, just as a null key is.
  EXPECT_FALSE(ScrambleDbPassword(noKey.text, "", nullptr));
  EXPECT_STREQ(noKey.text, "secret");

  Value stored(ExpectedStoredForm("secret", kKey));
  std::string before = stored.text;
  EXPECT_FALSE(UnscrambleDbPassword(stored.text, nullptr, kDefaultKey));
  EXPECT_EQ(std::string(stored.text), before);
}

// A refused password leaves an error line that does not contain it.
TEST(DbPassword, RefusalIsLoggedWithoutThePassword) {
  ScratchDir dir;
  ASSERT_TRUE(dir.ok());
  // Log files go into the scratch directory, so the files read below are this test's only output.
  ASSERT_NE(CreateLogger("velmar", "velmar.log"), nullptr);
  GetLogger()->SetLogDir((dir.path() + "/").c_str());
  std::string password;
  // A 121-character password, made of repeating letters, so it is refused for length.
  for (int i = 0; i < 121; ++i) password += static_cast<char>('A' + i % 26);
  Value v(password);
  EXPECT_FALSE(ScrambleDbPassword(v.text, kKey, kDefaultKey));
  // Destroying the logger first ends its writing before the files are read.
  DestroyLogger();

  std::string all;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::ifstream in(entry.path(), std::ios::binary);
    all += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(all.find("|E| DBPASS DBPASS: password longer than 120 characters refused\n"),
            std::string::npos)
      << all;
  // Every 6-character piece is searched for, so even a partial echo of the password fails the
  // test.
  for (size_t at = 0; at + 6 <= password.size(); ++at) {
    ASSERT_EQ(all.find(password.substr(at, 6)), std::string::npos) << "piece at " << at;
  }
}

}  // namespace
