#pragma once

#include <functional>
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace marlune {

// Turns the bytes of one output pipe into text lines: UTF-8 with malformed sequences
// replaced, split at CR LF, LF or a lone CR without the terminators. The state carries over
// between reads, so a multi-byte character or a CR LF pair split across two reads comes out
// right. A run longer than `maxLength` UTF-16 units without a terminator is delivered in
// pieces of that size, so one endless line cannot grow memory without bound.
class LineSplitter {
public:
    using Sink = std::function<void(QString line)>;

    LineSplitter(qsizetype maxLength, Sink sink);

    // One read's bytes.
    void feed(QByteArrayView bytes);
    // The pipe has ended: an unfinished character becomes a replacement character and a last
    // line without terminator is delivered.
    void finish();

private:
    void split(QStringView text);
    void deliver(QString line);

    QByteArray pending_; // the first bytes of a character whose rest has not arrived yet
    QString partial_;
    bool afterCr_ = false;
    bool finished_ = false;
    qsizetype maxLength_;
    Sink sink_;
};

} // namespace marlune
