#pragma once

// One run of the real executable, headless, for the end-to-end tests: its output collected
// line by line, its children remembered as they appear.

#include "process_table.h"

#include <algorithm>
#include <functional>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QtTest>
#include <set>
#include <signal.h>
#include <sys/prctl.h>

namespace marlune::test {

class ManagerRun : public QObject {
public:
    // `testLimits` goes to MARLUNE_TEST_LIMITS; `extraEnv` is added to the manager's
    // environment (and so inherited by its children).
    ManagerRun(const QString& installDir, const QString& dataDir, const QString& testLimits = {},
               const QMap<QString, QString>& extraEnv = {})
        : dataDir_(dataDir) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("MARLUNE_INSTALL_DIR", installDir);
        env.insert("MARLUNE_DATA_DIR", dataDir);
        env.remove("MARLUNE_TEST_LIMITS");
        if (!testLimits.isEmpty()) {
            env.insert("MARLUNE_TEST_LIMITS", testLimits);
        }
        for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) {
            env.insert(it.key(), it.value());
        }
        proc_.setProcessEnvironment(env);
        QObject::connect(&proc_, &QProcess::readyReadStandardOutput, this, [this] { _read(); });
        QObject::connect(&proc_, &QProcess::readyReadStandardError, this,
                         [this] { stderr_ += QString::fromUtf8(proc_.readAllStandardError()); });
        // A test killed at its time limit takes the manager along, and the manager its children.
        proc_.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        proc_.start(QStringLiteral(MANAGER_EXE), {QStringLiteral("--headless")});
        started_ = proc_.waitForStarted(10'000);
        pid_ = static_cast<pid_t>(proc_.processId());
    }

    ~ManagerRun() override {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.kill();
            proc_.waitForFinished(10'000);
        }
    }

    bool started() const { return started_; }
    bool running() const { return proc_.state() != QProcess::NotRunning; }
    pid_t pid() const { return pid_; }
    const QStringList& lines() const { return lines_; }
    const std::set<pid_t>& seenChildren() const { return seen_; }

    bool hasLine(const QString& text) const { return lines_.contains(text); }
    bool hasLineStartingWith(const QString& prefix) const {
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const QString& l) { return l.startsWith(prefix); });
    }
    QString lineStartingWith(const QString& prefix) const {
        for (const QString& l : lines_) {
            if (l.startsWith(prefix)) {
                return l;
            }
        }
        return {};
    }

    qsizetype count(const QString& prefix) const {
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const QString& l) { return l.startsWith(prefix); });
    }

    // Waits until a line starting with `prefix` comes after the `seen` ones.
    bool waitForAnother(const QString& prefix, qsizetype seen, int timeoutMs) {
        static_cast<void>(QTest::qWaitFor([&] { return count(prefix) > seen || !running(); }, timeoutMs));
        return count(prefix) > seen;
    }

    // Waits for the line; gives up early when the manager ends or a service fails in a way
    // that is not the awaited line.
    bool waitForLine(const QString& text, int timeoutMs, bool stopOnFailure = true) {
        return _waitFor([&](const QString& l) { return l == text; }, timeoutMs, stopOnFailure);
    }
    bool waitForLineStartingWith(const QString& prefix, int timeoutMs) {
        return _waitFor([&](const QString& l) { return l.startsWith(prefix); }, timeoutMs, true);
    }

    // The manager's live child whose command line contains `text`; 0 when there is none.
    pid_t child(const QString& text) {
        _snapshot();
        for (const ProcessInfo& p : childrenOf(pid_)) {
            if (p.commandLine.contains(text)) {
                return p.pid;
            }
        }
        return 0;
    }

    // Sends `sig` and waits for the end; answers the exit code, or -1000 - signal when
    // the manager died of a signal, or -1 when it did not end in time.
    int endWith(int sig, int timeoutMs) {
        _snapshot();
        ::kill(pid_, sig);
        if (!proc_.waitForFinished(timeoutMs)) {
            return -1;
        }
        _read();
        if (proc_.exitStatus() == QProcess::CrashExit) {
            return -1000 - proc_.exitCode();
        }
        return proc_.exitCode();
    }

    QString transcript() const { return lines_.join(u'\n') + QStringLiteral("\n--- stderr ---\n") + stderr_; }

private:
    bool _waitFor(const std::function<bool(const QString&)>& wanted, int timeoutMs, bool stopOnFailure) {
        static const QRegularExpression failure(QStringLiteral("^\\[trạng thái\\] [a-z]+: Lỗi"));
        bool found = false;
        static_cast<void>(QTest::qWaitFor(
            [&] {
                for (const QString& l : lines_) {
                    if (wanted(l)) {
                        found = true;
                        return true;
                    }
                }
                const bool failed = stopOnFailure &&
                                    std::any_of(lines_.begin(), lines_.end(),
                                                [](const QString& l) { return failure.match(l).hasMatch(); });
                return failed || proc_.state() == QProcess::NotRunning;
            },
            timeoutMs));
        return found;
    }

    void _read() {
        buffer_ += proc_.readAllStandardOutput();
        qsizetype nl;
        while ((nl = buffer_.indexOf('\n')) >= 0) {
            lines_ << QString::fromUtf8(buffer_.left(nl));
            buffer_.remove(0, nl + 1);
        }
        _snapshot();
    }
    void _snapshot() {
        if (pid_ <= 0) {
            return;
        }
        for (const ProcessInfo& p : childrenOf(pid_)) {
            seen_.insert(p.pid);
        }
    }

    QString dataDir_;
    QProcess proc_;
    QByteArray buffer_;
    QStringList lines_;
    QString stderr_;
    bool started_ = false;
    pid_t pid_ = 0;
    std::set<pid_t> seen_;
};

} // namespace marlune::test
