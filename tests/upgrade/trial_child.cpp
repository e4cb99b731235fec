// The received program of the self-upgrade tests' trial runs. With TRIAL_CHILD=chatty in its
// environment it writes far more than a pipe holds and exits 0; otherwise it never ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main() {
  const char* mode = getenv("TRIAL_CHILD");
  if (mode != nullptr && strcmp(mode, "chatty") == 0) {
    for (int i = 0; i < 100000; ++i) printf("line %d of the trial output\n", i);
    return 0;
  }
  for (;;) pause();
}
