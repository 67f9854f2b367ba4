#pragma once

#include "core/http/http.h"
#include "core/util/operator_error.h"

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qcoro/qcorotask.h>
#include <QString>
#include <QStringList>
#include <stdexcept>

namespace marlune {

// A self-update failure the operator must read: the message is finished Vietnamese and is
// shown as it comes.
class UpdateException : public OperatorError {
public:
    using OperatorError::OperatorError;
};

// One release manifest that passed every rule. It can only be made by `tryParse`, so the
// file name is always a bare installer name and can never lead out of the download folder.
class WindowsRelease {
public:
    // A release when `value` is an object whose `version_name`, `file`, `size` and `sha256`
    // all keep their rules (whole-value patterns, case-sensitive, ASCII digits only, `size`
    // a JSON integer above 0); nothing otherwise. Other keys are ignored.
    static std::optional<WindowsRelease> tryParse(const nlohmann::json& value);

    const QString& versionName() const { return versionName_; }
    const QString& file() const { return file_; }
    qint64 size() const { return size_; }
    const QString& sha256() const { return sha256_; } // 64 lowercase hexadecimal digits

private:
    WindowsRelease() = default;

    QString versionName_;
    QString file_;
    qint64 size_ = 0;
    QString sha256_;
};

// True when `candidate` is a newer dotted version than `current`. Each piece counts by its
// leading ASCII digits (the rest is dropped, nothing reads as 0); a missing piece is 0.
bool versionIsNewer(const QString& candidate, const QString& current);

// The SHA-256 of the file's content as 64 lowercase hexadecimal digits. The file is read in
// pieces, giving the event loop a turn between them. Throws std::runtime_error when the
// file cannot be read.
QCoro::Task<QString> sha256Of(QString path);

// Talks to the update server: the release check, the verified download and the start of
// the installer. Short-lived: make one per operation. A running check or download keeps
// copies of what it needs, so the object may be destroyed while they wait.
class WindowsUpdater {
public:
    using Progress = std::function<void(double fraction)>;
    // Starts a program detached; returns an empty text on success, else the reason.
    using DetachedStarter = std::function<QString(const QString& program, const QStringList& arguments)>;

    explicit WindowsUpdater(const QString& updateServer);

    // The server address without surrounding white space and without slashes at its end.
    const QString _base;
    // The exchange used for the manifest.
    HttpExchange http;
    // Where installers are downloaded; created before every download, never emptied.
    QString downloadDir;
    // Time allowed for the download to get its first answer from the server.
    std::chrono::milliseconds connectLimit{15'000};
    // How launchInstaller starts the installer. Deliberately unset: the application wires
    // the platform's detached start in (a plain child could die with the manager).
    DetachedStarter detachedStarter;

    // The installer's command line after the program.
    static const QStringList kInstallerArguments;

    // The release on the server when it is newer than `currentVersion`; nothing when there
    // is none (404) or it is not newer. Throws UpdateException.
    QCoro::Task<std::optional<WindowsRelease>> check(QString currentVersion);

    // Streams the installer to the download folder, reporting received/size after every
    // chunk, and verifies its length and SHA-256. Yields the full path of the verified file.
    // Throws UpdateException for a status other than 200, a body beyond the size, a broken
    // connection and a failed verification; other errors (HttpError for protocol faults,
    // std::runtime_error for the file system) pass unchanged.
    QCoro::Task<QString> download(WindowsRelease release, Progress progress);

    // Starts the installer detached with kInstallerArguments and returns once it has been
    // started. Throws LaunchError with the system's reason when it could not be started.
    void launchInstaller(const QString& installerPath) const;

    // Whether `base` may be asked at all (isSecureOrLocal).
    static bool addressAllowed(const QString& base) { return isSecureOrLocal(base); }
};

} // namespace marlune
