// A stand-in for a program of the bundle that the system launches (the monitor's login item, the
// application in the tests): it records how it was started and then ends, or stays until it is
// killed.
//
//   When AG_STANDIN_RECORD names a file, one line is appended to it:
//     "<executable file name> pid=<pid> uid=<uid> gid=<gid> home=<HOME> args=<arg>|<arg>|..."
//   When AG_STANDIN_STAY is set, the program then waits until a signal ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (const char* record = std::getenv("AG_STANDIN_RECORD"); record && *record) {
    const char* slash = std::strrchr(argv[0], '/');
    std::string line = std::string(slash ? slash + 1 : argv[0]) + " pid=" + std::to_string(::getpid()) +
                       " uid=" + std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) +
                       " home=" + (std::getenv("HOME") ? std::getenv("HOME") : "") + " args=";
    for (int i = 1; i < argc; ++i) line += (i > 1 ? "|" : "") + std::string(argv[i]);
    line += "\n";
    int fd = ::open(record, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  if (std::getenv("AG_STANDIN_STAY")) {
    for (;;) ::pause();
  }
  return 0;
}
