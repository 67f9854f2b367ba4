/*
 * Tests a line splitter and a process launcher against a helper child whose arguments are a small
 * command script (out, err, sleep, exit, signal, hang and so on). splitAll feeds byte chunks to a
 * LineSplitter as separate reads and collects the emitted lines. runChild starts a child with
 * RealLauncher::start, records each line and whether linesEnded fired before the exit code
 * resolved. tryRun/run wrap RealLauncher::run and sort its exceptions into a kind string.
 * QCoro::waitFor drives every coroutine to completion, so each test slot reads as plain sequential
 * code.
 */
#include "core/supervisor/line_splitter.h"
#include "core/supervisor/one_shot.h"
#include "core/supervisor/real_launcher.h"

#include <csignal>
#include <qcoro/qcorotask.h>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace marlune;
using namespace std::chrono_literals;

namespace {

// Path of the helper program, taken from the CHILD_HELPER macro; it is the default program for
// both runChild and run.
const QString kHelper = QStringLiteral(CHILD_HELPER);

// Each chunk is fed as one read, so tests control exactly where read boundaries fall. The 8192
// default is far above every line here except in the cutting tests, which pass a small limit.
QStringList splitAll(const QList<QByteArray>& chunks, qsizetype maxLength = 8192) {
    QStringList lines;
    // The callback moves each line into the list, so the list keeps emission order.
    LineSplitter splitter(maxLength, [&lines](QString l) { lines.append(std::move(l)); });
    for (const QByteArray& c : chunks) {
        splitter.feed(c);
    }
    // finish() is what releases a trailing line that has no terminator, as the "last line without
    // terminator" row expects.
    splitter.finish();
    return lines;
}

// error is non-empty only when start threw LaunchError; then only launchMs is also meaningful.
// code is the exit status, or the negated signal number when a signal ended the child.
struct Outcome {
    QString error; // launch failure
    QStringList lines;
    // Set when linesEnded was emitted before exitCode() resumed the coroutine.
    bool linesEndedBeforeExit = false;
    int code = 0;
    // Time from just before start() until it returned or threw; it shows that launch failures are
    // reported quickly.
    qint64 launchMs = 0;
};

// Unset env and workingDir are passed as nullopt, so the child inherits the manager's environment
// and current directory.
struct Options {
    std::optional<Env> env;
    std::optional<QString> workingDir;
    QString program = kHelper;
    // Kill the child as soon as it has written this line.
    QString killOn;
};

// Starts a child, records its lines from the first one on, and waits for its exit.
QCoro::Task<Outcome> runChild(RealLauncher* launcher, QStringList arguments, Options options) {
    Outcome o;
    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<RunningProcess> p;
    try {
        p = co_await launcher->start(options.program, arguments, options.env, options.workingDir);
    } catch (const LaunchError& e) {
        o.error = QString::fromUtf8(e.what());
    }
    // Taken on both paths, so a failed launch is timed too.
    o.launchMs = clock.elapsed();
    // The launch failed: there is no process to watch, so only error and launchMs are filled.
    if (!p) {
        co_return o;
    }
    // Shared pointers let the lambdas copied into the connections and this coroutine frame see the
    // same list and flag.
    auto lines = std::make_shared<QStringList>();
    auto ended = std::make_shared<bool>(false);
    auto killOn = options.killOn;
    // Capturing a raw pointer rather than p keeps a connection stored in the process from owning a
    // shared_ptr to that same process.
    RunningProcess* raw = p.get();
    QObject::connect(raw, &RunningProcess::line, raw, [lines, killOn, raw](const QString& l) {
        lines->append(l);
        // Only an exact match kills the child; an empty killOn never does.
        if (!killOn.isEmpty() && l == killOn) {
            raw->kill();
        }
    });
    QObject::connect(raw, &RunningProcess::linesEnded, raw, [ended] { *ended = true; });
    // This suspends until the child has exited. lines and ended are read only afterwards, so
    // everything delivered before the exit is counted.
    o.code = co_await p->exitCode();
    o.lines = *lines;
    o.linesEndedBeforeExit = *ended;
    co_return o;
}

// Uses a launcher built here unless the test passes its own, for example one with childSetup or a
// custom limit.
Outcome runChild(QStringList arguments, Options options = {}, RealLauncher* launcher = nullptr) {
    RealLauncher own;
    return QCoro::waitFor(runChild(launcher ? launcher : &own, std::move(arguments), std::move(options)));
}

// result is set only when run() returned normally; otherwise errorKind names which of the three
// caught exceptions occurred.
struct RunOutcome {
    std::optional<RunResult> result;
    QString error;
    QString errorKind;
    qint64 ms = 0;
};

// Each call makes its own launcher. LaunchError, RunTimeout and OutputNotUtf8 become "launch",
// "timeout" and "utf8"; any other exception propagates to the caller.
QCoro::Task<RunOutcome> tryRun(QString program, QStringList arguments, std::chrono::milliseconds timeout,
                               std::optional<Env> env, std::optional<QString> workingDir) {
    RealLauncher launcher;
    RunOutcome o;
    QElapsedTimer clock;
    clock.start();
    try {
        o.result = co_await launcher.run(program, arguments, env, timeout, workingDir);
    } catch (const LaunchError& e) {
        o.errorKind = QStringLiteral("launch");
        o.error = QString::fromUtf8(e.what());
    } catch (const RunTimeout& e) {
        o.errorKind = QStringLiteral("timeout");
        o.error = QString::fromUtf8(e.what());
    } catch (const OutputNotUtf8& e) {
        o.errorKind = QStringLiteral("utf8");
        o.error = QString::fromUtf8(e.what());
    }
    // ms covers the whole call, including a failure or a timeout.
    o.ms = clock.elapsed();
    co_return o;
}

// Program comes last, so most tests give only arguments and perhaps a timeout, environment or
// directory.
RunOutcome run(QStringList arguments, std::chrono::milliseconds timeout = ProcessLauncher::kDefaultRunLimit,
               std::optional<Env> env = std::nullopt, std::optional<QString> workingDir = std::nullopt,
               QString program = kHelper) {
    return QCoro::waitFor(
        tryRun(program, std::move(arguments), timeout, std::move(env), std::move(workingDir)));
}

// Signal 0 only checks that the pid exists. It still succeeds for a zombie that has not been
// reaped, which lets the timeout test observe reaping.
bool processAlive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

} // namespace

// Slots come in three groups: the splitter alone, children through start(), and children through
// run().
class TestRealLauncher : public QObject {
    Q_OBJECT
private slots:
    void splitter_data();
    void splitter();
    void splitterCutsEndlessLines();

    void linesFromAChild_data();
    void linesFromAChild();
    void everyLineArrivesBeforeTheExit();
    void exitCodes_data();
    void exitCodes();
    void killIsHard();
    void launchFailuresAreReportedAtOnce_data();
    void launchFailuresAreReportedAtOnce();
    void environmentAndWorkingDirectory();
    void childSetupRunsInTheChild();
    void hugeLineWithoutTerminator();

    void runOutputIsStdoutThenStderr_data();
    void runOutputIsStdoutThenStderr();
    void runRejectsInvalidUtf8_data();
    void runRejectsInvalidUtf8();
    void runTimeoutLeavesTheChildRunning();
};

// Each list element is one read. CR, LF and CR LF are each a single terminator, even when split
// across reads. UTF-8 is decoded across read boundaries, and undecodable bytes become U+FFFD.
void TestRealLauncher::splitter_data() {
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("lines");
    using L = QList<QByteArray>;
    QTest::newRow("LF") << L{"a\nb\n"} << QStringList{"a", "b"};
    QTest::newRow("CR LF") << L{"a\r\nb\r\n"} << QStringList{"a", "b"};
    QTest::newRow("lone CR") << L{"a\rb\r"} << QStringList{"a", "b"};
    QTest::newRow("a CRLF b CR c, no final terminator") << L{"a\r\nb\rc"} << QStringList{"a", "b", "c"};
    // A CR at the end of a read cannot be settled until the next read; if that read starts with
    // LF, no extra empty line may appear.
    QTest::newRow("CR ends one read, LF starts the next") << L{"a\r", "\nb\n"} << QStringList{"a", "b"};
    // An empty read between CR and LF must not break the pairing.
    QTest::newRow("CR, empty read, LF") << L{"a\r", "", "\nb"} << QStringList{"a", "b"};
    QTest::newRow("CR LF over three reads") << L{"a", "\r", "\n", "b"} << QStringList{"a", "b"};
    QTest::newRow("CR CR is an empty line") << L{"a\r\rb"} << QStringList{"a", "", "b"};
    // LF then CR is not a pair, so an empty line sits between the two terminators.
    QTest::newRow("LF CR is two terminators") << L{"a\n\rb"} << QStringList{"a", "", "b"};
    QTest::newRow("empty lines") << L{"\n\n"} << QStringList{"", ""};
    QTest::newRow("line built from many reads") << L{"ca", "f", "é\n"} << QStringList{"café"};
    // A character whose bytes span reads must be held back and completed, not replaced.
    QTest::newRow("multi-byte character split across reads")
        << L{"c\xc3", "\xa0 ph\xc3", "\xaa\n"} << QStringList{QStringLiteral("cà phê")};
    QTest::newRow("three-byte character over three reads")
        << L{"\xe1", "\xba", "\xa1\n"} << QStringList{QStringLiteral("ạ")};
    // One bad byte becomes one U+FFFD, and the text after it decodes normally.
    QTest::newRow("invalid bytes are replaced") << L{"a\xff b\n"} << QStringList{QStringLiteral("a\uFFFD b")};
    // Each byte of a character cut short is replaced.
    QTest::newRow("unfinished character at the end")
        << L{"ab\xe1\xba"} << QStringList{QStringLiteral("ab\uFFFD\uFFFD")};
    QTest::newRow("unfinished character before LF")
        << L{"ab\xe1\n", "c"} << QStringList{QStringLiteral("ab\uFFFD"), "c"};
    // The byte after a broken character must survive even when it comes in the next read.
    QTest::newRow("unfinished character, LF in the next read")
        << L{"ab\xe1", "\nc"} << QStringList{QStringLiteral("ab\uFFFD"), "c"};
    // The cut-short prefix is replaced only once the next read shows it cannot complete, and the
    // following "x" is kept.
    QTest::newRow("unfinished character, text in the next read")
        << L{"a\xe1\xba", "x\n"} << QStringList{QStringLiteral("a\uFFFD\uFFFDx")};
    // The explicit length 4 keeps the NUL inside the QByteArray; the splitter must not treat it as
    // an end.
    QTest::newRow("NUL bytes pass through")
        << L{QByteArray("x\0y\n", 4)} << QStringList{QString::fromUtf8("x\0y", 3)};
    // No reads at all means no lines, not one empty line.
    QTest::newRow("nothing") << L{} << QStringList{};
    QTest::newRow("last line without terminator") << L{"one\ntwo"} << QStringList{"one", "two"};
}

void TestRealLauncher::splitter() {
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, lines);
    QCOMPARE(splitAll(chunks), lines);
}

void TestRealLauncher::splitterCutsEndlessLines() {
    // Pieces of the limit, in order; nothing lost, nothing added.
    QCOMPARE(splitAll({"abcdefghij\n"}, 4), (QStringList{"abcd", "efgh", "ij"}));
    // The limit counts characters accumulated across reads, not per read.
    QCOMPARE(splitAll({"abcdef", "gh", "ij"}, 4), (QStringList{"abcd", "efgh", "ij"}));
    // A line that exactly fills the limit and is then terminated gives no empty extra piece.
    QCOMPARE(splitAll({"abcd\nxy\n"}, 4), (QStringList{"abcd", "xy"}));
    // A surrogate pair is never cut in half.
    QCOMPARE(splitAll({"abc\xf0\x9f\x98\x80"
                       "d\n"},
                      4),
             (QStringList{"abc", QStringLiteral("\U0001F600d")}));
    // A CR LF split across the cut still counts as one terminator.
    QCOMPARE(splitAll({"abcd\r", "\nef"}, 4), (QStringList{"abcd", "ef"}));
}

// Arguments are helper commands. Escapes such as \\r reach the helper as text, and the expected
// lines show it writes them as control bytes.
void TestRealLauncher::linesFromAChild_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("mixed terminators, no final one")
        << QStringList{"out", "a\\r\\nb\\rc"} << QStringList{"a", "b", "c"};
    // The pause makes the CR and the LF arrive in two separate reads.
    QTest::newRow("CR and LF in separate writes")
        << QStringList{"out", "a\\r", "sleep", "100", "out", "\\nb\\n"} << QStringList{"a", "b"};
    // The 100 ms pauses let each write be read before the next, so arrival order across the two
    // pipes is fixed.
    QTest::newRow("stdout and stderr are merged in arrival order")
        << QStringList{"out", "one\\n", "sleep", "100", "err", "two\\n", "sleep", "100", "out", "three"}
        << QStringList{"one", "two", "three"};
    // Each pipe's unterminated tail is flushed on its own, so "x" and "y" never join into one
    // line.
    QTest::newRow("last lines of both pipes without terminator")
        << QStringList{"out", "x", "sleep", "100", "err", "y"} << QStringList{"x", "y"};
    // In line mode invalid bytes are replaced, whereas run() rejects them.
    QTest::newRow("invalid UTF-8 and binary")
        << QStringList{"out", "ok\\xff\\xfe\\n\\x01\\x02\\n"}
        << QStringList{QStringLiteral("ok\uFFFD\uFFFD"), QStringLiteral("\u0001\u0002")};
    QTest::newRow("Vietnamese text") << QStringList{"out", "Quán của tôi\\n"}
                                     << QStringList{QStringLiteral("Quán của tôi")};
    // With no commands the helper writes nothing and exits 0.
    QTest::newRow("nothing at all") << QStringList{} << QStringList{};
}

void TestRealLauncher::linesFromAChild() {
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    const Outcome o = runChild(arguments);
    QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
    QCOMPARE(o.lines, lines);
    QCOMPARE(o.code, 0);
    // linesEnded must be emitted before exitCode() completes.
    QVERIFY(o.linesEndedBeforeExit);
}

void TestRealLauncher::everyLineArrivesBeforeTheExit() {
    // The child is gone before most of its output has been read.
    const Outcome o = runChild({"lines", "20000", "exit", "4"});
    QCOMPARE(o.code, 4);
    // All 20000 lines are checked in order, so lines lost or reordered while draining after the
    // exit are caught.
    QCOMPARE(o.lines.size(), 20000);
    QCOMPARE(o.lines.first(), QStringLiteral("line 1"));
    QCOMPARE(o.lines.last(), QStringLiteral("line 20000"));
    for (int i = 0; i < o.lines.size(); ++i) {
        // Failing on the first mismatch reports its index instead of dumping the whole list.
        if (o.lines[i] != QStringLiteral("line %1").arg(i + 1)) {
            QFAIL(qPrintable(QStringLiteral("line %1 is \"%2\"").arg(i + 1).arg(o.lines[i])));
        }
    }
    QVERIFY(o.linesEndedBeforeExit);
}

void TestRealLauncher::exitCodes_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::newRow("clean end") << QStringList{} << 0;
    QTest::newRow("exit 3") << QStringList{"exit", "3"} << 3;
    QTest::newRow("exit 255") << QStringList{"exit", "255"} << 255;
    // A signal death is reported as the negated signal number, which keeps it apart from exit
    // statuses 0 to 255.
    QTest::newRow("SIGKILL") << QStringList{"signal", QString::number(SIGKILL)} << -SIGKILL;
    QTest::newRow("SIGTERM") << QStringList{"signal", QString::number(SIGTERM)} << -SIGTERM;
    QTest::newRow("SIGSEGV") << QStringList{"signal", QString::number(SIGSEGV)} << -SIGSEGV;
}

void TestRealLauncher::exitCodes() {
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    const Outcome o = runChild(arguments);
    QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
    QCOMPARE(o.code, code);
}

void TestRealLauncher::killIsHard() {
    // A child that ignores the polite request still ends at once: kill() is SIGKILL.
    Options options;
    options.killOn = QStringLiteral("ready");
    // ignore-term makes the helper ignore SIGTERM and hang never ends. Only the kill triggered by
    // "ready" can end this child.
    const Outcome o = runChild({"ignore-term", "out", "ready\\n", "hang"}, options);
    QCOMPARE(o.lines, QStringList{"ready"});
    // Only SIGKILL can produce this code, which proves kill() sent it.
    QCOMPARE(o.code, -SIGKILL);
}

void TestRealLauncher::launchFailuresAreReportedAtOnce_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("workingDir");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("viaRun");
    // Every failure case runs twice, once through start() and once through run(), with the row
    // name prefixed accordingly.
    for (const bool viaRun : {false, true}) {
        const char* how = viaRun ? "run: " : "start: ";
        QTest::addRow("%smissing program", how)
            << "/nonexistent/marlune/node" << QString() << "No such file" << viaRun;
        // NOEXEC and DIR are markers that the test body replaces with real paths inside a
        // temporary directory.
        QTest::addRow("%snot executable", how) << "NOEXEC" << QString() << "Permission denied" << viaRun;
        QTest::addRow("%sa directory", how) << "DIR" << QString() << "Permission denied" << viaRun;
        // A bad directory has to fail at chdir, and the message must say so.
        QTest::addRow("%sbad working directory", how) << kHelper << "/nonexistent/marlune/dir"
                                                      << "chdir" << viaRun;
    }
}

void TestRealLauncher::launchFailuresAreReportedAtOnce() {
    QFETCH(QString, program);
    QFETCH(QString, workingDir);
    QFETCH(QString, reason);
    QFETCH(bool, viaRun);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A valid shell script whose permissions leave out execute.
    if (program == "NOEXEC") {
        program = dir.filePath("script");
        QFile f(program);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\necho hi\n");
        f.close();
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    } else if (program == "DIR") {
        program = dir.path();
    }
    // An empty column means no working directory is given.
    std::optional<QString> wd;
    if (!workingDir.isEmpty()) {
        wd = workingDir;
    }

    QString error;
    qint64 ms = 0;
    if (viaRun) {
        const RunOutcome o = run({}, ProcessLauncher::kDefaultRunLimit, std::nullopt, wd, program);
        QCOMPARE(o.errorKind, QStringLiteral("launch"));
        error = o.error;
        ms = o.ms;
    } else {
        Options options;
        options.program = program;
        options.workingDir = wd;
        const Outcome o = runChild({}, options);
        error = o.error;
        ms = o.launchMs;
    }
    QVERIFY2(!error.isEmpty(), "the launch must fail");
    // The message must begin with the program path and ": ", followed by a reason such as "No such
    // file".
    QVERIFY2(error.startsWith(program + ": "), qPrintable(error));
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Far below the 30 s that waiting for "started" alone would take.
    QVERIFY2(ms < 10'000, qPrintable(QString::number(ms)));
}

void TestRealLauncher::environmentAndWorkingDirectory() {
    // Variables set in this process stay set for later tests. INHERITED must pass through
    // unchanged, REPLACED is overridden by Env, and ADDED exists only in Env.
    qputenv("MARLUNE_TEST_INHERITED", "from the manager");
    qputenv("MARLUNE_TEST_REPLACED", "old");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The canonical path is used so the comparison still matches when the temporary location sits
    // behind a symlink.
    const QString where = QFileInfo(dir.path()).canonicalFilePath();
    const Env env{{"MARLUNE_TEST_REPLACED", "new"}, {"MARLUNE_TEST_ADDED", QStringLiteral("Quán của tôi")}};
    const QStringList arguments{"env", "MARLUNE_TEST_INHERITED", "env", "MARLUNE_TEST_REPLACED",
                                "env", "MARLUNE_TEST_ADDED",     "pwd"};
    const QStringList expected{"MARLUNE_TEST_INHERITED=from the manager", "MARLUNE_TEST_REPLACED=new",
                               QStringLiteral("MARLUNE_TEST_ADDED=Quán của tôi"), where};

    Options options;
    options.env = env;
    options.workingDir = where;
    QCOMPARE(runChild(arguments, options).lines, expected);

    // run() with the same inputs returns the same lines as one text, each ending in \n.
    const RunOutcome r = run(arguments, 10s, env, where);
    QVERIFY2(r.result, qPrintable(r.error));
    QCOMPARE(r.result->output, expected.join('\n') + '\n');

    // Without either: the manager's environment and current directory.
    const Outcome plain = runChild({"env", "MARLUNE_TEST_REPLACED", "env", "MARLUNE_TEST_ADDED", "pwd"});
    // The helper prints "NAME unset" for a missing variable; ADDED came only from the Env above,
    // so it is absent here.
    QCOMPARE(plain.lines, (QStringList{"MARLUNE_TEST_REPLACED=old", "MARLUNE_TEST_ADDED unset",
                                       QFileInfo(QDir::currentPath()).canonicalFilePath()}));
}

void TestRealLauncher::childSetupRunsInTheChild() {
    RealLauncher launcher;
    // The hook changes the umask of the child only; the helper prints the umask it sees.
    launcher.childSetup = [] { ::umask(027); };
    QCOMPARE(runChild({"umask"}, {}, &launcher).lines, QStringList{"027"});
}

void TestRealLauncher::hugeLineWithoutTerminator() {
    // 10 MB without a terminator: delivered in pieces of the limit, nothing lost.
    RealLauncher launcher;
    // 10 MiB of text, far above any line limit, with no terminator until "after".
    constexpr qsizetype kTotal = 10 * 1024 * 1024;
    const Outcome o = runChild({"bigline", QString::number(kTotal), "out", "\\nafter\\n"}, {}, &launcher);
    QCOMPARE(o.code, 0);
    QVERIFY(o.lines.size() > 2);
    QCOMPARE(o.lines.last(), QStringLiteral("after"));
    qsizetype total = 0;
    // Every piece except the final "after" must fit the limit, and together they must add up to
    // exactly kTotal characters.
    for (qsizetype i = 0; i + 1 < o.lines.size(); ++i) {
        QVERIFY(o.lines[i].size() <= launcher.maxLineLength);
        total += o.lines[i].size();
    }
    QCOMPARE(total, kTotal);
    // Ceiling division: for a total of 10 and a limit of 4 this gives 3 pieces. The LF after a
    // piece that exactly fills the limit adds no empty piece.
    QCOMPARE(o.lines.size() - 1, (kTotal + launcher.maxLineLength - 1) / launcher.maxLineLength);
}

// run() returns all of stdout followed by all of stderr, whatever the timing, unlike the
// interleaved lines of start().
void TestRealLauncher::runOutputIsStdoutThenStderr_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("output");
    QTest::newRow("x then y") << QStringList{"out", "x", "err", "y"} << 0 << "xy";
    // stdout "2" comes first, then stderr "1" and "3", even though stderr was written first.
    QTest::newRow("stderr first in time") << QStringList{"err", "1", "out", "2", "err", "3"} << 0 << "213";
    // A non-zero exit is an ordinary result, not an exception.
    QTest::newRow("non-zero code is a result") << QStringList{"out", "boom\\n", "exit", "7"} << 7 << "boom\n";
    // Output written before the signal is still returned.
    QTest::newRow("killed by a signal")
        << QStringList{"out", "x", "signal", QString::number(SIGKILL)} << -SIGKILL << "x";
    QTest::newRow("nothing") << QStringList{} << 0 << "";
}

void TestRealLauncher::runOutputIsStdoutThenStderr() {
    QFETCH(QStringList, arguments);
    QFETCH(int, code);
    QFETCH(QString, output);
    const RunOutcome o = run(arguments, 20s);
    QVERIFY2(o.result, qPrintable(o.error));
    QCOMPARE(o.result->code, code);
    QCOMPARE(o.result->output, output);
}

// Unlike line mode, run() refuses invalid UTF-8 with OutputNotUtf8 instead of replacing it.
void TestRealLauncher::runRejectsInvalidUtf8_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("invalid byte on stdout") << QStringList{"out", "ok \\xff"};
    QTest::newRow("invalid byte on stderr") << QStringList{"err", "\\xc3\\x28"};
    // A sequence left unfinished at the end of the stream counts as invalid.
    QTest::newRow("unfinished character at the end") << QStringList{"out", "ab\\xe1\\xba"};
}

void TestRealLauncher::runRejectsInvalidUtf8() {
    QFETCH(QStringList, arguments);
    const RunOutcome o = run(arguments, 20s);
    QCOMPARE(o.errorKind, QStringLiteral("utf8"));
}

// When the time limit passes, run() only stops waiting; the child is left running.
void TestRealLauncher::runTimeoutLeavesTheChildRunning() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString pidFile = dir.filePath("pid");
    // The helper writes its pid to the file before hanging, so the test can find the child after
    // run() gives up.
    const RunOutcome o = run({"pidfile", pidFile, "out", "chatter\\n", "hang"}, 300ms);
    QCOMPARE(o.errorKind, QStringLiteral("timeout"));
    QFile f(pidFile);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Trimmed so a trailing newline does not spoil toInt().
    const pid_t pid = static_cast<pid_t>(f.readAll().trimmed().toInt());
    QVERIFY(pid > 0);
    QVERIFY2(processAlive(pid), "the launcher must not end a program that outlives its time limit");
    ::kill(pid, SIGKILL);
    // The launcher still reaps it once it is gone.
    QTRY_VERIFY_WITH_TIMEOUT(!processAlive(pid), 10'000);
}

QTEST_GUILESS_MAIN(TestRealLauncher)
#include "tst_real_launcher.moc"
