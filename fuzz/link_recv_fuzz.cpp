// Fuzz target for the deciphering receive path of the manager link: CTcpSSL's Recv and RecvOnce
// and the frame reader on top of them, on the agent's end of a socket pair after a real server
// handshake.
//
// Input: one byte of flags, then the bytes the manager sends after the handshake.
//   bit 0     0: the bytes go on the wire as they are (garbage ciphertext);
//             1: they are the plaintext, enciphered here with the link's key and chain, and
//                every byte the agent deciphers must then be that plaintext
//   bits 1-2  the reader: 0 and 3 frames (RecvHeader and the body), 1 Recv, 2 RecvOnce
//   bits 3-6  for Recv and RecvOnce, the number of read lengths taken from the input's start
//             (each byte b asks for (b >> 1) * 16 bytes, plus 8 when b is odd)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_link.h"
#include "tcpssl.h"
#include "velstrncpy.h"

namespace {

using fuzzlink::Check;

// The plaintext the agent should see; nullptr when the bytes went on the wire as given.
struct Expected {
  const std::string* plain;
  size_t pos = 0;

  // Checks n deciphered bytes against the plaintext at the read position and moves on.
  void Take(const char* got, size_t n) {
    if (plain == nullptr) return;
    Check(pos + n <= plain->size() && memcmp(got, plain->data() + pos, n) == 0);
    pos += n;
  }
  size_t Left() const { return plain != nullptr ? plain->size() - pos : 0; }
};

void ReadFrames(CTcpSSL& sock, Expected& want) {
  std::vector<char> body;
  for (int frames = 0; frames < 64; ++frames) {
    int code = 0;
    const size_t start = want.pos;
    if (sock.RecvHeader(&code) != kFrameHeaderSize) {
      Check(code == 0 && !sock.IsOpen());
      return;
    }
    if (want.plain == nullptr) continue;
    // A frame the reader accepts is exactly what the manager sent: header, body, pad.
    MessageHeader h;
    memcpy(&h, want.plain->data() + start, sizeof h);
    h.ToHost();
    Check(h.code == code);
    const char* sent = want.plain->data() + start + kFrameHeaderSize;
    want.pos =
        start + kFrameHeaderSize + static_cast<size_t>(h.bodyLen) + static_cast<size_t>(h.padLen);
    Check(want.pos <= want.plain->size());
    body.assign(static_cast<size_t>(h.bodyLen) + 1, '\0');
    Check(sock.GetBytes(body.data(), h.bodyLen) == h.bodyLen);
    Check(memcmp(body.data(), sent, static_cast<size_t>(h.bodyLen)) == 0);
    Check(sock.GetBytes(body.data(), 1) == 0);  // nothing beyond the body
  }
}

void ReadBlocks(CTcpSSL& sock, Expected& want, const uint8_t* program, size_t len, bool once) {
  std::vector<char> buf;
  for (size_t i = 0; i < len && sock.IsOpen(); ++i) {
    const int n = (program[i] >> 1) * 16 + ((program[i] & 1) ? 8 : 0);
    buf.assign(static_cast<size_t>(n) + 1, '\0');
    const size_t left = want.Left();
    const int r = once ? sock.RecvOnce(buf.data(), n, 0) : sock.Recv(buf.data(), n, 0);
    if (n <= 0 || n % 16 != 0) {
      Check(r == -1);
      continue;
    }
    if (r <= 0) {
      // Nothing is lost: a whole read fails only when fewer bytes than asked remain.
      Check(once ? left == 0 : left < static_cast<size_t>(n));
      return;
    }
    Check(r <= n && r % 16 == 0);
    if (!once) Check(r == n);
    want.Take(buf.data(), static_cast<size_t>(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleOutput(false);  // the reader's failure texts would flood the run
  fuzzlink::LinkStream::Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool encipher = (flags & 1) != 0;
  const int reader = (flags >> 1) & 3;
  const size_t programLen = (reader == 1 || reader == 2) ? ((flags >> 3) & 15) : 0;
  if (size < 1 + programLen) return 0;
  const uint8_t* program = data + 1;
  std::string_view bytes(reinterpret_cast<const char*>(program + programLen),
                         size - 1 - programLen);
  if (bytes.size() > fuzzlink::kMaxStream) bytes = bytes.substr(0, fuzzlink::kMaxStream);

  std::string plain(bytes);
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  Expected want{encipher ? &plain : nullptr};
  fuzzlink::StreamPair pair(fuzzlink::LinkStream::Stream(bytes, encipher));
  CTcpSSL sock;
  Check(fuzzlink::LinkStream::Open(sock, pair));
  if (reader == 1 || reader == 2) {
    ReadBlocks(sock, want, program, programLen, reader == 2);
  } else {
    ReadFrames(sock, want);
  }
  return 0;
}
