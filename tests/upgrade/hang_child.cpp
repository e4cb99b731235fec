// A program that never ends on its own, whatever its arguments: the hanging trial run of the
// self-upgrade tests.
#include <unistd.h>

int main() {
  for (;;) pause();
}
