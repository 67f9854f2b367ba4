#include "ui/update_card.h"

#include "ui/theme.h"
#include "ui/widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace marlune::ui {

namespace {

constexpr int kProgressSteps = 1000;

QLabel* symbolLabel(char16_t symbol, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    const qreal dpr = parent->devicePixelRatioF();
    label->setPixmap(glyphIcon(symbol, color).pixmap(QSize(24, 24), dpr));
    label->setFixedSize(24, 24);
    label->setAccessibleName(QString());
    return label;
}

QLabel* textLabel(const QString& objectName, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(objectName);
    // Messages come from the server and from errors: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) {
        label->setText(text);
        label->setAccessibleName(text);
    }
}

void setTextIfChanged(QPushButton* button, const QString& text) {
    if (button->text() != text) {
        button->setText(text);
        button->setAccessibleName(text);
    }
}

} // namespace

UpdateCard::UpdateCard(const UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context),
      // The version resource may carry a build part ("1.2.0+3"): only what precedes it counts.
      currentVersion_(context.version.section(u'+', 0, 0)) {
    setObjectName(QStringLiteral("updateCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // No release, no message: one flat button at the right end.
    plain_ = new QWidget(this);
    auto* plainRow = new QHBoxLayout(plain_);
    plainRow->setContentsMargins(0, 0, 0, 0);
    checkButton_ = new Button(Button::Kind::flat, QString(), glyph::systemUpdate, plain_);
    checkButton_->setObjectName(QStringLiteral("updateCheckButton"));
    plainRow->addStretch(1);
    plainRow->addWidget(checkButton_);
    layout->addWidget(plain_);

    // No release, a message: the message in bold and "Kiểm tra lại".
    info_ = new Card(this);
    auto* infoRow = new QHBoxLayout;
    infoRow->setSpacing(12);
    infoMessage_ = textLabel(QStringLiteral("updateMessage"), info_);
    recheckButton_ = new Button(Button::Kind::flat, QStringLiteral("Kiểm tra lại"), glyph::refresh, info_);
    infoRow->addWidget(symbolLabel(glyph::info, color::accent, info_));
    infoRow->addWidget(infoMessage_, 1);
    infoRow->addWidget(recheckButton_);
    info_->body()->addLayout(infoRow);
    layout->addWidget(info_);

    // A release: the light blue card.
    offer_ = new Card(this, Card::Tone::info);
    auto* offerRow = new QHBoxLayout;
    offerRow->setSpacing(12);
    offerTitle_ = textLabel(QStringLiteral("updateMessage"), offer_);
    installButton_ =
        new Button(Button::Kind::filled, QStringLiteral("Cập nhật ngay"), glyph::download, offer_);
    offerRow->addWidget(symbolLabel(glyph::systemUpdate, color::accent, offer_));
    offerRow->addWidget(offerTitle_, 1);
    offerRow->addWidget(installButton_);
    offer_->body()->addLayout(offerRow);
    offerMessage_ = textLabel(QStringLiteral("errorText"), offer_);
    progressBar_ = new QProgressBar(offer_);
    progressBar_->setRange(0, kProgressSteps);
    progressBar_->setTextVisible(false);
    progressBar_->setAccessibleName(QStringLiteral("Tiến độ tải bản cập nhật"));
    note_ = textLabel(QStringLiteral("updateNote"), offer_);
    note_->setText(
        QStringLiteral("Dữ liệu và cài đặt được giữ nguyên. POS sẽ dừng vài chục giây trong lúc cập nhật."));
    offer_->body()->addWidget(offerMessage_);
    offer_->body()->addWidget(progressBar_);
    offer_->body()->addWidget(note_);
    layout->addWidget(offer_);

    connect(checkButton_, &QPushButton::clicked, this, [this] { _check(); });
    connect(recheckButton_, &QPushButton::clicked, this, [this] { _check(); });
    connect(installButton_, &QPushButton::clicked, this, &UpdateCard::_install);

    timer_.setInterval(context_.updateCheckInterval);
    connect(&timer_, &QTimer::timeout, this, &UpdateCard::_tick);
    timer_.start();

    _render();
    // The version is known from the start; the first check does not wait for a tick.
    if (context_.controller->config.autoUpdateCheck) {
        _check(true);
    }
}

void UpdateCard::refresh() {
    _render();
}

void UpdateCard::_tick() {
    if (context_.controller->config.autoUpdateCheck && !busy_) {
        _check(true);
    }
}

void UpdateCard::_check(bool quiet) {
    busy_ = true;
    if (!quiet) {
        message_.reset();
    }
    _render();
    // A new updater for every operation: a changed server address counts at once.
    _checkTask(this, context_.controller->config.updateServer, currentVersion_, quiet);
}

QCoro::Task<void> UpdateCard::_checkTask(QPointer<UpdateCard> card, QString server, QString version,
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
    if (!card) {
        co_return; // the card is gone: nothing to show it on
    }
    if (answered) {
        card->release_ = found;
        if (!quiet) {
            if (found) {
                card->message_.reset();
            } else if (version.isEmpty()) {
                card->message_ = QStringLiteral("Bạn đang dùng bản mới nhất.");
            } else {
                card->message_ =
                    QStringLiteral("Bạn đang dùng bản mới nhất (") + version + QStringLiteral(").");
            }
        }
    } else if (failure && !quiet) {
        card->message_ = *failure;
    }
    card->busy_ = false;
    card->_render();
}

void UpdateCard::_install() {
    if (!release_ || busy_) {
        return;
    }
    busy_ = true;
    progress_ = 0.0;
    message_.reset();
    _render();
    _installTask(this, context_.controller, context_.controller->config.updateServer,
                 context_.updateDownloadDir, *release_);
}

QCoro::Task<void> UpdateCard::_installTask(QPointer<UpdateCard> card, StackController* controller,
                                           QString server, QString downloadDir, WindowsRelease release) {
    try {
        WindowsUpdater updater(server);
        if (!downloadDir.isEmpty()) {
            updater.downloadDir = downloadDir;
        }
        const QString path = co_await updater.download(release, [card](double fraction) {
            if (card) {
                card->progress_ = fraction;
                card->_render();
            }
        });
        if (!card) {
            co_return; // nobody asked any more: the file stays, nothing is installed
        }
        card->message_ = QStringLiteral("Đang cài bản ") + release.versionName() +
                         QStringLiteral(", chương trình sẽ tự mở lại…");
        card->_render();
        co_await controller->installUpdate(path);
    } catch (const UpdateException& e) {
        if (card) {
            card->message_ = e.message();
        }
    } catch (const std::exception& e) {
        qWarning("update install: %s", e.what());
    }
    if (card) {
        card->busy_ = false;
        card->progress_.reset();
        card->_render();
    }
}

void UpdateCard::_render() {
    const QString inUse =
        currentVersion_.isEmpty() ? QString() : QStringLiteral(" (đang dùng ") + currentVersion_ + u')';
    if (release_) {
        setTextIfChanged(offerTitle_, QStringLiteral("Có bản mới ") + release_->versionName() + inUse);
        installButton_->setEnabled(!busy_);
        setTextIfChanged(offerMessage_, message_.value_or(QString()));
        offerMessage_->setVisible(message_.has_value());
        if (progress_) {
            progressBar_->setValue(static_cast<int>(std::clamp(*progress_, 0.0, 1.0) * kProgressSteps));
        }
        progressBar_->setVisible(progress_.has_value());
        note_->setVisible(!progress_.has_value());
    } else if (message_) {
        setTextIfChanged(infoMessage_, *message_);
        recheckButton_->setEnabled(!busy_);
    } else {
        setTextIfChanged(checkButton_, busy_ ? QStringLiteral("Đang kiểm tra…")
                                             : QStringLiteral("Kiểm tra cập nhật") + inUse);
        checkButton_->setEnabled(!busy_);
    }
    offer_->setVisible(release_.has_value());
    info_->setVisible(!release_ && message_);
    plain_->setVisible(!release_ && !message_);
}

} // namespace marlune::ui
