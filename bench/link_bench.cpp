// Framed, enciphered messages over a loopback connection of the manager link: encode, encipher
// and send at one end; receive, decipher and decode at the other. Throughput counts body bytes.
//
//   BM_LinkStream/0  client to server, sender and receiver on their own threads
//   BM_LinkStream/1  server to client, likewise
//   BM_LinkRequestReply  one thread plays both ends of a conversation: a message each way
//   BM_AesCbcEncrypt  OpenSSL's AES-256-CBC over the same sizes, for reference
//
// Compare with `openssl speed -evp aes-256-cbc` (its 4096-byte column) on the same machine.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcpssl.h"

namespace {

constexpr int kStopCode = 9999;

// A connected client/server pair of links that have run their handshakes.
struct LinkPair {
  LinkPair() {
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    InitCipherKeys(key, sizeof key, "BENCHMARK-BANNER!");
    listener.Open(0, "127.0.0.1");
    char text[64];
    int port = 0;
    listener.GetSockName(text, sizeof text, &port);
    client.Open("127.0.0.1", port, 30, 8196, 8196);
    server.SetSocket(listener.Accept(nullptr, nullptr, 0));
    auto serverSide = std::async(std::launch::async,
                                 [this] { return HandshakeServer(server, "bench-version-1"); });
    ok = HandshakeClient(client, "bench hello") == 1 && serverSide.get() == 1;
  }
  ~LinkPair() { FreeCipherKeys(); }
  STcpSSL listener;
  CTcpSSL client;
  CTcpSSL server;
  bool ok = false;
};

LinkPair& Pair() {
  static LinkPair pair;
  return pair;
}

// One message: a few typed fields around the payload.
bool SendMessage(CTcpSSL& link, int code, const std::vector<char>& payload) {
  link.SendHeader(code, 0);
  link.PutInt(static_cast<int32_t>(payload.size()));
  link.PutBytes(payload.data(), static_cast<int>(payload.size()));
  return link.SendFlush() > 0;
}

// Receives one message into payload; its code, or -1.
int RecvMessage(CTcpSSL& link, std::vector<char>& payload) {
  int code = 0;
  if (link.RecvHeader(&code) != 32) return -1;
  int32_t len = 0;
  link.GetInt(len);
  link.GetBytes(payload.data(), static_cast<int>(payload.size()));
  return code;
}

void BM_LinkStream(benchmark::State& state) {
  LinkPair& pair = Pair();
  if (!pair.ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  CTcpSSL& sender = state.range(0) == 0 ? pair.client : pair.server;
  CTcpSSL& receiver = state.range(0) == 0 ? pair.server : pair.client;
  const size_t size = static_cast<size_t>(state.range(1));
  std::vector<char> payload(size, 'p');

  std::thread reader([&receiver, size] {
    std::vector<char> in(size);
    while (RecvMessage(receiver, in) == 1) {
    }
  });
  for (auto _ : state) {
    if (!SendMessage(sender, 1, payload)) {
      state.SkipWithError("send failed");
      break;
    }
  }
  SendMessage(sender, kStopCode, payload);
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_LinkStream)->ArgsProduct({{0, 1}, {4096}})->UseRealTime();

void BM_LinkRequestReply(benchmark::State& state) {
  LinkPair& pair = Pair();
  if (!pair.ok) {
    state.SkipWithError("handshake failed");
    return;
  }
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> payload(size, 'r');
  std::vector<char> in(size);
  for (auto _ : state) {
    if (!SendMessage(pair.client, 1, payload) || RecvMessage(pair.server, in) != 1 ||
        !SendMessage(pair.server, 1, payload) || RecvMessage(pair.client, in) != 1) {
      state.SkipWithError("conversation failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * state.range(0));
}
BENCHMARK(BM_LinkRequestReply)->Arg(4096)->UseRealTime();

void BM_AesCbcEncrypt(benchmark::State& state) {
  unsigned char key[32];
  unsigned char iv[16] = {};
  RAND_bytes(key, sizeof key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  const int size = static_cast<int>(state.range(0));
  std::vector<unsigned char> in(static_cast<size_t>(size), 'a');
  std::vector<unsigned char> out(static_cast<size_t>(size));
  for (auto _ : state) {
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
BENCHMARK(BM_AesCbcEncrypt)->Arg(4096);

}  // namespace
