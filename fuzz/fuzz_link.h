// Helpers of the fuzz targets that feed bytes to the agent's end of a connection.
//
// StreamPair puts a byte stream into one end of a socket pair and shuts that end for writing, so
// that the other end reads the stream and then the end of input: no thread, no wait.
//
// LinkStream is the manager's side of an enciphered link whose agent end runs the server
// handshake. The link values are fixed test values made here (a test input, not a key of the
// program). The stream starts with the manager's two handshake blocks; the bytes behind them are
// what the agent deciphers as frames, either as given (garbage ciphertext) or enciphered here
// with the chaining value the handshake leaves, through OpenSSL's own AES-256-CBC, so that the
// frame reader behind the cipher sees the fuzzer's plaintext.
#ifndef VELMAR_FUZZ_FUZZ_LINK_H_
#define VELMAR_FUZZ_FUZZ_LINK_H_

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "inetsock.h"
#include "tcpssl.h"
#include "testutil/linkvalues.h"

namespace fuzzlink {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Largest stream a target feeds: it stays within the socket buffer.
inline constexpr size_t kMaxStream = 65536;

class StreamPair {
 public:
  explicit StreamPair(std::string_view stream) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds) != 0) abort();
    int bufSize = 1 << 20;
    setsockopt(m_fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
    size_t written = 0;
    while (written < stream.size()) {
      const ssize_t r = send(m_fds[1], stream.data() + written, stream.size() - written,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r <= 0) break;
      written += static_cast<size_t>(r);
    }
    shutdown(m_fds[1], SHUT_WR);
  }
  ~StreamPair() {
    if (m_fds[0] >= 0) close(m_fds[0]);
    close(m_fds[1]);
  }
  StreamPair(const StreamPair&) = delete;
  StreamPair& operator=(const StreamPair&) = delete;

  // Hands the reading end to sock, which closes it from then on.
  void Attach(InetSocket& sock) {
    sock.SetSocket(m_fds[0]);
    sock.SetTimeout(0);
    m_fds[0] = -1;
  }
  // The reading end, still owned here.
  int ReadEnd() const { return m_fds[0]; }

 private:
  int m_fds[2] = {-1, -1};
};

class LinkStream {
 public:
  static constexpr char kBanner[] = "fuzz-link-banner!";  // 17 characters
  static constexpr char kVersion[] = "fuzz-version-15";   // 15 characters
  static constexpr char kRole[] = "fuzz-manager";

  // Builds the key schedules of the process from the test key; once, from LLVMFuzzerInitialize.
  static void Init() {
    std::string key(kLinkKeySize, '\0');
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 13 + 7);
    if (InitCipherKeys(reinterpret_cast<const unsigned char*>(key.data()), kLinkKeySize, kBanner) !=
        1) {
      abort();
    }
    const std::string zero(16, '\0');
    const std::string clientHello = testutil::Block(std::string(kBanner) + " " + kRole + "\r\n");
    const std::string serverHello = testutil::Block(std::string(kBanner) + " " + kVersion + "\r\n");
    // Block 3 is block 2 as the server sent it; block 4 is the client hello enciphered.
    Prefix() = clientHello + testutil::Cbc(key, zero, serverHello, true);
    const std::string block4 = testutil::Cbc(key, zero, clientHello, true);
    Chain() = block4.substr(block4.size() - 16);
    Key() = key;
  }

  // The stream for a link whose frames are data: as given, or enciphered (zero bytes up to a
  // whole block first).
  static std::string Stream(std::string_view data, bool encipher) {
    std::string tail(data);
    if (encipher) {
      tail.resize((tail.size() + 15) / 16 * 16, '\0');
      tail = testutil::Cbc(Key(), Chain(), tail, true);
    }
    return Prefix() + tail;
  }

  // Feeds the stream to sock's end of a new pair and runs the server handshake; false when the
  // handshake failed, which the fixed blocks never let happen.
  static bool Open(CTcpSSL& sock, StreamPair& pair) {
    pair.Attach(sock);
    return HandshakeServer(sock, kVersion) == 1;
  }

 private:
  static std::string& Prefix() {
    static std::string prefix;
    return prefix;
  }
  static std::string& Chain() {
    static std::string chain;
    return chain;
  }
  static std::string& Key() {
    static std::string key;
    return key;
  }
};

// A frame as the manager sends it: header (sequence seq), body, zero pad to a whole block.
inline std::string Frame(int32_t code, uint32_t seq, std::string_view body) {
  const int32_t bodyLen = static_cast<int32_t>(body.size());
  const int32_t padLen =
      (kFrameBlockSize - (kFrameHeaderSize + bodyLen) % kFrameBlockSize) % kFrameBlockSize;
  MessageHeader h{kFrameMagic, 0, code, 0, bodyLen, padLen, 0, static_cast<int32_t>(seq)};
  h.ToNet();
  std::string out(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(body);
  out.append(static_cast<size_t>(padLen), '\0');
  return out;
}

}  // namespace fuzzlink

#endif  // VELMAR_FUZZ_FUZZ_LINK_H_
