// Starts real programs in a temporary folder.
#include "install/exec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32

// The folders path1 and path2 are the whole PATH and work is the current directory, so a lookup
// meets the files a test puts there and no installed programs.
class ExecTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "path1");
    fs::create_directories(root_ / "path2");
    fs::current_path(root_ / "work");
    // Read before the next line replaces it; the environment belongs to the whole test process, so
    // TearDown has to put it back.
    Process::Default()->GetEnv("PATH", &old_path_);
    Process::Default()->SetEnv("PATH",
                               (root_ / "path1").string() + ":" + (root_ / "path2").string());
  }
  void TearDown() override {
    Process::Default()->SetEnv("PATH", old_path_);
    TempDirTest::TearDown();
  }

  // A shell script that records who ran, its arguments and where its
  // standard streams lead into `log`.
  void Script(const fs::path& at, const std::string& who, bool executable = true) {
    // The streams are read first, through the shell's own process number, because inside the
    // braces standard output already leads to the log. readlink needs its full path, as PATH holds
    // the test folders alone. The final echo to standard output would reach the test's capture if
    // that stream were not null, and 7 is the status that ReportsTheExitStatus expects.
    std::ofstream(at) << "#!/bin/sh\n"
                      << "fds=$(/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                      << "{ echo " << who << "; for a in \"$@\"; do echo \"[$a]\"; done;"
                      << " echo \"$fds\";"
                      << " echo \"key=$RUN_TEST_KEY\"; pwd; } > " << (root_ / "log") << "\n"
                      << "echo visible; echo visible >&2; exit 7\n";
    fs::permissions(at, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  std::string Log() {
    // Gives the empty text when no program wrote a log, so the comparison in the test fails.
    std::ifstream in(root_ / "log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string old_path_;
};

TEST_F(ExecTest, RunsWithArgumentsEnvironmentAndNullStreams) {
  Script(root_ / "path1" / "app", "path1");
  Process::Default()->SetEnv("RUN_TEST_KEY", "k1");
  testing::internal::CaptureStdout();
  // Each blank cuts and quotes do not group: the two blanks after a give an empty argument, "b c"
  // becomes two pieces that keep their quotes, and the last blank gives one more empty argument.
  Exec(*Process::Default(), "app a  \"b c\" ");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Log(), "path1\n[a]\n[]\n[\"b]\n[c\"]\n[]\n/dev/null\n/dev/null\n/dev/null\nkey=k1\n" +
                       (root_ / "work").string() + "\n");
}

TEST_F(ExecTest, WorkingDirectoryComesBeforePath) {
  Script(root_ / "work" / "app", "work");
  Script(root_ / "path1" / "app", "path1");
  Exec(*Process::Default(), "app");
  EXPECT_EQ(Log().substr(0, 5), "work\n");
}

TEST_F(ExecTest, SkipsDirectoriesAndFilesThatCannotRun) {
  // The lookup meets a directory in work, then a file without the right to run in path1, and must
  // pass both to reach path2.
  fs::create_directories(root_ / "work" / "app");
  Script(root_ / "path1" / "app", "path1", /*executable=*/false);
  Script(root_ / "path2" / "app", "path2");
  Exec(*Process::Default(), "app");
  EXPECT_EQ(Log().substr(0, 6), "path2\n");
}

TEST_F(ExecTest, NameWithSlashIsUsedAsPathOnly) {
  fs::create_directories(root_ / "work" / "sub");
  Script(root_ / "work" / "sub" / "app", "sub");
  Script(root_ / "path1" / "app", "path1");
  Exec(*Process::Default(), "sub/app");
  EXPECT_EQ(Log().substr(0, 4), "sub\n");
  // Removed so that a log found afterwards can come only from the next command, whose folder does
  // not exist although path1 has an app.
  fs::remove(root_ / "log");
  Exec(*Process::Default(), "nothere/app");
  EXPECT_FALSE(fs::exists(root_ / "log"));
}

TEST_F(ExecTest, NothingStartsForEmptyOrUnknownCommands) {
  Script(root_ / "path1" / "app", "path1");
  // path1 has an app that would leave a log if started. " app" begins with an empty piece, and a
  // tab does not cut, so "app\tx" is one name that no file has.
  for (const char* scmd : {"", " app", "missing", "app\tx"}) {
    Exec(*Process::Default(), scmd);
    EXPECT_FALSE(fs::exists(root_ / "log")) << scmd;
  }
}

TEST_F(ExecTest, ReportsTheExitStatus) {
  Script(root_ / "path1" / "app", "path1");
  int status = 0;
  EXPECT_TRUE(RunProgram(*Process::Default(), "app", {}, &status).ok());
  EXPECT_EQ(status, 7);
}

TEST_F(ExecTest, SaysWhyNothingStarted) {
  Script(root_ / "path1" / "locked", "locked", /*executable=*/false);
  // The file exists and may be run, so it passes the lookup; starting it fails because its
  // interpreter is missing, which the system reports as a missing file.
  std::ofstream(root_ / "path2" / "broken") << "#!/nonexistent/interpreter\n";
  fs::permissions(root_ / "path2" / "broken", fs::perms::owner_all);
  const std::string path1 = (root_ / "path1").string(), path2 = (root_ / "path2").string();
  const struct {
    const char* scmd;
    std::string why;  // empty: nothing to start, nothing wrong
  } cases[] = {
      {"", ""},
      {" app", ""},
      {"missing", "missing: not found"},
      {"sub/missing x", "sub/missing: not found"},
      {"locked", path1 + "/locked: not executable"},
      {"broken", path2 + "/broken: No such file or directory"},
  };
  for (const auto& c : cases) {
    const Status status = Exec(*Process::Default(), c.scmd);
    EXPECT_EQ(status.ok(), c.why.empty()) << c.scmd;
    EXPECT_EQ(status.message(), c.why) << c.scmd;
  }
}

#else  // _WIN32

// The Windows twins start record_args.exe, built beside the tests, copied
// into the folders as app.exe: found through PATHEXT, PATH and the working
// directory, it writes what it received.
class ExecTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* dir : {"work", "path1", "path2"}) fs::create_directories(root_ / dir);
    fs::current_path(root_ / "work");
    Process& p = *Process::Default();
    p.GetEnv("PATH", &old_path_);
    p.SetEnv("PATH", (root_ / "path1").string() + ";" + (root_ / "path2").string());
    // Set to a fixed list, so that finding app.exe from "app" does not depend on the machine.
    p.SetEnv("PATHEXT", ".COM;.EXE");
    p.SetEnv("RECORD_LOG", (root_ / "log").string());
  }
  void TearDown() override {
    Process::Default()->SetEnv("PATH", old_path_);
    TempDirTest::TearDown();
  }

  static fs::path Recorder() {
    wchar_t buf[4096];
    // A null module handle asks for the path of the running test program; the recorder lies in the
    // same folder.
    GetModuleFileNameW(nullptr, buf, 4096);
    return fs::path(buf).parent_path() / "record_args.exe";
  }

  void App(const fs::path& folder) { fs::copy_file(Recorder(), folder / "app.exe"); }

  std::string Log() {
    std::ifstream in(root_ / "log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string old_path_;
};

TEST_F(ExecTest, RunsWithArgumentsEnvironmentAndNullHandles) {
  App(root_ / "path1");
  Process::Default()->SetEnv("RUN_TEST_KEY", "k1");
  // Windows hands a program one command line, not a list, so the empty piece, the lone quotes and
  // the backslash before a quote must be escaped such that the program splits them back unchanged.
  // The last piece checks text beyond ASCII.
  Exec(*Process::Default(), "app a  \"b c\" x\\\" \u65e5\u672c");
  EXPECT_EQ(Log(),
            "path1\n[a]\n[]\n[\"b]\n[c\"]\n[x\\\"]\n[\u65e5\u672c]\nchar\nchar\nchar\nkey=k1\n" +
                (root_ / "work").string() + "\n");
}

TEST_F(ExecTest, WorkingDirectoryComesBeforePath) {
  App(root_ / "work");
  App(root_ / "path1");
  Exec(*Process::Default(), "app");
  EXPECT_EQ(Log().substr(0, 5), "work\n");
}

TEST_F(ExecTest, SkipsDirectoriesAndFindsByExtension) {
  // A directory named app.exe in work must not hide the program in path2, whether the extension
  // comes from PATHEXT or stands in the command.
  fs::create_directories(root_ / "work" / "app.exe");
  App(root_ / "path2");
  Exec(*Process::Default(), "app");
  EXPECT_EQ(Log().substr(0, 6), "path2\n");
  fs::remove(root_ / "log");
  Exec(*Process::Default(), "app.exe");
  EXPECT_EQ(Log().substr(0, 6), "path2\n");
}

TEST_F(ExecTest, ReportsTheExitStatus) {
  App(root_ / "path1");
  int status = 0;
  EXPECT_TRUE(RunProgram(*Process::Default(), "app", {}, &status).ok());
  EXPECT_EQ(status, 7);
}

TEST_F(ExecTest, SaysWhyNothingStarted) {
  // Not a program: the system's own reason, asked for at run time.
  std::ofstream(root_ / "path1" / "bad.exe") << "not a program";
  const Status missing = Exec(*Process::Default(), "missing");
  EXPECT_EQ(missing.message(), "missing: not found");
  const Status bad = Exec(*Process::Default(), "bad");
  EXPECT_FALSE(bad.ok());
  // rfind from position 0 tests for a prefix; the rest is the system's own text, which can vary
  // with its language.
  EXPECT_EQ(bad.message().rfind((root_ / "path1" / "bad.exe").string() + ": ", 0), 0u)
      << bad.message();
  EXPECT_TRUE(Exec(*Process::Default(), "").ok());
}

#endif  // _WIN32

}  // namespace
