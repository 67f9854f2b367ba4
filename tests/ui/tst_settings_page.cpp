// The settings screen against the real settings store in a temporary folder, a fake
// launcher for the stack, loopback stand-ins for ngrok's API and the claim service, and a
// scriptable start-with-system entry.
#include "core/ngrok/ngrok_api.h"
#include "core/supervisor/one_shot.h"
#include "support/fake_launcher.h"
#include "support/test_http_server.h"
#include "support/test_wait.h"
#include "ui/home_page.h"
#include "ui/settings_page.h"
#include "ui/widgets.h"
#include "ui_fixture.h"

#include <QCheckBox>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QPointer>
#include <QTcpServer>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;
using namespace std::chrono_literals;

namespace {

// Tests SettingsPage against a UiFixture whose controller starts fake children through
// FakeLauncher, answers its TCP and health probes with yes(), and sends HTTP to loopback
// TestHttpServer instances whose base URLs the tests set. Fixture writes the settings file once in
// its constructor, and open() creates a page, replacing any earlier one. f.config is the live copy
// the screen edits, while file() and reloaded() read back what is on disk. The start-with-system
// entry is a FakeEntry whose answers can be held at a OneShot gate, which lets tests inspect the
// page in the middle of an operation. The k-constants are the page messages the tests compare
// against.
const QString kSaved = QStringLiteral("Đã lưu.");
const QString kSavedPending = QStringLiteral("Đã lưu. Thay đổi sẽ áp dụng khi khởi động lại các dịch vụ.");
const QString kRestarted = QStringLiteral("Đã lưu và khởi động lại các dịch vụ.");
// %1 takes the database port; portRule fills it with each row's dbPort.
const QString kPortMessage =
    QStringLiteral("Cổng máy chủ web phải từ 1024 đến 65535 và khác cổng cơ sở dữ liệu (%1).");
const QString kDomainMessage =
    QStringLiteral("Tên miền ngrok không hợp lệ (ví dụ quan-cua-toi.ngrok-free.dev).");
const QString kKeyRefused = QStringLiteral("ngrok từ chối API key (sai, hết hạn hoặc không đủ quyền).");
// Shown when a start-with-system change reports failure.
const QString kEntryFailed = QStringLiteral("Không đổi được cài đặt khởi động cùng Windows.");

// A task that finishes at once with true, so every probe the controller runs passes immediately.
QCoro::Task<bool> yes() {
    co_return true;
}

// The start-with-system entry as the screen sees it: whether it exists, whether a change
// succeeds, and an optional gate that holds every answer back.
struct FakeEntry {
    // What a read answers; a change updates it only when changeSucceeds is true.
    bool exists = false;
    bool changeSucceeds = true;
    // When set, both reads and changes wait until it fires; tests swap in a new gate to hold the
    // next answer.
    std::shared_ptr<OneShot> gate;
    // Each requested value in call order, recorded before any wait, so a second request made while
    // one is pending would show up as a second entry.
    QList<bool> changes;
};

// Taking the shared_ptr by value keeps the entry alive while the coroutine is suspended at the
// gate.
QCoro::Task<bool> fakeChange(std::shared_ptr<FakeEntry> entry, bool on) {
    entry->changes.append(on);
    // The gate is copied into a local, so replacing entry->gate during the wait does not release
    // or redirect this wait.
    if (const std::shared_ptr<OneShot> gate = entry->gate) {
        co_await *gate;
    }
    if (entry->changeSucceeds) {
        entry->exists = on;
    }
    co_return entry->changeSucceeds;
}

// realHttp that counts the answers it has handed on.
QCoro::Task<HttpAnswer> countedHttp(HttpRequest request, std::shared_ptr<int> answered) {
    HttpAnswer answer = co_await realHttp(std::move(request));
    // Counted only after the answer arrives, so the count proves the request finished even when no
    // page is left to use it.
    ++*answered;
    co_return answer;
}

// Waits at the gate when one is set, then reports whether the entry exists.
QCoro::Task<bool> fakeRead(std::shared_ptr<FakeEntry> entry) {
    if (const std::shared_ptr<OneShot> gate = entry->gate) {
        co_await *gate;
    }
    co_return entry->exists;
}

test::ScriptedResponse json(int status, QByteArray body) {
    test::ScriptedResponse r;
    r.status = status;
    // The reason phrase only distinguishes statuses below 400 from the rest.
    r.reason = status < 400 ? "OK" : "Error";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(body);
    return r;
}

// The screen over a controller whose children are fakes (nothing real is started), with a
// settings file written once, and the entry above.
struct Fixture : test::UiFixture {
    // Shared, so tests can inspect the recorded starts and children after the controller has used
    // the launcher.
    std::shared_ptr<test::FakeLauncher> launcher = std::make_shared<test::FakeLauncher>();
    std::shared_ptr<FakeEntry> entry = std::make_shared<FakeEntry>();
    // Called on each health probe, before the probe answers, so a test can sample the page while a
    // start is checking the web server.
    std::function<void()> onHealthProbe;
    std::unique_ptr<SettingsPage> page;

    Fixture() {
        controller.launcher = launcher;
        // A 5 ms poll keeps starts and stops quick in tests.
        controller.pollInterval = 5ms;
        controller.tcpProbe = [](QString, int) { return yes(); };
        controller.healthProbe = [this](int) {
            if (onHealthProbe) {
                onHealthProbe();
            }
            return yes();
        };
        config.ngrok.enabled = false; // no tunnel unless a test wants one
        // The file is written only here; tests that change f.config before opening the page save
        // it again themselves.
        store.save(config);
        // The lambdas capture the shared entry, not the fixture, so each call keeps the entry
        // alive.
        context.setStartWithSystem = [e = entry](bool on) { return fakeChange(e, on); };
        context.startsWithSystem = [e = entry] { return fakeRead(e); };
    }
    ~Fixture() {
        // The page is destroyed first; only then are all services stopped and waited for.
        page.reset();
        test::wait(controller.stopAll());
    }

    SettingsPage& open() {
        // Assigning the new page destroys any earlier one, which the test of late answers relies
        // on; 1100 px of height gives the whole column room.
        page = std::make_unique<SettingsPage>(context);
        page->resize(900, 1100);
        page->show();
        return *page;
    }

    QByteArray file() const {
        QFile f(paths.configFile());
        // A missing or unreadable file reads as an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The settings as the next start of the program reads them.
    AppConfig reloaded() {
        // A second store on the same paths, so the result comes from disk and not from the live
        // settings.
        ConfigStore other(paths);
        return other.loadOrCreate();
    }
    // Typed key by key (keyClicks knows only ASCII).
    static void type(TextField* field, const QString& text) {
        // Cleared first; each character is sent as one key event carrying that character as its
        // text.
        field->edit()->clear();
        for (QChar c : text) {
            QTest::sendKeyEvent(QTest::Click, field->edit(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        }
        // Fails the test if the field dropped or changed a character; since this is a helper, the
        // failure only returns from here.
        QCOMPARE(field->text(), text);
    }
    void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }
    // On the box itself, at the left (a check box takes clicks on its box and label only).
    void tick(QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2)); }
};

// Centre of `w` in the page's coordinates.
QPoint where(const QWidget* w, const QWidget* page) {
    // Mapping to page coordinates makes widgets in different layouts comparable by position.
    return w->mapTo(page, w->rect().center());
}

} // namespace

class TestSettingsPage : public QObject {
    Q_OBJECT
private slots:
    void itemsInOrderWithTheirTexts();
    void switchesChangeTheLiveSettingsAtOnce();
    void portRule_data();
    void portRule();
    void domainRule_data();
    void domainRule();
    void blankShopNameKeepsTheOldOne();
    void saveOnlyLeavesTheRunningWebServerAlone();
    void saveAndApplyRestarts();
    void settingsFileThatCannotBeWritten();
    void claimFillsDomainAndTokenWithoutSaving();
    void ownKeyPicksFromTheAccount_data();
    void ownKeyPicksFromTheAccount();
    void fetchFailures_data();
    void fetchFailures();
    void startWithSystemSwitch_data();
    void startWithSystemSwitch();
    void tokensHiddenUnlessShown();
    void answersAfterTheScreenIsGoneAreDropped();
    void savedShopNameReachesTheTopBar();
};

void TestSettingsPage::itemsInOrderWithTheirTexts() {
    Fixture f;
    // A folder path containing a space, which must be shown and opened unchanged.
    f.context.dataDir = QStringLiteral("/var/lib/Marlune POS");
    SettingsPage& page = f.open();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page._say(QStringLiteral("x")); // the message has its place once there is one

    // Returns the first heading with this text, or null, which the loop below reports by its
    // index.
    auto heading = [&page](const QString& text) {
        for (auto* h : page.findChildren<SectionHeading*>()) {
            if (h->text() == text) {
                return static_cast<QWidget*>(h);
            }
        }
        return static_cast<QWidget*>(nullptr);
    };
    auto* help = page.findChild<QLabel*>(QStringLiteral("tunnelHelp"));
    auto* dataDir = page.findChild<QLabel*>(QStringLiteral("dataDir"));
    auto* divider = page.findChild<QFrame*>(QStringLiteral("divider"));
    // The expected order from top to bottom; each item must be visible and have its centre lower
    // than the item before it.
    const QList<QWidget*> column = {heading("Quán"),
                                    page.shopField(),
                                    page.autoStartSwitch(),
                                    page.startWithSystemSwitch(),
                                    divider,
                                    heading("Địa chỉ công khai (ngrok)"),
                                    help,
                                    page.ngrokSwitch(),
                                    page.tokenField(),
                                    page.apiKeyField(),
                                    page.domainField(),
                                    page.showTokensBox(),
                                    page.saveApplyButton(),
                                    page.messageLabel(),
                                    dataDir};
    for (int i = 0; i < column.size(); ++i) {
        // The index in the message tells which item failed.
        QVERIFY2(column[i] && column[i]->isVisible(), qPrintable(QString::number(i)));
        if (i > 0) {
            QVERIFY2(where(column[i - 1], &page).y() < where(column[i], &page).y(),
                     qPrintable(QString::number(i)));
        }
    }
    // Side by side: name and port, domain and its button, the two save buttons.
    const QList<QPair<QWidget*, QWidget*>> rows = {{page.shopField(), page.portField()},
                                                   {page.domainField(), page.autoDomainButton()},
                                                   {page.saveApplyButton(), page.saveOnlyButton()}};
    for (const auto& [left, right] : rows) {
        QVERIFY(where(left, &page).x() < where(right, &page).x());
        // Centres less than one widget height apart count as the same row.
        QVERIFY(qAbs(where(left, &page).y() - where(right, &page).y()) < left->height());
    }
    // The shop field must be more than twice as wide as the port field.
    QVERIFY(page.shopField()->width() > 2 * page.portField()->width());

    QCOMPARE(page.shopField()->label()->text(), QStringLiteral("Tên quán"));
    QCOMPARE(page.portField()->label()->text(), QStringLiteral("Cổng máy chủ web"));
    QVERIFY(page.portField()->edit()->inputMethodHints() & Qt::ImhDigitsOnly);
    QCOMPARE(page.autoStartSwitch()->title(), QStringLiteral("Tự bật các dịch vụ khi mở chương trình"));
    QCOMPARE(page.startWithSystemSwitch()->title(), QStringLiteral("Mở chương trình cùng Windows"));
    QCOMPARE(page.startWithSystemSwitch()->subtitle(),
             QStringLiteral("Máy tính của quán tự chạy POS khi bật máy"));
    QCOMPARE(
        help->text(),
        QStringLiteral("Để điện thoại ngoài quán và trang web vào được POS. Cần tài khoản ngrok (miễn phí): "
                       "lấy Authtoken ở https://dashboard.ngrok.com > Your Authtoken. Chưa có tài khoản "
                       "ngrok? Bấm \"Tự lấy tên miền\" khi để trống API key: máy này sẽ được cấp một tên "
                       "miền và một mã tunnel riêng. Nếu có API key ngrok của riêng bạn, nhập vào để chương "
                       "trình tự tìm hoặc đăng ký tên miền cố định."));
    QCOMPARE(page.ngrokSwitch()->title(), QStringLiteral("Bật ngrok"));
    QCOMPARE(page.tokenField()->label()->text(), QStringLiteral("ngrok Authtoken"));
    QCOMPARE(page.apiKeyField()->label()->text(), QStringLiteral("ngrok API key (tùy chọn)"));
    QCOMPARE(page.domainField()->label()->text(), QStringLiteral("Tên miền cố định"));
    QCOMPARE(page.domainField()->edit()->placeholderText(), QStringLiteral("quan-cua-toi.ngrok-free.dev"));
    for (TextField* field : {page.tokenField(), page.apiKeyField(), page.domainField()}) {
        QVERIFY(field->edit()->inputMethodHints() & Qt::ImhNoPredictiveText);
        QVERIFY(field->edit()->inputMethodHints() & Qt::ImhNoAutoUppercase);
    }
    QCOMPARE(page.autoDomainButton()->text(), QStringLiteral("Tự lấy tên miền"));
    QCOMPARE(page.autoDomainButton()->kind(), Button::Kind::outlined);
    QVERIFY(!page.autoDomainButton()->icon().isNull());
    QCOMPARE(page.showTokensBox()->text(), QStringLiteral("Hiện token"));
    QCOMPARE(page.saveApplyButton()->text(), QStringLiteral("Lưu và áp dụng"));
    QCOMPARE(page.saveApplyButton()->kind(), Button::Kind::filled);
    QVERIFY(!page.saveApplyButton()->icon().isNull());
    QCOMPARE(page.saveOnlyButton()->text(), QStringLiteral("Chỉ lưu"));
    QCOMPARE(page.saveOnlyButton()->kind(), Button::Kind::outlined);
    QCOMPARE(dataDir->text(), QStringLiteral("Dữ liệu và sao lưu nằm ở: /var/lib/Marlune POS"));

    // The fields start from the live settings.
    QCOMPARE(page.shopField()->text(), QStringLiteral("Quán của tôi"));
    QCOMPARE(page.portField()->text(), QStringLiteral("3000"));
    QVERIFY(page.autoStartSwitch()->isChecked());
    QVERIFY(!page.ngrokSwitch()->isChecked());

    // The button beside the data folder opens it.
    Button* openFolder = nullptr;
    for (auto* b : page.findChildren<Button*>()) {
        if (b->text() == QStringLiteral("Mở thư mục")) {
            openFolder = b;
        }
    }
    QVERIFY(openFolder);
    f.click(openFolder);
    // QUrl::fromLocalFile turns the folder path, space included, into the file URL recorded in
    // f.opened.
    QCOMPARE(f.opened, QList<QUrl>{QUrl::fromLocalFile(QStringLiteral("/var/lib/Marlune POS"))});
}

void TestSettingsPage::switchesChangeTheLiveSettingsAtOnce() {
    Fixture f;
    SettingsPage& page = f.open();
    // The file as written before the switches are touched.
    const QByteArray before = f.file();
    f.click(page.autoStartSwitch());
    f.click(page.ngrokSwitch());
    // Each switch writes to the live settings at once, without a save.
    QCOMPARE(f.config.autoStartServices, false);
    QCOMPARE(f.config.ngrok.enabled, true);
    QCOMPARE(f.file(), before); // the file follows at the next save

    // A new screen shows them as they are now.
    f.open();
    QVERIFY(!f.page->autoStartSwitch()->isChecked());
    QVERIFY(f.page->ngrokSwitch()->isChecked());

    f.click(f.page->saveOnlyButton());
    QCOMPARE(f.page->message(), std::optional<QString>(kSaved));
    const AppConfig saved = f.reloaded();
    QCOMPARE(saved.autoStartServices, false);
    QCOMPARE(saved.ngrok.enabled, true);
}

void TestSettingsPage::portRule_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("dbPort");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("saved"); // 0: refused
    // Blanks around the number are trimmed, but a blank inside it ("80 80") is refused; the range
    // allowed is 1024 to 65535.
    QTest::newRow("8080 between blanks") << "  8080 " << 3307 << "" << 8080;
    QTest::newRow("lowest") << "1024" << 3307 << "" << 1024;
    QTest::newRow("highest") << "65535" << 3307 << "" << 65535;
    QTest::newRow("1023") << "1023" << 3307 << "" << 0;
    QTest::newRow("65536") << "65536" << 3307 << "" << 0;
    QTest::newRow("not a number") << "abc" << 3307 << "" << 0;
    QTest::newRow("number and text") << "80 80" << 3307 << "" << 0;
    QTest::newRow("empty") << "" << 3307 << "" << 0;
    // A port equal to the database port is refused, and the message names that port.
    QTest::newRow("the database port") << "3307" << 3307 << "" << 0;
    QTest::newRow("another database port") << "3310" << 3310 << "" << 0;
    // With both the port and the domain wrong, the port message is the one shown, so the port is
    // checked first.
    QTest::newRow("bad port hides a bad domain") << "99" << 3307 << "-bad-" << 0;
}

void TestSettingsPage::portRule() {
    QFETCH(QString, typed);
    QFETCH(int, dbPort);
    QFETCH(QString, domain);
    QFETCH(int, saved);
    Fixture f;
    f.config.dbPort = dbPort;
    // Saved again because dbPort changed after the constructor wrote the file.
    f.store.save(f.config);
    const QByteArray before = f.file();
    SettingsPage& page = f.open();
    Fixture::type(page.portField(), typed);
    // The shop name is typed too, to show that a refused save keeps nothing at all, not even the
    // valid fields.
    Fixture::type(page.shopField(), QStringLiteral("Quán Mới"));
    Fixture::type(page.domainField(), domain);
    f.click(page.saveOnlyButton());
    if (saved == 0) {
        QCOMPARE(page.message(), std::optional<QString>(kPortMessage.arg(dbPort)));
        QCOMPARE(f.file(), before);
        // 3000 is the live port from before the test, unchanged by the refusal.
        QCOMPARE(f.config.serverPort, 3000);
        QCOMPARE(f.config.shopName, QStringLiteral("Quán của tôi"));
    } else {
        QCOMPARE(page.message(), std::optional<QString>(kSaved));
        QCOMPARE(f.config.serverPort, saved);
        QCOMPARE(f.reloaded().serverPort, saved);
        QCOMPARE(f.reloaded().shopName, QStringLiteral("Quán Mới"));
    }
}

void TestSettingsPage::domainRule_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("saved"); // null: refused
    QTest::newRow("scheme and slash stripped") << "https://quan-abc.ngrok-free.dev/"
                                               << "quan-abc.ngrok-free.dev";
    QTest::newRow("blanks, http, every slash") << "  http://a.b.dev///  "
                                               << "a.b.dev";
    QTest::newRow("letter case kept") << "Quan-Cua-Toi.ngrok-free.dev"
                                      << "Quan-Cua-Toi.ngrok-free.dev";
    // Only blanks become an empty domain, which is saved.
    QTest::newRow("empty") << "   "
                           << "";
    // Hyphens at either end, an upper-case or second scheme, a path or an inner blank are refused.
    QTest::newRow("leading hyphen") << "-quan.ngrok-free.dev" << QString();
    QTest::newRow("trailing hyphen") << "quan.ngrok-free.dev-" << QString();
    QTest::newRow("upper-case scheme stays") << "HTTPS://quan.ngrok-free.dev" << QString();
    QTest::newRow("only one scheme removed") << "https://http://quan.dev" << QString();
    QTest::newRow("a path") << "quan.dev/x" << QString();
    QTest::newRow("a blank inside") << "quan cua.dev" << QString();
}

void TestSettingsPage::domainRule() {
    QFETCH(QString, typed);
    QFETCH(QString, saved);
    Fixture f;
    f.config.ngrok.domain = QStringLiteral("old.ngrok-free.dev");
    f.store.save(f.config);
    const QByteArray before = f.file();
    SettingsPage& page = f.open();
    Fixture::type(page.domainField(), typed);
    // A new token is typed as well, to show that a refused domain blocks the whole save: the live
    // token stays empty.
    Fixture::type(page.tokenField(), QStringLiteral("new-token"));
    f.click(page.saveOnlyButton());
    // isNull rather than isEmpty, because the "empty" row expects an empty but non-null string
    // that is saved.
    if (saved.isNull()) {
        QCOMPARE(page.message(), std::optional<QString>(kDomainMessage));
        QCOMPARE(f.file(), before);
        QCOMPARE(f.config.ngrok.domain, QStringLiteral("old.ngrok-free.dev"));
        QCOMPARE(f.config.ngrok.authToken, QString());
    } else {
        QCOMPARE(page.message(), std::optional<QString>(kSaved));
        QCOMPARE(f.config.ngrok.domain, saved);
        QCOMPARE(f.reloaded().ngrok.domain, saved);
    }
}

void TestSettingsPage::blankShopNameKeepsTheOldOne() {
    Fixture f;
    SettingsPage& page = f.open();
    // A name of only blanks keeps the old name, while blanks around the token and the key are
    // trimmed.
    Fixture::type(page.shopField(), QStringLiteral("   "));
    Fixture::type(page.portField(), QStringLiteral("8081"));
    Fixture::type(page.tokenField(), QStringLiteral(" tok-1 "));
    Fixture::type(page.apiKeyField(), QStringLiteral(" key-1 "));
    Fixture::type(page.domainField(), QStringLiteral("quan.ngrok-free.dev"));
    f.click(page.saveOnlyButton());
    QCOMPARE(page.message(), std::optional<QString>(kSaved));
    const AppConfig saved = f.reloaded();
    QCOMPARE(saved.shopName, QStringLiteral("Quán của tôi"));
    QCOMPARE(saved.serverPort, 8081);
    QCOMPARE(saved.ngrok.authToken, QStringLiteral("tok-1"));
    QCOMPARE(saved.ngrok.apiKey, QStringLiteral("key-1"));
    QCOMPARE(saved.ngrok.domain, QStringLiteral("quan.ngrok-free.dev"));
    // The whole live configuration must equal what a fresh load reads from the file.
    QCOMPARE(saved, f.config); // the live settings and the file agree
}

void TestSettingsPage::saveOnlyLeavesTheRunningWebServerAlone() {
    Fixture f;
    // The web server is started before the page opens; the launcher saw one start, with PORT 3000.
    QVERIFY(test::wait(f.controller.startWeb()));
    QCOMPARE(f.launcher->starts.size(), qsizetype(1));
    QCOMPARE(f.launcher->starts[0].env->value(QStringLiteral("PORT")), QStringLiteral("3000"));
    SettingsPage& page = f.open();
    Fixture::type(page.portField(), QStringLiteral("8080"));
    f.click(page.saveOnlyButton());

    // The pending-change message shows because the running web server still uses the old port.
    QCOMPARE(page.message(), std::optional<QString>(kSavedPending));
    QCOMPARE(f.config.serverPort, 8080);
    QCOMPARE(f.reloaded().serverPort, 8080);
    // localUrl already follows the saved port, although the running server was started on 3000.
    QCOMPARE(f.controller.localUrl(), QStringLiteral("http://127.0.0.1:8080"));
    // The web server goes on as it was started.
    QCoreApplication::processEvents();
    QCOMPARE(f.launcher->starts.size(), qsizetype(1));
    QCOMPARE(f.launcher->children[0]->kills, 0);
    QCOMPARE(toString(f.controller.web.state), QStringLiteral("running"));

    // Saving what the running services already use says nothing more.
    Fixture::type(page.portField(), QStringLiteral("3000"));
    f.click(page.saveOnlyButton());
    // 3000 is what the running server uses, so the plain saved message shows.
    QCOMPARE(page.message(), std::optional<QString>(kSaved));
}

void TestSettingsPage::saveAndApplyRestarts() {
    Fixture f;
    QVERIFY(test::wait(f.controller.startWeb()));
    SettingsPage& page = f.open();
    // The page as seen inside each health probe, that is while the restarted web server is being
    // checked.
    struct Seen {
        std::optional<QString> message;
        bool actionsEnabled = true;
        bool switchesEnabled = false;
    };
    QList<Seen> seen;
    f.onHealthProbe = [&] {
        seen.append({page.message(),
                     page.saveApplyButton()->isEnabled() || page.saveOnlyButton()->isEnabled() ||
                         page.autoDomainButton()->isEnabled(),
                     page.autoStartSwitch()->isEnabled() && page.ngrokSwitch()->isEnabled() &&
                         page.showTokensBox()->isEnabled()});
    };
    Fixture::type(page.portField(), QStringLiteral("8080"));
    f.click(page.saveApplyButton());
    // The saved message and busy() both show at once, before the restart has finished.
    QCOMPARE(page.message(), std::optional<QString>(kSaved));
    QVERIFY(page.busy());
    QTRY_COMPARE(page.message(), std::optional<QString>(kRestarted));

    // While the web server came up again: "Đã lưu." showing, the three buttons off, the
    // switches usable.
    QVERIFY(!seen.isEmpty());
    for (const Seen& s : seen) {
        QCOMPARE(s.message, std::optional<QString>(kSaved));
        QVERIFY(!s.actionsEnabled);
        QVERIFY(s.switchesEnabled);
    }
    QVERIFY(!page.busy());
    QVERIFY(page.saveApplyButton()->isEnabled() && page.saveOnlyButton()->isEnabled() &&
            page.autoDomainButton()->isEnabled());
    // The old web server was stopped and a new one runs on the new port.
    QVERIFY(f.launcher->children[0]->hasExited());
    QCOMPARE(toString(f.controller.web.state), QStringLiteral("running"));
    QCOMPARE(f.launcher->starts.back().env->value(QStringLiteral("PORT")), QStringLiteral("8080"));
    // No restart is pending once the services run with the saved settings.
    QVERIFY(!f.controller.snapshot().restartPending);
}

void TestSettingsPage::settingsFileThatCannotBeWritten() {
    Fixture f;
    // The temporary file of the atomic write is a folder: no one (root included) can write it.
    QVERIFY(QDir().mkpath(f.paths.configFile() + QStringLiteral(".tmp")));
    const QByteArray before = f.file();
    SettingsPage& page = f.open();
    Fixture::type(page.portField(), QStringLiteral("8080"));
    // Both save buttons must fail the same way, keep the file and leave the page idle.
    for (QAbstractButton* button : {static_cast<QAbstractButton*>(page.saveOnlyButton()),
                                    static_cast<QAbstractButton*>(page.saveApplyButton())}) {
        f.click(button);
        const QString message = page.message().value_or(QString());
        QVERIFY2(message.startsWith(QStringLiteral("Không lưu được cài đặt: ")), qPrintable(message));
        // The message names the file that could not be written.
        QVERIFY2(message.contains(QStringLiteral("config.json.tmp")), qPrintable(message));
        QCOMPARE(f.file(), before);
        QVERIFY(!page.busy());
    }
    // A failed save does not go on to restart anything.
    QVERIFY(f.launcher->starts.empty()); // nothing restarted after a failed save
}

void TestSettingsPage::claimFillsDomainAndTokenWithoutSaving() {
    Fixture f;
    bool buttonsOffDuringFetch = false;
    SettingsPage* shown = nullptr;
    // Runs while the request is being served, so it sees the buttons as they are mid-fetch; shown
    // is set after open() and before the click.
    test::TestHttpServer claim([&](const test::ReceivedRequest&) {
        buttonsOffDuringFetch = !shown->autoDomainButton()->isEnabled() &&
                                !shown->saveApplyButton()->isEnabled() &&
                                !shown->saveOnlyButton()->isEnabled();
        return json(200, R"({"domain":"quan-moi-k3x9.ngrok-free.dev","authtoken":"2abcClaimedToken"})");
    });
    // The claim path is appended to this base, as the target check below shows.
    f.config.updateServer = claim.baseUrl() + QStringLiteral("/");
    f.store.save(f.config);
    const QByteArray before = f.file();
    // A copy of the live settings taken before the fetch.
    const AppConfig live = f.config;
    SettingsPage& page = f.open();
    shown = &page;
    Fixture::type(page.shopField(), QStringLiteral("Quán Mới"));
    f.click(page.autoDomainButton());
    QVERIFY(page.busy());
    QTRY_VERIFY(!page.busy());

    QCOMPARE(page.message(), std::optional<QString>(
                                 QStringLiteral("Đã lấy tên miền quan-moi-k3x9.ngrok-free.dev và mã tunnel. "
                                                "Bấm \"Lưu và áp dụng\" để dùng.")));
    QCOMPARE(page.domainField()->text(), QStringLiteral("quan-moi-k3x9.ngrok-free.dev"));
    QCOMPARE(page.tokenField()->text(), QStringLiteral("2abcClaimedToken"));
    QVERIFY(buttonsOffDuringFetch);
    // Nothing saved, nothing changed in the live settings.
    QCOMPARE(f.file(), before);
    // The fetch only fills the fields; neither the file nor the live settings change.
    QCOMPARE(f.config, live);

    QCOMPARE(claim.requests().size(), 1);
    const test::ReceivedRequest& req = claim.requests().first();
    QCOMPARE(req.method, QByteArray("POST"));
    QCOMPARE(req.target, QByteArray("/api/ngrok/claim"));
    const QJsonObject sent = QJsonDocument::fromJson(req.body).object();
    QCOMPARE(sent.value("shopName").toString(), QStringLiteral("Quán Mới")); // as typed, unsaved
    // The request also carries this installation's id as installIdOf gives it.
    QCOMPARE(sent.value("installId").toString(), installIdOf(f.config));

    // Saving then takes both.
    f.click(page.saveOnlyButton());
    // The fetched domain and token are saved like typed ones.
    QCOMPARE(f.reloaded().ngrok.domain, QStringLiteral("quan-moi-k3x9.ngrok-free.dev"));
    QCOMPARE(f.reloaded().ngrok.authToken, QStringLiteral("2abcClaimedToken"));
}

void TestSettingsPage::ownKeyPicksFromTheAccount_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("picked");
    // With an API key the account's reserved domains are listed: a typed domain that is in the
    // list is kept, otherwise the first listed one, a.ngrok-free.dev, is picked.
    QTest::newRow("typed and reserved") << "b.ngrok-free.dev"
                                        << "b.ngrok-free.dev";
    QTest::newRow("typed, not reserved") << "c.ngrok-free.dev"
                                         << "a.ngrok-free.dev";
    QTest::newRow("empty") << ""
                           << "a.ngrok-free.dev";
}

void TestSettingsPage::ownKeyPicksFromTheAccount() {
    QFETCH(QString, typed);
    QFETCH(QString, picked);
    Fixture f;
    test::TestHttpServer api([](const test::ReceivedRequest&) {
        // A single page of results: next_page_uri is null.
        return json(200, R"({"reserved_domains":[{"id":"rd_1","domain":"a.ngrok-free.dev"},)"
                         R"({"id":"rd_2","domain":"b.ngrok-free.dev"}],"next_page_uri":null})");
    });
    f.controller.ngrokApiBase = api.baseUrl();
    const QByteArray before = f.file();
    SettingsPage& page = f.open();
    // The key's blanks are trimmed before it goes into the Bearer header.
    Fixture::type(page.apiKeyField(), QStringLiteral("  key-123 "));
    Fixture::type(page.domainField(), typed);
    Fixture::type(page.tokenField(), QStringLiteral("own-token"));
    f.click(page.autoDomainButton());
    QTRY_VERIFY(!page.busy());
    QCOMPARE(page.message(), std::optional<QString>(QStringLiteral("Đã lấy tên miền: ") + picked +
                                                    QStringLiteral(". Bấm \"Lưu và áp dụng\" để dùng.")));
    QCOMPARE(page.domainField()->text(), picked);
    // The typed token stays; on this path only the domain is filled.
    QCOMPARE(page.tokenField()->text(), QStringLiteral("own-token"));
    QCOMPARE(api.requests().size(), 1);
    // The header is looked up by its lower-case name.
    QCOMPARE(api.requests().first().headers.value("authorization"), QByteArray("Bearer key-123"));
    QCOMPARE(f.file(), before);
}

void TestSettingsPage::fetchFailures_data() {
    QTest::addColumn<QString>("apiKey");
    QTest::addColumn<int>("status"); // 0: no server listening
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // ends with "…": the beginning
    // A non-empty apiKey sends the fetch to the ngrok API base, and an empty one to the claim
    // server.
    QTest::newRow("key refused") << "bad-key" << 403 << QByteArray(R"({"msg":"forbidden"})") << kKeyRefused;
    QTest::newRow("rate limited") << "key" << 429 << QByteArray("{}")
                                  << QStringLiteral("ngrok đang giới hạn tốc độ, thử lại sau ít phút.");
    QTest::newRow("ngrok unreachable")
        << "key" << 0 << QByteArray() << QStringLiteral("Không gọi được ngrok: …");
    QTest::newRow("ngrok answers no JSON")
        << "key" << 200 << QByteArray("<html>") << QStringLiteral("Không gọi được ngrok: …");
    // The claim server's own error message is shown as given.
    QTest::newRow("claim refused with its message")
        << "" << 403 << QByteArray(R"({"error":{"message":"Máy này đã nhận đủ tên miền."}})")
        << QStringLiteral("Máy này đã nhận đủ tên miền.");
    QTest::newRow("claim 502") << "" << 502 << QByteArray()
                               << QStringLiteral("Máy chủ cấp tên miền trả lỗi 502.");
    QTest::newRow("claim unreachable")
        << "" << 0 << QByteArray()
        << QStringLiteral("Không kết nối được máy chủ cấp tên miền. Kiểm tra mạng.");
}

void TestSettingsPage::fetchFailures() {
    QFETCH(QString, apiKey);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    Fixture f;
    test::TestHttpServer server([&](const test::ReceivedRequest&) { return json(status, body); });
    QString base = server.baseUrl();
    if (status == 0) {
        // The server is destroyed at the end of this block, so nothing listens on the port when
        // the page connects.
        QTcpServer closed; // a port that was free a moment ago
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
    }
    f.controller.ngrokApiBase = base;
    // Both bases point to the same place, so each row reaches whichever service its apiKey
    // selects.
    f.config.updateServer = base;
    SettingsPage& page = f.open();
    Fixture::type(page.apiKeyField(), apiKey);
    Fixture::type(page.domainField(), QStringLiteral("typed.ngrok-free.dev"));
    Fixture::type(page.tokenField(), QStringLiteral("typed-token"));
    f.click(page.autoDomainButton());
    QTRY_VERIFY(!page.busy());
    const QString shown = page.message().value_or(QString());
    // For rows ending in the ellipsis only the beginning is compared, and the shown message must
    // be longer than the expected text, so it carries some detail after the prefix.
    if (message.endsWith(u'…')) {
        QVERIFY2(shown.startsWith(message.chopped(1)) && shown.size() > message.size(), qPrintable(shown));
    } else {
        QCOMPARE(shown, message);
    }
    // A failure leaves the typed fields alone and the fetch button usable again.
    QCOMPARE(page.domainField()->text(), QStringLiteral("typed.ngrok-free.dev"));
    QCOMPARE(page.tokenField()->text(), QStringLiteral("typed-token"));
    QVERIFY(page.autoDomainButton()->isEnabled());
}

void TestSettingsPage::startWithSystemSwitch_data() {
    QTest::addColumn<bool>("exists");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("off, turned on") << false << true;
    QTest::newRow("on, turned off") << true << true;
    QTest::newRow("off, change fails") << false << false;
    QTest::newRow("on, change fails") << true << false;
}

void TestSettingsPage::startWithSystemSwitch() {
    QFETCH(bool, exists);
    QFETCH(bool, succeeds);
    Fixture f;
    f.entry->exists = exists;
    f.entry->changeSucceeds = succeeds;
    // This gate holds the first read of the entry.
    f.entry->gate = std::make_shared<OneShot>();
    SettingsPage& page = f.open();
    Switch* sw = page.startWithSystemSwitch();
    // Until the entry has been read the switch waits, off and disabled; then it shows it.
    QVERIFY(!sw->isEnabled());
    QVERIFY(!sw->isChecked());
    f.entry->gate->fire();
    QTRY_VERIFY(sw->isEnabled());
    QCOMPARE(sw->isChecked(), exists);

    // A fresh gate for the change, since the read's gate has already fired.
    f.entry->gate = std::make_shared<OneShot>();
    f.click(sw);
    // The change asks for the opposite of the current state and is recorded before it waits.
    QCOMPARE(f.entry->changes, QList<bool>{!exists});
    // While the change runs the event loop goes on, and the switch stays put, disabled.
    QVERIFY(!sw->isEnabled());
    QCOMPARE(sw->isChecked(), exists);
    // A click while the change is pending is ignored: still one request.
    f.click(sw);
    QCOMPARE(f.entry->changes.size(), 1);
    f.entry->gate->fire();
    QTRY_VERIFY(sw->isEnabled());
    if (succeeds) {
        QCOMPARE(sw->isChecked(), !exists);
        // Success shows no message; on failure the switch keeps its old state and the entry
        // message shows.
        QCOMPARE(page.message(), std::optional<QString>());
    } else {
        QCOMPARE(sw->isChecked(), exists);
        QCOMPARE(page.message(), std::optional<QString>(kEntryFailed));
    }
    QCOMPARE(f.config.autoStartServices, true); // the entry is not a setting of the file

    // The screen opened again shows the entry as it now is.
    f.entry->gate.reset();
    f.open();
    QTRY_VERIFY(f.page->startWithSystemSwitch()->isEnabled());
    QCOMPARE(f.page->startWithSystemSwitch()->isChecked(), f.entry->exists);
}

void TestSettingsPage::tokensHiddenUnlessShown() {
    Fixture f;
    f.config.ngrok.authToken = QStringLiteral("tok-secret");
    f.config.ngrok.apiKey = QStringLiteral("api-secret");
    SettingsPage& page = f.open();
    // One U+2022 bullet per character; both secrets are ten characters long.
    const QString bullets10 = QString(10, QChar(0x2022));
    QCOMPARE(page.tokenField()->edit()->displayText(), bullets10);
    QCOMPARE(page.apiKeyField()->edit()->displayText(), bullets10);
    QCOMPARE(page.domainField()->edit()->echoMode(), QLineEdit::Normal);
    // Ticks the box itself, which shows both secrets as plain text.
    f.tick(page.showTokensBox());
    QVERIFY(page.showTokensBox()->isChecked());
    QCOMPARE(page.tokenField()->edit()->displayText(), QStringLiteral("tok-secret"));
    QCOMPARE(page.apiKeyField()->edit()->displayText(), QStringLiteral("api-secret"));
    // Unticking masks them again.
    f.tick(page.showTokensBox());
    QCOMPARE(page.tokenField()->edit()->displayText(), bullets10);
}

void TestSettingsPage::answersAfterTheScreenIsGoneAreDropped() {
    Fixture f;
    // A restart and a change of the entry, both held back, then the operator leaves.
    auto gate = std::make_shared<OneShot>();
    f.launcher->gate = gate; // the restart's database start waits here
    // QPointer becomes null when the page is destroyed, which the test checks after the reset.
    QPointer<SettingsPage> page = &f.open();
    QTRY_VERIFY(page->startWithSystemSwitch()->isEnabled());
    f.entry->gate = std::make_shared<OneShot>();
    // Starts the entry change, which is held at its gate.
    f.click(page->startWithSystemSwitch());
    f.click(page->saveApplyButton());
    QVERIFY(page->busy());
    // The page is destroyed while both operations are still pending.
    f.page.reset();
    QVERIFY(!page);
    gate->fire();
    f.entry->gate->fire();
    QTRY_COMPARE(toString(f.controller.web.state), QStringLiteral("running")); // the restart goes on
    // The entry change completed after the page was gone; it asked for true because the entry
    // started out absent.
    QCOMPARE(f.entry->exists, true);
    // A new screen starts idle while an earlier operation may still run.
    QVERIFY(!f.open().busy());

    // A domain fetch whose answer comes after the screen is gone.
    auto answered = std::make_shared<int>(0);
    // Wraps the real HTTP call so the test can count the answers that arrive.
    f.controller.http = [answered](HttpRequest request) { return countedHttp(std::move(request), answered); };
    test::TestHttpServer claim([](const test::ReceivedRequest&) {
        return json(200, R"({"domain":"x.ngrok-free.dev","authtoken":"t"})");
    });
    f.config.updateServer = claim.baseUrl();
    // The new page from the open() call just above.
    page = f.page.get();
    f.click(page->autoDomainButton());
    // The page is destroyed right after the click, before the answer arrives.
    f.page.reset();
    QTRY_COMPARE(*answered, 1);
    // The answer arrived but did not reach the live settings.
    QCOMPARE(f.config.ngrok.domain, QString());
}

void TestSettingsPage::savedShopNameReachesTheTopBar() {
    Fixture f;
    HomePage home(f.context);
    // Opened through the rail button, as an operator would open it.
    QTest::mouseClick(home.railButton(HomePage::settings), Qt::LeftButton);
    auto* page = qobject_cast<SettingsPage*>(home.currentPage());
    QVERIFY(page);
    Fixture::type(page->shopField(), QStringLiteral("Cà Phê Sữa Đá"));
    f.click(page->saveOnlyButton());
    // The window title joins the program name and the saved shop name.
    QTRY_COMPARE(home.title(), QStringLiteral("POS Marlune Server · Cà Phê Sữa Đá"));
    QCOMPARE(home.currentPage(), page); // the refresh keeps the screen and its input
}

QTEST_MAIN(TestSettingsPage)
#include "tst_settings_page.moc"
