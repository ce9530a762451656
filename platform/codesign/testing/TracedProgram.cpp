/*
 * Runs a program under the patcher and blocks on the patcher's output until a line reports the
 * program's pid; the returned object then owns the tracer, and destroying it ends the tracer.
 */
#include "platform/codesign/testing/TracedProgram.h"

#include "aegiron_build_paths.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace platform::codesign::testing {

TracedProgram::~TracedProgram() {
  if (tracer) {
    tracer->terminate();
    // Waiting comes after the request to terminate, or it could last as long as the tracer runs.
    tracer->waitForExit();
  }
}

std::unique_ptr<TracedProgram> startTraced(const std::vector<std::string>& tracerArguments,
                                           const std::vector<std::string>& argv,
                                           std::optional<std::vector<std::string>> environment) {
  proc::SpawnOptions o;
  o.path = AG_TRACE_PATCHER;
  o.argv = {o.path};
  o.argv.insert(o.argv.end(), tracerArguments.begin(), tracerArguments.end());
  // Ends the tracer's own arguments, as in "--rewrite-entry -- /bin/sleep 60".
  o.argv.push_back("--");
  o.argv.insert(o.argv.end(), argv.begin(), argv.end());
  o.environment = std::move(environment);
  o.stdoutMode = proc::Stdio::Pipe;
  auto child = proc::Child::spawn(std::move(o));
  if (!child) return nullptr;
  auto traced = std::make_unique<TracedProgram>();
  traced->tracer = child.value();
  traced->output = traced->tracer->takeStdout();
  // "traced <pid>\n", written once the program is let go; the end of the output if the tracer failed.
  std::string line;
  char c = 0;
  for (;;) {
    // One byte at a time, so that whatever follows the newline stays in the pipe for the reader of
    // output.
    ssize_t n = ::read(traced->output.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  constexpr std::string_view kPrefix = "traced ";
  // Dropping traced here runs its destructor, which also ends a tracer that is still running.
  if (line.rfind(kPrefix, 0) != 0) return nullptr;
  traced->pid = pid_t(std::stol(line.substr(kPrefix.size())));
  return traced;
}

}  // namespace platform::codesign::testing
