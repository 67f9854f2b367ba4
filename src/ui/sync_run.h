#pragma once

#include "core/stack/stack_controller.h"

#include <functional>
#include <qcoro/qcorotask.h>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

namespace marlune::ui {

// The sync screen's action in progress and the outcome of the latest one. It lives as long
// as the main screen: the sync screen is made afresh each time it is selected, and an
// action that goes on while the operator reads the log is still shown, busy or with its
// outcome, when the operator comes back; the actions stay one at a time.
class SyncRun : public QObject {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<SyncOutcome>()>;

    using QObject::QObject;

    bool busy() const { return busy_; }
    // What is running, as the busy line names it.
    const QString& label() const { return label_; }
    qint64 elapsedMs() const { return elapsed_.elapsed(); }
    // The latest outcome: "✔ " or "✖ ", the label, a new line and what the action said;
    // empty before the first.
    const QString& output() const { return output_; }

    // Runs `action` unless one is running already (false then).
    bool start(const QString& label, Action action);
    // An action that ended before it could start (its settings could not be saved).
    void fail(const QString& label, const QString& text);

signals:
    void changed();

private:
    static QCoro::Task<void> _runTask(QPointer<SyncRun> run, QString label, Action action);
    void _finish(const QString& label, bool ok, const QString& text);

    bool busy_ = false;
    QString label_;
    QString output_;
    QElapsedTimer elapsed_;
};

} // namespace marlune::ui
