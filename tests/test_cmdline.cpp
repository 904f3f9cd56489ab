// The command line of the real executable: program-name check, the three
// console options and the error cases.
#include "testutil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using testutil::run;

namespace {

// PELORIN_EXE has to be defined as a string literal at compile time, since QStringLiteral accepts
// nothing else.
const QString kExe = QStringLiteral(PELORIN_EXE);

// The expected texts are compared byte for byte, so a changed space or final newline in the
// program's output fails the rows below.
const QByteArray kVersion = "Version:1.0.11 for Linux(x86); Generated at 08:35 on October 30, 2021.\n";
const QByteArray kSupport = "Supported systems:\n ubuntu(x86)\n deepin(x86)\n UOS(x86)\n";
const QByteArray kBadName = "The program name is incorrect and cannot be executed normally.\n";
const QByteArray kBad = "Bad command format.\n";
const QByteArray kTwo = "Unrecognized command format.\n";

struct Row
{
    const char *what;
    QStringList args;
    QByteArray out;
    int status;
};

class CommandLine : public ::testing::TestWithParam<Row>
{
};

TEST_P(CommandLine, PrintsAndExits)
{
    const Row &row = GetParam();
    const auto r = run(kExe, row.args);
    // Stop here if the process did not end, because its output and exit code would then prove
    // nothing.
    ASSERT_TRUE(r.finished) << row.what;
    EXPECT_EQ(r.out, row.out) << row.what;
    EXPECT_EQ(r.err, QByteArray()) << row.what;
    EXPECT_EQ(r.exitCode, row.status) << row.what;
}

// The rows fix the order of the checks: the count decides before the text does. Two arguments give
// kTwo even when the first is the valid "--version", while one unknown argument, the empty string
// included, gives kBad. "-platform offscreen" also ends in kTwo, so the toolkit must not have
// consumed the pair before the arguments were counted.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLine,
    ::testing::Values(
        Row{"version", {"--version"}, kVersion, 0},
        Row{"support", {"--support"}, kSupport, 0},
        Row{"upper case", {"--VERSION"}, kBad, 255},
        Row{"single dash", {"-version"}, kBad, 255},
        Row{"value appended", {"--version=1"}, kBad, 255},
        Row{"copyright without marks", {"--copyright"}, kBad, 255},
        Row{"toolkit option alone", {"-platform"}, kBad, 255},
        Row{"empty argument", {""}, kBad, 255},
        Row{"two arguments", {"--version", "x"}, kTwo, 255},
        Row{"toolkit option with value", {"-platform", "offscreen"}, kTwo, 255},
        Row{"three arguments", {"a", "b", "c"}, kTwo, 255}));

TEST(CommandLineCopyright, OneLineEndingInNewline)
{
    const auto r = run(kExe, {"--copyright##"});
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out.endsWith('\n'));
    // Together with endsWith above, a count of one places the single newline at the very end.
    EXPECT_EQ(r.out.count('\n'), 1);
    EXPECT_TRUE(r.out.contains("Copyright"));
}

TEST(ProgramName, WrongNameRefusesEvenVersion)
{
    // No argument, a valid option and a pair that would otherwise print kTwo give the same
    // refusal, so the name is checked before the arguments.
    for (const QStringList &args : {QStringList{}, QStringList{"--version"}, QStringList{"a", "b"}}) {
        const auto r = run(kExe, args, QProcessEnvironment::systemEnvironment(), {}, 30000,
                           "/usr/bin/scanner");
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(r.out, kBadName);
        EXPECT_EQ(r.exitCode, 255);
    }
}

TEST(ProgramName, NameCheckIsCaseSensitive)
{
    // The path has a slash before the name, which leaves the capital P as the reason for the
    // refusal.
    const auto r = run(kExe, {"--version"}, QProcessEnvironment::systemEnvironment(), {}, 30000,
                       "/opt/Pelorin");
    EXPECT_EQ(r.out, kBadName);
    EXPECT_EQ(r.exitCode, 255);
}

TEST(ProgramName, BareNameThroughPathIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The copy has the exact accepted name, so what is missing is the slash in front of it.
    ASSERT_TRUE(QFile::copy(kExe, dir.filePath("pelorin")));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Put first in PATH, the copy is found before an installed program of the same name.
    env.insert("PATH", dir.path() + ":" + env.value("PATH"));
    // bash looks the bare name up in PATH and passes it on as argv[0].
    const auto r = run("/bin/bash", {"-c", "pelorin --version"}, env);
    ASSERT_TRUE(r.finished);
    EXPECT_EQ(r.out, kBadName);
    EXPECT_EQ(r.exitCode, 255);
}

TEST(ProgramName, AcceptedWhereverThePathHoldsIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkpath("pelorin"));
    // A directory named pelorin holding an executable of another name, and
    // an executable whose name merely starts with pelorin.
    const QString inDir = dir.filePath("pelorin/scanapp");
    const QString suffixed = dir.filePath("pelorin-beta");
    ASSERT_TRUE(QFile::copy(kExe, inDir));
    ASSERT_TRUE(QFile::copy(kExe, suffixed));
    // Both paths contain "/pelorin", though neither ends in it.
    for (const QString &path : {inDir, suffixed}) {
        const auto r = run(path, {"--version"});
        ASSERT_TRUE(r.finished) << path.toStdString();
        EXPECT_EQ(r.out, kVersion) << path.toStdString();
        EXPECT_EQ(r.exitCode, 0);
    }
    // A relative path with a slash before the name runs too.
    QProcess proc;
    // From the parent of its directory, the executable is reached as pelorin/pelorin, so the build
    // must use that name for both.
    proc.setWorkingDirectory(QFileInfo(kExe).absolutePath() + "/..");
    proc.start("./pelorin/pelorin", {"--support"});
    ASSERT_TRUE(proc.waitForFinished(30000));
    EXPECT_EQ(proc.readAllStandardOutput(), kSupport);
    EXPECT_EQ(proc.exitCode(), 0);
}

TEST(ProgramName, RunPathLooksBesideTheExecutable)
{
    // Private libraries in lib/ beside the executable win over the system's.
    const auto r = run("/bin/bash", {"-c", "readelf -d \"$0\" | grep -E 'RUNPATH|RPATH'", kExe});
    // With bash -c, the argument after the command text becomes $0, so the path needs no quoting
    // of its own.
    ASSERT_TRUE(r.finished);
    EXPECT_TRUE(r.out.contains("[$ORIGIN/lib]")) << r.out.constData();
    EXPECT_TRUE(QFileInfo(QFileInfo(kExe).absolutePath() + "/getctrl.sh").isExecutable());
}

} // namespace
