// ReplacingFile: what each kind of destination becomes, and what is left
// behind on failure. Every file lives in a scratch directory of the test.
#include "replace_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using svmkit::ReplacingFile;

// Fixture that gives each test a scratch directory of its own. Tests set up destinations with
// put(), drive a ReplacingFile directly or through replace(), then judge the outcome with get(),
// status_of() and others(). The last lists the names a test did not expect, so a temporary file
// left behind shows up there.
class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "replace_file.XXXXXX").string();
        // mkdtemp writes the chosen name over the X's, so it needs the string's own writable
        // buffer; dir is set only once the directory exists.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Without the owner's permissions on the directory, remove_all could neither list nor
        // delete its entries.
        chmod(dir.c_str(), 0700);
        fs::remove_all(dir);
    }

    std::string at(const std::string &name) const { return dir + "/" + name; }

    static void put(const std::string &path, const std::string &text) {
        // The temporary stream is closed at the end of the statement, so the text is in the file
        // when put() returns. An existing file is truncated and keeps its inode and mode.
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string get(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        // A missing file and an empty one both give "", so a test that must tell them apart also
        // looks at the directory or the status.
        text << in.rdbuf();
        return text.str();
    }
    // Names in the directory other than those given, i.e. temporary files.
    std::vector<std::string> others(const std::vector<std::string> &known) const {
        std::vector<std::string> found;
        // Looks at direct entries only: what lies inside a subdirectory is not reported, just the
        // subdirectory's own name.
        for (const auto &entry : fs::directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
        }
        return found;
    }
    static struct stat status_of(const std::string &path) {
        struct stat s {};
        // lstat does not follow a final symbolic link, so a test can see whether the link itself
        // is still there. On failure the zeroed structure is returned and the test goes on, marked
        // as failed.
        EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
        return s;
    }
    // Writes text to path through a ReplacingFile and commits.
    static bool replace(const std::string &path, const std::string &text, std::string &error) {
        ReplacingFile file;
        if (!file.open(path, error)) return false;
        // The result of fputs is not looked at; a failed write has to come out of commit().
        fputs(text.c_str(), file.stream());
        return file.commit(error);
    }

    std::string dir;
};

TEST_F(ReplaceFile, NewFileAppearsOnlyWhenCommittedWithTheModeOfANewFile) {
    std::string path = at("out.txt"), error;
    ReplacingFile file;
    ASSERT_TRUE(file.open(path, error)) << error;
    EXPECT_FALSE(file.in_place());
    fputs("text\n", file.stream());
    EXPECT_FALSE(fs::exists(path));
    std::vector<std::string> pending = others({});
    ASSERT_EQ(pending.size(), 1u);
    // rfind with position 0 matches only at the start: the temporary is a dot, the destination's
    // name, another dot and a suffix.
    EXPECT_EQ(pending[0].rfind(".out.txt.", 0), 0u) << pending[0];
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_EQ(get(path), "text\n");
    EXPECT_TRUE(others({"out.txt"}).empty());
    // The mask can only be read by setting it, hence the second call to put it back. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(status_of(path).st_mode & 07777, 0666 & ~mask);
}

TEST_F(ReplaceFile, UncommittedFileLeavesTheOldOneAndNoTemporary) {
    std::string path = at("out.txt"), error;
    put(path, "old\n");
    {
        // The inner scope destroys the object without a commit, so the checks after it see what
        // the destructor leaves.
        ReplacingFile file;
        ASSERT_TRUE(file.open(path, error)) << error;
        fputs("new\n", file.stream());
    }
    EXPECT_EQ(get(path), "old\n");
    EXPECT_TRUE(others({"out.txt"}).empty());
}

TEST_F(ReplaceFile, ReplacementKeepsTheModeAndWhereAllowedTheOwner) {
    std::string path = at("model"), error;
    put(path, "old\n");
    // Under the common mask 022 a new file would get 0644, so 0640 shows that the mode came from
    // the old file.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        // Only root can give a file away. Owner and group then differ from those of the process,
        // and a replacement has them only if they were set on it.
        ASSERT_EQ(chown(path.c_str(), 12345, 54321), 0);
    }
    struct stat before = status_of(path);
    ASSERT_TRUE(replace(path, "new\n", error)) << error;
    struct stat after = status_of(path);
    EXPECT_EQ(get(path), "new\n");
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took its place
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (root) {
        // Privileged: set-user-ID survives along with the owner.
        ASSERT_EQ(chmod(path.c_str(), 04750), 0);
        ASSERT_TRUE(replace(path, "newer\n", error)) << error;
        EXPECT_EQ(status_of(path).st_mode & 07777, 04750u);
    }
}

TEST_F(ReplaceFile, SymbolicLinksAreFollowedAndTheTargetReplaced) {
    std::string error;
    fs::create_directory(at("sub"));
    put(at("sub/target"), "old\n");
    ASSERT_EQ(chmod(at("sub/target").c_str(), 0600), 0);
    // A relative link is read from the link's own directory; a chain of two.
    ASSERT_EQ(symlink("target", at("sub/link").c_str()), 0);
    ASSERT_EQ(symlink("sub/link", at("outer").c_str()), 0);
    ASSERT_TRUE(replace(at("outer"), "new\n", error)) << error;
    // Renaming over the path as given would have turned the link into a regular file.
    EXPECT_TRUE(S_ISLNK(status_of(at("outer")).st_mode));
    EXPECT_TRUE(S_ISLNK(status_of(at("sub/link")).st_mode));
    EXPECT_EQ(get(at("sub/target")), "new\n");
    EXPECT_EQ(status_of(at("sub/target")).st_mode & 07777, 0600u);
    // If "target" were read from the directory of "outer" instead of that of "link", a stray file
    // of that name would be listed here.
    EXPECT_TRUE(others({"sub", "outer"}).empty());

    // A dangling link gets its target created.
    ASSERT_EQ(symlink("sub/created", at("dangling").c_str()), 0);
    ASSERT_TRUE(replace(at("dangling"), "made\n", error)) << error;
    EXPECT_TRUE(S_ISLNK(status_of(at("dangling")).st_mode));
    EXPECT_EQ(get(at("sub/created")), "made\n");

    // A link to itself never resolves; the message names the path the caller gave.
    ASSERT_EQ(symlink("loop", at("loop").c_str()), 0);
    EXPECT_FALSE(replace(at("loop"), "x\n", error));
    EXPECT_EQ(error, "cannot write " + at("loop") + ": " + strerror(ELOOP));
}

TEST_F(ReplaceFile, FileWithSeveralNamesIsWrittenInPlace) {
    std::string path = at("a"), error;
    // Longer than the new text on purpose: 12 bytes against 4. Without truncation the file would
    // end up as "new\nold old\n".
    put(path, "old old old\n");
    // A rename would move only one name to the new file and leave the other on the old text.
    // Writing in place keeps both names on one inode, which the inode and link count below
    // confirm.
    ASSERT_EQ(link(path.c_str(), at("b").c_str()), 0);
    ino_t inode = status_of(path).st_ino;
    ReplacingFile file;
    ASSERT_TRUE(file.open(path, error)) << error;
    EXPECT_TRUE(file.in_place());
    EXPECT_EQ(get(path), "old old old\n");  // truncated only when written
    fputs("new\n", file.stream());
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_EQ(get(at("b")), "new\n");
    EXPECT_EQ(status_of(path).st_ino, inode);
    EXPECT_EQ(status_of(path).st_nlink, 2u);
}

// An open file that no name reaches, named through /proc/self/fd: its
// link reads "NAME (deleted)" (or "/memfd:NAME (deleted)"), which is not
// the file. The file itself is written, in place, and nothing is made
// under the link's text, beside the deleted file or in the root.
TEST_F(ReplaceFile, OpenFileWithoutANameIsWrittenThroughItsLink) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc/self/fd";
    std::string deleted = at("deleted"), error;
    put(deleted, "old\n");
    // The descriptor keeps the inode alive after the unlink. It is read-only, so the new text can
    // only arrive through another opening of the file.
    int fd = ::open(deleted.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(deleted.c_str()), 0);
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    // Checks the premise of the test: the link's text looks like a path but names no existing
    // file.
    ASSERT_EQ(fs::read_symlink(link).string(), deleted + " (deleted)");
    {
        ReplacingFile file;
        ASSERT_TRUE(file.open(link, error)) << error;
        EXPECT_TRUE(file.in_place());
        fputs("new\n", file.stream());
        ASSERT_TRUE(file.commit(error)) << error;
    }
    char text[16] = {};
    // pread takes an explicit offset, so the descriptor's own position does not matter; 4 is the
    // length of "new\n". Reading at most 15 of the 16 zeroed bytes leaves a terminator.
    EXPECT_EQ(pread(fd, text, sizeof text - 1, 0), 4);
    EXPECT_STREQ(text, "new\n");
    close(fd);
    EXPECT_TRUE(others({}).empty());
#ifdef __linux__
    int memfd = static_cast<int>(syscall(SYS_memfd_create, "replace_file_test", 0));
    // A kernel that refuses the call ends the test here, with the checks above still counting.
    if (memfd < 0) return;
    link = "/proc/self/fd/" + std::to_string(memfd);
    std::string shown = fs::read_symlink(link).string();
    {
        ReplacingFile file;
        ASSERT_TRUE(file.open(link, error)) << error;
        EXPECT_TRUE(file.in_place());
        fputs("in memory\n", file.stream());
        ASSERT_TRUE(file.commit(error)) << error;
    }
    EXPECT_EQ(pread(memfd, text, sizeof text - 1, 0), 10);
    EXPECT_EQ(std::string(text, 10), "in memory\n");
    close(memfd);
    std::error_code ignored;
    // remove returns true only if it deleted something, so this both detects a file made under the
    // link's text and clears it away. The error_code form keeps a refusal from throwing.
    EXPECT_FALSE(fs::remove(shown, ignored)) << "made " << shown;
#endif
}

TEST_F(ReplaceFile, FifoIsWrittenStraightAndStaysAFifo) {
    std::string path = at("fifo"), error, received;
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Opening a FIFO for writing waits for a reader, so the reader needs a thread of its own. Its
    // get() returns at end of file, once the writing end is closed.
    std::thread reader([&] { received = get(path); });
    bool written = replace(path, "through the pipe\n", error);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    reader.join();
    ASSERT_TRUE(written) << error;
    EXPECT_EQ(received, "through the pipe\n");
    EXPECT_TRUE(S_ISFIFO(status_of(path).st_mode));
    EXPECT_TRUE(others({"fifo"}).empty());
}

TEST_F(ReplaceFile, DeviceNodeIsWrittenStraightAndStaysADevice) {
    std::string path = at("null"), error;
    // The null device's numbers, on a node of the scratch directory.
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "mknod needs root";
    ReplacingFile file;
    ASSERT_TRUE(file.open(path, error)) << error;
    EXPECT_TRUE(file.in_place());
    fputs("discarded\n", file.stream());
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_TRUE(S_ISCHR(status_of(path).st_mode));
    EXPECT_TRUE(others({"null"}).empty());
}

TEST_F(ReplaceFile, UnwritableDestinationsFailAtOpenWithTheReason) {
    std::string error;
    fs::create_directory(at("directory"));
    struct Case {
        std::string path;
        int reason;
    } cases[] = {{at("directory"), EISDIR}, {at("missing/out"), ENOENT}, {"", ENOENT},
                 {at("directory") + "/", EISDIR}};
    // The failure must come from open(), before any text is produced. For the empty path the
    // message reads "cannot write : " followed by the reason.
    for (const Case &c : cases) {
        ReplacingFile file;
        EXPECT_FALSE(file.open(c.path, error));
        EXPECT_EQ(error, "cannot write " + c.path + ": " + strerror(c.reason));
    }
    EXPECT_TRUE(others({"directory"}).empty());
}

TEST_F(ReplaceFile, LongNameGetsAShortenedTemporaryAndStaysAtomic) {
    // 250 characters fit the usual limit of 255, but the two dots of the temporary's name make 252
    // and leave three for a suffix. The name has to be cut rather than the file written in place.
    std::string name(250, 'm'), path = at(name), error;
    put(path, "old\n");
    ReplacingFile file;
    ASSERT_TRUE(file.open(path, error)) << error;
    EXPECT_FALSE(file.in_place());
    fputs("new\n", file.stream());
    EXPECT_EQ(get(path), "old\n");
    std::vector<std::string> pending = others({name});
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_LE(pending[0].size(), 255u);
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_EQ(get(path), "new\n");
}

TEST_F(ReplaceFile, WritePathNamesTheTemporaryForWritersThatOpenByName) {
    std::string path = at("out"), error;
    ReplacingFile file;
    ASSERT_TRUE(file.open(path, error)) << error;
    std::string name = file.write_path();
    // A rename works only within one file system, which the shared directory ensures.
    EXPECT_EQ(fs::path(name).parent_path(), fs::path(path).parent_path());
    EXPECT_NE(name, path);
    // Written through a separate stream while the object's own stream stays unused; commit() must
    // keep this text.
    put(name, "by name\n");
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_EQ(get(path), "by name\n");
    EXPECT_TRUE(others({"out"}).empty());
}

TEST_F(ReplaceFile, SignalCleanupRemovesOnlyUncommittedTemporaries) {
    std::string error;
    ASSERT_TRUE(replace(at("done"), "kept\n", error)) << error;
    ReplacingFile a, b;
    ASSERT_TRUE(a.open(at("a"), error)) << error;
    ASSERT_TRUE(b.open(at("b"), error)) << error;
    EXPECT_EQ(others({"done"}).size(), 2u);
    // Takes no object, so it works from a process-wide record of pending temporaries, from which
    // the committed "done" must be gone.
    svmkit::remove_replacing_temporaries();
    EXPECT_TRUE(others({"done"}).empty());
    EXPECT_EQ(get(at("done")), "kept\n");
    // The temporary was deleted under the object, so there is nothing left to move into place and
    // commit() must say so.
    EXPECT_FALSE(a.commit(error));
    EXPECT_EQ(error, "cannot write " + at("a") + ": " + strerror(ENOENT));
}

TEST_F(ReplaceFile, ChildOfForkRemovesNoTemporaryOfItsParent) {
    std::string error;
    ReplacingFile file;
    ASSERT_TRUE(file.open(at("out"), error)) << error;
    // The child inherits a copy of the parent's memory, including the record of the pending
    // temporary, and must not act on it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        svmkit::remove_replacing_temporaries();
        // _exit skips destructors and the flushing of streams, so the child ends without running
        // the rest of the test.
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(others({}).size(), 1u);
    fputs("parent\n", file.stream());
    ASSERT_TRUE(file.commit(error)) << error;
    EXPECT_EQ(get(at("out")), "parent\n");
}

// Runs body in a child process, as an unprivileged user when the test runs
// as root; the child's exit status is body's result.
template <class Body>
int in_child(const std::string &dir, bool unprivileged, Body body) {
    // mkdtemp makes the directory accessible to its owner only, so it is handed to the user the
    // child will become.
    if (unprivileged && geteuid() == 0) chown(dir.c_str(), 65534, 65534);
    // Output still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The group goes first: after setuid the process no longer has the privilege to change it.
        if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
        if (access(dir.c_str(), X_OK) != 0) _exit(77);  // a temporary directory closed to that user
        // Assertions in the child would not reach the parent's test, so each body reports through
        // a small number instead.
        _exit(body());
    }
    int status;
    // A child killed by a signal gives -1, which no body returns.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(ReplaceFile, WritableFileInAReadOnlyDirectoryIsWrittenInPlace) {
    std::string path = at("ro/model");
    fs::create_directory(at("ro"));
    put(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // Mode 0555 stops a temporary from being created, while the file's 0666 still allows writing.
    // Root ignores both, which is why the body runs unprivileged.
    ASSERT_EQ(chmod(at("ro").c_str(), 0555), 0);
    // 1: not in place; 2: write failed; 3: a new file in the directory was
    // accepted; 4: wrong message for it.
    int result = in_child(dir, true, [&] {
        std::string error;
        ReplacingFile file;
        if (!file.open(path, error)) return 2;
        if (!file.in_place()) return 1;
        fputs("new\n", file.stream());
        if (!file.commit(error)) return 2;
        // With no existing file to fall back on, a new name in this directory has to fail.
        ReplacingFile other;
        if (other.open(at("ro/new"), error)) return 3;
        if (error != "cannot write " + at("ro/new") + ": " + strerror(EACCES)) return 4;
        return 0;
    });
    // Done before the skip and the checks, because TearDown restores only the top directory and
    // could not empty this one.
    chmod(at("ro").c_str(), 0755);
    if (result == 77) GTEST_SKIP() << "the unprivileged user cannot reach " << dir;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get(path), "new\n");
    EXPECT_TRUE(others({"ro"}).empty());
}

// A file that the process may not write (read-only, here) is not
// replaced, although its directory would take the temporary file: the
// open fails as opening the file for writing would.
TEST_F(ReplaceFile, ReadOnlyFileIsNotReplaced) {
    std::string path = at("kept");
    put(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    // 1: the open succeeded; 2: wrong message.
    int result = in_child(dir, true, [&] {
        std::string error;
        ReplacingFile file;
        if (file.open(path, error)) return 1;
        return error == "cannot write " + path + ": " + strerror(EACCES) ? 0 : 2;
    });
    if (result == 77) GTEST_SKIP() << "the unprivileged user cannot reach " << dir;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get(path), "old\n");
    EXPECT_EQ(status_of(path).st_mode & 0777, 0444u);
    EXPECT_TRUE(others({"kept"}).empty());
}

// Another user's writable file in a directory with the sticky bit, where
// the process may write the file but not rename over it, is written in
// place and stays the other user's.
TEST_F(ReplaceFile, OtherUsersFileInAStickyDirectoryIsWrittenInPlace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run as a user who does not own the file";
    fs::create_directory(at("sticky"));
    // In a sticky directory anyone may create files, but only the owner of the file or of the
    // directory, or a privileged process, may rename over one. Both belong to root here.
    ASSERT_EQ(chmod(at("sticky").c_str(), 01777), 0);
    std::string path = at("sticky/shared");
    put(path, "old\n");
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    // 1: not in place; 2: open failed; 3: commit failed.
    int result = in_child(dir, true, [&] {
        std::string error;
        ReplacingFile file;
        if (!file.open(path, error)) return 2;
        if (!file.in_place()) return 1;
        fputs("new\n", file.stream());
        return file.commit(error) ? 0 : 3;
    });
    if (result == 77) GTEST_SKIP() << "the unprivileged user cannot reach " << dir;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get(path), "new\n");
    // A replacement made by the child would belong to user 65534.
    EXPECT_EQ(status_of(path).st_uid, 0u);
    // Counted directly, since others() does not look inside subdirectories; the one entry is the
    // file itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(at("sticky")), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFile, WriteErrorIsReportedAndTheOldFileKept) {
    std::string path = at("out");
    put(path, "old\n");
    // Under a file size limit of 1 KiB, with SIGXFSZ ignored, the write of
    // 64 KiB fails with EFBIG.
    int result = in_child(dir, false, [&] {
        // The signal's default action would kill the child before it could report anything.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {1024, 1024};
        // The limit also lowers the hard maximum, which an unprivileged process cannot raise
        // again, so it is confined to the child.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        std::string error;
        ReplacingFile file;
        if (!file.open(path, error)) return 2;
        std::string block(1024, 'x');
        // The limit is hit during these calls, whose results are ignored; commit() must still fail
        // and give EFBIG as the reason.
        for (int i = 0; i < 64; i++) fputs(block.c_str(), file.stream());
        if (file.commit(error)) return 3;
        return error == "cannot write " + path + ": " + strerror(EFBIG) ? 0 : 4;
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(get(path), "old\n");
    EXPECT_TRUE(others({"out"}).empty());
}

}  // namespace
