#include "app/start_with_system.h"

#include "platform/platform.h"

#include <optional>
#include <QTimer>

namespace marlune {

namespace {

QStringList qtArguments(const std::vector<std::string>& arguments) {
    QStringList out;
    out.reserve(static_cast<qsizetype>(arguments.size()));
    for (const std::string& a : arguments) {
        out << QString::fromStdString(a);
    }
    return out;
}

// Runs reg.exe to its end and answers its exit code; none when it could not be started or
// was ended at the limit. Its output is not read: reg.exe writes it in the console's code
// page, and only the exit code tells anything.
QCoro::Task<std::optional<int>> runReg(StartEntryAccess access, QStringList arguments) {
    std::shared_ptr<RunningProcess> child;
    if (!access.launcher) {
        co_return std::nullopt;
    }
    try {
        child = co_await access.launcher->start(access.regProgram, arguments);
    } catch (...) {
        co_return std::nullopt;
    }
    auto timedOut = std::make_shared<bool>(false);
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, child.get(), [process = child.get(), timedOut] {
        *timedOut = true;
        process->kill();
    });
    limit.start(access.limit);
    const int code = co_await child->exitCode();
    if (*timedOut) {
        co_return std::nullopt;
    }
    co_return code;
}

} // namespace

QCoro::Task<bool> changeStartEntry(StartEntryAccess access, bool on) {
    const std::string executable = access.executable.toStdString();
    if (access.regProgram.isEmpty()) {
        co_return platform::setStartWithSystem(on, executable);
    }
    const std::vector<std::string> arguments =
        on ? platform::startEntryRegAdd(executable) : platform::startEntryRegDelete();
    if (arguments.empty()) {
        co_return false;
    }
    const std::optional<int> code = co_await runReg(access, qtArguments(arguments));
    if (!code) {
        co_return false;
    }
    // reg fails to delete a value that is not there: the entry is gone all the same.
    co_return on ? *code == 0 : true;
}

QCoro::Task<bool> readStartEntry(StartEntryAccess access) {
    if (access.regProgram.isEmpty()) {
        co_return platform::startsWithSystem();
    }
    const std::optional<int> code = co_await runReg(access, qtArguments(platform::startEntryRegQuery()));
    co_return code == 0;
}

StartEntryAccess systemStartEntry(std::shared_ptr<ProcessLauncher> launcher) {
    StartEntryAccess access;
    access.launcher = std::move(launcher);
    access.regProgram = QString::fromStdString(platform::systemRegProgram());
    access.executable = QString::fromStdString(platform::executablePath());
    return access;
}

void wireStartWithSystem(ui::UiContext& context, const StartEntryAccess& access) {
    context.setStartWithSystem = [access](bool on) { return changeStartEntry(access, on); };
    context.startsWithSystem = [access] { return readStartEntry(access); };
}

} // namespace marlune
