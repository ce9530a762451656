// A tracer that changes a program before it runs, as a local user could do to a signed client:
//
//     codesign_trace_patcher [--patch <symbol> | --rewrite-entry | --skip-dumpable]
//                            [--filter dumpable | --filter nothing] -- <program> [arguments...]
//
// It forks; the child installs the seccomp filter asked for (after PR_SET_NO_NEW_PRIVS, as any
// user may), asks to be traced (PTRACE_TRACEME) and executes the program:
//   --filter dumpable  prctl(PR_SET_DUMPABLE, ...) and prctl(PR_GET_DUMPABLE) answer 0 without
//                      doing anything: the program believes it made itself non-dumpable;
//   --filter nothing   a filter that lets every call through.
// At the stop after the exec, before any of the program's code ran, the tracer changes the program:
//   --patch <symbol>   "xor eax, eax; ret" over the start of the function (from the program's
//                      symbol table), so that the function does nothing and returns 0;
//   --rewrite-entry    the first word at the program's entry point, with the value it already has
//                      (the process then holds a private copy of that page, with the same code);
//   --skip-dumpable    nothing in its memory: it follows the program's system calls and, by
//                      changing registers only, skips its first prctl(PR_SET_DUMPABLE, ...) and a
//                      prctl(PR_GET_DUMPABLE) right after it, each answering 0, and lets it go at
//                      the next call;
//   none of these      nothing.
// Then it detaches, prints "traced <pid>" on its standard output and waits for the program, which
// shares its standard input and output; the program's exit status is its own, and the signals
// that end it are passed on to the program.
#include <elf.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

pid_t gChild = -1;

void passOn(int sig) {
  if (gChild > 0) ::kill(gChild, sig);
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "codesign_trace_patcher: %s\n", what.c_str());
  if (gChild > 0) ::kill(gChild, SIGKILL);
  std::exit(70);
}

struct Program {
  uint64_t entry = 0;
  uint64_t lowestLoad = 0;  // the first loaded segment's address, rounded down to its page
  std::vector<char> bytes;
};

Program readProgram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Program p;
  p.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (p.bytes.size() < sizeof(Elf64_Ehdr)) fail("not an ELF file: " + path);
  Elf64_Ehdr eh;
  std::memcpy(&eh, p.bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
    fail("not a 64-bit ELF file: " + path);
  p.entry = eh.e_entry;
  bool found = false;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, p.bytes.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != PT_LOAD) continue;
    uint64_t start = ph.p_vaddr & ~uint64_t(0xfff);
    if (!found || start < p.lowestLoad) p.lowestLoad = start;
    found = true;
  }
  if (!found) fail("no loaded segment in " + path);
  return p;
}

std::optional<uint64_t> symbolValue(const Program& p, const std::string& name) {
  Elf64_Ehdr eh;
  std::memcpy(&eh, p.bytes.data(), sizeof eh);
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  for (unsigned i = 0; i < eh.e_shnum; ++i)
    std::memcpy(&sections[i], p.bytes.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof(Elf64_Shdr));
  for (const auto& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
    const char* strings = p.bytes.data() + sections[sh.sh_link].sh_offset;
    for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
      Elf64_Sym sym;
      std::memcpy(&sym, p.bytes.data() + sh.sh_offset + off, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC && sym.st_value != 0 && name == strings + sym.st_name)
        return sym.st_value;
    }
  }
  return std::nullopt;
}

// Where the program's first segment was loaded in the process: its first mapping of the file.
uint64_t loadBase(pid_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail("cannot look at " + path);
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    fields >> range >> perms >> offset >> device >> inode;
    if (inode == st.st_ino && std::stoull(offset, nullptr, 16) == 0) return std::stoull(range, nullptr, 16);
  }
  fail("the program is not mapped in " + std::to_string(pid));
}

void writeCode(pid_t pid, uint64_t address, const unsigned char* code, size_t size) {
  errno = 0;
  long word = ::ptrace(PTRACE_PEEKTEXT, pid, reinterpret_cast<void*>(address), nullptr);
  if (errno != 0) fail(std::string("cannot read the code: ") + std::strerror(errno));
  std::memcpy(&word, code, size);
  if (::ptrace(PTRACE_POKETEXT, pid, reinterpret_cast<void*>(address), reinterpret_cast<void*>(word)) != 0)
    fail(std::string("cannot write the code: ") + std::strerror(errno));
}

// Installs the filter named (see the top), in the child before its exec.
bool installFilter(const std::string& what) {
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kAnswerZero = SECCOMP_RET_ERRNO | 0;  // the call returns 0, undone
  std::vector<sock_filter> program;
  if (what == "dumpable") {
    program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_prctl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_SET_DUMPABLE, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PR_GET_DUMPABLE, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, kAllow),
        BPF_STMT(BPF_RET | BPF_K, kAnswerZero),
    };
  } else if (what == "nothing") {
    program = {BPF_STMT(BPF_RET | BPF_K, kAllow)};
  } else {
    return false;
  }
  sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

// Follows the program's system calls from the stop after its exec and skips its first
// prctl(PR_SET_DUMPABLE) and a prctl(PR_GET_DUMPABLE) right after it, each answering 0, by
// changing registers only; returns at the entry of the next call, still stopped there.
void skipDumpable(pid_t pid) {
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD)) != 0)
    fail("cannot follow the system calls");
  bool entering = true, skipping = false, setSkipped = false;
  int signal = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(signal))) != 0)
      fail("cannot go on to the next call");
    signal = 0;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
      if (errno != EINTR) fail("waiting for the next call failed");
    if (!WIFSTOPPED(status)) fail("the program ended before it made itself non-dumpable");
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(status);  // a signal for the program: passed on
      continue;
    }
    user_regs_struct regs {};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) fail("cannot read the registers");
    if (entering) {
      const bool prctl = regs.orig_rax == __NR_prctl;
      if (setSkipped && !(prctl && regs.rdi == PR_GET_DUMPABLE)) return;  // let go here
      if (prctl && (regs.rdi == PR_SET_DUMPABLE || (setSkipped && regs.rdi == PR_GET_DUMPABLE))) {
        regs.orig_rax = uint64_t(-1);  // no call is made
        if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) fail("cannot skip the call");
        skipping = true;
      }
    } else if (skipping) {
      regs.rax = 0;  // what the call answers
      if (::ptrace(PTRACE_SETREGS, pid, nullptr, &regs) != 0) fail("cannot answer the call");
      skipping = false;
      setSkipped = true;
    }
    entering = !entering;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string patchSymbol;
  bool rewriteEntry = false;
  bool skipDumpableCall = false;
  std::string filter;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "--patch") == 0 && i + 1 < argc) {
      patchSymbol = argv[++i];
    } else if (std::strcmp(argv[i], "--rewrite-entry") == 0) {
      rewriteEntry = true;
    } else if (std::strcmp(argv[i], "--skip-dumpable") == 0) {
      skipDumpableCall = true;
    } else if (std::strcmp(argv[i], "--filter") == 0 && i + 1 < argc) {
      filter = argv[++i];
    } else {
      fail(std::string("unknown argument ") + argv[i]);
    }
  }
  if (i + 1 >= argc) fail("usage: codesign_trace_patcher [--patch <symbol> | --rewrite-entry | --skip-dumpable] "
         "[--filter dumpable | --filter nothing] -- <program> [arguments...]");
  char** programArgv = argv + i + 1;
  const std::string program = programArgv[0];
  Program image = readProgram(program);
  std::optional<uint64_t> target;
  if (!patchSymbol.empty()) {
    target = symbolValue(image, patchSymbol);
    if (!target) fail("no function " + patchSymbol + " in " + program);
  }

  gChild = ::fork();
  if (gChild < 0) fail("fork failed");
  if (gChild == 0) {
    if (!filter.empty() && !installFilter(filter)) _exit(125);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    ::execv(program.c_str(), programArgv);
    _exit(127);
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, passOn);
  int status = 0;
  while (::waitpid(gChild, &status, 0) < 0)
    if (errno != EINTR) fail("waiting for the exec stop failed");
  if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) fail("the program did not stop after its exec");

  const uint64_t bias = loadBase(gChild, program) - image.lowestLoad;
  if (skipDumpableCall) {
    skipDumpable(gChild);
  } else if (target) {
    static const unsigned char kReturnZero[] = {0x31, 0xc0, 0xc3};  // xor eax, eax; ret
    writeCode(gChild, bias + *target, kReturnZero, sizeof kReturnZero);
  } else if (rewriteEntry) {
    errno = 0;
    long word = ::ptrace(PTRACE_PEEKTEXT, gChild, reinterpret_cast<void*>(bias + image.entry), nullptr);
    if (errno != 0) fail("cannot read the entry point");
    writeCode(gChild, bias + image.entry, reinterpret_cast<const unsigned char*>(&word), sizeof word);
  }
  if (::ptrace(PTRACE_DETACH, gChild, nullptr, nullptr) != 0) fail("cannot detach");
  std::printf("traced %d\n", int(gChild));
  std::fflush(stdout);

  while (::waitpid(gChild, &status, 0) < 0)
    if (errno != EINTR) return 70;
  if (WIFSIGNALED(status)) {
    ::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 70;
}
