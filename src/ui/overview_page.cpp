/*
 * Builds and refreshes the overview screen. The constructor lays out the update card, the three
 * stack buttons, the service rows, an address grid and the hidden first-use card. refresh then
 * reads one controller snapshot plus the config and, in place, sets the button states, subtitles,
 * chips, address URLs and the first-use card. The grid holds the local card, one card per LAN
 * address, and a public card made the first time a public URL appears; _layoutAddresses re-places
 * them all in that order.
 */
#include "ui/overview_page.h"

#include "ui/address_card.h"
#include "ui/theme.h"
#include "ui/update_card.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace marlune::ui {

namespace {

void setEnabledIfChanged(QWidget* w, bool enabled) {
    // setEnabled is called only on a real change, so a refresh that changes nothing leaves the
    // widget alone.
    if (w->isEnabled() != enabled) {
        w->setEnabled(enabled);
    }
}

bool isUp(ServiceState s) {
    // Starting counts as up, so a service that is still starting can be stopped.
    return s == ServiceState::starting || s == ServiceState::running;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setObjectName(QStringLiteral("rowDivider"));
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    return line;
}

constexpr int kAddressColumns = 2;

const QString kLanLabel = QStringLiteral("Trong cùng Wi-Fi/LAN (nhập vào app điện thoại)");

} // namespace

// ---- ServiceRow --------------------------------------------------------------------------

ServiceRow::ServiceRow(const QString& title, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title, this)), subtitle_(new QLabel(this)),
      chip_(new StateChip(this)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    title_->setObjectName(QStringLiteral("rowTitle"));
    subtitle_->setObjectName(QStringLiteral("rowSubtitle"));
    subtitle_->setWordWrap(true);
    // The subtitle is plain text because it can carry a service's error message from the snapshot.
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    row->addLayout(texts, 1);
    row->addWidget(chip_, 0, Qt::AlignVCenter);
}

void ServiceRow::setStatus(const QString& subtitle, ServiceState state) {
    setTextIfChanged(subtitle_, subtitle);
    chip_->setState(state);
}

// ---- OverviewPage ------------------------------------------------------------------------

OverviewPage::OverviewPage(const UiContext& context, const QStringList& lanAddresses, UpdateState* update,
                           QWidget* parent)
    : ScrollingPage(parent), context_(context), updateCard_(new UpdateCard(context, update, this)),
      startAll_(new Button(Button::Kind::filled, QStringLiteral("Bật tất cả"), glyph::playArrow, this)),
      restartWeb_(new Button(Button::Kind::outlined, QStringLiteral("Khởi động lại máy chủ web"),
                             glyph::restart, this)),
      stopAll_(new Button(Button::Kind::outlined, QStringLiteral("Tắt tất cả"), glyph::stop, this)),
      addresses_(new QGridLayout),
      local_(new AddressCard(context, QStringLiteral("Trên máy này"), false, this)),
      firstUse_(new Card(this, Card::Tone::info)), firstUseSubtitle_(new QLabel(firstUse_)) {
    setObjectName(QStringLiteral("overviewPage"));
    QVBoxLayout* page = body();

    // 1. The update card heads the page; it lives as long as the page.
    page->addWidget(updateCard_);

    // 2. The stack's buttons. Their actions run in the background; what they do shows
    // through the states at the next refresh.
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addWidget(startAll_);
    buttons->addWidget(restartWeb_);
    buttons->addWidget(stopAll_);
    buttons->addStretch(1);
    page->addLayout(buttons);
    StackController* c = context_.controller;
    connect(startAll_, &QPushButton::clicked, this, [c] { c->startAll(); });
    connect(restartWeb_, &QPushButton::clicked, this, [c] { c->restartWeb(); });
    connect(stopAll_, &QPushButton::clicked, this, [c] { c->stopAll(); });

    // 3. The three services, in one card.
    auto* services = new Card(this);
    services->setProperty("role", QStringLiteral("services"));
    const QString titles[3] = {QStringLiteral("Cơ sở dữ liệu (MariaDB)"),
                               QStringLiteral("Máy chủ web (POS + quản trị + API cho app)"),
                               QStringLiteral("ngrok (địa chỉ công khai)")};
    services->body()->setSpacing(4);
    // Dividers go only between rows, so three rows get two.
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            services->body()->addWidget(divider(services));
        }
        // The order of rows_ is fixed (0 database, 1 web server, 2 ngrok), and refresh writes to
        // them by these indices.
        rows_[i] = new ServiceRow(titles[i], services);
        services->body()->addWidget(rows_[i]);
    }
    page->addWidget(services);

    // 4. The addresses, two cards to a row.
    page->addWidget(new SectionHeading(QStringLiteral("Địa chỉ truy cập"), this));
    addresses_->setHorizontalSpacing(12);
    addresses_->setVerticalSpacing(12);
    // Equal stretch keeps both columns the same width whatever the length of each URL.
    for (int col = 0; col < kAddressColumns; ++col) {
        addresses_->setColumnStretch(col, 1);
    }
    page->addLayout(addresses_);

    // 5. The first-use card, shown while the web server runs.
    auto* firstRow = new QHBoxLayout;
    firstRow->setSpacing(16);
    auto* infoIcon = new QLabel(firstUse_);
    infoIcon->setPixmap(glyphIcon(glyph::info, color::accent).pixmap(QSize(28, 28)));
    infoIcon->setAlignment(Qt::AlignTop);
    auto* firstTexts = new QVBoxLayout;
    firstTexts->setSpacing(6);
    auto* firstTitle =
        new QLabel(QStringLiteral("Lần đầu dùng: mở trang quản trị để tạo tài khoản chủ quán"), firstUse_);
    firstTitle->setObjectName(QStringLiteral("cardTitle"));
    firstTitle->setWordWrap(true);
    firstUseSubtitle_->setObjectName(QStringLiteral("cardSubtitle"));
    firstUseSubtitle_->setWordWrap(true);
    firstUseSubtitle_->setTextFormat(Qt::PlainText);
    firstUseSubtitle_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    auto* openSetup =
        new Button(Button::Kind::filled, QStringLiteral("Mở trang cài đặt"), glyph::openInNew, firstUse_);
    auto* openRow = new QHBoxLayout;
    openRow->addWidget(openSetup);
    openRow->addStretch(1);
    firstTexts->addWidget(firstTitle);
    firstTexts->addWidget(firstUseSubtitle_);
    firstTexts->addSpacing(4);
    firstTexts->addLayout(openRow);
    firstRow->addWidget(infoIcon, 0, Qt::AlignTop);
    firstRow->addLayout(firstTexts, 1);
    firstUse_->body()->addLayout(firstRow);
    firstUse_->setProperty("role", QStringLiteral("firstUse"));
    // The card stays hidden until refresh sees the web server running.
    firstUse_->hide();
    page->addWidget(firstUse_);
    connect(openSetup, &QPushButton::clicked, this, [this] {
        if (context_.openUrl) {
            context_.openUrl(QUrl(
                QStringLiteral("http://127.0.0.1:%1/cai-dat").arg(context_.controller->config.serverPort)));
        }
    });

    page->addStretch(1);

    // The local card is placed here first because setLanAddresses returns early when the list is
    // empty, which would otherwise leave the grid without it.
    _layoutAddresses();
    setLanAddresses(lanAddresses);
    // When addresses were given, setLanAddresses has already refreshed; this call also covers the
    // empty case.
    refresh();
}

std::vector<AddressCard*> OverviewPage::addressCards() const {
    // Uses the same order as the grid, but a hidden public card is left out.
    std::vector<AddressCard*> cards{local_};
    cards.insert(cards.end(), lan_.begin(), lan_.end());
    if (public_ && !public_->isHidden()) {
        cards.push_back(public_);
    }
    return cards;
}

void OverviewPage::setLanAddresses(const QStringList& addresses) {
    // An unchanged list keeps the existing cards and skips the refresh.
    if (addresses == lanAddresses_) {
        return;
    }
    lanAddresses_ = addresses;
    for (AddressCard* card : lan_) {
        // Deleting a card also takes it out of the grid. One fresh card is then made per address,
        // and the refresh below sets its URL.
        delete card;
    }
    lan_.clear();
    for (qsizetype i = 0; i < lanAddresses_.size(); ++i) {
        lan_.push_back(new AddressCard(context_, kLanLabel, false, this));
    }
    _layoutAddresses();
    refresh();
}

void OverviewPage::_layoutAddresses() {
    // Every card is taken out and re-added so the grid has no gaps after the LAN cards change or
    // the public card appears.
    std::vector<AddressCard*> cards{local_};
    cards.insert(cards.end(), lan_.begin(), lan_.end());
    if (public_) {
        cards.push_back(public_);
    }
    for (AddressCard* card : cards) {
        addresses_->removeWidget(card);
    }
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Card i goes to row i/2, column i%2, so local, two LAN cards and public land at (0,0),
        // (0,1), (1,0) and (1,1).
        addresses_->addWidget(cards[i], static_cast<int>(i) / kAddressColumns,
                              static_cast<int>(i) % kAddressColumns);
    }
}

void OverviewPage::refresh() {
    const StackController& c = *context_.controller;
    const AppConfig& config = c.config;
    // One snapshot feeds the whole refresh, so all widgets agree on the states.
    const StackSnapshot s = c.snapshot();
    const ServiceState db = s.db.state;
    const ServiceState web = s.web.state;

    updateCard_->refresh();

    // The tunnel takes no part in these rules.
    setEnabledIfChanged(startAll_, db != ServiceState::starting && web != ServiceState::starting &&
                                       web != ServiceState::running);
    setEnabledIfChanged(restartWeb_, web == ServiceState::running);
    setEnabledIfChanged(stopAll_, isUp(db) || isUp(web));

    // A service's last error replaces its default subtitle.
    rows_[0]->setStatus(s.db.lastError.value_or(QStringLiteral("Dữ liệu của quán nằm trên máy này, cổng ") +
                                                QString::number(config.dbPort) +
                                                QStringLiteral(" (chỉ máy này truy cập được)")),
                        db);
    rows_[1]->setStatus(
        s.web.lastError.value_or(QStringLiteral("Cổng ") + QString::number(config.serverPort)), web);
    QString tunnelText;
    // The tunnel subtitle prefers its error, then its note, then whether ngrok is enabled in the
    // config.
    if (s.tunnel.lastError) {
        tunnelText = *s.tunnel.lastError;
    } else if (s.tunnelNote) {
        tunnelText = *s.tunnelNote;
    } else {
        tunnelText = config.ngrok.enabled ? QStringLiteral("Cho điện thoại ngoài quán truy cập")
                                          : QStringLiteral("Đang tắt");
    }
    rows_[2]->setStatus(tunnelText, s.tunnel.state);

    local_->setUrl(s.localUrl);
    const QString port = QString::number(config.serverPort);
    for (std::size_t i = 0; i < lan_.size(); ++i) {
        lan_[i]->setUrl(QStringLiteral("http://") + lanAddresses_[static_cast<qsizetype>(i)] + u':' + port);
    }
    // The public card is made only once, the first time a public URL appears, and is then kept; a
    // later empty URL just hides it.
    if (!s.publicUrl.isEmpty() && !public_) {
        public_ = new AddressCard(
            context_, QStringLiteral("Công khai (từ bất kỳ đâu, cho app điện thoại và web)"), true, this);
        _layoutAddresses();
    }
    if (public_) {
        public_->setUrl(s.publicUrl);
        public_->setVisible(!s.publicUrl.isEmpty());
    }

    const bool webRunning = web == ServiceState::running;
    // The install-token text is written only while the web server runs; otherwise the card is
    // hidden and keeps its old text.
    if (webRunning) {
        setTextIfChanged(firstUseSubtitle_,
                         QStringLiteral("Mã cài đặt: ") + config.installToken +
                             QStringLiteral(" (nhập ở trang cài đặt để người khác không chiếm được)"));
    }
    // Visibility is changed only when it differs from what the web server's state calls for.
    if (firstUse_->isHidden() == webRunning) {
        firstUse_->setVisible(webRunning);
    }
}

} // namespace marlune::ui
