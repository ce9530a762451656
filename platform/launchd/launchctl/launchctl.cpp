// launchctl: asks the service supervisor (aglaunchd) to load, unload, remove, enable, disable or
// list jobs, and prints its answer. Exit status 0 on success, the supervisor's status otherwise.
//
//   launchctl load [-w] <path>...      launchctl unload [-w] <path>      launchctl remove <label>
//   launchctl enable system/<label>    launchctl disable system/<label>  launchctl list [<label>]
//   launchctl kickstart [-k] system/<label>   starts the job now (-k: stops its running instance first)
//   launchctl asuser <uid> <command> [args...]   runs the command as that user (when root)
//
// Paths are system paths, resolved under the root directory by the supervisor.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/launchd/Launchd.h"
#include "platform/proc/self/SelfExecutable.h"

using namespace platform::launchd;

int main(int argc, char** argv) {
  static const char* const kUsage =
      "usage: launchctl <subcommand> ...\n"
      "  load [-w] [-F] <job file>     load a job (-w: and clear its Disabled key)\n"
      "  unload [-w] <job file>        stop and unload a job (-w: and mark it Disabled)\n"
      "  remove <label>                stop and unload the job with this label\n"
      "  list [<label>]                the loaded jobs (PID, last status, label), or one job\n"
      "  enable | disable system/<label>  allow or forbid a job's load\n"
      "  asuser <uid> <command> ...    run a command as that user\n"
      "  help                          this text\n";
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kInvalid;
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args[0] == "asuser") {
    if (args.size() < 3) {
      std::fprintf(stderr, "usage: launchctl asuser <uid> <command> [args...]\n");
      return kInvalid;
    }
    char* end = nullptr;
    long uid = std::strtol(args[1].c_str(), &end, 10);
    if (*end || uid < 0) {
      std::fprintf(stderr, "launchctl: invalid user id %s\n", args[1].c_str());
      return kInvalid;
    }
    if (::geteuid() == 0 && uid != 0 && ::setuid(uid_t(uid)) != 0) {
      std::perror("launchctl: setuid");
      return kNotPermitted;
    }
    std::vector<char*> cmd;
    for (size_t i = 2; i < args.size(); ++i) cmd.push_back(args[i].data());
    cmd.push_back(nullptr);
    // The command is launchctl itself in every use; run this program again for it.
    if (std::strcmp(cmd[0], "launchctl") == 0) {
      platform::proc::execSelf(cmd.data());
    }
    ::execvp(cmd[0], cmd.data());
    std::fprintf(stderr, "launchctl: cannot run %s: %s\n", cmd[0], std::strerror(errno));
    return kNoSuchFile;
  }
  auto r = sendRequest(args);
  if (!r) {
    std::fprintf(stderr, "launchctl: %s\n", r.error().localizedDescription().c_str());
    return int(r.error().code);
  }
  std::fputs(r->out.c_str(), stdout);
  std::fputs(r->err.c_str(), stderr);
  return r->status;
}
