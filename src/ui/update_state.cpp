#include "ui/update_state.h"

namespace marlune::ui {

UpdateState::UpdateState(const UiContext& context, QObject* parent)
    : QObject(parent), context_(context),
      // The version resource may carry a build part ("1.2.0+3"): only what precedes it counts.
      currentVersion_(context.version.section(u'+', 0, 0)) {
    timer_.setInterval(context_.updateCheckInterval);
    connect(&timer_, &QTimer::timeout, this, &UpdateState::_tick);
    timer_.start();
    // The version is known from the start; the first check does not wait for a tick.
    if (context_.controller->config.autoUpdateCheck) {
        check(true);
    }
}

void UpdateState::_tick() {
    if (context_.controller->config.autoUpdateCheck && !busy_) {
        check(true);
    }
}

void UpdateState::check(bool quiet) {
    if (busy_) {
        return; // a check or a download is under way; its end shows what there is
    }
    busy_ = true;
    if (!quiet) {
        message_.reset();
    }
    emit changed();
    // A new updater for every operation: a changed server address counts at once.
    _checkTask(this, context_.controller->config.updateServer, currentVersion_, quiet);
}

QCoro::Task<void> UpdateState::_checkTask(QPointer<UpdateState> state, QString server, QString version,
                                          bool quiet) {
    std::optional<WindowsRelease> found;
    std::optional<QString> failure;
    bool answered = false;
    try {
        WindowsUpdater updater(server);
        found = co_await updater.check(version);
        answered = true;
    } catch (const UpdateException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        qWarning("update check: %s", e.what());
    }
    if (!state) {
        co_return; // the window is gone: nothing to show it on
    }
    if (answered) {
        state->release_ = found;
        if (!quiet) {
            if (found) {
                state->message_.reset();
            } else if (version.isEmpty()) {
                state->message_ = QStringLiteral("Bạn đang dùng bản mới nhất.");
            } else {
                state->message_ =
                    QStringLiteral("Bạn đang dùng bản mới nhất (") + version + QStringLiteral(").");
            }
        }
    } else if (failure && !quiet) {
        state->message_ = *failure;
    }
    state->busy_ = false;
    emit state->changed();
}

void UpdateState::install() {
    if (!release_ || busy_) {
        return;
    }
    busy_ = true;
    progress_ = 0.0;
    message_.reset();
    emit changed();
    _installTask(this, context_.controller, context_.controller->config.updateServer,
                 context_.updateDownloadDir, *release_);
}

QCoro::Task<void> UpdateState::_installTask(QPointer<UpdateState> state, StackController* controller,
                                            QString server, QString downloadDir, WindowsRelease release) {
    try {
        WindowsUpdater updater(server);
        if (!downloadDir.isEmpty()) {
            updater.downloadDir = downloadDir;
        }
        const QString path = co_await updater.download(release, [state](double fraction) {
            if (state) {
                state->progress_ = fraction;
                emit state->changed();
            }
        });
        if (!state) {
            co_return; // the window closed meanwhile: the file stays, nothing is installed
        }
        state->message_ = QStringLiteral("Đang cài bản ") + release.versionName() +
                          QStringLiteral(", chương trình sẽ tự mở lại…");
        emit state->changed();
        co_await controller->installUpdate(path);
    } catch (const UpdateException& e) {
        if (state) {
            state->message_ = e.message();
        }
    } catch (const std::exception& e) {
        qWarning("update install: %s", e.what());
    }
    if (state) {
        state->busy_ = false;
        state->progress_.reset();
        emit state->changed();
    }
}

} // namespace marlune::ui
