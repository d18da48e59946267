#include "tavrix/base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrix/testing/processes.hpp"
#include "tavrix/testing/recording_process_runner.hpp"
#include "tavrix/testing/scoped_env.hpp"
#include "tavrix/testing/temp_dir.hpp"

namespace tavrix::base {
namespace {

using namespace std::chrono_literals;

ProcessSpec sh(std::string script) {
  return ProcessSpec{.program = "/bin/sh", .args = {"-c", std::move(script)}};
}

ProcessResult run_ok(const ProcessSpec& spec) {
  auto result = SystemProcessRunner().run(spec);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? *result : ProcessResult{};
}

// A process counts as gone once it no longer exists or is a zombie awaiting its reaper.
bool alive(pid_t pid) {
  const std::string text = tavrix::testing::proc_file(pid, "stat");
  if (text.empty()) return false;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' &&
         text[paren + 2] != 'X';
}

// The parent pid (field 4 of /proc/PID/stat), -1 when the process is gone.
pid_t parent_of(pid_t pid) {
  const std::string text = tavrix::testing::proc_file(pid, "stat");
  if (text.empty()) return -1;
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}

// Polls until the condition holds (a generous limit; no timing is asserted).
template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string pattern(std::size_t size, char seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return text;
}

struct EndingCase {
  const char* name;
  ProcessSpec spec;
  std::optional<int> exit_code;
  std::optional<int> term_signal;
  std::string stdout_text;
  std::string stderr_text;
};

TEST(ProcessIdTest, OnlyTheFormThisProgramWritesIsRead) {
  const struct {
    const char* text;
    std::optional<pid_t> pid;
  } cases[] = {
      {"4821", 4821},
      {"1", 1},
      {"2147483647", 2147483647},
      {"2147483648", {}},
      {"0", {}},
      {"0042", {}},
      {"-7", {}},
      {"+7", {}},
      {"", {}},
      {" 42", {}},
      {"42 ", {}},
      {"42x", {}},
      {"0x2A", {}},
      {"99999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.pid) << c.text;
}

TEST(ProcessRunnerTest, ReportsHowTheChildEndedAndWhatItWrote) {
  const EndingCase cases[] = {
      {"true", {.program = "/bin/true"}, 0, std::nullopt, "", ""},
      {"false", {.program = "/bin/false"}, 1, std::nullopt, "", ""},
      {"exit code", sh("echo out; echo err >&2; exit 7"), 7, std::nullopt, "out\n", "err\n"},
      {"signal", sh("kill -TERM $$"), std::nullopt, SIGTERM, "", ""},
      // Arguments arrive verbatim: no shell sees them.
      {"verbatim args",
       {.program = "/usr/bin/printf", .args = {"%s|", "a b", "$HOME", "'q'", ";", "", "*"}},
       0,
       std::nullopt,
       "a b|$HOME|'q'|;||*|",
       ""},
      // Without stdin_text the child reads /dev/null and sees end of file at once.
      {"no stdin", {.program = "/bin/cat"}, 0, std::nullopt, "", ""},
      {"invalid utf-8",
       {.program = "/usr/bin/printf", .args = {"\\377ok"}},
       0,
       std::nullopt,
       "\xEF\xBF\xBDok",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = run_ok(c.spec);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.stdout_text, c.stdout_text);
    EXPECT_EQ(r.stderr_text, c.stderr_text);
    EXPECT_EQ(r.success(), c.exit_code == 0);
  }
}

TEST(ProcessRunnerTest, LargeInputAndBothLargeOutputsFlowAtOnce) {
  // More than any pipe buffer in every direction: a runner that writes all input before
  // reading, or drains one stream before the other, deadlocks here.
  const std::string input = pattern(3 * 1024 * 1024, 'a');
  ProcessSpec spec{.program = "/usr/bin/tee", .args = {"/dev/stderr"}, .stdin_text = input};
  const ProcessResult r = run_ok(spec);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text.size(), input.size());
  EXPECT_TRUE(r.stdout_text == input);
  EXPECT_TRUE(r.stderr_text == input);
}

TEST(ProcessRunnerTest, ChildThatStopsReadingInputEarlyDoesNotHurtTheCaller) {
  // The rest of the input meets a closed pipe; SIGPIPE would end this test program.
  const std::string input = pattern(8 * 1024 * 1024, 'k');
  const ProcessResult ignores = run_ok({.program = "/bin/true", .stdin_text = input});
  EXPECT_EQ(ignores.exit_code, 0);
  const ProcessResult partial =
      run_ok({.program = "/usr/bin/head", .args = {"-c", "5"}, .stdin_text = input});
  EXPECT_EQ(partial.exit_code, 0);
  EXPECT_EQ(partial.stdout_text, input.substr(0, 5));
}

TEST(ProcessRunnerTest, OutputBeyondTheCapIsDiscardedWhileTheChildRunsOn) {
  const std::string input = pattern(1024 * 1024, 'a');
  ProcessSpec spec{.program = "/bin/cat", .stdin_text = input, .max_output_bytes = 1000};
  const ProcessResult r = run_ok(spec);
  EXPECT_EQ(r.exit_code, 0);  // cat was never blocked on a full pipe
  EXPECT_EQ(r.stdout_text, input.substr(0, 1000));
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_FALSE(r.stderr_truncated);
}

TEST(ProcessRunnerTest, TimeOutKillsTheChildAndWhatItStarted) {
  ProcessSpec spec = sh("sleep 30 & echo $!; wait");
  spec.timeout = 300ms;
  const ProcessResult r = run_ok(spec);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_FALSE(r.exit_code);
  const pid_t background = std::stoi(r.stdout_text);  // written before the kill, still captured
  EXPECT_TRUE(eventually([&] { return !alive(background); }));
}

TEST(ProcessRunnerTest, ReturnsWhenTheChildEndsEvenIfAProgramItLeftHoldsTheOutput) {
  // The background sleep inherits the output pipe, so end of file would come only with it.
  const ProcessResult r = run_ok(sh("sleep 30 & echo $!"));
  EXPECT_EQ(r.exit_code, 0);
  const pid_t background = std::stoi(r.stdout_text);
  EXPECT_TRUE(alive(background));  // the run did not wait for it
  ::kill(background, SIGKILL);
}

TEST(ProcessRunnerTest, EnvironmentOverridesReplaceInheritedValues) {
  ::setenv("TAVRIX_PROC_TEST_KEEP", "kept", 1);
  ::setenv("TAVRIX_PROC_TEST_SWAP", "old", 1);
  ProcessSpec spec{.program = "/usr/bin/env",
                   .env = {{"TAVRIX_PROC_TEST_SWAP", "new"}, {"LD_LIBRARY_PATH", "/opt/lib dir"}}};
  const ProcessResult r = run_ok(spec);
  ::unsetenv("TAVRIX_PROC_TEST_KEEP");
  ::unsetenv("TAVRIX_PROC_TEST_SWAP");
  std::vector<std::string> lines;
  std::istringstream in(r.stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("TAVRIX_PROC_TEST_") || line.starts_with("LD_LIBRARY_PATH=")) {
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"LD_LIBRARY_PATH=/opt/lib dir", "TAVRIX_PROC_TEST_KEEP=kept",
                                      "TAVRIX_PROC_TEST_SWAP=new"}));
}

TEST(ProcessRunnerTest, RunsInTheWorkingFolder) {
  testing::TempDir dir;
  ProcessSpec spec = sh("pwd");
  spec.working_dir = dir.path();
  EXPECT_EQ(run_ok(spec).stdout_text, std::filesystem::canonical(dir.path()).string() + "\n");
}

// Without a working folder of its own, a child starts in the folder that holds its program, never
// in the caller's (wherever the user started the application), whichever way it is started; a
// program named by a relative path is found from the caller's folder all the same.
TEST(ProcessRunnerTest, WithoutAWorkingFolderAChildStartsInItsProgramsFolder) {
  testing::TempDir dir;
  const std::filesystem::path programs = dir / "programs";
  const std::filesystem::path started_in = dir / "started-in";
  std::filesystem::create_directories(programs);
  std::filesystem::create_directories(started_in);
  {
    std::ofstream script(programs / "where");
    script << "#!/bin/sh\npwd\n";
  }
  std::filesystem::permissions(programs / "where", std::filesystem::perms(0755));
  const std::filesystem::path caller = std::filesystem::current_path();
  std::filesystem::current_path(started_in);
  const std::string expected = std::filesystem::canonical(programs).string() + "\n";
  for (const std::string& program :
       {(programs / "where").string(), std::string("../programs/where")}) {
    for (const OnParentExit mode : {OnParentExit::Continue, OnParentExit::Kill}) {
      SCOPED_TRACE(program);
      EXPECT_EQ(run_ok({.program = program, .on_parent_exit = mode}).stdout_text, expected);
    }
  }
  std::filesystem::current_path(caller);
}

// A program that loads code by itself gets its own folder as the dynamic loader's library path
// and no GGML_BACKEND_PATH (which names a library to load from anywhere); other variables stay,
// and a name to remove is removed even when the caller has it set.
TEST(ProcessRunnerTest, AProgramLoadsCodeOnlyFromItsOwnFolder) {
  const testing::ScopedEnv backend("GGML_BACKEND_PATH", "/tmp/libggml-planted.so");
  const testing::ScopedEnv library("LD_LIBRARY_PATH", ".:/tmp/planted");
  const testing::ScopedEnv kept("TAVRIX_PROC_TEST_KEEP", "kept");
  ProcessSpec spec{.program = "/usr/bin/env", .env = {{"LD_LIBRARY_PATH", "/elsewhere"}}};
  load_code_only_from_own_folder(spec);
  std::vector<std::string> lines;
  std::istringstream in(run_ok(spec).stdout_text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("GGML_") || line.starts_with("LD_LIBRARY_PATH=") ||
        line.starts_with("TAVRIX_PROC_TEST_")) {
      lines.push_back(line);
    }
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{"LD_LIBRARY_PATH=/usr/bin", "TAVRIX_PROC_TEST_KEEP=kept"}));

  const ProcessSpec removed{.program = "/usr/bin/env", .env_unset = {"TAVRIX_PROC_TEST_KEEP"}};
  EXPECT_EQ(run_ok(removed).stdout_text.find("TAVRIX_PROC_TEST_KEEP"), std::string::npos);
}

TEST(ProcessRunnerTest, OtherDescriptorsDoNotReachTheChild) {
  const int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  const std::string probe =
      "test -e /proc/self/fd/" + std::to_string(fd) + " && echo leaked || echo closed";
  const ProcessResult r = run_ok(sh(probe));
  ::close(fd);
  EXPECT_EQ(r.stdout_text, "closed\n");
}

TEST(ProcessRunnerTest, RefusesWhatCannotOrMustNotRun) {
  testing::TempDir dir;
  const auto plain_file = dir / "not-executable";
  std::ofstream(plain_file) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    ProcessSpec spec;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"empty program", {.program = ""}, ErrorKind::NotFound},
      {"missing program", {.program = (dir / "missing").string()}, ErrorKind::NotFound},
      {"bare name is not searched on PATH", {.program = "sh"}, ErrorKind::NotFound},
      {"not executable", {.program = plain_file.string()}, ErrorKind::Process},
      {"directory", {.program = dir.path().string()}, ErrorKind::Process},
      {"missing working folder",
       {.program = "/bin/true", .working_dir = dir / "nope"},
       ErrorKind::NotFound},
      {"NUL in argument",
       {.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
       ErrorKind::InvalidInput},
      {"= in variable name",
       {.program = "/bin/true", .env = {{"A=B", "c"}}},
       ErrorKind::InvalidInput},
      {"empty variable name",
       {.program = "/bin/true", .env = {{"", "c"}}},
       ErrorKind::InvalidInput},
      {"= in a name to remove",
       {.program = "/bin/true", .env_unset = {"A=B"}},
       ErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = SystemProcessRunner().run(c.spec);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().kind(), c.kind) << run.error().message();
    const auto child = ChildProcess::spawn(c.spec);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().kind(), c.kind);
  }
}

TEST(ProcessRunnerTest, ConcurrentRunsKeepTheirOwnStreams) {
  auto runner = system_process_runner();
  constexpr int kThreads = 8;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs(kThreads);
  for (int i = 0; i < kThreads; ++i)
    inputs.push_back(pattern(200 * 1024, static_cast<char>('a' + i)));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = runner->run({.program = "/bin/cat", .stdin_text = inputs[i]});
      if (r) outputs[i] = r->stdout_text;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(outputs[i] == inputs[i]) << "thread " << i;
}

TEST(RecordingProcessRunnerTest, RecordsCallsAndAnswersFromItsScript) {
  testing::RecordingProcessRunner runner;
  runner.push_result(ProcessResult{.exit_code = 3, .stdout_text = "first"});
  runner.push_result(std::unexpected(Error(ErrorKind::NotFound, "program not found: x")));

  const auto first = runner.run({.program = "/usr/bin/say", .args = {"hello"}});
  const auto second = runner.run({.program = "/usr/bin/open", .stdin_text = "in"});
  const auto default_answer = runner.run({.program = "/bin/ps"});
  runner.set_default_result(ProcessResult{.exit_code = 9});
  const auto new_default = runner.run({.program = "/bin/ps"});

  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->exit_code, 3);
  EXPECT_EQ(first->stdout_text, "first");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(default_answer.has_value());
  EXPECT_EQ(default_answer->exit_code, 0);
  EXPECT_EQ(new_default->exit_code, 9);

  const auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].program, "/usr/bin/say");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"hello"});
  EXPECT_EQ(calls[1].stdin_text, "in");
  EXPECT_EQ(calls[3].program, "/bin/ps");
}

TEST(ChildProcessTest, RunsUntilKilledAndIsReaped) {
  auto child = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(child.has_value()) << child.error().message();
  const pid_t pid = child->pid();
  EXPECT_TRUE(child->running());
  EXPECT_FALSE(child->wait(20ms).has_value());
  child->kill();
  EXPECT_FALSE(child->running());
  const auto ended = child->wait(std::nullopt);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->term_signal, SIGKILL);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped: no zombie left
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcessTest, ExitsOnItsOwnWithItsEnvironmentAndFolder) {
  testing::TempDir dir;
  auto child =
      ChildProcess::spawn({.program = "/bin/sh",
                           .args = {"-c", "printf %s \"$LD_LIBRARY_PATH\" > seen.txt; exit 3"},
                           .env = {{"LD_LIBRARY_PATH", "/srv/llama"}},
                           .working_dir = dir.path()});
  ASSERT_TRUE(child.has_value());
  const auto ended = child->wait(std::nullopt);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 3);
  EXPECT_FALSE(child->running());
  std::ifstream seen(dir / "seen.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(seen), {}), "/srv/llama");
}

TEST(ChildProcessTest, InputTextIsReadyWithoutAReader) {
  testing::TempDir dir;
  const std::string text = pattern(std::size_t{4} << 20, 'a');  // far beyond a pipe's buffer
  // A child that never reads its input still starts at once.
  auto idle = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}, .stdin_text = text});
  ASSERT_TRUE(idle.has_value()) << idle.error().message();
  EXPECT_TRUE(idle->running());
  idle->kill();

  auto reader = ChildProcess::spawn({.program = "/bin/sh",
                                     .args = {"-c", "cat > got.txt"},
                                     .stdin_text = text,
                                     .working_dir = dir.path()});
  ASSERT_TRUE(reader.has_value());
  const auto ended = reader->wait(std::nullopt);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->exit_code, 0);
  std::ifstream got(dir / "got.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), text);
}

TEST(ChildProcessTest, DestructionKillsAndReapsOnlyTheOwner) {
  pid_t pid = -1;
  {
    auto spawned = ChildProcess::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(spawned.has_value());
    ChildProcess owner = std::move(*spawned);
    pid = owner.pid();
    EXPECT_EQ(spawned->pid(), -1);
    spawned = ChildProcess::spawn({.program = "/bin/true"});  // the moved-from shell goes away
    EXPECT_TRUE(owner.running());
    EXPECT_TRUE(alive(pid));
  }
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A child that dies with its parent starts through fork and exec on the runner's own thread,
// and must not differ from a posix_spawn start in anything it can see: arguments, environment,
// folder, input and output, descriptors, process group, signal dispositions and mask.
TEST(ProcessRunnerTest, ChildrenThatDieWithTheParentStartLikeTheOthers) {
  testing::TempDir dir;
  // The caller ignores SIGPIPE and blocks SIGUSR1; neither may reach the child.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t usr1;
  sigset_t old_mask;
  ::sigemptyset(&usr1);
  ::sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC

  const std::string script =
      "printf 'args=%s|%s\\n' \"$1\" \"$2\"; printf 'env=%s\\n' \"$TAVRIX_SEEN\"; pwd; "
      "printf 'in=%s\\n' \"$(cat)\"; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo; "
      "grep -E '^(SigBlk|SigIgn):' /proc/self/status; "
      "set -- $(cut -d' ' -f1,5 /proc/$$/stat); [ \"$1\" = \"$2\" ] && echo own-group; "
      "echo oops >&2; exit 7";
  const ProcessSpec base_spec{.program = "/bin/sh",
                              .args = {"-c", script, "sh", "a b", ""},
                              .stdin_text = "typed",
                              .env = {{"TAVRIX_SEEN", "yes"}},
                              .working_dir = dir.path()};
  std::vector<ProcessResult> results;
  for (const OnParentExit mode : {OnParentExit::Continue, OnParentExit::Kill}) {
    ProcessSpec spec = base_spec;
    spec.on_parent_exit = mode;
    results.push_back(run_ok(spec));
  }
  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_EQ(results.size(), 2U);
  // Of the ignored signals only the standard ones count: glibc's posix_spawn leaves its own two
  // internal real-time signals (32 and 33) ignored in the child.
  for (ProcessResult& result : results) {
    std::string& out = result.stdout_text;
    const std::size_t at = out.find("SigIgn:\t");
    if (at == std::string::npos || at + 8 + 16 > out.size()) continue;
    const unsigned long long ignored = std::stoull(out.substr(at + 8, 16), nullptr, 16);
    char standard[17];
    std::snprintf(standard, sizeof standard, "%016llx", ignored & 0x7fffffffULL);
    out.replace(at + 8, 16, standard);
  }
  EXPECT_EQ(results[1].exit_code, 7);
  EXPECT_EQ(results[1].stderr_text, "oops\n");
  EXPECT_EQ(results[1].stdout_text,
            "args=a b|\nenv=yes\n" + dir.path().string() +
                "\nin=typed\n0 1 2 3 \nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
                "own-group\n");
  EXPECT_EQ(results[0].stdout_text, results[1].stdout_text);
  EXPECT_EQ(results[0].stderr_text, results[1].stderr_text);
  EXPECT_EQ(results[0].exit_code, results[1].exit_code);
}

// Start failures carry the system's error code in both kinds of start, and users are shown the
// system's own text for it.
TEST(ProcessRunnerTest, StartFailuresAreShownWithTheSystemsText) {
  testing::TempDir dir;
  const auto not_executable = dir / "not-executable";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  const auto not_a_program = dir / "not-a-program";
  std::ofstream(not_a_program) << "\x7f"
                                  "ELF but not really";
  ::chmod(not_a_program.c_str(), 0755);
  struct Case {
    const char* name;
    ProcessSpec spec;
    std::string shown;
  };
  const Case cases[] = {
      {"missing program",
       {.program = (dir / "missing").string()},
       "No such file or directory (os error 2)"},
      {"not executable", {.program = not_executable.string()}, "Permission denied (os error 13)"},
      {"directory", {.program = dir.path().string()}, "Permission denied (os error 13)"},
      {"not a program", {.program = not_a_program.string()}, "Exec format error (os error 8)"},
      {"missing working folder",
       {.program = "/bin/true", .working_dir = dir / "nope"},
       "No such file or directory (os error 2)"},
      // A malformed ProcessSpec has no system error: the runner's own text.
      {"NUL in argument",
       {.program = "/bin/echo", .args = {std::string("a\0b", 3)}},
       "argument holds a NUL byte"},
  };
  for (const auto& c : cases) {
    for (const OnParentExit mode : {OnParentExit::Continue, OnParentExit::Kill}) {
      SCOPED_TRACE(std::string(c.name) + (mode == OnParentExit::Kill ? " (fork)" : ""));
      ProcessSpec spec = c.spec;
      spec.on_parent_exit = mode;
      const auto run = SystemProcessRunner().run(spec);
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(start_error_text(run.error()), c.shown) << run.error().message();
      const auto child = ChildProcess::spawn(spec);
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(start_error_text(child.error()), c.shown) << child.error().message();
    }
  }
}

// A process that started a long-lived child is killed abruptly (SIGKILL: nothing of it runs
// afterwards). Its child dies with it when started with OnParentExit::Kill, and lives on
// otherwise. This test is the children's subreaper, so the orphans come to it and are reaped.
TEST(ChildProcessTest, KilledWithTheProcessThatStartedIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const OnParentExit mode : {OnParentExit::Kill, OnParentExit::Continue}) {
    SCOPED_TRACE(mode == OnParentExit::Kill ? "kill" : "continue");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      // The starter: starts the child from a thread that ends at once, reports its pid, and
      // waits to be killed.
      pid_t pid = -1;
      std::optional<ChildProcess> kept;
      std::thread([&] {
        auto child =
            ChildProcess::spawn({.program = "/bin/sleep", .args = {"600"}, .on_parent_exit = mode});
        if (child) {
          pid = child->pid();
          kept.emplace(std::move(*child));
        }
      }).join();
      (void)!::write(fds[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    // The thread that started it has ended; the child runs on while its starter lives.
    EXPECT_TRUE(alive(child));
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);  // not ours yet

    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    if (mode == OnParentExit::Kill) {
      std::optional<int> status;
      EXPECT_TRUE(eventually([&] {
        int raw = 0;
        if (!status && ::waitpid(child, &raw, WNOHANG) == child) status = raw;
        return status.has_value();
      }));
      ASSERT_TRUE(status);
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    } else {
      // An orphan, now this test's: it was handed over alive.
      EXPECT_TRUE(eventually([&] { return parent_of(child) == ::getpid(); }));
      EXPECT_TRUE(alive(child));
      ::kill(child, SIGKILL);
      EXPECT_EQ(::waitpid(child, nullptr, 0), child);
    }
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left behind
}

// The parent-death signal follows the thread that forked, not the process: a child started with
// OnParentExit::Kill from a thread that then ends lives on.
TEST(ChildProcessTest, OutlivesTheThreadThatStartedIt) {
  std::optional<ChildProcess> child;
  std::thread([&] {
    auto spawned = ChildProcess::spawn(
        {.program = "/bin/sleep", .args = {"600"}, .on_parent_exit = OnParentExit::Kill});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
    child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->wait(2s).has_value());  // still running
  EXPECT_TRUE(child->running());
  const pid_t pid = child->pid();
  child.reset();
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A child that ends by itself is reaped at once while its handle is kept, and the handle still
// reports how it ended.
TEST(ChildProcessTest, ReapedAsSoonAsItEnds) {
  for (const OnParentExit mode : {OnParentExit::Continue, OnParentExit::Kill}) {
    auto child = ChildProcess::spawn(
        {.program = "/bin/sh", .args = {"-c", "exit 4"}, .on_parent_exit = mode});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    const pid_t pid = child->pid();
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }))
        << "still there: a zombie waiting for its reaper";
    const auto ended = child->wait(std::nullopt);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->exit_code, 4);
    EXPECT_FALSE(child->running());
    child->kill();  // nothing to kill: the pid is never signalled again
  }
}

}  // namespace
}  // namespace tavrix::base
