// The printer's lock between programs: one holder at a time, whoever made
// the lock file, freed by the kernel when its holder dies, and never led
// astray by what another user left in the shared lock folder.
#include "devicelock.h"
#include "testutil.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using devicelock::DeviceLock;
using devicelock::Outcome;

class DeviceLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        saved = std::getenv("PELORIN_LOCK_DIR");
        setenv("PELORIN_LOCK_DIR", QFile::encodeName(dir.path()).constData(), 1);
    }
    void TearDown() override { setenv("PELORIN_LOCK_DIR", saved.c_str(), 1); }

    QTemporaryDir dir;
    std::string saved;
};

TEST_F(DeviceLockTest, OneHolderPerPrinter)
{
    DeviceLock first, second, other;
    EXPECT_EQ(first.take(1, 4), Outcome::Taken);
    EXPECT_EQ(first.take(1, 4), Outcome::Taken) << "a holder taking it again keeps it";
    EXPECT_EQ(second.take(1, 4), Outcome::Busy);
    EXPECT_FALSE(second.held());
    // The same device number on another bus is another printer.
    EXPECT_EQ(other.take(2, 4), Outcome::Taken);
    first.release();
    EXPECT_EQ(second.take(1, 4), Outcome::Taken);
    // Moving to another printer gives the first one up.
    EXPECT_EQ(second.take(1, 5), Outcome::Taken);
    EXPECT_EQ(first.take(1, 4), Outcome::Taken);
}

TEST_F(DeviceLockTest, ADeadHolderFreesThePrinter)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DeviceLock lock;
        const char said = lock.take(1, 4) == Outcome::Taken ? 'y' : 'n';
        (void)!write(ready[1], &said, 1);
        pause();
        _exit(0);
    }
    char said = 0;
    ASSERT_EQ(read(ready[0], &said, 1), 1);
    ASSERT_EQ(said, 'y');
    DeviceLock mine;
    EXPECT_EQ(mine.take(1, 4), Outcome::Busy);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mine.take(1, 4), Outcome::Taken);
    close(ready[0]);
    close(ready[1]);
}

// Made by one user, it must be lockable by every other one: readable by
// all, whatever the maker's umask.
TEST_F(DeviceLockTest, TheLockFileServesEveryUser)
{
    const mode_t old = umask(077);
    {
        DeviceLock lock;
        EXPECT_EQ(lock.take(3, 7), Outcome::Taken);
    }
    umask(old);
    struct stat st;
    ASSERT_EQ(stat(devicelock::lockPath(3, 7).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(devicelock::lockPath(3, 7), dir.path().toStdString() + "/pelorin-usb-003-007.lock");
}

// The desktop user, saned's user and a service share one lock folder: a
// file that one user made locks the printer for another, in a sticky
// world-writable folder as /run/lock is.
TEST_F(DeviceLockTest, ALockFileOfAnotherUserServes)
{
    if (geteuid() != 0) {
        if (testutil::provided("root"))
            FAIL() << "the test command provides root, but this runs as another user";
        GTEST_SKIP() << "needs root to act as two users";
    }
    ASSERT_EQ(chmod(QFile::encodeName(dir.path()).constData(), 01777), 0);
    // Another user (not the folder's owner) makes the file and holds it
    // until told to go.
    int held[2], go[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only the ends it uses: a parent that fails early ends its wait.
        close(held[0]);
        close(go[1]);
        char said = 'x';
        DeviceLock other;
        if (setgid(65534) == 0 && setuid(65534) == 0)
            said = other.take(1, 9) == Outcome::Taken ? 't' : 'n';
        (void)!write(held[1], &said, 1);
        (void)!read(go[0], &said, 1);
        _exit(0);
    }
    close(held[1]);
    close(go[0]);
    held[1] = go[0] = -1;
    char said = 0;
    ASSERT_EQ(read(held[0], &said, 1), 1);
    ASSERT_EQ(said, 't');
    struct stat st;
    ASSERT_EQ(stat(devicelock::lockPath(1, 9).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    DeviceLock mine;
    EXPECT_EQ(mine.take(1, 9), Outcome::Busy);
    (void)!write(go[1], "g", 1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(mine.take(1, 9), Outcome::Taken) << "the other user's lock file must serve";
    for (int fd : {held[0], go[1]})
        close(fd);
}

// What cannot be a lock file is not used, and the caller goes on.
TEST_F(DeviceLockTest, NothingButAPlainFileIsUsed)
{
    const std::string target = dir.filePath("elsewhere").toStdString();
    ASSERT_TRUE(testutil::writeFile(QString::fromStdString(target), "keep"));
    ASSERT_EQ(symlink(target.c_str(), devicelock::lockPath(1, 2).c_str()), 0);
    ASSERT_EQ(mkfifo(devicelock::lockPath(1, 3).c_str(), 0666), 0);
    DeviceLock lock;
    testutil::StdCapture console;
    EXPECT_EQ(lock.take(1, 2), Outcome::Unavailable);
    EXPECT_EQ(lock.take(1, 3), Outcome::Unavailable) << "a fifo must neither hang nor serve";
    setenv("PELORIN_LOCK_DIR", "/nonexistent-lock-folder", 1);
    EXPECT_EQ(lock.take(1, 4), Outcome::Unavailable);
    console.stop();
    EXPECT_EQ(console.err().count("not guarded against other programs"), 3) << console.err().constData();
    EXPECT_EQ(testutil::readFile(QString::fromStdString(target)), QByteArray("keep"));
}

} // namespace
