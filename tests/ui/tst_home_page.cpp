// The main screen's frame: top bar, rail, the content area with only the selected page,
// and the refresh (periodic and on the controller's change signal).
#include "support/fake_launcher.h"
#include "ui/home_page.h"
#include "ui/log_page.h"
#include "ui/overview_page.h"
#include "ui/server_manager_app.h"
#include "ui/settings_page.h"
#include "ui/sync_page.h"
#include "ui/update_card.h"
#include "ui/widgets.h"
#include "ui_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QComboBox>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;

// Each test builds its own UiFixture, so no controller or config state passes from one slot to the
// next.
class TestHomePage : public QObject {
    Q_OBJECT
private slots:
    void railHasFourLabelledDestinations();
    void onlyTheSelectedPageExists_data();
    void onlyTheSelectedPageExists();
    void leftPagesAreBuiltAfresh();
    void titleFollowsTheShopNameAtTheNextTick();
    void updateCardHeadsTheOverviewAndSurvivesRefreshes();
    void lanAddressesAreAskedOnce();
    void closingStopsTheStackFirst();
    void everyControlIsNamedByItsLabel_data();
    void everyControlIsNamedByItsLabel();
};

void TestHomePage::railHasFourLabelledDestinations() {
    test::UiFixture f;
    HomePage home(f.context);
    // The labels are in rail order. Index 0 is the overview, which must start out checked.
    const QStringList labels{"Tổng quan", "Cài đặt", "Hostinger", "Nhật ký"};
    for (int i = 0; i < 4; ++i) {
        QToolButton* b = home.railButton(i);
        QVERIFY(b);
        QCOMPARE(b->text(), labels[i]);
        QCOMPARE(QAccessible::queryAccessibleInterface(b)->text(QAccessible::Name), labels[i]);
        QCOMPARE(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon); // labels always shown
        QVERIFY(!b->icon().isNull());
    }
    QCOMPARE(home.selected(), int(HomePage::overview));
    QVERIFY(home.railButton(0)->isChecked());
    QCOMPARE(home.title(), QStringLiteral("POS Marlune Server · Quán của tôi"));
}

void TestHomePage::onlyTheSelectedPageExists_data() {
    QTest::addColumn<int>("destination");
    QTest::addColumn<QString>("pageName");
    QTest::newRow("overview") << int(HomePage::overview) << "overviewPage";
    QTest::newRow("settings") << int(HomePage::settings) << "settingsPage";
    QTest::newRow("sync") << int(HomePage::sync) << "syncPage";
    QTest::newRow("logs") << int(HomePage::logs) << "logPage";
}

void TestHomePage::onlyTheSelectedPageExists() {
    QFETCH(int, destination);
    QFETCH(QString, pageName);
    test::UiFixture f;
    HomePage home(f.context);
    home.resize(1000, 700);
    home.show();
    // The window must be exposed before the click, or the click would not reach a shown button.
    QVERIFY(QTest::qWaitForWindowExposed(&home));
    // Through the rail, as the operator does it.
    QTest::mouseClick(home.railButton(destination), Qt::LeftButton);
    QCOMPARE(home.selected(), destination);
    QVERIFY(home.railButton(destination)->isChecked());
    // Counting every Page under home shows that pages not selected are not built at all.
    const QList<Page*> pages = home.findChildren<Page*>();
    QCOMPARE(pages.size(), 1);
    QCOMPARE(pages.first()->objectName(), pageName);
    QCOMPARE(home.currentPage(), pages.first());
    QVERIFY(home.currentPage()->isVisible());
}

void TestHomePage::leftPagesAreBuiltAfresh() {
    test::UiFixture f;
    HomePage home(f.context);
    home.select(HomePage::settings);
    QPointer<Page> settings = home.currentPage();
    QVERIFY(qobject_cast<SettingsPage*>(settings.data()));
    home.select(HomePage::settings); // the same destination again keeps it
    QCOMPARE(home.currentPage(), settings.data());
    home.select(HomePage::sync);
    // The QPointer is already null right after select(), so the page is destroyed at once, not on
    // a later turn of the event loop.
    QVERIFY(settings.isNull()); // destroyed at once when left
    QPointer<Page> sync = home.currentPage();
    home.select(HomePage::settings);
    QVERIFY(sync.isNull());
    QVERIFY(qobject_cast<SettingsPage*>(home.currentPage()));
}

void TestHomePage::titleFollowsTheShopNameAtTheNextTick() {
    test::UiFixture f;
    // A 50 ms tick lets the new title show up well within the 2000 ms wait.
    f.context.refreshInterval = std::chrono::milliseconds(50);
    HomePage home(f.context);
    f.config.shopName = QStringLiteral("Cà phê Sáng");
    // Right after the config change the title is still the old one, so it is only read again on a
    // tick.
    QCOMPARE(home.title(), QStringLiteral("POS Marlune Server · Quán của tôi"));
    QTRY_COMPARE_WITH_TIMEOUT(home.title(), QStringLiteral("POS Marlune Server · Cà phê Sáng"), 2000);
}

void TestHomePage::updateCardHeadsTheOverviewAndSurvivesRefreshes() {
    test::UiFixture f;
    HomePage home(f.context);
    auto* overview = qobject_cast<OverviewPage*>(home.currentPage());
    QVERIFY(overview);
    UpdateCard* card = overview->updateCard();
    QVERIFY(card);
    // The card must be the body's first item.
    QCOMPARE(overview->body()->indexOf(card), 0);
    home.refresh();
    f.controller.setPublicUrl(QStringLiteral("https://a.ngrok-free.dev"));
    QTest::qWait(60); // several ticks and the change signal
    // The same pointer after the refresh, the ticks and the change signal shows the card was kept,
    // not rebuilt.
    QCOMPARE(overview->updateCard(), card);
    QCOMPARE(home.findChildren<UpdateCard*>().size(), 1);
}

void TestHomePage::lanAddressesAreAskedOnce() {
    test::UiFixture f;
    int calls = 0;
    // The lambda counts every time the home asks for addresses.
    f.context.lanAddresses = [&] {
        ++calls;
        return QStringList{QStringLiteral("192.168.1.20")};
    };
    HomePage home(f.context);
    // QTRY is used because the addresses may arrive after construction.
    QTRY_COMPARE(home.lanAddresses(), QStringList{QStringLiteral("192.168.1.20")});
    home.select(HomePage::logs);
    home.select(HomePage::overview);
    // The wait gives any second query triggered by the navigation time to run before the count is
    // checked.
    QTest::qWait(60);
    QCOMPARE(calls, 1);
}

void TestHomePage::closingStopsTheStackFirst() {
    test::UiFixture f;
    for (ManagedService* s : {&f.controller.db, &f.controller.web, &f.controller.tunnel}) {
        f.setState(*s, ServiceState::running);
    }
    // The tunnel's child takes its time to end once killed.
    auto agent = std::make_shared<test::FakeProcess>();
    agent->survivesKill = true;
    agent->terminateKnown = false; // no polite request: killed at once, as on Windows
    // Putting the fake child in place means the stop reaches its kill(). Because it survives the
    // kill, the stack cannot finish stopping until the test ends it.
    f.controller.tunnel.process = agent;
    ServerManagerApp window(f.context);
    QCOMPARE(window.windowTitle(), QStringLiteral("pos_marlune_server"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy stopped(&window, &ServerManagerApp::stackStopped);

    // The first close asks the stack to stop; the window stays until it has.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    QVERIFY(window.stopping());
    QVERIFY(!window.home()->isEnabled());
    QCOMPARE(Snackbar::of(&window)->text(), QStringLiteral("Đang tắt các dịch vụ, xin chờ…"));
    QVERIFY(!window.close()); // a second request while stopping changes nothing
    // The window is still visible after 50 ms, so it really waits for the child rather than for a
    // timer.
    QTest::qWait(50);
    QVERIFY(window.isVisible());
    // Exactly one kill shows that the second close did not ask again.
    QCOMPARE(agent->kills, 1);
    QCOMPARE(stopped.size(), 0);
    // The exit is delivered on a later turn, hence the QTRY waits that follow.
    agent->finish(-9);
    QTRY_COMPARE(stopped.size(), 1);
    QTRY_VERIFY(!window.isVisible());
    for (ManagedService* s : {&f.controller.db, &f.controller.web, &f.controller.tunnel}) {
        QVERIFY(s->state == ServiceState::stopped);
    }
}

void TestHomePage::everyControlIsNamedByItsLabel_data() {
    QTest::addColumn<int>("destination");
    QTest::newRow("overview") << int(HomePage::overview);
    QTest::newRow("settings") << int(HomePage::settings);
    QTest::newRow("sync") << int(HomePage::sync);
    QTest::newRow("logs") << int(HomePage::logs);
}

// What a screen reader announces for each control the keyboard reaches is the label the
// eye reads: a button's own text, a field's label above or beside it.
void TestHomePage::everyControlIsNamedByItsLabel() {
    QFETCH(int, destination);
    test::UiFixture f;
    f.lan = {QStringLiteral("192.168.1.20")};
    HomePage home(f.context);
    home.resize(1280, 720);
    home.show();
    // The web service is marked as running before refresh().
    test::UiFixture::setState(f.controller.web, ServiceState::running);
    f.controller.setPublicUrl(QStringLiteral("https://quan.ngrok-free.dev"));
    home.select(destination);
    home.refresh();

    // The texts the eye reads: labels, and the rail's destinations.
    QSet<QString> labels;
    // isVisibleTo counts a widget that would be shown with home, whether or not the window is on
    // screen yet.
    for (QLabel* l : home.findChildren<QLabel*>()) {
        if (l->isVisibleTo(&home) && !l->text().isEmpty()) {
            labels.insert(l->text());
        }
    }
    for (int i = 0; i < 4; ++i) {
        labels.insert(home.railButton(i)->text());
    }
    QStringList faults;
    int controls = 0;
    for (QWidget* w : home.findChildren<QWidget*>()) {
        // Only widgets the keyboard can reach count as controls: visible, tab-focusable and
        // enabled.
        if (!w->isVisibleTo(&home) || !(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled()) {
            continue;
        }
        ++controls;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        // Qt on Linux announces a choice list by its current choice and links its label by
        // a relation; the name it carries for Windows' screen readers is its own.
        const QString name =
            qobject_cast<QComboBox*>(w) ? w->accessibleName() : (a ? a->text(QAccessible::Name) : QString());
        const QString what = QString::fromLatin1(w->metaObject()->className()) + u' ' + w->objectName();
        if (auto* b = qobject_cast<QAbstractButton*>(w); b && !b->text().isEmpty()) {
            // A mnemonic ampersand is not read aloud, so "&Save" must be named "Save".
            if (name != QString(b->text()).remove(u'&')) {
                faults << what + QStringLiteral(": '%1' for the text '%2'").arg(name, b->text());
            }
        } else if (name.isEmpty()) {
            faults << what + QStringLiteral(": no name");
        } else if (!labels.contains(name) && !qobject_cast<QLabel*>(w)) {
            faults << what + QStringLiteral(": '%1' is no label on the screen").arg(name);
        }
    }
    // If the scan found almost nothing, the fault list would be empty; the count guards against
    // that.
    QVERIFY(controls > 4);
    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(u'\n')));
}

QTEST_MAIN(TestHomePage)
#include "tst_home_page.moc"
