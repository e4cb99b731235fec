// Feeds bytes to the settings store's loaders. The first byte picks the road:
//   0: the bytes are the settings file itself (ciphertext);
//   1: the bytes are the JSON text, enciphered here as the store would save it, so that the
//      parser and the document handling see arbitrary text;
//   2: the bytes are a legacy NAME = VALUE file.
// Whatever loads must then survive the accessors, and a document that saves must load again
// and save to the same bytes.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "aria.h"
#include "velstrncpy.h"
#include "vini.h"

namespace {

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::string g_dir;
std::string g_eini;
std::string g_ini;

void WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wbe");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
}

std::vector<char> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void Enciphered(const uint8_t* text, size_t size) {
  std::vector<uint8_t> out((size + 15) / 16 * 16);
  uint8_t rk[kAriaRoundKeyBytes];
  uint8_t chain[16];
  std::memcpy(chain, kIv, sizeof chain);
  const int rounds = AriaEncKeySetup(kKey, rk, 256);
  AriaCbcEncrypt(rk, rounds, chain, text, size, out.data());
  WriteBytes(g_eini, out.data(), out.size());
}

void Exercise(CVini& store) {
  std::string text;
  int number = 0;
  store.GetString("HOSTPORT", text, "d");
  store.GetInt("LOG_LEVEL", number, 4);
  store.GetString("", text);
  store.MarkUsed("DBPASS");
  store.Print();
  store.RemoveUnused();
  store.Set("ADDED", "1", "comment");
}

void CleanUp() {
  for (const char* suffix : {"", ".bad", ".bad.1"}) ::unlink((g_eini + suffix).c_str());
  ::unlink(g_ini.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // tmpfs where there is one: every save flushes its file to disk.
  std::string tmpl = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  tmpl += "/settings_load_fuzz.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) abort();
  g_dir = tmpl;
  g_eini = g_dir + "/agent.eini";
  g_ini = g_dir + "/agent.ini";
  SetConsoleOutput(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  CleanUp();

  CVini store(g_eini, g_ini, kKey, kIv);
  bool loaded = false;
  if (mode == 0) {
    WriteBytes(g_eini, data, size);
    loaded = store.Load();
  } else if (mode == 1) {
    Enciphered(data, size);
    loaded = store.Load();
  } else {
    WriteBytes(g_ini, data, size);
    loaded = store.LoadLegacyIni();
  }
  if (loaded) Exercise(store);

  if (store.Save()) {
    const std::vector<char> first = ReadBytes(g_eini);
    CVini again(g_eini, g_ini, kKey, kIv);
    if (!again.Load()) abort();  // what the store saves, it must read
    if (!again.Save()) abort();
    if (ReadBytes(g_eini) != first) abort();
  }
  CleanUp();
  return 0;
}
