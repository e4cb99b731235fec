// Fuzz target for the message frame reader: InetSocket::RecvHeader and the typed Get operations
// over a real socket pair.
//
// Input: one byte n (0-15), then n bytes of a read program (each byte picks a Get operation and,
// for texts and bytes, a buffer size), then the byte stream the peer sends. Every frame that
// RecvHeader accepts is read with the program. The reader must never crash, over-read or leave
// a text unterminated; a failure must close the socket.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "inetsock.h"
#include "velstrncpy.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Runs one read program over the body of the last frame received.
void ReadBody(InetSocket& sock, const uint8_t* program, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const int size = (program[i] >> 3) * 7;  // 0 .. 217
    switch (program[i] & 7) {
      case 0: {
        int32_t v;
        const int n = sock.GetInt(v);
        Check(n == 0 || n == 4);
        break;
      }
      case 1: {
        int64_t v;
        const int n = sock.GetInt(v);
        Check(v >= 0 && v <= 0xffffffffLL && (n == 0 || n == 4));
        break;
      }
      case 2: {
        double d;
        sock.GetDouble(d);
        int64_t l;
        sock.GetInt64(l);
        float f;
        sock.GetFloat(f);
        break;
      }
      case 3:
      case 4: {
        // Exactly the size asked for, so that the sanitizer sees any write past it.
        std::vector<char> text(static_cast<size_t>(size > 0 ? size : 1));
        const int asked = size > 0 ? size : 0;
        sock.GetString(asked > 0 ? text.data() : nullptr, asked);
        if (asked > 0) Check(text[static_cast<size_t>(asked) - 1] == '\0');
        break;
      }
      case 5: {
        std::vector<char> bytes(static_cast<size_t>(size > 0 ? size : 1));
        const int n = sock.GetBytes(bytes.data(), size);
        Check(n >= 0 && n <= size);
        break;
      }
      case 6: {
        int32_t v;
        sock.GetIntBelow(v, size);
        Check(v == 0 || (v > 0 && v < size));
        break;
      }
      default:
        (void)sock.GetSubMsg();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetConsoleOutput(false);  // the reader's failure texts would flood the run
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t programLen = data[0] & 15;
  if (size < 1 + programLen) return 0;
  const uint8_t* program = data + 1;
  const uint8_t* stream = program + programLen;
  size_t streamLen = size - 1 - programLen;
  if (streamLen > 65536) streamLen = 65536;  // stays within the socket buffer

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  int bufSize = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  size_t written = 0;
  while (written < streamLen) {
    ssize_t r = send(fds[1], stream + written, streamLen - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r <= 0) break;
    written += static_cast<size_t>(r);
  }
  shutdown(fds[1], SHUT_WR);

  InetSocket sock(fds[0]);
  sock.SetTimeout(0);
  int code = 0;
  for (int frames = 0; frames < 64; ++frames) {
    const int r = sock.RecvHeader(&code);
    if (r != 32) {
      Check(r == -1 && code == 0 && !sock.IsOpen());
      break;
    }
    ReadBody(sock, program, programLen);
  }
  close(fds[1]);
  return 0;
}
