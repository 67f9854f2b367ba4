/*
 * Builds the settings form from the controller's live AppConfig and writes edits back into that
 * same object. The auto-start and tunnel switches change the live settings as soon as they flip.
 * The text fields reach it only through _save, which validates the port and the domain, stores the
 * file and, if asked, restarts the services through restartServices. _autoDomain runs fetchDomain
 * as a coroutine and fills fields from its result, while _setBusy greys the fetch and save buttons
 * as either coroutine runs. The start-with-system switch is driven by UiContext's asynchronous
 * calls and moves only after they answer.
 */
#include "ui/settings_page.h"

#include "core/ngrok/ngrok_api.h"
#include "ui/theme.h"
#include "ui/widgets.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QUrl>
#include <QVBoxLayout>

namespace marlune::ui {

namespace {

// %1 receives config.dbPort in _save, so the message names the port the web server must not share.
const QString kPortMessage =
    QStringLiteral("Cổng máy chủ web phải từ 1024 đến 65535 và khác cổng cơ sở dữ liệu (%1).");
// %1 receives kFreeDomainSuffix, appended to the example name the same way the domain field's
// placeholder is built.
const QString kDomainMessage = QStringLiteral("Tên miền ngrok không hợp lệ (ví dụ quan-cua-toi%1).");
const QString kSaved = QStringLiteral("Đã lưu.");
// Chosen by _save over kSaved when, after a save without restart, the controller's snapshot
// reports restartPending.
const QString kSavedRestartPending =
    QStringLiteral("Đã lưu. Thay đổi sẽ áp dụng khi khởi động lại các dịch vụ.");
const QString kSavedAndRestarted = QStringLiteral("Đã lưu và khởi động lại các dịch vụ.");
// A prefix: _save appends the exception text thrown by the store.
const QString kSaveFailed = QStringLiteral("Không lưu được cài đặt: ");
const QString kStartEntryFailed = QStringLiteral("Không đổi được cài đặt khởi động cùng Windows.");
// A prefix for fetchDomain failures other than NgrokException: the exception's text, or a fixed
// phrase for non-standard exceptions, follows it.
const QString kNgrokCallFailed = QStringLiteral("Không gọi được ngrok: ");
// Placed inside the tunnel help text, which is made selectable so the address can be copied.
const QString kNgrokDashboard = QStringLiteral("https://dashboard.ngrok.com");

// Symbols of the icon font used only here.
constexpr char16_t kMagicWand = 0xe663; // auto_fix_high
constexpr char16_t kFolderOpen = 0xe2c8;

// Text in the small, muted type of help and footnotes.
QLabel* smallText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("smallText"));
    label->setWordWrap(true);
    // The colour is read from the theme once, when the label is created.
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(color::textMuted.name()));
    return label;
}

// Secrets, addresses and names are taken exactly as typed: no capitals, no suggestions.
void noCorrection(QLineEdit* edit, Qt::InputMethodHints extra = Qt::ImhNone) {
    // The extra hint is OR-ed in, so a caller adds digits-only or sensitive-data without losing
    // the two correction hints.
    edit->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | extra);
}

// Stops and starts the services. Never throws: the outcome shows in the services' states.
QCoro::Task<void> restartServices(StackController* controller) {
    // stopAll is awaited before startAll so the start never overlaps the stopping stack. If
    // stopAll throws, startAll is skipped, and that exception is swallowed like any from startAll.
    try {
        co_await controller->stopAll();
        co_await controller->startAll();
    } catch (...) {
    }
}

// The result of fetchDomain. Each optional is set only when that value was obtained, so the caller
// leaves the matching field alone otherwise; every path through fetchDomain fills message.
struct FetchedDomain {
    std::optional<QString> domain;
    std::optional<QString> authToken;
    QString message;
};

// A fixed domain from the claim service (no API key: a domain and a tunnel authtoken for
// this installation) or from the operator's own ngrok account. Never throws: every failure
// becomes the message for the operator.
QCoro::Task<FetchedDomain> fetchDomain(QString apiKey, QString current, QString shopName, QString installId,
                                       QString claimBase, QString apiBase, HttpExchange http) {
    FetchedDomain out;
    try {
        // An empty API key selects the claim service, keyed by installId and claimBase, which
        // returns both a domain and an authtoken. A non-empty key goes to the operator's account
        // through NgrokApi and yields only a domain.
        if (apiKey.isEmpty()) {
            const ClaimedDomain claimed = co_await claimBrokerDomain(installId, claimBase, shopName, http);
            out.domain = claimed.domain;
            out.authToken = claimed.authToken;
            out.message = QStringLiteral("Đã lấy tên miền ") + claimed.domain +
                          QStringLiteral(" và mã tunnel. Bấm \"Lưu và áp dụng\" để dùng.");
        } else {
            // current is the domain field's trimmed text, passed to pickDomain together with the
            // shop name.
            const QString domain = co_await pickDomain(NgrokApi(apiKey, http, apiBase), current, shopName);
            out.domain = domain;
            out.message = QStringLiteral("Đã lấy tên miền: ") + domain +
                          QStringLiteral(". Bấm \"Lưu và áp dụng\" để dùng.");
        }
    } catch (const NgrokException& e) {
        // NgrokException carries its own operator message, which is used as is without the
        // kNgrokCallFailed prefix.
        out.message = e.message();
    } catch (const std::exception& e) {
        out.message = kNgrokCallFailed + QString::fromUtf8(e.what());
    } catch (...) {
        out.message = kNgrokCallFailed + QStringLiteral("lỗi không xác định");
    }
    co_return out;
}

} // namespace

SettingsPage::SettingsPage(const UiContext& context, QWidget* parent)
    : ScrollingPage(parent), context_(context) {
    setObjectName(QStringLiteral("settingsPage"));
    // Used here only for the fields' starting values; the switch lambdas below reach the settings
    // through context_ each time they fire.
    AppConfig& config = context_.controller->config;
    // The scroll area's inner widget, used as parent for widgets placed straight into body().
    QWidget* inner = body()->parentWidget();

    // The shop.
    body()->addWidget(new SectionHeading(QStringLiteral("Quán"), inner));
    auto* shopCard = new Card(inner);
    auto* shopRow = new QHBoxLayout;
    shopRow->setSpacing(12);
    shop_ = new TextField(QStringLiteral("Tên quán"), shopCard);
    shop_->setText(config.shopName);
    port_ = new TextField(QStringLiteral("Cổng máy chủ web"), shopCard);
    port_->setText(QString::number(config.serverPort));
    // Digits-only is only a hint to input methods, not a validator: _save still parses and
    // range-checks the text.
    noCorrection(port_->edit(), Qt::ImhDigitsOnly);
    port_->setFixedWidth(170);
    shopRow->addWidget(shop_, 1);
    shopRow->addWidget(port_);
    shopCard->body()->addLayout(shopRow);

    autoStart_ = new Switch(QStringLiteral("Tự bật các dịch vụ khi mở chương trình"), {}, shopCard);
    // Set before the toggled connection, so loading the starting value writes nothing back to the
    // live settings.
    autoStart_->setChecked(config.autoStartServices);
    // The live settings change at once; the file gets it with the next save.
    connect(autoStart_, &Switch::toggled, this,
            [this](bool on) { context_.controller->config.autoStartServices = on; });
    shopCard->body()->addWidget(autoStart_);

    startWithSystem_ = new Switch(QStringLiteral("Mở chương trình cùng Windows"),
                                  QStringLiteral("Máy tính của quán tự chạy POS khi bật máy"), shopCard);
    // Uses clicked rather than toggled: only an operator's click starts a change of the system
    // entry, while the setChecked calls that mirror the entry emit no clicked.
    connect(startWithSystem_, &Switch::clicked, this, &SettingsPage::_startWithSystemClicked);
    shopCard->body()->addWidget(startWithSystem_);
    body()->addWidget(shopCard);

    auto* divider = new QFrame(inner);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::NoFrame);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(color::outline.name()));
    body()->addSpacing(4);
    body()->addWidget(divider);

    // The public tunnel.
    body()->addWidget(new SectionHeading(QStringLiteral("Địa chỉ công khai (ngrok)"), inner));
    auto* tunnelCard = new Card(inner);
    auto* help = smallText(
        QStringLiteral("Để điện thoại ngoài quán và trang web vào được POS. ") +
            QStringLiteral("Cần tài khoản ngrok (miễn phí): lấy Authtoken ở ") + kNgrokDashboard +
            QStringLiteral(" > Your Authtoken. ") +
            QStringLiteral("Chưa có tài khoản ngrok? Bấm \"Tự lấy tên miền\" khi để trống API key: "
                           "máy này sẽ được cấp một tên miền và một mã tunnel riêng. ") +
            QStringLiteral("Nếu có API key ngrok của riêng bạn, nhập vào để chương trình tự tìm hoặc đăng ký "
                           "tên miền cố định."),
        tunnelCard);
    help->setObjectName(QStringLiteral("tunnelHelp"));
    help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    tunnelCard->body()->addWidget(help);

    ngrok_ = new Switch(QStringLiteral("Bật ngrok"), {}, tunnelCard);
    ngrok_->setChecked(config.ngrok.enabled);
    // At once in the live settings: the overview's tunnel row follows, the next tunnel
    // start obeys it, the file gets it with the next save.
    connect(ngrok_, &Switch::toggled, this,
            [this](bool on) { context_.controller->config.ngrok.enabled = on; });
    tunnelCard->body()->addWidget(ngrok_);

    token_ = new TextField(QStringLiteral("ngrok Authtoken"), tunnelCard);
    token_->setText(config.ngrok.authToken);
    // ImhSensitiveData asks input methods not to store or predict the token, in addition to the
    // no-correction hints.
    noCorrection(token_->edit(), Qt::ImhSensitiveData);
    tunnelCard->body()->addWidget(token_);

    api_ = new TextField(QStringLiteral("ngrok API key (tùy chọn)"), tunnelCard);
    api_->setText(config.ngrok.apiKey);
    noCorrection(api_->edit(), Qt::ImhSensitiveData);
    tunnelCard->body()->addWidget(api_);

    auto* domainRow = new QHBoxLayout;
    domainRow->setSpacing(12);
    domain_ = new TextField(QStringLiteral("Tên miền cố định"), tunnelCard);
    domain_->setText(config.ngrok.domain);
    domain_->edit()->setPlaceholderText(QStringLiteral("quan-cua-toi") + kFreeDomainSuffix);
    noCorrection(domain_->edit(), Qt::ImhUrlCharactersOnly);
    autoDomainButton_ =
        new Button(Button::Kind::outlined, QStringLiteral("Tự lấy tên miền"), kMagicWand, tunnelCard);
    connect(autoDomainButton_, &QPushButton::clicked, this, &SettingsPage::_autoDomain);
    domainRow->addWidget(domain_, 1);
    domainRow->addWidget(autoDomainButton_, 0, Qt::AlignBottom);
    tunnelCard->body()->addLayout(domainRow);

    showTokens_ = new QCheckBox(QStringLiteral("Hiện token"), tunnelCard);
    showTokens_->setAccessibleName(showTokens_->text());
    connect(showTokens_, &QCheckBox::toggled, this, &SettingsPage::_showTokens);
    tunnelCard->body()->addWidget(showTokens_);
    body()->addWidget(tunnelCard);
    // Called once after both key fields exist, so they start masked to match the unchecked box;
    // toggled fires only on later changes.
    _showTokens(false);

    // Saving.
    auto* actions = new QHBoxLayout;
    actions->setSpacing(12);
    saveApply_ = new Button(Button::Kind::filled, QStringLiteral("Lưu và áp dụng"), glyph::save, inner);
    saveOnly_ = new Button(Button::Kind::outlined, QStringLiteral("Chỉ lưu"), 0, inner);
    // Both buttons go through _save; only the restart flag differs.
    connect(saveApply_, &QPushButton::clicked, this, [this] { _save(true); });
    connect(saveOnly_, &QPushButton::clicked, this, [this] { _save(false); });
    actions->addWidget(saveApply_);
    actions->addWidget(saveOnly_);
    actions->addStretch(1);
    body()->addSpacing(4);
    body()->addLayout(actions);

    // Hidden until _say first shows it, so no empty row appears before any message.
    messageLabel_ = new QLabel(inner);
    messageLabel_->setObjectName(QStringLiteral("settingsMessage"));
    messageLabel_->setWordWrap(true);
    messageLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    messageLabel_->hide();
    body()->addWidget(messageLabel_);

    auto* dataRow = new QHBoxLayout;
    dataRow->setSpacing(8);
    auto* dataDir = smallText(QStringLiteral("Dữ liệu và sao lưu nằm ở: ") + context_.dataDir, inner);
    dataDir->setObjectName(QStringLiteral("dataDir"));
    dataDir->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dataRow->addWidget(dataDir, 1);
    // The open-folder button is added only when the context provides openUrl.
    if (context_.openUrl) {
        auto* open = new Button(Button::Kind::flat, QStringLiteral("Mở thư mục"), kFolderOpen, inner);
        connect(open, &QPushButton::clicked, this,
                [this] { context_.openUrl(QUrl::fromLocalFile(context_.dataDir)); });
        dataRow->addWidget(open, 0, Qt::AlignVCenter);
    }
    body()->addLayout(dataRow);
    body()->addStretch(1);

    // The switch shows the entry as it is. It waits, disabled, until the entry has been read.
    if (context_.startsWithSystem) {
        // Disabled until the query answers, so a click cannot act on startsWithSystem_'s default
        // false. Without a startsWithSystem callback, the switch stays enabled and starts
        // unchecked, matching that default.
        startWithSystem_->setEnabled(false);
        QCoro::connect(context_.startsWithSystem(), this, [this](bool on) {
            startsWithSystem_ = on;
            startWithSystem_->setChecked(on);
            startWithSystem_->setEnabled(true);
        });
    }
}

void SettingsPage::refresh() {}

// message_ keeps the text for message(), while the label shows it and announces it through its
// accessible name. Each call replaces the previous message.
void SettingsPage::_say(const QString& text) {
    message_ = text;
    messageLabel_->setText(text);
    messageLabel_->setAccessibleName(text);
    messageLabel_->show();
}

// Disables the three buttons that start coroutines, so a fetch and a save cannot overlap from this
// page; the text fields stay editable.
void SettingsPage::_setBusy(bool busy) {
    busy_ = busy;
    autoDomainButton_->setEnabled(!busy);
    saveApply_->setEnabled(!busy);
    saveOnly_->setEnabled(!busy);
}

void SettingsPage::_showTokens(bool show) {
    // Only the authtoken and API key fields are affected; the domain field is never masked.
    for (TextField* f : {token_, api_}) {
        f->edit()->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    }
}

void SettingsPage::_save(bool restart) {
    StackController* controller = context_.controller;
    AppConfig& config = controller->config;

    bool isNumber = false;
    // Base 10 on trimmed text: " 8080 " gives 8080, while "8080a" or "0x1f90" fail the parse.
    const int port = port_->text().trimmed().toInt(&isNumber, 10);
    // Example with dbPort 3306: 80 fails the range, 3306 fails the clash check, 8080 passes.
    // Nothing is written to the settings on any failure.
    if (!isNumber || port < 1024 || port > 65535 || port == config.dbPort) {
        _say(kPortMessage.arg(config.dbPort));
        return;
    }

    // cleanedDomain normalises the typed text first. An empty result is allowed, and it clears the
    // fixed domain in the settings.
    const QString domain = cleanedDomain(domain_->text());
    if (!domain.isEmpty() && !isDomainName(domain, Qt::CaseInsensitive)) {
        _say(kDomainMessage.arg(kFreeDomainSuffix));
        return;
    }

    // An empty shop name keeps the previous one instead of clearing it.
    if (const QString shop = shop_->text().trimmed(); !shop.isEmpty()) {
        config.shopName = shop;
    }
    config.serverPort = port;
    config.ngrok.authToken = token_->text().trimmed();
    config.ngrok.apiKey = api_->text().trimmed();
    config.ngrok.domain = domain;

    // A settings file that cannot be written is said so: a silent failure would read as saved.
    try {
        controller->store.save(config);
    } catch (const std::exception& e) {
        _say(kSaveFailed + QString::fromUtf8(e.what()));
        return;
    }

    if (!restart) {
        // What only a start of the services picks up (the port, the tunnel's settings) waits
        // for the next one: say so, or the operator takes the running services for updated.
        _say(controller->snapshot().restartPending ? kSavedRestartPending : kSaved);
        return;
    }
    // Shown before the restart begins, then replaced by kSavedAndRestarted once restartServices
    // completes. Because restartServices never throws, that happens whatever the services'
    // outcome.
    _say(kSaved);
    _setBusy(true);
    QCoro::connect(restartServices(controller), this, [this] {
        _setBusy(false);
        _say(kSavedAndRestarted);
    });
}

void SettingsPage::_autoDomain() {
    // The field values are read now, so edits made while the fetch runs do not change the request;
    // config supplies the fallback shop name, the install id and the claim base.
    const AppConfig& config = context_.controller->config;
    _setBusy(true);
    QString shopName = shop_->text().trimmed();
    // A blank shop field falls back to the saved shop name.
    if (shopName.isEmpty()) {
        shopName = config.shopName;
    }
    QCoro::connect(fetchDomain(api_->text().trimmed(), domain_->text().trimmed(), shopName,
                               installIdOf(config), config.updateServer, context_.controller->ngrokApiBase,
                               context_.controller->http),
                   this, [this](const FetchedDomain& fetched) {
                       // Only fields with a fetched value are overwritten; on failure both stay as
                       // typed and only the message appears. Nothing is saved here, so the
                       // operator still has to press a save button.
                       if (fetched.domain) {
                           domain_->setText(*fetched.domain);
                       }
                       if (fetched.authToken) {
                           token_->setText(*fetched.authToken);
                       }
                       _say(fetched.message);
                       _setBusy(false);
                   });
}

void SettingsPage::_startWithSystemClicked() {
    // The target comes from startsWithSystem_ rather than from the switch, because the click has
    // already flipped the switch.
    const bool wanted = !startsWithSystem_;
    // The switch moves only once the entry has changed; until the answer it waits, greyed.
    startWithSystem_->setChecked(startsWithSystem_);
    // With no setter in the context, the request counts as failed at once: the switch is
    // re-enabled and the failure message shown.
    if (!context_.setStartWithSystem) {
        _startWithSystemAnswered(wanted, false);
        return;
    }
    startWithSystem_->setEnabled(false);
    QCoro::connect(context_.setStartWithSystem(wanted), this,
                   [this, wanted](bool done) { _startWithSystemAnswered(wanted, done); });
}

void SettingsPage::_startWithSystemAnswered(bool wanted, bool done) {
    // Re-enabled whatever the answer. On failure, startsWithSystem_ and the switch keep their old
    // state, because the click handler has already put the switch back.
    startWithSystem_->setEnabled(true);
    if (!done) {
        _say(kStartEntryFailed);
        return;
    }
    startsWithSystem_ = wanted;
    startWithSystem_->setChecked(wanted);
}

} // namespace marlune::ui
