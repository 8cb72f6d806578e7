/*
 * Tests ludra::proc::run, which starts a child from an argv and Options and returns either an
 * Outcome or an error when the child cannot start. The tests cover exit and signal texts, merged
 * or separate standard error, time limits and stop tokens, output caps that keep the head or the
 * tail, start failures, working folder and environment, credential filtering, standard input,
 * inherited descriptors and signal state, and the PATH search of look_path. Some tests change
 * process-wide environment or signal state and put it back before they end.
 */
#include "base/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace ludra::proc {
namespace {

using namespace std::chrono_literals;

// A start failure is recorded as a non-fatal failure naming the last argument. A default Outcome
// comes back, so the caller's checks still run and fail on its empty fields instead of reading an
// absent value.
Outcome must_run(const std::vector<std::string>& argv, const Options& opts = {}) {
  auto got = run(argv, opts);
  EXPECT_TRUE(got) << argv.back() << ": " << (got ? "" : got.error().message);
  return got ? *got : Outcome{};
}

TEST(ProcTest, ExitStatusesAndTheirTexts) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    int exit_status;
    int signal;
    std::string text;
  };
  // In sh, "$$" is the shell's own pid, so the shell kills itself. A child ended by a signal
  // reports exit_status -1, the signal number, and "signal: " followed by the signal's name.
  const Case cases[] = {
      {{"echo", "hello", "world"}, "hello world\n", 0, 0, "exit status 0"},
      {{"sh", "-c", "echo partial; exit 3"}, "partial\n", 3, 0, "exit status 3"},
      {{"sh", "-c", "kill -TERM $$"}, "", -1, SIGTERM, "signal: terminated"},
      {{"/bin/sh", "-c", "kill -KILL $$"}, "", -1, SIGKILL, "signal: killed"},
  };
  for (const auto& c : cases) {
    Outcome o = must_run(c.argv);
    EXPECT_EQ(o.output, c.output) << c.argv.back();
    EXPECT_EQ(o.exit_status, c.exit_status) << c.argv.back();
    EXPECT_EQ(o.signal, c.signal) << c.argv.back();
    EXPECT_EQ(o.status_text(), c.text) << c.argv.back();
    EXPECT_EQ(o.success(), c.exit_status == 0);
    EXPECT_FALSE(o.timed_out || o.cancelled);
  }
}

TEST(ProcTest, StatusTextsOfSignals) {
  // core_dumped appends " (core dumped)" to the text. A number with no known name, like 64, reads
  // "signal 64".
  Outcome segv{.exit_status = -1, .signal = SIGSEGV, .core_dumped = true};
  EXPECT_EQ(segv.status_text(), "signal: segmentation fault (core dumped)");
  EXPECT_EQ(signal_text(SIGINT), "interrupt");
  EXPECT_EQ(signal_text(SIGPIPE), "broken pipe");
  EXPECT_EQ(signal_text(64), "signal 64");
}

TEST(ProcTest, StandardErrorMergedOrApart) {
  const std::vector<std::string> argv = {"sh", "-c", "echo out; echo err >&2; echo out2"};
  // By default standard error goes into output in the order it was written, and errors stays
  // empty.
  Outcome merged = must_run(argv);
  EXPECT_EQ(merged.output, "out\nerr\nout2\n");
  EXPECT_EQ(merged.errors, "");

  Outcome apart = must_run(argv, {.merge_stderr = false});
  EXPECT_EQ(apart.output, "out\nout2\n");
  EXPECT_EQ(apart.errors, "err\n");
}

TEST(ProcTest, TimeLimitKillsTheWholeGroup) {
  // The background sleep holds the output pipe: the run can only end if it dies too.
  // A writer that never pauses must not keep the reader from noticing the deadline.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"sleep", "30"}, {"sh", "-c", "sleep 30 & wait"}, {"yes"}}) {
    // Each case outlives the 200 ms limit. The run must end with timed_out, a SIGKILL text and at
    // most 100 bytes kept, even while "yes" writes without pause.
    Outcome o = must_run(argv, {.timeout = 200ms, .output_cap = 100});
    EXPECT_TRUE(o.timed_out) << argv.back();
    EXPECT_FALSE(o.cancelled);
    EXPECT_EQ(o.exit_status, -1);
    EXPECT_EQ(o.status_text(), "signal: killed");
    EXPECT_LE(o.output.size(), 100u);
  }
}

TEST(ProcTest, StopTokenCancels) {
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  // A stop request is reported as cancelled, not timed_out, and the child is still killed with
  // SIGKILL.
  Outcome o = must_run({"sh", "-c", "sleep 30 & wait"}, {.stop = src.get_token()});
  EXPECT_TRUE(o.cancelled);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.status_text(), "signal: killed");

  // Stopped before the start: the child is killed at once.
  Outcome early = must_run({"sleep", "30"}, {.stop = src.get_token()});
  EXPECT_TRUE(early.cancelled);
}

TEST(ProcTest, OutputCapKeepsTheHeadAndDrainsTheRest) {
  // 5 MB would block a writer whose pipe is not drained; a drained one exits normally.
  Outcome big = must_run({"head", "-c", "5000000", "/dev/zero"}, {.output_cap = 1000});
  // Exit status 0 shows the writer was never blocked. Only the first 1000 bytes are kept, and the
  // cut is flagged.
  EXPECT_EQ(big.exit_status, 0);
  EXPECT_EQ(big.output, std::string(1000, '\0'));
  EXPECT_TRUE(big.output_truncated);

  // Without a cap set, all 5,000,000 bytes are kept.
  Outcome whole = must_run({"head", "-c", "5000000", "/dev/zero"});
  EXPECT_EQ(whole.output.size(), 5000000u);
  EXPECT_FALSE(whole.output_truncated);

  // The cap applies to each stream on its own: stderr's 300,000 bytes are cut to 10, while
  // stdout's 5 bytes stay whole and unflagged.
  Outcome apart = must_run({"sh", "-c", "head -c 300000 /dev/zero >&2; echo done"},
                           {.output_cap = 10, .merge_stderr = false});
  EXPECT_EQ(apart.output, "done\n");
  EXPECT_EQ(apart.errors.size(), 10u);
  EXPECT_TRUE(apart.errors_truncated);
  EXPECT_FALSE(apart.output_truncated);
}

TEST(ProcTest, OutputCapCanKeepTheTail) {
  // 200,000 numbered lines: only the end must survive, whole and in order.
  Outcome o = must_run({"seq", "1", "200000"}, {.output_cap = 14, .keep_tail = true});
  EXPECT_EQ(o.exit_status, 0);
  EXPECT_EQ(o.output, "199999\n200000\n");
  EXPECT_TRUE(o.output_truncated);

  Outcome small = must_run({"echo", "hi"}, {.output_cap = 14, .keep_tail = true});
  EXPECT_EQ(small.output, "hi\n");
  EXPECT_FALSE(small.output_truncated);
}

TEST(ProcTest, StartFailuresAreErrors) {
  struct Case {
    std::vector<std::string> argv;
    Options opts;
    std::string want;
  };
  // A bare name is searched in PATH; an explicit path fails at fork/exec; a bad folder fails at
  // chdir; an empty argv gets "exec: no command".
  const Case cases[] = {
      {{"no-such-program-here"},
       {},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, {}, "fork/exec /nonexistent/prog: no such file or directory"},
      {{"pwd"}, {.dir = "/nonexistent-dir"}, "chdir /nonexistent-dir: no such file or directory"},
      {{}, {}, "exec: no command"},
  };
  for (const auto& c : cases) {
    auto got = run(c.argv, c.opts);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ProcTest, WorkingFolderAndEnvironment) {
  {
    ludra::testing::TempDir dir("ludra-proc");
    Outcome pwd = must_run({"pwd"}, {.dir = dir.path()});
    EXPECT_EQ(pwd.output, dir.path() + "\n");
  }

  // A given env replaces the environment exactly and in order. An empty vector gives an empty
  // environment, while leaving env unset inherits ours.
  Outcome exact = must_run({"env"}, {.env = std::vector<std::string>{"FOO=bar", "A=b c"}});
  EXPECT_EQ(exact.output, "FOO=bar\nA=b c\n");
  Outcome none = must_run({"env"}, {.env = std::vector<std::string>{}});
  EXPECT_EQ(none.output, "");
  Outcome inherited = must_run({"env"});
  EXPECT_NE(inherited.output.find("PATH="), std::string::npos);
}

// Children run code a model wrote: the coordinator's token stays with us, the rest is inherited.
TEST(ProcTest, InheritedEnvironmentLeavesTheCoordinatorsCredentialsOut) {
  ludra::testing::ScopedEnv env;
  env.Set("LUDRA_TOKEN", "ldr_secret-1");
  env.Set("TORVIK_TOKEN", "ldr_secret-2");
  env.Set("LUDRA_TOKEN_HINT", "kept");  // only the exact names are credentials
  env.Set("LUDRA_COORDINATOR", "http://c:7000");
  // bash -lc starts a login shell, and the tokens must not show up there either.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"env"}, std::vector<std::string>{"bash", "-lc", "env"}}) {
    Outcome o = must_run(argv);
    EXPECT_EQ(o.output.find("ldr_secret"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("LUDRA_TOKEN_HINT=kept\n"), std::string::npos) << o.output;
    EXPECT_NE(o.output.find("LUDRA_COORDINATOR=http://c:7000\n"), std::string::npos);
    EXPECT_NE(o.output.find("PATH="), std::string::npos);
  }
  // An exact environment is the caller's to choose.
  Outcome exact = must_run({"env"}, {.env = std::vector<std::string>{"LUDRA_TOKEN=given"}});
  EXPECT_EQ(exact.output, "LUDRA_TOKEN=given\n");

  // Only entries named exactly LUDRA_TOKEN or TORVIK_TOKEN and followed by "=" count, matched
  // case-sensitively. A bare name without "=" does not count.
  struct Case {
    std::string entry;
    bool credential;
  } cases[] = {{"LUDRA_TOKEN=x", true},   {"TORVIK_TOKEN=", true},   {"LUDRA_TOKEN", false},
               {"LUDRA_TOKENS=x", false}, {"XLUDRA_TOKEN=x", false}, {"ludra_token=x", false}};
  for (const auto& c : cases) EXPECT_EQ(IsCredentialEntry(c.entry), c.credential) << c.entry;
}

TEST(ProcTest, StandardInput) {
  EXPECT_EQ(must_run({"cat"}).output, "");  // /dev/null: ends at once
  EXPECT_EQ(must_run({"cat"}, {.stdin_data = "line\n"}).output, "line\n");
  EXPECT_EQ(must_run({"cat"}, {.stdin_data = ""}).output, "");
  // The 3,000,000 bytes are far more than a pipe holds, so input must be fed while output is
  // drained. The 'y' at 1234 checks that order is kept.
  std::string big(3000000, 'x');
  big[1234] = 'y';
  EXPECT_EQ(must_run({"cat"}, {.stdin_data = big}).output, big);
  // A child that never reads its input: the unread rest is dropped, no SIGPIPE ends us.
  EXPECT_EQ(must_run({"true"}, {.stdin_data = big}).exit_status, 0);
}

TEST(ProcTest, ChildGetsOnlyItsStandardDescriptors) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 0);
  // "$$" makes ls list the shell's descriptors. Exactly 0, 1 and 2 must appear, both with the
  // default pipes and with separate stderr and fed stdin.
  const std::vector<std::string> argv = {"sh", "-c", "ls /proc/$$/fd"};
  EXPECT_EQ(must_run(argv).output, "0\n1\n2\n");
  EXPECT_EQ(must_run(argv, {.merge_stderr = false, .stdin_data = "x"}).output, "0\n1\n2\n");
  ::close(leaky);
}

TEST(ProcTest, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // We ignore SIGPIPE and block SIGTERM; the child must do neither.
  struct sigaction ignore = {}, old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  // The old SIGPIPE action and signal mask are saved so they can be restored. Only EXPECTs follow,
  // so the restore at the end always runs.
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  // A child that inherited the ignored SIGPIPE would see yes exit with an error instead of dying
  // of the signal.
  Outcome pipe = must_run({"bash", "-c", "yes | head -c 1 >/dev/null; echo ${PIPESTATUS[0]}"});
  EXPECT_EQ(pipe.output, "141\n");  // 128 + SIGPIPE: yes died of the signal
  // A child that inherited the blocked SIGTERM would survive the kill and print "survived".
  Outcome killed = must_run({"sh", "-c", "kill -TERM $$; echo survived"});
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.output, "");

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
}

TEST(ProcTest, LookPath) {
  // A bare name resolves to an absolute path; an absolute name comes back as given when it is
  // executable.
  auto sh = look_path("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(sh->ends_with("/sh"));
  EXPECT_EQ(look_path("/bin/sh").value_or(""), "/bin/sh");

  struct Case {
    std::string name, want;
  };
  // A non-executable file and a folder give "permission denied". A missing absolute path reports
  // the stat error inside the message.
  const Case cases[] = {
      {"", "exec: \"\": executable file not found in $PATH"},
      {"no-such-program-here",
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {"/etc/passwd", "exec: \"/etc/passwd\": permission denied"},
      {"/", "exec: \"/\": permission denied"},
      {"/nonexistent/x",
       "exec: \"/nonexistent/x\": stat /nonexistent/x: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = look_path(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(ProcTest, LookPathWalksPathInOrder) {
  ludra::testing::TempDir tmp("ludra-path");
  const std::string& dir = tmp.path();
  std::string prog = dir + "/ludra-probe";
  ::close(::open(prog.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0755));

  // No other thread runs here, so changing our environment is safe.
  ludra::testing::ScopedEnv env;
  // The missing first entry is skipped. The result equals prog although the entry ends in "/", so
  // the joined path has no doubled slash.
  env.Set("PATH", "/nonexistent:" + dir + "/");
  EXPECT_EQ(look_path("ludra-probe").value_or("not found"), prog);
  env.Set("PATH", "");
  EXPECT_FALSE(look_path("ludra-probe"));
  ::chmod(prog.c_str(), 0644);
  env.Set("PATH", dir);
  EXPECT_FALSE(look_path("ludra-probe"));  // not executable
}

}  // namespace
}  // namespace ludra::proc
