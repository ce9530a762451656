#include "aegiron_build_paths.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// The standard antivirus test string, assembled here so the source itself is not a test file.
std::string standardTestString() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}

struct Engine {
  pid_t pid = -1;
  int in = -1, out = -1;

  explicit Engine(const std::vector<std::string>& env) {
    int pin[2], pout[2];
    EXPECT_EQ(pipe2(pin, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(pout, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) envs.emplace_back(*e);
    for (auto& e : env) envs.push_back(e);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = SORV_EXECUTABLE;
    char arg1[] = "/stdin";
    char* argv[] = {arg0.data(), arg1, nullptr};
    EXPECT_EQ(posix_spawn(&pid, SORV_EXECUTABLE, &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(pin[0]);
    close(pout[1]);
    in = pin[1];
    out = pout[0];
  }
  ~Engine() {
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  // Sends one path and reads until the block's end line (or end of file).
  std::string ask(const std::string& path) {
    std::string line = path + "\n";
    EXPECT_EQ(write(in, line.data(), line.size()), ssize_t(line.size()));
    std::string got;
    char buf[4096];
    while (got.find("====================") == std::string::npos ||
           got.find_last_of('\n') < got.find("====================")) {
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  void send(const std::string& text) { EXPECT_EQ(write(in, text.data(), text.size()), ssize_t(text.size())); }
  // Everything until the engine closes its output.
  std::string readToEnd() {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(out, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    return got;
  }
  int wait() {
    close(in);
    in = -1;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return status;
  }
};

class SorvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("sorv-test-" + std::to_string(getpid()));
    fs::create_directories(dir);
    write("eicar.com", standardTestString() + "\n");
    write("marker.txt", "Aegiron engine hash-signature test file\n");
    write("clean.txt", "nothing to see here\n");
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
  }
  std::string path(const std::string& name) { return (dir / name).string(); }
  fs::path dir;
};

TEST_F(SorvTest, AnswersEachPathWithItsBlock) {
  Engine e({});
  struct Case {
    std::string file;
    std::string expectedName;  // empty: clean
  } cases[] = {
      {"eicar.com", "Aegiron.Test.StandardTestString"},
      {"marker.txt", "Aegiron.Test.HashMarker"},
      {"clean.txt", ""},
  };
  for (auto& c : cases) {
    std::string got = e.ask(path(c.file));
    EXPECT_EQ(got.rfind(path(c.file) + "\n", 0), 0u) << got;
    if (c.expectedName.empty()) {
      EXPECT_EQ(got, path(c.file) + "\n====================\n");
    } else {
      // The signature's own name, the whole line (the library's ".UNOFFICIAL" mark is not part of it).
      EXPECT_NE(got.find("\nvirus name: " + c.expectedName + "\n"), std::string::npos) << got;
      EXPECT_NE(got.find("virus id: "), std::string::npos) << got;
    }
  }
  EXPECT_EQ(e.wait(), 0);  // end of input ends the engine normally
}

// Requests that arrive together (the daemon sends them ahead) are answered in their order, each
// with its whole block, whether the answers go out one by one or several at a time; a crash on a
// file still hands out the answers of the files before it.
TEST_F(SorvTest, RequestsSentAheadAreAnsweredInOrderAndACrashSendsTheAnswersBeforeIt) {
  {
    Engine e({});
    std::string requests, expected;
    for (int i = 0; i < 9; ++i) {
      std::string p = path(i == 4 ? "eicar.com" : "clean.txt");
      requests += p + "\n";
      expected += p + "\n";
      if (i == 4) expected += "virus id: ";
      else expected += "====================\n";
    }
    e.send(requests);
    close(e.in);
    e.in = -1;
    std::string got = e.readToEnd();
    // The detection's block carries its id and name: compare up to its id line, then the rest.
    size_t id = got.find("virus id: ");
    ASSERT_NE(id, std::string::npos) << got;
    size_t afterBlock = got.find("====================\n", id);
    ASSERT_NE(afterBlock, std::string::npos) << got;
    EXPECT_EQ(got.substr(0, id + 10) + got.substr(afterBlock + 21), expected) << got;
    EXPECT_EQ(e.wait(), 0);
  }
  {
    Engine e({"SORV_CRASH_ON=boom"});
    e.send(path("clean.txt") + "\n" + path("marker.txt") + "\n/no/such/boom\n" + path("clean.txt") + "\n");
    std::string got = e.readToEnd();
    EXPECT_EQ(got.rfind(path("clean.txt") + "\n====================\n" + path("marker.txt") + "\n", 0), 0u) << got;
    EXPECT_NE(got.find("virus name: Aegiron.Test.HashMarker\n====================\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("boom"), std::string::npos) << got;
    int status = e.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }
}

// Sizes around the largest file the library scans (2 GiB - 3 bytes; it holds a larger limit asked of
// it to that): each marked file is found or answered as not judged, never as clean. Sparse files:
// only the marked first block is on disk.
TEST_F(SorvTest, EverySizeAroundTheLibrarysBoundIsJudgedOrNamed) {
  constexpr off_t k2GiB = off_t(1) << 31;
  const struct {
    off_t size;
    bool judged;  // false: judged or named as not judged
  } cases[] = {
      {k2GiB - 4, true}, {k2GiB - 3, true}, {k2GiB - 2, false}, {k2GiB - 1, false}, {k2GiB, false}, {k2GiB + 1, false},
  };
  Engine e({});
  for (const auto& c : cases) {
    const std::string name = "marked-" + std::to_string(c.size);
    write(name, standardTestString() + "\n");
    ASSERT_EQ(::truncate(path(name).c_str(), c.size), 0);
    const std::string got = e.ask(path(name));
    const bool found = got.find("\nvirus name: Aegiron.Test.StandardTestString\n") != std::string::npos;
    const bool named = got.find("\nscan error: not judged (Heuristics.Limits.Exceeded.MaxFileSize)\n") != std::string::npos;
    EXPECT_TRUE(found || (!c.judged && named)) << "size " << c.size << ": " << got;
    fs::remove(path(name));
  }
}

// The library fails at its own work once its temporary folder has gone, and would call every file
// clean: each answer says the engine cannot work instead.
TEST_F(SorvTest, AnEngineWhoseTemporaryFolderWentAnswersThatItCannotWork) {
  const fs::path temp = dir / "tmp";
  fs::create_directories(temp);
  Engine e({"TMPDIR=" + temp.string()});
  EXPECT_NE(e.ask(path("eicar.com")).find("\nvirus name: "), std::string::npos);
  fs::remove_all(temp);
  for (const char* file : {"eicar.com", "clean.txt"}) {
    const std::string got = e.ask(path(file));
    EXPECT_EQ(got.rfind(path(file) + "\nengine error: ", 0), 0u) << got;
    EXPECT_EQ(got.find("virus name: "), std::string::npos) << got;
  }
}

TEST_F(SorvTest, SwitchesShapeTheAnswer) {
  {
    Engine e({"SORV_CRLF=1", "SORV_NAME_PAD=60"});
    std::string got = e.ask(path("eicar.com"));
    EXPECT_NE(got.find("\r\n===================="), std::string::npos);
    EXPECT_NE(got.find(std::string(10, 'X') + "\r\n"), std::string::npos);
  }
  {
    Engine e({"SORV_CRASH_ON=eicar"});
    e.ask(path("eicar.com"));
    int status = e.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  }
}

}  // namespace
