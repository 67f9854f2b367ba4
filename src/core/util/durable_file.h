#pragma once

#include <functional>
#include <QByteArray>
#include <QString>

namespace marlune {

// Replaces `target` with `content` so that a reader sees either the old or the new whole
// file: the content goes to `temp` (replacing an earlier one), is flushed to the disk, and
// `temp` is renamed over `target`; on POSIX the directory is flushed too so the rename
// survives a power cut. Returns an empty text on success, else the reason.
// `beforeRename` runs between the flush and the rename (tests use it to die there).
QString writeFileDurably(const QString& target, const QString& temp, const QByteArray& content,
                         const std::function<void()>& beforeRename = {});

} // namespace marlune
