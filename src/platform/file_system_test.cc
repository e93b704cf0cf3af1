// The real file system in temporary folders: replacement, reading, folders.
#include "platform/file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/replacement_names.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/win32_text.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#endif

namespace fs = std::filesystem;

namespace {

// An absent file reads as an empty string, just like an empty one, so only a comparison with
// non-empty text proves that the file exists. Binary mode keeps Windows from translating line
// ends.
std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes past the FileSystem under test. The unnamed stream is closed at the end of the statement,
// so no open handle of the test's is left to disturb a later replacement.
void Write(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// Names that start with a dot are counted too, so a new file that was not cleaned up shows in the
// number.
size_t EntriesIn(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The tests name files relative to the current folder and count the entries of root_, so both must
// be the same folder.
class FileSystemTest : public TempDirTest {
 protected:
  // Runs a replacement from start to commit and returns the first failure. When WriteAt fails,
  // `file` is dropped uncommitted on return, which also removes the new file.
  Status Replace(const std::string& target, const std::string& data,
                 ReplaceOptions options = ReplaceOptions{}) {
    std::unique_ptr<ReplacementFile> file;
    Status st = fs_.CreateReplacement(target, options, &file);
    if (!st.ok()) return st;
    st = file->WriteAt(0, data);
    return st.ok() ? file->Commit() : st;
  }

  FileSystem& fs_ = *FileSystem::Default();
};

// The accepted form is two decimal numbers that fit 32 bits, then optionally a token of exactly
// eight lower-case hex digits. In ".launcher-1-12345678.part" the eight digits are therefore the
// second number, not a token.
TEST(ReplacementNameTest, RecognisesOnlyItsOwnForm) {
  EXPECT_TRUE(IsReplacementName(ReplacementName(123, 7, "0a1b2c3d")));
  EXPECT_EQ(ReplacementName(123, 7, "0a1b2c3d"), ".launcher-123-7-0a1b2c3d.part");
  for (const char* name : {".launcher-1-2.part", ".launcher-40000-0.part",
                           ".launcher-1-2-deadbeef.part", ".launcher-1-12345678.part"}) {
    EXPECT_TRUE(IsReplacementName(name)) << name;
  }
  // Near misses, each breaking one part of the form. 4294967296 is 2^32, one more than the largest
  // number accepted, and the "3" in ".launcher-1-2-3.part" is too short for a token.
  for (const char* name :
       {"launcher-1-2.part", ".launcher-1-2.part.bak", ".launcher--2.part", ".launcher-1-.part",
        ".launcher-1.part", ".launcher-a-2.part", ".launcher-1-2-3.part", "app.zip",
        ".launcher-99999999999-2.part", ".launcher-4294967296-2.part",
        ".launcher-1-2-DEADBEEF.part", ".launcher-1-2-deadbeefa.part",
        ".launcher-1-2-xyzxyzxy.part", ".launcher-1--deadbeef.part"}) {
    EXPECT_FALSE(IsReplacementName(name)) << name;
  }
  long pid = 0;
  std::string token;
  ASSERT_TRUE(ReplacementOwner(ReplacementName(4012, 1u << 30, "00ff00ff"), &pid, &token));
  EXPECT_EQ(pid, 4012);
  EXPECT_EQ(token, "00ff00ff");
  // The largest process id still parses. Where long has 32 bits, as on Windows, it comes back as
  // -1, so the check compares it as an unsigned 32-bit value.
  ASSERT_TRUE(ReplacementOwner(".launcher-4294967295-0.part", &pid, &token));
  EXPECT_EQ(static_cast<uint32_t>(pid), 4294967295u);
  EXPECT_EQ(token, "");  // an earlier version's name
  EXPECT_EQ(ProcessToken().size(), 8u);
  EXPECT_TRUE(IsReplacementName(ReplacementName(1, 1, ProcessToken())));
}

// A file of this process's id that this run did not make is an ended run's,
// however the id's process looks now (Wine hands an ended process's id to
// the next at once); another id's is left while its writer runs.
TEST(IsLeftoverTest, Table) {
  const struct {
    const char* name;
    long pid;
    std::string token;
    bool writer_runs, want;
  } cases[] = {
      {"this run's own", 264, "aaaaaaaa", true, false},
      {"an ended run's, same id", 264, "bbbbbbbb", true, true},
      {"an earlier version's, same id", 264, "", true, true},
      {"another live launcher's", 300, "cccccccc", true, false},
      {"an ended launcher's", 300, "cccccccc", false, true},
  };
  // For the process's own id the token alone decides: with id 264, "bbbbbbbb" differs from
  // "aaaaaaaa", so the file is a leftover even though writer_runs is true. The callback must be
  // asked for other ids and for those only, which `asked` checks.
  for (const auto& c : cases) {
    bool asked = false;
    EXPECT_EQ(IsLeftover(c.pid, c.token, 264, "aaaaaaaa",
                         [&] {
                           asked = true;
                           return c.writer_runs;
                         }),
              c.want)
        << c.name;
    EXPECT_EQ(asked, c.pid != 264) << c.name;
  }
}

// A sharing violation is waited out for attempts 0 to 5 and leads to moving the target aside at
// attempt 6. The other two hold errors move it aside at once, since waiting would not end them,
// and unrelated errors fail without a retry.
TEST(AfterRenameOverFailureTest, Table) {
  const struct {
    unsigned long error;
    int attempt;
    AfterRenameFailure then;
  } cases[] = {
      {kSharingViolation, 0, AfterRenameFailure::kWaitAndRetry},  // held for a moment
      {kSharingViolation, 5, AfterRenameFailure::kWaitAndRetry},
      {kSharingViolation, 6, AfterRenameFailure::kMoveAside},  // held on
      {kAccessDenied, 0, AfterRenameFailure::kMoveAside},      // a running program
      {kUserMappedFile, 0, AfterRenameFailure::kMoveAside},
      {3, 0, AfterRenameFailure::kFail},    // path not found
      {112, 0, AfterRenameFailure::kFail},  // disk full
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AfterRenameOverFailure(c.error, c.attempt), c.then) << c.error << " " << c.attempt;
  }
  // Moving the target aside: only a hold without delete sharing is waited for.
  EXPECT_TRUE(RetryMoveAside(kSharingViolation, 0));
  // The same bound as above: attempt 5 is the last that waits.
  EXPECT_TRUE(RetryMoveAside(kSharingViolation, 5));
  EXPECT_FALSE(RetryMoveAside(kSharingViolation, 6));
  EXPECT_FALSE(RetryMoveAside(kAccessDenied, 0));
}

TEST_F(FileSystemTest, ReplacementAppearsOnlyOnCommit) {
  Write("t.txt", "old");
  std::unique_ptr<ReplacementFile> file;
  ASSERT_TRUE(fs_.CreateReplacement("t.txt", ReplaceOptions{}, &file).ok());
  // Written back to front, to show that WriteAt goes by offset and not by the order of calls:
  // "DEF" fills bytes 3 to 5, then "abc" bytes 0 to 2.
  ASSERT_TRUE(file->WriteAt(3, "DEF").ok());
  ASSERT_TRUE(file->WriteAt(0, "abc").ok());
  EXPECT_EQ(Read("t.txt"), "old");
  // The target and the new file, which lies in the same folder until Commit moves it over the
  // target.
  EXPECT_EQ(EntriesIn(root_), 2u);
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(Read("t.txt"), "abcDEF");
  EXPECT_EQ(EntriesIn(root_), 1u);
}

// The inner scope drops the file without Commit, and that alone must remove it; no Discard is
// called.
TEST_F(FileSystemTest, AbandonedReplacementLeavesTheTargetAndNoFile) {
  Write("t.txt", "old");
  {
    std::unique_ptr<ReplacementFile> file;
    ASSERT_TRUE(fs_.CreateReplacement("t.txt", ReplaceOptions{}, &file).ok());
    ASSERT_TRUE(file->WriteAt(0, "new").ok());
  }
  EXPECT_EQ(Read("t.txt"), "old");
  EXPECT_EQ(EntriesIn(root_), 1u);
}

// The wanted texts are compared as prefixes, because the reason for a missing folder is the
// system's own and differs between platforms. "dir/" must come back with its slash, as the caller
// spelled it.
TEST_F(FileSystemTest, RefusedTargets) {
  fs::create_directory("dir");
  const struct {
    const char* target;
    const char* want;
  } cases[] = {
      {"dir", "open dir: is a directory"},
      {"dir/", "open dir/: is a directory"},
      {"missing/t.txt", "open missing/t.txt: "},
  };
  for (const auto& c : cases) {
    const Status st = Replace(c.target, "x");
    EXPECT_TRUE(st.message().starts_with(c.want)) << c.target << ": " << st.message();
  }
}

// The size limit is inclusive: five bytes pass with a limit of 5 and fail with 4. The failing call
// must also empty `contents`, which still holds "12345" from the call before.
TEST_F(FileSystemTest, ReadFileRefusesFoldersAndTooLargeFiles) {
  Write("small.txt", "12345");
  fs::create_directory("dir");
  std::string contents = "stale";
  EXPECT_TRUE(fs_.ReadFile("small.txt", 5, &contents).ok());
  EXPECT_EQ(contents, "12345");
  EXPECT_FALSE(fs_.ReadFile("small.txt", 4, &contents).ok());
  EXPECT_EQ(contents, "");
  EXPECT_FALSE(fs_.ReadFile("dir", 100, &contents).ok());
  EXPECT_FALSE(fs_.ReadFile("missing", 100, &contents).ok());
}

// A new file kept under a fixed name outlives its writer, is continued by
// the next one with its content, and is never taken while a writer holds it.
TEST_F(FileSystemTest, KeptFileIsContinuedAndHeldByOneWriterAtATime) {
  Write("t.txt", "old");
  ReplaceOptions resume;
  // Not of the numbered form that IsReplacementName accepts, since "resume" stands where the
  // process id would be.
  resume.resume_name = ".launcher-resume-k.part";
  std::unique_ptr<ReplacementFile> none;
  // Resuming never falls back to a fresh file; without a kept one it fails.
  EXPECT_FALSE(fs_.CreateReplacement("t.txt", resume, &none).ok());  // nothing kept yet
  {
    std::unique_ptr<ReplacementFile> file;
    ASSERT_TRUE(fs_.CreateReplacement("t.txt", ReplaceOptions{}, &file).ok());
    ASSERT_TRUE(file->WriteAt(0, "abc").ok());
    ASSERT_TRUE(file->KeepAs(".launcher-resume-k.part").ok());
    // The open file goes on under its new name, so these bytes join the "abc" written before
    // KeepAs.
    ASSERT_TRUE(file->WriteAt(3, "def").ok());
    ASSERT_TRUE(file->Flush().ok());
    // Held: neither continued by another writer, nor removed, nor replaced.
    std::unique_ptr<ReplacementFile> other;
    EXPECT_TRUE(fs_.CreateReplacement("t.txt", resume, &other).code() == StatusCode::kInUse);
    EXPECT_TRUE(fs_.Remove(".launcher-resume-k.part").code() == StatusCode::kInUse);
    // The refused KeepAs leaves this file under its old name and unkept, so the end of the scope
    // removes it.
    std::unique_ptr<ReplacementFile> second;
    ASSERT_TRUE(fs_.CreateReplacement("t.txt", ReplaceOptions{}, &second).ok());
    EXPECT_TRUE(second->KeepAs(".launcher-resume-k.part").code() == StatusCode::kInUse);
  }
  // Keeping is not committing: the target still has its old content, while both writes are in the
  // kept file.
  EXPECT_EQ(Read("t.txt"), "old");
  EXPECT_EQ(Read(".launcher-resume-k.part"), "abcdef");
  EXPECT_EQ(EntriesIn(root_), 2u);  // the other new files are gone
  {
    std::unique_ptr<ReplacementFile> file;
    ASSERT_TRUE(fs_.CreateReplacement("t.txt", resume, &file).ok());
    // The buffer is larger than what is left. From offset 2 of the six bytes "abcdef" only four
    // remain, so `got` is 4 and not 8.
    char buf[8];
    size_t got = 0;
    ASSERT_TRUE(file->ReadAt(2, buf, sizeof buf, &got).ok());
    EXPECT_EQ(std::string(buf, got), "cdef");
    // Cuts "abcdef" to "abcd", so that the "!" written at offset 4 becomes the last byte.
    ASSERT_TRUE(file->SetLength(4).ok());
    ASSERT_TRUE(file->WriteAt(4, "!").ok());
    ASSERT_TRUE(file->Commit().ok());
  }
  EXPECT_EQ(Read("t.txt"), "abcd!");
  // Commit moved the kept file itself over the target, so its fixed name is gone from the folder.
  EXPECT_EQ(EntriesIn(root_), 1u);
  // Discarded, nothing is kept.
  {
    std::unique_ptr<ReplacementFile> file;
    ASSERT_TRUE(fs_.CreateReplacement("t.txt", ReplaceOptions{}, &file).ok());
    ASSERT_TRUE(file->KeepAs(".launcher-resume-k.part").ok());
    // Discard overrides the earlier KeepAs; without it the end of the scope would leave the file
    // in place.
    file->Discard();
  }
  EXPECT_EQ(EntriesIn(root_), 1u);
  // A file left by an ended writer is taken over.
  Write(".launcher-resume-k.part", "stale");
  {
    std::unique_ptr<ReplacementFile> file;
    ASSERT_TRUE(fs_.CreateReplacement("t.txt", ReplaceOptions{}, &file).ok());
    ASSERT_TRUE(file->WriteAt(0, "fresh").ok());
    ASSERT_TRUE(file->KeepAs(".launcher-resume-k.part").ok());
  }
  // The old file is replaced as a whole. Nothing of "stale" is mixed into the new content.
  EXPECT_EQ(Read(".launcher-resume-k.part"), "fresh");
  EXPECT_TRUE(fs_.Remove(".launcher-resume-k.part").ok());
  fs::create_directory("empty");
  EXPECT_TRUE(fs_.Remove("empty").ok());
  EXPECT_EQ(EntriesIn(root_), 1u);
  std::vector<std::string> names;
  ASSERT_TRUE(fs_.ListFolder(".", 10, &names).ok());
  EXPECT_EQ(names, std::vector<std::string>{"t.txt"});
}

TEST_F(FileSystemTest, MakeDirsMakesEveryMissingParent) {
  ASSERT_TRUE(fs_.MakeDirs("a/b/c", 0777).ok());
  EXPECT_TRUE(fs::is_directory("a/b/c"));
  // Directories that exist already are no error, so a repeated call succeeds.
  ASSERT_TRUE(fs_.MakeDirs("a/b/c", 0777).ok());
  Write("a/file", "x");
  // A file in the middle of the path cannot be passed through, and MakeDirs must not replace it.
  EXPECT_FALSE(fs_.MakeDirs("a/file/d", 0777).ok());
}

#ifndef _WIN32

// The replacement must land on the file behind the link. Moving the new file over the link's own
// name would turn "his.json" into a regular file and leave "shared/his.json" old.
TEST_F(FileSystemTest, ReplacementKeepsModeAndLink) {
  fs::create_directory("shared");
  Write("shared/his.json", "old");
  ::chmod("shared/his.json", 0640);
  fs::create_symlink("shared/his.json", "his.json");
  ASSERT_TRUE(Replace("his.json", "new").ok());
  EXPECT_TRUE(fs::is_symlink("his.json"));
  EXPECT_EQ(Read("shared/his.json"), "new");
  struct stat st;
  ASSERT_EQ(::stat("shared/his.json", &st), 0);
  // The mask drops the file type and keeps the permission and set-ID bits. 0640 was set on the old
  // file, so the new one took it over.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // An entry's mode from an archive applies instead, always owner-writable.
  ASSERT_TRUE(Replace("shared/his.json", "x", ReplaceOptions{0555, false}).ok());
  // 0555 has no write bit, so the 0200 found here was added for the owner, while the three execute
  // bits of the requested mode remain.
  ASSERT_EQ(::stat("shared/his.json", &st), 0);
  EXPECT_EQ(st.st_mode & 0200, 0200u);
  EXPECT_EQ(st.st_mode & 0111, 0111u);
}

// Must hold for root as well, whom the system would let write the file: it is the missing owner's
// write bit that decides.
TEST_F(FileSystemTest, ReadOnlyTargetIsRefused) {
  Write("ro.txt", "old");
  ::chmod("ro.txt", 0444);
  EXPECT_EQ(Replace("ro.txt", "x").message(), "open ro.txt: Permission denied");
  EXPECT_EQ(Read("ro.txt"), "old");
}

// Runs `body` as an ordinary user when the tests run as root (who may create
// files in any folder); returns whether it succeeded.
bool AsPlainUser(const std::function<bool()>& body) {
  if (::geteuid() != 0) return body();
  // Giving up root cannot be undone, so it happens in a child process. Only the exit status comes
  // back: a failed EXPECT inside `body` would not reach the parent, which is why `body` returns a
  // bool.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, because after setuid the process has no right left to change it.
    const bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && body();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// User 65534 owns both the folder and the file but may not add names to the folder, as mode 0555
// lacks the write bit. The test's root folder is opened to others so that this user can reach
// them.
TEST_F(FileSystemTest, FolderThatRefusesNewFilesIsWrittenInPlace) {
  fs::create_directory("locked");
  Write("locked/t.txt", "old content");
  ::chmod(root_.c_str(), 0755);
  ::chown("locked", 65534, 65534);
  ::chown("locked/t.txt", 65534, 65534);
  ::chmod("locked", 0555);
  EXPECT_TRUE(AsPlainUser([&] { return Replace("locked/t.txt", "new").ok(); }));
  // With no existing target there is nothing to write in place, so the replacement fails.
  EXPECT_TRUE(AsPlainUser([&] { return !Replace("locked/other.txt", "x").ok(); }));
  ::chmod("locked", 0755);
  // "new" is shorter than "old content", so this also checks that writing in place cuts the file
  // to its new length.
  EXPECT_EQ(Read("locked/t.txt"), "new");
  EXPECT_EQ(EntriesIn("locked"), 1u);
}

TEST_F(FileSystemTest, LeftoversOfDeadWritersAreRemovedLiveOnesKept) {
  // A folder not used before, because leftovers are removed by the first replacement in a folder.
  fs::create_directory("d");
  // Both names carry the same process id and token, so only the lock taken below tells the live
  // file from the dead one.
  const std::string dead = "d/" + ReplacementName(999999, 1, "0000abcd");
  const std::string live = "d/" + ReplacementName(999999, 2, "0000abcd");
  Write(dead, "junk");
  Write(live, "in use");
  Write("d/.launcher-notes.txt", "not ours");
  // A flock lock belongs to this one open file, so it conflicts with a lock tried through another
  // open even within the same process.
  const int fd = ::open(live.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);  // another launcher still writing
  ASSERT_TRUE(Replace("d/t.txt", "x").ok());
  ::close(fd);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists("d/.launcher-notes.txt"));
}

// Opening a pipe for reading normally waits for a writer. None exists here, so a plain open would
// hang the test instead of failing it.
TEST_F(FileSystemTest, ReadFileNeverBlocksOnAPipe) {
  ASSERT_EQ(::mkfifo("pipe", 0600), 0);
  std::string contents;
  EXPECT_EQ(fs_.ReadFile("pipe", 100, &contents).message(), "read pipe: not a regular file");
}

#else  // _WIN32

// The attributes under which Windows refuses to overwrite a file are
// checked by the launcher itself (Wine does not enforce them all).
TEST_F(FileSystemTest, UnwritableAttributesAreRefused) {
  for (DWORD attribute : {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM}) {
    Write("t.txt", "old");
    ASSERT_TRUE(SetFileAttributesW(L"t.txt", attribute));
    EXPECT_EQ(Replace("t.txt", "x").message(),
              "open t.txt: " + SystemErrorText(ERROR_ACCESS_DENIED))
        << attribute;
    // Clears the attribute again, so that the Write of the next round can truncate the file.
    SetFileAttributesW(L"t.txt", FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(Read("t.txt"), "old");
  }
}

TEST_F(FileSystemTest, FailureTextsAreTheSystems) {
  EXPECT_EQ(Replace("missing\\t.txt", "x").message(),
            "open missing\\t.txt: " + SystemErrorText(ERROR_PATH_NOT_FOUND));
  std::string contents;
  EXPECT_EQ(fs_.ReadFile("missing.txt", 10, &contents).message(),
            "open missing.txt: " + SystemErrorText(ERROR_FILE_NOT_FOUND));
  // A code for which the system has no text falls back to its unsigned decimal value: 0xFFFFFFF0
  // is 4294967280.
  EXPECT_EQ(SystemErrorText(0xFFFFFFF0u), "winapi error #4294967280");
}

// Removes a tree whose paths may exceed the classic limit, which the C++
// library's remove_all does not reach.
void RemoveLongTree(const std::wstring& dir) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = found.cFileName;
      // These two name the folder itself and its parent; following them would never end or would
      // delete outside the tree.
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveLongTree(dir + L"\\" + name);
      } else {
        DeleteFileW((dir + L"\\" + name).c_str());
      }
    } while (FindNextFileW(search, &found));
    // Closed before the removal below, since an open search keeps the folder in use.
    // RemoveDirectoryW also needs the folder to be empty, hence the contents first.
    FindClose(search);
  }
  RemoveDirectoryW(dir.c_str());
}

TEST_F(FileSystemTest, LongAndUnicodePaths) {
  // Three characters of three bytes each in UTF-8. The loop adds 24 bytes a round, so 13 rounds
  // bring the 9 bytes to 321, well beyond the classic limit of 260 characters.
  std::string deep = "\u65e5\u672c\u8a9e";
  while (deep.size() < 300) deep += "\\folder-with-a-long-name";
  ASSERT_TRUE(fs_.MakeDirs(deep, 0777).ok());
  const std::string target = deep + "\\\u30d5\u30a1\u30a4\u30eb.txt";
  ASSERT_TRUE(Replace(target, "old").ok());
  // The first call creates the file and the second moves a new one over it; both steps must cope
  // with the long path.
  ASSERT_TRUE(Replace(target, "new").ok());
  std::string contents;
  ASSERT_TRUE(fs_.ReadFile(target, 10, &contents).ok());
  EXPECT_EQ(contents, "new");
  EXPECT_TRUE(fs_.Exists(target));
  // The prefix lifts the length limit but takes only absolute paths with backslashes, hence root_
  // in front.
  RemoveLongTree(L"\\\\?\\" + (root_ / L"\u65e5\u672c\u8a9e").wstring());
}

// A running program's file is replaced; the program goes on with its copy.
TEST_F(FileSystemTest, ReplacesARunningProgram) {
  wchar_t self[4096];
  GetModuleFileNameW(nullptr, self, 4096);
  fs::copy_file(fs::path(self).parent_path() / "record_args.exe", "app.exe");
  SetEnvironmentVariableW(L"RECORD_LOG", L"log.txt");
  SetEnvironmentVariableW(L"RECORD_WAIT_MS", L"3000");
  STARTUPINFOW si{sizeof si};
  PROCESS_INFORMATION pi{};
  // An array and not a literal, because CreateProcessW may write into the command line it is
  // given.
  wchar_t command_line[] = L"app.exe";
  ASSERT_TRUE(CreateProcessW(L"app.exe", command_line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  // The child received its copy of the environment when it was created, so this affects only
  // programs started later.
  SetEnvironmentVariableW(L"RECORD_WAIT_MS", nullptr);
  EXPECT_TRUE(Replace("app.exe", "new program").ok());
  EXPECT_EQ(Read("app.exe"), "new program");
  // A wait of zero only asks for the state. WAIT_TIMEOUT means that the program still runs, so its
  // file was replaced while in use.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  TerminateProcess(pi.hProcess, 0);
  // TerminateProcess returns before the process has ended. Its program file stays in use until
  // then, which would hinder removing the folder.
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

#endif  // _WIN32

}  // namespace
