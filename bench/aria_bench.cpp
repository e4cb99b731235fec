// ARIA-256-CBC throughput of our cipher next to OpenSSL's on 64 KiB buffers, and one load and
// save of a settings file of typical size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "aria.h"
#include "vini.h"

namespace {

// 64 KiB is a whole number of 16-byte blocks, so CBC with padding off never leaves a partial
// block.
constexpr size_t kBufferBytes = 64 * 1024;

// Both implementations get the same key, IV and input fill, and write into a separate output
// buffer.
struct Buffers {
  std::vector<uint8_t> key = std::vector<uint8_t>(32, 0x5a);
  std::vector<uint8_t> iv = std::vector<uint8_t>(16, 0x3c);
  std::vector<uint8_t> in = std::vector<uint8_t>(kBufferBytes, 0x11);
  std::vector<uint8_t> out = std::vector<uint8_t>(kBufferBytes);
};

// The key schedule is built once, outside the timed loop, so only the CBC pass is measured. Each
// iteration starts again from the same IV and input.
void OwnCbc(benchmark::State& state, bool encrypt) {
  Buffers b;
  uint8_t rk[kAriaRoundKeyBytes];
  const int rounds =
      encrypt ? AriaEncKeySetup(b.key.data(), rk, 256) : AriaDecKeySetup(b.key.data(), rk, 256);
  for (auto _ : state) {
    auto run = encrypt ? AriaCbcEncrypt : AriaCbcDecrypt;
    run(rk, rounds, b.iv.data(), b.in.data(), kBufferBytes, b.out.data());
    benchmark::DoNotOptimize(b.out.data());
  }
  // Throughput is counted as iterations times 64 KiB. For example, 1000 iterations gives
  // 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

// The context is initialised once, and each update continues its chain from the previous one.
// Padding is off, so no final call is needed.
void OpenSslCbc(benchmark::State& state, bool encrypt) {
  Buffers b;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_CipherInit_ex(ctx.get(), EVP_aria_256_cbc(), nullptr, b.key.data(), b.iv.data(),
                    encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherUpdate(ctx.get(), b.out.data(), &n, b.in.data(), static_cast<int>(kBufferBytes));
    benchmark::DoNotOptimize(b.out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufferBytes));
}

void BM_OwnAria256CbcEncrypt(benchmark::State& s) { OwnCbc(s, true); }
void BM_OpenSslAria256CbcEncrypt(benchmark::State& s) { OpenSslCbc(s, true); }
void BM_OwnAria256CbcDecrypt(benchmark::State& s) { OwnCbc(s, false); }
void BM_OpenSslAria256CbcDecrypt(benchmark::State& s) { OpenSslCbc(s, false); }

BENCHMARK(BM_OwnAria256CbcEncrypt);
BENCHMARK(BM_OpenSslAria256CbcEncrypt);
BENCHMARK(BM_OwnAria256CbcDecrypt);
BENCHMARK(BM_OpenSslAria256CbcDecrypt);

// Load and save of a store of 60 keys (about 4 KiB enciphered), including the flush to disk.
void BM_SettingsLoadSave(benchmark::State& state) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/aria_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  const std::vector<uint8_t> key(32, 0x5a);
  const std::vector<uint8_t> iv(16, 0x3c);
  CVini store(dir + "/agent.eini", dir + "/agent.ini", key.data(), iv.data());
  for (int i = 0; i < 60; ++i) {
    const std::string name = "SETTING_" + std::to_string(i);
    // Every third key (i = 0, 3, …, 57, which is 20 keys) carries a comment. Values run from "0"
    // to "59000".
    store.Set(name.c_str(), std::to_string(i * 1000).c_str(), i % 3 == 0 ? "a comment" : "");
  }
  // This first save runs before timing, so the first timed Load has a file to read.
  store.Save();
  for (auto _ : state) {
    if (!store.Load() || !store.Save()) state.SkipWithError("load or save failed");
  }
  // The scratch directory is removed after the timed loop ends.
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_SettingsLoadSave)->Unit(benchmark::kMicrosecond);

}  // namespace
