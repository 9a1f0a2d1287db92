// Runs a command with transparent huge pages disabled for it (prctl PR_SET_THP_DISABLE, which
// the command and its children inherit across exec), so that its memory comes in base pages
// only, whatever the system's setting. bench/run.sh runs the timed commands under it when
// NO_THP=1.
//
// Usage: no_thp COMMAND [ARGUMENT...]
// Exits 127 when the command cannot be run, 1 when huge pages cannot be disabled.
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: no_thp COMMAND [ARGUMENT...]\n");
    return 1;
  }
#ifdef PR_SET_THP_DISABLE
  if (prctl(PR_SET_THP_DISABLE, 1UL, 0UL, 0UL, 0UL) != 0) {
    std::fprintf(stderr, "no_thp: cannot disable huge pages: %s\n", std::strerror(errno));
    return 1;
  }
#else
  std::fprintf(stderr, "no_thp: this system has no PR_SET_THP_DISABLE\n");
  return 1;
#endif
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "no_thp: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
