/*
 * Implements writeFileDurably with two private helpers: syncHandle forces the temp file's bytes to
 * the disk through the system's own call, and syncDirectory flushes the folder that holds the
 * target once the rename is done. Every failure ends the call early with a text that starts with
 * the path involved, so the caller only checks whether the result is empty.
 */
#include "core/util/durable_file.h"

#include <filesystem>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace marlune {

namespace {

bool syncHandle(int fd) {
#ifdef Q_OS_WIN
    return ::_commit(fd) == 0;
#else
    return ::fsync(fd) == 0;
#endif
}

// Errors opening or flushing the directory are ignored: the rename has already happened, so the
// write still counts as done.
void syncDirectory(const QString& dir) {
#ifndef Q_OS_WIN
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    Q_UNUSED(dir);
#endif
}

} // namespace

QString writeFileDurably(const QString& target, const QString& temp, const QByteArray& content,
                         const std::function<void()>& beforeRename) {
    QFile file(temp);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return temp + QStringLiteral(": ") + file.errorString();
    }
    // Qt's buffer must be flushed to the descriptor before the disk sync, or buffered bytes would
    // be missed; a short write, a failed flush or a failed sync all count as failure.
    if (file.write(content) != content.size() || !file.flush() || !syncHandle(file.handle())) {
        const QString why = temp + QStringLiteral(": ") + file.errorString();
        file.close();
        return why;
    }
    file.close();
    if (beforeRename) {
        beforeRename();
    }
    // QFile::rename refuses to replace a file; std::filesystem::rename replaces it in one
    // step on both systems (rename(2), MoveFileExW with MOVEFILE_REPLACE_EXISTING).
    std::error_code ec;
    std::filesystem::rename(QFile::encodeName(temp).toStdString(), QFile::encodeName(target).toStdString(),
                            ec);
    if (ec) {
        return target + QStringLiteral(": ") + QString::fromStdString(ec.message());
    }
    syncDirectory(QFileInfo(target).absolutePath());
    return {};
}

} // namespace marlune
