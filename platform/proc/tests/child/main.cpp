// A small program the process tests run as a child. Its first argument picks what it does:
//   exit N            exit with status N
//   signal N          raise signal N (with its default action)
//   flood OUT ERR     write OUT bytes to stdout and ERR bytes to stderr, interleaved in chunks
//   echo              copy stdin to stdout until end of file
//   env NAME          print the value of NAME (nothing when unset)
//   pwd               print the current folder
//   args ...          print each following argument on a line of its own
//   fds               print every open descriptor number above 2, one per line
//   ids               print "sid=<session> pgid=<group> pid=<pid>"
//   sigpipe           print the disposition of SIGPIPE ("default" or "ignored")
//   wait              read stdin until end of file, then exit 0 (the parent decides when)
//   hang              never end by itself
//   creds             print "uid=<real>,<effective> gid=<real>,<effective> groups=<count>"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

static void writeOut(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) _exit(3);
    p += w;
    n -= size_t(w);
  }
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "signal" && argc > 2) {
    int sig = atoi(argv[2]);
    signal(sig, SIG_DFL);
    raise(sig);
    return 4;
  }
  if (mode == "flood" && argc > 3) {
    long out = atol(argv[2]), err = atol(argv[3]);
    std::string chunk(8192, 'o');
    std::string echunk(8192, 'e');
    while (out > 0 || err > 0) {
      if (out > 0) {
        size_t n = size_t(out < 8192 ? out : 8192);
        writeOut(1, chunk.data(), n);
        out -= long(n);
      }
      if (err > 0) {
        size_t n = size_t(err < 8192 ? err : 8192);
        writeOut(2, echunk.data(), n);
        err -= long(n);
      }
    }
    return 0;
  }
  if (mode == "echo" || mode == "wait") {
    char buffer[65536];
    for (;;) {
      ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      if (mode == "echo") writeOut(1, buffer, size_t(n));
    }
    return 0;
  }
  if (mode == "env" && argc > 2) {
    const char* v = getenv(argv[2]);
    if (v) writeOut(1, v, strlen(v));
    return 0;
  }
  if (mode == "pwd") {
    char buffer[4096];
    if (!getcwd(buffer, sizeof buffer)) return 5;
    writeOut(1, buffer, strlen(buffer));
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) {
      writeOut(1, argv[i], strlen(argv[i]));
      writeOut(1, "\n", 1);
    }
    return 0;
  }
  if (mode == "fds") {
    for (int fd = 3; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) {
        std::string line = std::to_string(fd) + "\n";
        writeOut(1, line.data(), line.size());
      }
    }
    return 0;
  }
  if (mode == "ids") {
    std::string line = "sid=" + std::to_string(getsid(0)) + " pgid=" + std::to_string(getpgrp()) +
                       " pid=" + std::to_string(getpid());
    writeOut(1, line.data(), line.size());
    return 0;
  }
  if (mode == "sigpipe") {
    struct sigaction sa {};
    sigaction(SIGPIPE, nullptr, &sa);
    const char* text = sa.sa_handler == SIG_IGN ? "ignored" : "default";
    writeOut(1, text, strlen(text));
    return 0;
  }
  if (mode == "creds") {
    std::string line = "uid=" + std::to_string(getuid()) + "," + std::to_string(geteuid()) +
                       " gid=" + std::to_string(getgid()) + "," + std::to_string(getegid()) +
                       " groups=" + std::to_string(getgroups(0, nullptr));
    writeOut(1, line.data(), line.size());
    return 0;
  }
  if (mode == "hang") {
    for (;;) pause();
  }
  return 2;
}
