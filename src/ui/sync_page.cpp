/*
 * Builds the cloud database form from the controller's live CloudConfig and turns its four buttons
 * into actions run through a SyncRun, which is either passed in or created here. Before every
 * action, _apply copies the fields into the live settings and saves them. _run does nothing while
 * the run is busy, and it reports a failed save through the run instead of starting. The run's
 * changed signal drives _runChanged, which starts or stops a 250 ms tick for the elapsed time,
 * redraws the output box and buttons, and refreshes the status line from the controller's sync
 * status.
 */
#include "ui/sync_page.h"

#include "core/stack/stack_controller.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <algorithm>
#include <cmath>
#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QVBoxLayout>

namespace marlune::ui {

namespace {

// An example of the database server names Hostinger gives out, for the host field's label.
const QString kHostExample = QStringLiteral("srv1234.hstgr.io");

const QString kApplyLabel = QStringLiteral("Lưu và khởi động lại máy chủ web");
const QString kPreviewLabel = QStringLiteral("Xem trước: sẽ chép lên Hostinger");
const QString kPushLabel = QStringLiteral("Chép dữ liệu lên Hostinger");
const QString kPullLabel = QStringLiteral("Lấy dữ liệu từ Hostinger");

// The output box stops growing here and scrolls instead.
constexpr int kOutputMaxHeight = 420;

// A JSON value as the operator reads it: a string as it is, anything else as compact JSON.
QString jsonText(const QJsonValue& value) {
    if (value.isString()) {
        return value.toString();
    }
    // Wrapping the value in a one-element array lets QJsonDocument serialise any value, including
    // a bare number or boolean; dropping the first and last byte removes the brackets. Example: 42
    // becomes [42], then 42.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

// An integer typed into a field; nothing when the trimmed text is not one.
std::optional<int> integerIn(const QString& text) {
    bool ok = false;
    // Any non-digit or an out-of-range number gives nothing, so each caller supplies its own
    // default.
    const int value = text.trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Minutes and zero-padded seconds, rounded down: 125400 ms gives 125 s, shown as 2:05. Minutes are
// not capped at 59.
QString elapsedText(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Wraps a web server restart in a SyncOutcome, so the apply button can go through _run like the
// sync actions. It reports success whenever restartWeb returns without throwing.
QCoro::Task<SyncOutcome> applyAndRestart(StackController* controller) {
    co_await controller->restartWeb();
    // Whether the web server came back shows on the overview and in the log.
    co_return SyncOutcome{true, QStringLiteral("Đã áp dụng.")};
}

// The script's output: monospace, selectable, as tall as its text up to a limit.
class OutputBox : public QTextEdit {
public:
    explicit OutputBox(QWidget* parent) : QTextEdit(parent) {
        setObjectName(QStringLiteral("syncOutput"));
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setAcceptRichText(false);
        setFont(monospaceFont(12.5));
        setFrameShape(QFrame::NoFrame);
        setLineWrapMode(QTextEdit::WidgetWidth);
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // A fixed vertical policy, because the height is set by hand from the document size below
        // rather than by the layout.
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAccessibleName(QStringLiteral("Kết quả"));
        connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
                [this](const QSizeF& size) {
                    // The laid-out text's height plus frames and a 4-pixel pad, clamped between
                    // one text line plus 8 and kOutputMaxHeight, beyond which the box scrolls.
                    // Example: a 1000-pixel document gives 420.
                    const int h = static_cast<int>(std::ceil(size.height())) + 2 * frameWidth() + 4;
                    setFixedHeight(std::clamp(h, fontMetrics().height() + 8, kOutputMaxHeight));
                });
    }
};

} // namespace

SyncPage::SyncPage(const UiContext& context, SyncRun* run, QWidget* parent)
    : ScrollingPage(parent), context_(context), run_(run ? run : new SyncRun(this)) {
    setObjectName(QStringLiteral("syncPage"));
    const CloudConfig& cloud = context_.controller->config.cloud;

    auto* heading = new QLabel(QStringLiteral("Đồng bộ với CSDL trên Hostinger"), this);
    heading->setObjectName(QStringLiteral("pageTitle"));
    heading->setAccessibleName(heading->text());
    body()->addWidget(heading);

    auto* explanation = new QLabel(
        QStringLiteral(
            "Máy này giữ dữ liệu thật của quán và vẫn bán hàng khi mất mạng. Khi có mạng, các thay "
            "đổi được chép lên CSDL Hostinger để xem từ xa. Nên chỉ nhập dữ liệu ở máy này; nhập "
            "đồng thời ở Hostinger có thể bị ghi đè. Trong hPanel > Remote MySQL cần cho phép IP "
            "của máy này kết nối."),
        this);
    explanation->setObjectName(QStringLiteral("pageExplanation"));
    explanation->setWordWrap(true);
    body()->addWidget(explanation);

    auto* form = new Card(this);
    body()->addWidget(form);

    // The server and its port.
    host_ = new TextField(QStringLiteral("Máy chủ (ví dụ ") + kHostExample + u')', form);
    host_->setText(cloud.host);
    port_ = new TextField(QStringLiteral("Cổng"), form);
    port_->setText(QString::number(cloud.port));
    // Only a hint: _apply falls back to 3306 when the text is not an integer.
    port_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    port_->setFixedWidth(120);
    auto* serverRow = new QHBoxLayout;
    serverRow->setSpacing(12);
    serverRow->addWidget(host_, 1);
    serverRow->addWidget(port_);
    form->body()->addLayout(serverRow);

    // Database, user, password: three equal fields.
    name_ = new TextField(QStringLiteral("Tên CSDL"), form);
    name_->setText(cloud.name);
    user_ = new TextField(QStringLiteral("Người dùng"), form);
    user_->setText(cloud.user);
    pass_ = new TextField(QStringLiteral("Mật khẩu"), form);
    pass_->setText(cloud.password);
    pass_->edit()->setObjectName(QStringLiteral("passwordField"));
    // An action inside the password field's trailing edge. It starts without an icon, and
    // _setShowPassword sets its icon and text.
    eye_ = pass_->edit()->addAction(QIcon(), QLineEdit::TrailingPosition);
    connect(eye_, &QAction::triggered, this, [this] { _setShowPassword(!showPassword_); });
    auto* accountRow = new QHBoxLayout;
    accountRow->setSpacing(12);
    accountRow->addWidget(name_, 1);
    accountRow->addWidget(user_, 1);
    accountRow->addWidget(pass_, 1);
    form->body()->addLayout(accountRow);

    // The interval and the background synchronisation.
    minutes_ = new TextField(QStringLiteral("Đồng bộ mỗi (phút)"), form);
    minutes_->setText(QString::number(cloud.minutes));
    // _apply clamps the interval to between 1 and 1440 minutes, using 5 when the text is
    // unreadable.
    minutes_->edit()->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    minutes_->setFixedWidth(180);
    autoSync_ = new Switch(QStringLiteral("Tự đồng bộ nền"),
                           QStringLiteral("Áp dụng sau khi khởi động lại máy chủ web"), form);
    // Set before the toggled connection, so the starting value neither writes back nor triggers
    // refresh.
    autoSync_->setChecked(cloud.enabled);
    // The flag changes in the live settings at once; a save writes it (from any page).
    connect(autoSync_, &QAbstractButton::toggled, this, [this](bool on) {
        context_.controller->config.cloud.enabled = on;
        refresh();
    });
    auto* syncRow = new QHBoxLayout;
    syncRow->setSpacing(24);
    syncRow->addWidget(minutes_, 0, Qt::AlignBottom);
    syncRow->addWidget(autoSync_, 0, Qt::AlignBottom);
    syncRow->addStretch(1);
    form->body()->addLayout(syncRow);

    // The four actions.
    applyButton_ = new Button(Button::Kind::filled, QStringLiteral("Lưu và áp dụng"), glyph::save, this);
    previewButton_ =
        new Button(Button::Kind::outlined, QStringLiteral("Xem trước (không ghi)"), glyph::preview, this);
    pushButton_ =
        new Button(Button::Kind::outlined, QStringLiteral("Đồng bộ lên ngay"), glyph::cloudUpload, this);
    pullButton_ = new Button(Button::Kind::outlined, QStringLiteral("Lấy dữ liệu từ Hostinger (lần đầu)"),
                             glyph::cloudDownload, this);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    for (Button* b : {applyButton_, previewButton_, pushButton_, pullButton_}) {
        actions->addWidget(b);
    }
    actions->addStretch(1);
    body()->addLayout(actions);

    StackController* controller = context_.controller;
    connect(applyButton_, &QPushButton::clicked, this,
            [this, controller] { _run(kApplyLabel, [controller] { return applyAndRestart(controller); }); });
    connect(previewButton_, &QPushButton::clicked, this, [this, controller] {
        // The preview differs from the push only by the extra true passed to runSync.
        _run(kPreviewLabel, [controller] { return controller->runSync(QStringLiteral("push"), true); });
    });
    connect(pushButton_, &QPushButton::clicked, this, [this, controller] {
        _run(kPushLabel, [controller] { return controller->runSync(QStringLiteral("push")); });
    });
    // The pull opens a confirmation dialog first; only accepting it reaches _run.
    connect(pullButton_, &QPushButton::clicked, this, &SyncPage::_confirmPull);

    // The background synchronisation's status.
    auto* statusCard = new Card(this);
    status_ = new QLabel(statusCard);
    status_->setTextFormat(Qt::PlainText); // the file's texts are never markup
    status_->setWordWrap(true);
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusCard->body()->addWidget(status_);
    body()->addWidget(statusCard);

    // The latest action's output, only when there is some.
    outputCard_ = new Card(this);
    outputBox_ = new OutputBox(outputCard_);
    outputCard_->body()->addWidget(outputBox_);
    body()->addWidget(outputCard_);
    body()->addStretch(1);

    // At 250 ms, the seconds shown in the elapsed text stay current, with at most four redraws a
    // second.
    elapsedTick_.setInterval(250);
    connect(&elapsedTick_, &QTimer::timeout, this, &SyncPage::_renderOutput);
    connect(run_, &SyncRun::changed, this, &SyncPage::_runChanged);

    // Sets the eye's icon and masks the password. _runChanged then renders the output, buttons and
    // status, so a run that is already busy shows at once.
    _setShowPassword(false);
    _runChanged();
}

void SyncPage::refresh() {
    const QString line =
        QStringLiteral("Trạng thái đồng bộ nền: ") + statusText(context_.controller->syncStatus());
    setTextIfChanged(status_, line);
    const bool enabled = context_.controller->config.cloud.enabled;
    // Brings the switch in line with the live flag without emitting toggled, which would write the
    // flag back and call refresh again.
    if (autoSync_->isChecked() != enabled) {
        const QSignalBlocker quiet(autoSync_);
        autoSync_->setChecked(enabled);
    }
}

// Built from the state, lastOkAt and error keys. A missing or null lastOkAt or error is left out,
// while a missing or null state gets its own text; known states get fixed texts.
QString SyncPage::statusText(const std::optional<QJsonObject>& status) {
    if (!status) {
        return QStringLiteral("Chưa chạy lần nào.");
    }
    QString text;
    const QJsonValue state = status->value(QStringLiteral("state"));
    if (state.isUndefined() || state.isNull()) {
        // A file without a state says nothing about the latest run.
        text = QStringLiteral("Chưa rõ");
    } else if (state == QStringLiteral("ok")) {
        text = QStringLiteral("Đồng bộ tốt");
    } else if (state == QStringLiteral("offline")) {
        text = QStringLiteral("Chưa có mạng tới Hostinger (sẽ thử lại)");
    } else if (state == QStringLiteral("failed")) {
        text = QStringLiteral("Lỗi");
    } else if (state == QStringLiteral("idle")) {
        text = QStringLiteral("Chờ");
    } else {
        // Unknown states pass through jsonText: a state of "syncing" shows as syncing, a numeric
        // state 3 shows as 3.
        text = jsonText(state);
    }
    const QJsonValue lastOk = status->value(QStringLiteral("lastOkAt"));
    if (!lastOk.isUndefined() && !lastOk.isNull()) {
        text += QStringLiteral(" · lần thành công cuối: ") + jsonText(lastOk);
    }
    const QJsonValue error = status->value(QStringLiteral("error"));
    if (!error.isUndefined() && !error.isNull()) {
        // The error goes on its own line below the state.
        text += u'\n' + jsonText(error);
    }
    return text;
}

QString SyncPage::statusLine() const {
    return status_->text();
}

QString SyncPage::output() const {
    return outputBox_->toPlainText();
}

bool SyncPage::outputShown() const {
    // Uses isHidden rather than isVisible, so the result reflects _renderOutput's choice even
    // while the page itself is not on screen.
    return !outputCard_->isHidden();
}

void SyncPage::_apply() {
    AppConfig& config = context_.controller->config;
    CloudConfig& cloud = config.cloud;
    cloud.host = host_->text().trimmed();
    // Any unreadable port becomes 3306, with no range check here: "abc" gives 3306, " 3307 " gives
    // 3307.
    cloud.port = integerIn(port_->text()).value_or(3306);
    cloud.name = name_->text().trimmed();
    cloud.user = user_->text().trimmed();
    cloud.password = pass_->text(); // exactly as typed: spaces can belong to a password
    // Example: "0" gives 1, "2000" gives 1440, an empty field gives 5.
    cloud.minutes = std::clamp(integerIn(minutes_->text()).value_or(5), 1, 1440);
    // The enabled flag is already in place (the switch sets it). The fields keep what was
    // typed: the corrected values show when the page is opened again.
    context_.controller->store.save(config);
}

void SyncPage::_run(const QString& label, Action action) {
    // A click while an action runs is dropped before anything is saved.
    if (run_->busy()) {
        return;
    }
    try {
        _apply();
    } catch (const std::exception& e) {
        // Nothing runs on settings that could not be written.
        run_->fail(label, QString::fromUtf8(e.what()));
        return;
    }
    run_->start(label, std::move(action));
}

void SyncPage::_runChanged() {
    // The busy line's elapsed time moves while an action runs, on this page's own clock.
    if (run_->busy() && !elapsedTick_.isActive()) {
        elapsedTick_.start();
    } else if (!run_->busy()) {
        elapsedTick_.stop();
    }
    _renderOutput();
    _renderButtons();
    // Keeps the status line in step when a run ends.
    refresh();
}

void SyncPage::_confirmPull() {
    // A click is ignored while the run is busy or pullDialog_ is set.
    if (run_->busy() || pullDialog_) {
        return;
    }
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("pullDialog"));
    // Deleted once closed. Together with open() below, this gives a window-modal dialog that does
    // not block the event loop.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Lấy dữ liệu từ Hostinger về máy này?"));
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(16);
    auto* title = new QLabel(dialog->windowTitle(), dialog);
    title->setObjectName(QStringLiteral("sectionHeading"));
    auto* text =
        new QLabel(QStringLiteral("Dùng khi cài mới để máy này có sẵn dữ liệu đang chạy trên Hostinger. "
                                  "Dữ liệu trùng mã sẽ bị ghi đè bằng bản của Hostinger. Nên làm trước "
                                  "khi nhập dữ liệu mới ở máy này."),
                   dialog);
    text->setWordWrap(true);
    text->setMinimumWidth(420);
    auto* cancel = new Button(Button::Kind::flat, QStringLiteral("Hủy"), 0, dialog);
    auto* fetch = new Button(Button::Kind::filled, QStringLiteral("Lấy về"), 0, dialog);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(fetch);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addLayout(buttons);
    // No default button: Enter must not fetch by accident. Escape and closing reject.
    cancel->setAutoDefault(false);
    fetch->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    connect(fetch, &QPushButton::clicked, dialog, &QDialog::accept);
    // finished fires for accept, reject, Escape and the window's close alike; only Accepted starts
    // the pull, and _run still checks busy before starting.
    connect(dialog, &QDialog::finished, this, [this](int result) {
        if (result == QDialog::Accepted) {
            StackController* controller = context_.controller;
            _run(kPullLabel,
                 [controller] { return controller->runSync(QStringLiteral("pull"), false, true); });
        }
    });
    pullDialog_ = dialog;
    dialog->open();
}

void SyncPage::_setShowPassword(bool show) {
    showPassword_ = show;
    pass_->edit()->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    // The eye shows what a press does: open while hidden, crossed out while shown.
    eye_->setIcon(glyphIcon(show ? glyph::visibilityOff : glyph::visibility, color::textMuted));
    eye_->setText(show ? QStringLiteral("Ẩn mật khẩu") : QStringLiteral("Hiện mật khẩu"));
    eye_->setToolTip(eye_->text());
    refresh();
}

void SyncPage::_renderOutput() {
    // While busy, the box shows the label and the elapsed time, for example the label followed by
    // (0:07) after 7.2 s; afterwards it shows the run's output.
    const QString text = run_->busy()
                             ? QStringLiteral("%1… (%2)").arg(run_->label(), elapsedText(run_->elapsedMs()))
                             : run_->output();
    // Replaced only when different, so an unchanged output keeps its selection and scroll position
    // when rendered again.
    if (outputBox_->toPlainText() != text) {
        outputBox_->setPlainText(text);
    }
    // An empty text hides the whole card.
    outputCard_->setVisible(!text.isEmpty());
}

void SyncPage::_renderButtons() {
    for (Button* b : {applyButton_, previewButton_, pushButton_, pullButton_}) {
        // All four buttons follow only the run's busy state; the field checks happen inside
        // _apply.
        b->setEnabled(!run_->busy());
    }
}

} // namespace marlune::ui
