// The overview: buttons, service rows and chips, address cards, the first-use card, and a
// refresh that updates in place.
#include "ui/address_card.h"
#include "ui/home_page.h"
#include "ui/overview_page.h"
#include "ui/qr_code.h"
#include "ui_fixture.h"

#include <QClipboard>
#include <QScrollBar>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;
using namespace std::chrono_literals;

namespace {

// Drives OverviewPage, either alone or inside HomePage, against a UiFixture. Tests set service
// states, the public URL, the tunnel note and the LAN addresses on the fixture, then either call
// refresh or wait for the controller's change signal, and finally read back the buttons, service
// rows, chips and address cards. A refresh must update the widgets in place: the same AddressCard
// objects, the focus, the text selection and the scroll position must all survive it. kPublicLabel
// and kLanLabel are the card labels the checks match, and labelsOf and urlsOf list the cards'
// texts in the order addressCards returns them.
const QString kPublicLabel = QStringLiteral("Công khai (từ bất kỳ đâu, cho app điện thoại và web)");
const QString kLanLabel = QStringLiteral("Trong cùng Wi-Fi/LAN (nhập vào app điện thoại)");

// The order is that of addressCards, which the tests read as the order on screen.
QStringList labelsOf(const OverviewPage& o) {
    QStringList out;
    for (AddressCard* c : o.addressCards()) {
        out << c->label();
    }
    return out;
}

QStringList urlsOf(const OverviewPage& o) {
    QStringList out;
    for (AddressCard* c : o.addressCards()) {
        out << c->url();
    }
    return out;
}

} // namespace

class TestOverview : public QObject {
    Q_OBJECT
private slots:
    void buttonsFollowTheStates_data();
    void buttonsFollowTheStates();
    void buttonsStartTheirActions();
    void serviceRows_data();
    void serviceRows();
    void chipChangesAtTheChangeSignal();
    void addressCardsInOrder_data();
    void addressCardsInOrder();
    void publicCardAppearsAndStaysAfterStopAll();
    void firstUseCardOnlyWhileWebRuns();
    void openAndCopy();
    void refreshKeepsFocusSelectionAndScroll();
};

void TestOverview::buttonsFollowTheStates_data() {
    QTest::addColumn<ServiceState>("db");
    QTest::addColumn<ServiceState>("web");
    QTest::addColumn<ServiceState>("tunnel");
    QTest::addColumn<bool>("start");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<bool>("stop");
    using S = ServiceState;
    // Across these rows, start is off while the database or the web server is starting, or while
    // both run; restart needs both running; stop needs the database or the web server starting or
    // running; the tunnel's state alone neither enables stop nor disables start.
    QTest::newRow("all stopped") << S::stopped << S::stopped << S::stopped << true << false << false;
    QTest::newRow("db starting") << S::starting << S::stopped << S::stopped << false << false << true;
    QTest::newRow("web starting") << S::running << S::starting << S::stopped << false << false << true;
    QTest::newRow("both running") << S::running << S::running << S::starting << false << true << true;
    QTest::newRow("db failed") << S::failed << S::stopped << S::stopped << true << false << false;
    QTest::newRow("db running, web failed") << S::running << S::failed << S::stopped << true << false << true;
    QTest::newRow("db running, web stopped")
        << S::running << S::stopped << S::stopped << true << false << true;
    QTest::newRow("only the tunnel runs") << S::stopped << S::failed << S::running << true << false << false;
    QTest::newRow("only the tunnel starts")
        << S::failed << S::stopped << S::starting << true << false << false;
}

void TestOverview::buttonsFollowTheStates() {
    QFETCH(ServiceState, db);
    QFETCH(ServiceState, web);
    QFETCH(ServiceState, tunnel);
    QFETCH(bool, start);
    QFETCH(bool, restart);
    QFETCH(bool, stop);
    test::UiFixture f;
    OverviewPage o(f.context, {});
    // The states are set after construction and before the explicit refresh, so the buttons must
    // follow that refresh.
    f.setState(f.controller.db, db);
    f.setState(f.controller.web, web);
    f.setState(f.controller.tunnel, tunnel);
    o.refresh();
    QCOMPARE(o.startAllButton()->text(), QStringLiteral("Bật tất cả"));
    QCOMPARE(o.restartWebButton()->text(), QStringLiteral("Khởi động lại máy chủ web"));
    QCOMPARE(o.stopAllButton()->text(), QStringLiteral("Tắt tất cả"));
    QCOMPARE(o.startAllButton()->isEnabled(), start);
    QCOMPARE(o.restartWebButton()->isEnabled(), restart);
    QCOMPARE(o.stopAllButton()->isEnabled(), stop);
}

void TestOverview::buttonsStartTheirActions() {
    // "Bật tất cả" on a machine without the runtime: the database start fails at once, which
    // shows in its chip at the next refresh; "Tắt tất cả" then brings everything to stopped.
    test::UiFixture f;
    // A one-hour tick keeps timed refreshes out of the test, so only explicit refreshes and change
    // signals update the page.
    f.context.refreshInterval = 1h;
    OverviewPage o(f.context, {});
    o.show();
    QTest::mouseClick(o.startAllButton(), Qt::LeftButton);
    // The start runs asynchronously; QTRY spins the event loop for up to 5 s until the database
    // leaves stopped.
    QTRY_VERIFY_WITH_TIMEOUT(f.controller.db.state != ServiceState::stopped, 5000);
    // Forcing the database to running enables stop-all, as in the "db running, web stopped" row of
    // the button table.
    f.setState(f.controller.db, ServiceState::running);
    o.refresh();
    QVERIFY(o.stopAllButton()->isEnabled());
    QTest::mouseClick(o.stopAllButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(f.controller.db.state == ServiceState::stopped, 5000);
}

void TestOverview::serviceRows_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<ServiceState>("state");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("note");
    QTest::addColumn<bool>("ngrokEnabled");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    QTest::addColumn<QString>("chip");
    using S = ServiceState;
    const QString dbTitle = QStringLiteral("Cơ sở dữ liệu (MariaDB)");
    const QString webTitle = QStringLiteral("Máy chủ web (POS + quản trị + API cho app)");
    const QString tunnelTitle = QStringLiteral("ngrok (địa chỉ công khai)");
    // The subtitle is the service's error when one is set, otherwise the tunnel note, otherwise a
    // fixed text per row (for the tunnel, one text when enabled and another when disabled); the
    // ports appear as plain 13307 and 18080.
    QTest::newRow("db stopped") << 0 << S::stopped << ""
                                << "" << true << dbTitle
                                << "Dữ liệu của quán nằm trên máy này, cổng 13307 (chỉ máy này truy cập được)"
                                << "Đã dừng";
    QTest::newRow("db failed") << 0 << S::failed << "MariaDB không mở cổng 13307."
                               << "" << true << dbTitle << "MariaDB không mở cổng 13307."
                               << "Lỗi";
    QTest::newRow("web starting") << 1 << S::starting << ""
                                  << "" << true << webTitle << "Cổng 18080"
                                  << "Đang khởi động";
    QTest::newRow("web running") << 1 << S::running << ""
                                 << "" << true << webTitle << "Cổng 18080"
                                 << "Đang chạy";
    QTest::newRow("tunnel enabled") << 2 << S::stopped << ""
                                    << "" << true << tunnelTitle << "Cho điện thoại ngoài quán truy cập"
                                    << "Đã dừng";
    QTest::newRow("tunnel disabled") << 2 << S::stopped << ""
                                     << "" << false << tunnelTitle << "Đang tắt"
                                     << "Đã dừng";
    QTest::newRow("tunnel note") << 2 << S::stopped << ""
                                 << "Chưa có authtoken ngrok." << true << tunnelTitle
                                 << "Chưa có authtoken ngrok."
                                 << "Đã dừng";
    QTest::newRow("tunnel failed") << 2 << S::failed << "Sai authtoken (ERR_NGROK_105)."
                                   << "" << true << tunnelTitle << "Sai authtoken (ERR_NGROK_105)."
                                   << "Lỗi";
}

void TestOverview::serviceRows() {
    QFETCH(int, row);
    QFETCH(ServiceState, state);
    QFETCH(QString, error);
    QFETCH(QString, note);
    QFETCH(bool, ngrokEnabled);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    QFETCH(QString, chip);
    test::UiFixture f;
    // Numbers in decimal without grouping.
    f.config.dbPort = 13307;
    f.config.serverPort = 18080;
    f.config.ngrok.enabled = ngrokEnabled;
    OverviewPage o(f.context, {});
    // Row indices 0, 1 and 2 are the database, the web server and the tunnel, in that order.
    ManagedService* services[] = {&f.controller.db, &f.controller.web, &f.controller.tunnel};
    // An empty error column passes nullopt, not an empty string, so rows without an error set
    // none.
    f.setState(*services[row], state, error.isEmpty() ? std::nullopt : std::optional<QString>(error));
    if (!note.isEmpty()) {
        // Only the tunnel rows carry a note.
        f.controller.setTunnelNote(note);
    }
    o.refresh();
    QCOMPARE(o.serviceRow(row)->title(), title);
    QCOMPARE(o.serviceRow(row)->subtitle(), subtitle);
    QCOMPARE(o.serviceRow(row)->chip()->text(), chip);
    // The chip colour must match chipColor for the same state, so the row and chipColor cannot
    // drift apart.
    QCOMPARE(o.serviceRow(row)->chip()->color(), chipColor(state));
}

void TestOverview::chipChangesAtTheChangeSignal() {
    // No tick in sight: the controller's change signal alone brings the chip up to date.
    test::UiFixture f;
    // Nothing timed refreshes within the 1 s QTRY windows below, so only the change signal can
    // update the row.
    f.context.refreshInterval = 1h;
    HomePage home(f.context);
    // HomePage opens on the overview, which is why the current page is cast to it without
    // switching first.
    auto* o = qobject_cast<OverviewPage*>(home.currentPage());
    QCOMPARE(o->serviceRow(1)->chip()->text(), QStringLiteral("Đã dừng"));
    f.setState(f.controller.web, ServiceState::running);
    QTRY_COMPARE_WITH_TIMEOUT(o->serviceRow(1)->chip()->text(), QStringLiteral("Đang chạy"), 1000);
    f.controller.setTunnelNote(QStringLiteral("Chưa có authtoken ngrok."));
    QTRY_COMPARE_WITH_TIMEOUT(o->serviceRow(2)->subtitle(), QStringLiteral("Chưa có authtoken ngrok."), 1000);
}

void TestOverview::addressCardsInOrder_data() {
    QTest::addColumn<QStringList>("lan");
    QTest::addColumn<QString>("publicUrl");
    QTest::addColumn<QStringList>("labels");
    QTest::addColumn<QStringList>("urls");
    const QString local = QStringLiteral("Trên máy này");
    QTest::newRow("no LAN address") << QStringList{} << "" << QStringList{local}
                                    << QStringList{"http://127.0.0.1:3000"};
    QTest::newRow("one LAN address") << QStringList{"192.168.1.20"} << "" << QStringList{local, kLanLabel}
                                     << QStringList{"http://127.0.0.1:3000", "http://192.168.1.20:3000"};
    QTest::newRow("two LAN addresses and public")
        << QStringList{"10.0.0.5", "172.16.3.4"} << "https://quan-a.ngrok-free.dev"
        << QStringList{local, kLanLabel, kLanLabel, kPublicLabel}
        << QStringList{"http://127.0.0.1:3000", "http://10.0.0.5:3000", "http://172.16.3.4:3000",
                       "https://quan-a.ngrok-free.dev"};
}

void TestOverview::addressCardsInOrder() {
    QFETCH(QStringList, lan);
    QFETCH(QString, publicUrl);
    QFETCH(QStringList, labels);
    QFETCH(QStringList, urls);
    test::UiFixture f;
    f.lan = lan;
    HomePage home(f.context);
    // The LAN list arrives after the screen is created.
    QTRY_COMPARE(home.lanAddresses(), lan);
    // An empty URL, as in the first two rows, must produce no public card.
    f.controller.setPublicUrl(publicUrl);
    home.refresh();
    auto* o = qobject_cast<OverviewPage*>(home.currentPage());
    QCOMPARE(labelsOf(*o), labels);
    QCOMPARE(urlsOf(*o), urls);
    // Only the public card carries a QR code.
    for (AddressCard* c : o->addressCards()) {
        // Only the public card has a QR code; the local and LAN cards return null.
        QCOMPARE(c->qrCode() != nullptr, c->label() == kPublicLabel);
        QCOMPARE(c->urlLabel()->font().family(), monospaceFont(15).family());
        QVERIFY(c->urlLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
    }
    // The heading above them.
    bool heading = false;
    for (QLabel* l : o->findChildren<QLabel*>()) {
        // Any label on the page with the heading text is enough; its position is not checked.
        heading = heading || l->text() == QStringLiteral("Địa chỉ truy cập");
    }
    QVERIFY(heading);
}

void TestOverview::publicCardAppearsAndStaysAfterStopAll() {
    test::UiFixture f;
    HomePage home(f.context);
    auto* o = qobject_cast<OverviewPage*>(home.currentPage());
    // With no public URL yet, no QR view exists anywhere on the page.
    QVERIFY(o->findChildren<QrCodeView*>().isEmpty());
    f.setState(f.controller.tunnel, ServiceState::running);
    f.controller.setPublicUrl(QStringLiteral("https://quan-a.ngrok-free.dev"));
    // value(1) is an empty string while there is only the local card, so QTRY waits until the
    // public card follows it.
    QTRY_COMPARE(labelsOf(*o).value(1), kPublicLabel);
    // Kept so the test can show later that the same card object is reused and not replaced.
    AddressCard* card = o->addressCards().back();
    QCOMPARE(card->qrCode()->text(), QStringLiteral("https://quan-a.ngrok-free.dev"));

    QTest::mouseClick(o->startAllButton(), Qt::LeftButton); // nothing to start: fails at once
    // Pretending the database runs enables stop-all, which then stops the running tunnel as well.
    f.setState(f.controller.db, ServiceState::running);
    home.refresh();
    QTest::mouseClick(o->stopAllButton(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(f.controller.tunnel.state == ServiceState::stopped, 5000);
    // Extra time for any refresh after the stop, so a card dropped late would be noticed.
    QTest::qWait(50);
    // After the tunnel stops, the public card stays in place and visible with its last URL.
    QCOMPARE(o->addressCards().back(), card);
    QCOMPARE(card->url(), QStringLiteral("https://quan-a.ngrok-free.dev"));
    QVERIFY(card->isVisibleTo(o));
    // A new address replaces it in the same card.
    f.controller.setPublicUrl(QStringLiteral("https://quan-b.ngrok-free.dev"));
    // A new URL reaches the existing card's QR code; a count of one QR view shows that no second
    // card was added.
    QTRY_COMPARE(card->qrCode()->text(), QStringLiteral("https://quan-b.ngrok-free.dev"));
    QCOMPARE(o->findChildren<QrCodeView*>().size(), 1);
}

void TestOverview::firstUseCardOnlyWhileWebRuns() {
    test::UiFixture f;
    f.config.serverPort = 18080;
    OverviewPage o(f.context, {});
    o.show();
    using S = ServiceState;
    // The card must show exactly while the web server runs at each step, including the steps back
    // from running to failed and to stopped.
    for (S web : {S::stopped, S::starting, S::running, S::failed, S::running, S::stopped}) {
        f.setState(f.controller.web, web);
        o.refresh();
        QCOMPARE(o.firstUseCard()->isVisible(), web == S::running);
    }
    f.setState(f.controller.web, S::running);
    o.refresh();
    QCOMPARE(o.firstUseSubtitle()->text(),
             QStringLiteral("Mã cài đặt: tok3n-abc (nhập ở trang cài đặt để người khác không chiếm được)"));
    QCOMPARE(o.firstUseCard()->property("tone").toString(), QStringLiteral("info"));
    Button* open = nullptr;
    // If several buttons share the text the last one found is used; the test only needs one.
    for (Button* b : o.firstUseCard()->findChildren<Button*>()) {
        if (b->text() == QStringLiteral("Mở trang cài đặt")) {
            open = b;
        }
    }
    QVERIFY(open);
    QCOMPARE(open->kind(), Button::Kind::filled);
    QTest::mouseClick(open, Qt::LeftButton);
    // The click is recorded in f.opened and targets the settings path on the loopback address with
    // the configured port 18080.
    QCOMPARE(f.opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:18080/cai-dat"))});
}

void TestOverview::openAndCopy() {
    test::UiFixture f;
    f.lan = {QStringLiteral("192.168.1.20")};
    HomePage home(f.context);
    home.resize(1280, 720);
    home.show();
    QVERIFY(QTest::qWaitForWindowExposed(&home));
    // The LAN list reaches HomePage asynchronously, so the test waits for it before reading the
    // cards.
    QTRY_COMPARE(home.lanAddresses().size(), 1);
    auto* o = qobject_cast<OverviewPage*>(home.currentPage());
    // Card 0 is the local one, so index 1 is the single LAN card.
    AddressCard* lan = o->addressCards().at(1);
    QCOMPARE(lan->openButton()->text(), QStringLiteral("Mở"));
    QCOMPARE(lan->copyButton()->text(), QStringLiteral("Sao chép"));
    QTest::mouseClick(lan->openButton(), Qt::LeftButton);
    QCOMPARE(f.opened, QList<QUrl>{QUrl(QStringLiteral("http://192.168.1.20:3000"))});

    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(lan->copyButton(), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("http://192.168.1.20:3000"));
    Snackbar* bar = Snackbar::of(&home);
    QVERIFY(bar && bar->isVisible());
    QCOMPARE(bar->text(), QStringLiteral("Đã sao chép."));
    // The snackbar belongs to the top-level window, not to the card or the overview.
    QCOMPARE(bar->parentWidget(), home.window());
}

void TestOverview::refreshKeepsFocusSelectionAndScroll() {
    test::UiFixture f;
    // Three LAN cards plus the local and public cards make five, enough to make the page taller
    // than the 500 px window.
    f.lan = {QStringLiteral("192.168.1.20"), QStringLiteral("10.0.0.5"), QStringLiteral("172.20.0.9")};
    f.context.refreshInterval = 10ms;
    HomePage home(f.context);
    home.resize(1000, 500);
    home.show();
    QVERIFY(QTest::qWaitForWindowExposed(&home));
    QTRY_COMPARE(home.lanAddresses().size(), 3);
    f.controller.setPublicUrl(QStringLiteral("https://quan-a.ngrok-free.dev"));
    f.setState(f.controller.web, ServiceState::running);
    auto* o = qobject_cast<OverviewPage*>(home.currentPage());
    // QTRY lets both the LAN list and the public URL reach the page before any card is inspected.
    QTRY_COMPARE(o->addressCards().size(), std::size_t(5));

    // A copy of the card pointers, compared after the refreshes to show that the same widgets
    // remain.
    const std::vector<AddressCard*> cards = o->addressCards();
    AddressCard* card = cards[2];
    card->urlLabel()->setSelection(7, 8);
    card->copyButton()->setFocus();
    QScrollBar* bar = o->scrollArea()->verticalScrollBar();
    QVERIFY(bar->maximum() > 0); // the page is taller than the window: it scrolls
    // Half way down, so a refresh that reset the scroll to the top would show.
    bar->setValue(bar->maximum() / 2);
    const int scrolled = bar->value();
    // logSerial grows with each logged line; the later check that it grew shows the new line was
    // taken in during the wait.
    const qulonglong serial = f.controller.logSerial();
    f.controller._log(QStringLiteral("[web] một dòng mới")); // a change: refreshes at once too

    QTest::qWait(100); // many ticks
    QVERIFY(f.controller.logSerial() > serial);
    QCOMPARE(o->addressCards(), cards); // the same widgets, not new ones
    QCOMPARE(home.currentPage(), o);
    QCOMPARE(card->urlLabel()->selectedText(), QStringLiteral("10.0.0.5"));
    QVERIFY(card->copyButton()->hasFocus());
    // The scroll value must be exactly the one read before the refreshes, not merely non-zero.
    QCOMPARE(bar->value(), scrolled);
}

QTEST_MAIN(TestOverview)
#include "tst_overview.moc"
