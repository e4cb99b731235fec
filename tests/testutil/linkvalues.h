// linkvalues.h
//
// Random link values for one test (key, hello text, banner, version), an independent AES-256-CBC
// through OpenSSL's one-shot EVP calls, and a key file holding the values for the manager peer.
#ifndef VELMAR_TESTS_TESTUTIL_LINKVALUES_H_
#define VELMAR_TESTS_TESTUTIL_LINKVALUES_H_

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testutil {

inline std::string RandomText(size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string raw(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n));
  std::string out;
  for (const char c : raw) out += alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
  return out;
}

struct LinkValues {
  LinkValues() {
    key.resize(32);
    RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), 32);
    hello = "hello-" + RandomText(12);
    banner = RandomText(17);
    version = "v" + RandomText(14);
  }
  const unsigned char* KeyBytes() const {
    return reinterpret_cast<const unsigned char*>(key.data());
  }
  std::string key;  // 32 bytes
  std::string hello;
  std::string banner;   // 17 characters
  std::string version;  // 15 characters
};

// AES-256-CBC without padding over whole blocks, from the given chaining value.
inline std::string Cbc(const std::string& key, const std::string& iv, const std::string& data,
                       bool encipher) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(data.size() + 16, '\0');
  int n = 0;
  int m = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                    reinterpret_cast<const unsigned char*>(key.data()),
                    reinterpret_cast<const unsigned char*>(iv.data()), encipher ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()),
                   static_cast<int>(data.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// A 128-byte handshake block: the text, then zero bytes.
inline std::string Block(const std::string& text) {
  std::string b = text.substr(0, 127);
  b.resize(128, '\0');
  return b;
}

// A temporary directory with a key file (mode 0600) of the link values; removed at the end.
class KeyFileDir {
 public:
  explicit KeyFileDir(const LinkValues& v) {
    char tmpl[] = "/tmp/velmar-linkXXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    m_dir = tmpl;
    m_path = m_dir + "/agent.key";
    mode_t old = umask(077);
    if (FILE* f = fopen(m_path.c_str(), "we")) {
      fprintf(f, "LINK_KEY=");
      for (unsigned char c : v.key) fprintf(f, "%02x", c);
      fprintf(f, "\nLINK_HELLO=%s\nLINK_BANNER=%s\nLINK_VERSION=%s\n", v.hello.c_str(),
              v.banner.c_str(), v.version.c_str());
      fclose(f);
    }
    umask(old);
  }
  ~KeyFileDir() {
    if (m_dir.empty()) return;
    unlink(m_path.c_str());
    rmdir(m_dir.c_str());
  }
  const std::string& path() const { return m_path; }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
  std::string m_path;
};

}  // namespace testutil

#endif  // VELMAR_TESTS_TESTUTIL_LINKVALUES_H_
