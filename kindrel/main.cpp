// kindrel, the background service. The command line that runs its body (work) and manages the
// installed service comes with the components that body wires; until then the program reports
// its version and build text, the values it signs its cloud handshake with.

#include <cstdio>

#ifndef KINDREL_VERSION
#define KINDREL_VERSION "unknown"
#endif
#ifndef KINDREL_BUILD
#define KINDREL_BUILD "unknown"
#endif

int main() {
  std::printf("kindrel %s, build %s\n", KINDREL_VERSION, KINDREL_BUILD);
  return 0;
}
