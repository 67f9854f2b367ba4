#include "core/supervisor/line_splitter.h"

namespace marlune {

namespace {

// How many bytes at the end of `bytes` begin a UTF-8 character that is not complete yet.
// Qt's stateful decoder is not used for this: across two reads it swallows the byte that
// follows a malformed sequence, which can be a line feed.
qsizetype unfinishedTail(QByteArrayView bytes) {
    const qsizetype n = bytes.size();
    for (qsizetype k = 1; k <= 3 && k <= n; ++k) {
        const auto b = static_cast<unsigned char>(bytes[n - k]);
        if ((b & 0xC0) == 0x80) {
            continue; // a continuation byte: look further back for the lead byte
        }
        const qsizetype need = b >= 0xF0 && b <= 0xF4   ? 4
                               : b >= 0xE0 && b <= 0xEF ? 3
                               : b >= 0xC2 && b <= 0xDF ? 2
                                                        : 1;
        return need > k ? k : 0;
    }
    return 0;
}

} // namespace

LineSplitter::LineSplitter(qsizetype maxLength, Sink sink)
    : maxLength_(maxLength < 2 ? 2 : maxLength), sink_(std::move(sink)) {}

void LineSplitter::feed(QByteArrayView bytes) {
    if (finished_ || bytes.isEmpty()) {
        return;
    }
    QString text;
    if (pending_.isEmpty()) {
        const qsizetype keep = unfinishedTail(bytes);
        text = QString::fromUtf8(bytes.first(bytes.size() - keep));
        pending_ = bytes.last(keep).toByteArray();
    } else {
        QByteArray joined = pending_ + bytes.toByteArray();
        const qsizetype keep = unfinishedTail(joined);
        text = QString::fromUtf8(QByteArrayView(joined).first(joined.size() - keep));
        pending_ = joined.right(keep);
    }
    split(text);
}

void LineSplitter::finish() {
    if (finished_) {
        return;
    }
    // A character that never got its last bytes becomes a replacement character.
    if (!pending_.isEmpty()) {
        split(QString::fromUtf8(std::exchange(pending_, QByteArray())));
    }
    finished_ = true;
    if (!partial_.isEmpty()) {
        deliver(std::exchange(partial_, QString()));
    }
}

void LineSplitter::split(QStringView text) {
    qsizetype start = 0;
    const qsizetype n = text.size();
    if (afterCr_ && n > 0) {
        // The CR that ended the previous read was the first half of a CR LF pair.
        if (text[0] == u'\n') {
            start = 1;
        }
        afterCr_ = false;
    }
    // Most output has no CR at all: then only LF needs looking for, which is a fast scan.
    const bool hasCr = text.indexOf(u'\r', start) >= 0;
    qsizetype i = start;
    while (i < n) {
        qsizetype end;
        if (hasCr) {
            end = i;
            while (end < n && text[end] != u'\n' && text[end] != u'\r') {
                ++end;
            }
        } else {
            end = text.indexOf(u'\n', i);
            if (end < 0) {
                end = n;
            }
        }
        if (end == n) {
            break;
        }
        if (partial_.isEmpty()) {
            deliver(text.mid(start, end - start).toString());
        } else {
            partial_.append(text.mid(start, end - start));
            deliver(std::exchange(partial_, QString()));
        }
        i = end + 1;
        if (text[end] == u'\r') {
            if (i < n) {
                if (text[i] == u'\n') {
                    ++i;
                }
            } else {
                afterCr_ = true;
            }
        }
        start = i;
    }
    if (start < n) {
        partial_.append(text.mid(start));
    }
    while (partial_.size() > maxLength_) {
        qsizetype cut = maxLength_;
        if (partial_[cut - 1].isHighSurrogate()) {
            --cut; // never split a surrogate pair
        }
        deliver(partial_.left(cut));
        partial_.remove(0, cut);
    }
}

void LineSplitter::deliver(QString line) {
    // A complete line longer than the limit goes out in pieces too.
    while (line.size() > maxLength_) {
        qsizetype cut = maxLength_;
        if (line[cut - 1].isHighSurrogate()) {
            --cut;
        }
        sink_(line.left(cut));
        line.remove(0, cut);
    }
    sink_(std::move(line));
}

} // namespace marlune
