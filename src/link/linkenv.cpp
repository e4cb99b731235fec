#include "linkenv.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>

#include "vini.h"

bool CLinkEnv::PersistDbId(int64_t id) {
  CVini* store = GetProfileStore();
  if (store == nullptr) return false;
  char text[32];
  snprintf(text, sizeof text, "%" PRId64, id);
  return store->SaveSetting("DBID", text, "");
}

std::string CLinkEnv::ReadDbIdSetting() {
  char text[32] = "";
  GetProfileString("DBID", text, sizeof text);
  return text;
}

void CLinkEnv::Sleep(int seconds) {
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}
