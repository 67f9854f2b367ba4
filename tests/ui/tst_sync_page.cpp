// The cloud synchronisation page: what the fields save, the four actions with their busy
// state and outcome, the pull's question, the status line and the background switch.
#include "core/supervisor/one_shot.h"
#include "ui/home_page.h"
#include "ui/sync_page.h"
#include "ui/widgets.h"
#include "ui_fixture.h"

#include <QAccessible>
#include <QAction>
#include <QDialog>
#include <QFile>
#include <QLineEdit>
#include <QStyleOption>
#include <QTextEdit>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;

namespace {

// Runs of the synchronisation script, recorded; each answers `result`, or throws `failure`,
// once `gate` (when set) has fired. Nothing else is ever started.
class ScriptLauncher final : public ProcessLauncher {
public:
    // One recorded invocation of run(); the tests compare only arguments.mid(1), so the first
    // argument is never checked and only what follows it matters.
    struct Call {
        QString program;
        QStringList arguments;
        std::optional<Env> env;
        std::optional<QString> workingDir;
    };
    // Each run() appends here before it waits on the gate or throws, so a run that is still
    // suspended or that fails is already counted; tests compare the size to prove that a second
    // action never started.
    std::vector<Call> calls;
    // When set, every run suspends on it until a test calls fire(), which keeps an action in
    // flight long enough to inspect the busy page; when null, runs finish at once.
    std::shared_ptr<OneShot> gate;
    // Default outcome: exit code 0 and the output the tests expect after the "✔" header line; a
    // test swaps in a nonzero code to get the "✖" form instead.
    RunResult result{0, QStringLiteral("3 bảng, 12 dòng")};
    // When set, run() throws LaunchError with this text after recording the call and after the
    // gate, so the page reports a launch error instead of an outcome.
    std::optional<QString> failure;

    // Every start throws, so anything the controller tries to start, such as the web server on
    // apply, fails; applyRestartsTheWebServer relies on this to see the web service end as failed.
    // The co_return makes the function a coroutine, so the exception travels through the returned
    // task.
    QCoro::Task<std::shared_ptr<RunningProcess>> start(QString program, QStringList, std::optional<Env>,
                                                       std::optional<QString>) override {
        throw LaunchError((program + QStringLiteral(": không có trong phép thử")).toStdString());
        co_return std::shared_ptr<RunningProcess>();
    }

    // Records the call, then waits on the gate if one is set, then either throws the configured
    // failure or returns the configured result; the timeout and RunControl are ignored.
    QCoro::Task<RunResult> run(QString program, QStringList arguments, std::optional<Env> env,
                               std::chrono::milliseconds, std::optional<QString> workingDir,
                               RunControl) override {
        calls.push_back(Call{program, arguments, env, workingDir});
        // Copying the shared pointer into a local keeps the OneShot alive across the suspension
        // even if a test resets gate meanwhile.
        if (const std::shared_ptr<OneShot> wait = gate) {
            co_await *wait;
        }
        if (failure) {
            throw LaunchError(failure->toStdString());
        }
        co_return result;
    }
};

// Extends the shared UI fixture with this launcher wired into the controller and complete cloud
// settings, so every action reaches the launcher unless a test blanks a field.
struct SyncFixture : test::UiFixture {
    std::shared_ptr<ScriptLauncher> launcher = std::make_shared<ScriptLauncher>();

    SyncFixture() {
        // With this assignment, every script run and every process start made by the controller
        // goes through ScriptLauncher.
        controller.launcher = launcher;
        // These four values make the settings complete; actionsRunTheScript blanks the user to get
        // the incomplete-settings message instead of a run.
        config.cloud.host = QStringLiteral("srv1.hstgr.io");
        config.cloud.name = QStringLiteral("u1_pos");
        config.cloud.user = QStringLiteral("u1_sync");
        config.cloud.password = QStringLiteral("cloud-pw");
    }

    // The settings as a fresh start of the program would read them.
    AppConfig saved() {
        // A separate ConfigStore over the same paths reads the file on disk, so comparisons see
        // what was written rather than the in-memory config.
        ConfigStore reader(paths);
        return reader.loadOrCreate();
    }
    // True once anything has written the settings file; the declined pull and the switch test use
    // it to prove that nothing was saved.
    bool savedOnce() const { return QFile::exists(paths.configFile()); }

    // mkpath comes first because the data directory may not exist yet; Truncate replaces any
    // earlier content. On failure, QVERIFY returns from this helper only, not from the calling
    // test.
    void writeStatus(const QByteArray& content) {
        QDir().mkpath(paths.dataDir());
        QFile file(paths.syncStatusFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }
};

// The four actions in their left-to-right order; tests index into this list in that order and
// match the expected labels against it.
QList<Button*> actionButtons(const SyncPage& page) {
    return {page.applyButton(), page.previewButton(), page.pushButton(), page.pullButton()};
}

} // namespace

// Each slot builds its own SyncFixture and page, so no settings, files or launcher calls carry
// over from one test to the next.
class TestSyncPage : public QObject {
    Q_OBJECT
private slots:
    void fieldsAreFilledFromTheSettings();
    void itemsInOrderWithTheirTexts();
    void applySavesCorrectedValuesAndKeepsTheFields_data();
    void applySavesCorrectedValuesAndKeepsTheFields();
    void actionsRunTheScript_data();
    void actionsRunTheScript();
    void busyWhileRunning();
    void errorInsteadOfOutcome_data();
    void errorInsteadOfOutcome();
    void applyRestartsTheWebServer();
    void pullAsksFirst_data();
    void pullAsksFirst();
    void anActionOutlivesItsPage();
    void outcomeAfterTheWindowIsGoneIsDropped();
    void statusLine_data();
    void statusLine();
    void switchChangesTheLiveFlagOnly();
    void passwordIsHiddenBehindDotsUntilTheEye();
};

// Port 3310 and 15 minutes differ from the 3306 and 5 that the page falls back to, so matching
// field texts prove the values were read from the settings.
void TestSyncPage::fieldsAreFilledFromTheSettings() {
    SyncFixture f;
    f.config.cloud.port = 3310;
    f.config.cloud.minutes = 15;
    f.config.cloud.enabled = true;
    SyncPage page(f.context);
    QCOMPARE(page.hostField()->label()->text(), QStringLiteral("Máy chủ (ví dụ srv1234.hstgr.io)"));
    QCOMPARE(page.hostField()->text(), QStringLiteral("srv1.hstgr.io"));
    QCOMPARE(page.portField()->text(), QStringLiteral("3310"));
    QCOMPARE(page.nameField()->text(), QStringLiteral("u1_pos"));
    QCOMPARE(page.userField()->text(), QStringLiteral("u1_sync"));
    QCOMPARE(page.passwordField()->text(), QStringLiteral("cloud-pw"));
    QCOMPARE(page.minutesField()->text(), QStringLiteral("15"));
    QVERIFY(page.autoSyncSwitch()->isChecked());
    QCOMPARE(page.autoSyncSwitch()->subtitle(), QStringLiteral("Áp dụng sau khi khởi động lại máy chủ web"));
    const QStringList labels{"Lưu và áp dụng", "Xem trước (không ghi)", "Đồng bộ lên ngay",
                             "Lấy dữ liệu từ Hostinger (lần đầu)"};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(actionButtons(page)[i]->text(), labels[i]);
        QVERIFY(actionButtons(page)[i]->isEnabled());
    }
    QCOMPARE(page.applyButton()->kind(), Button::Kind::filled); // the emphasised one
    // The output box stays hidden until an action produces output.
    QVERIFY(!page.outputShown());
}

void TestSyncPage::itemsInOrderWithTheirTexts() {
    SyncFixture f;
    SyncPage page(f.context);
    // A fixed size, shown and exposed, gives a real layout, so the positions and widths checked
    // below are repeatable.
    page.resize(1175, 900);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    // With the default launcher the push completes at once and fills the output box, which the
    // column check below needs.
    QTest::mouseClick(page.pushButton(), Qt::LeftButton); // the output box shows once there is output
    QTRY_VERIFY(page.outputShown());

    // Maps a widget's top-left corner into page coordinates, so widgets inside different nested
    // layouts can be compared with each other.
    auto where = [&page](const QWidget* w) { return w->mapTo(&page, QPoint(0, 0)); };
    auto* heading = page.findChild<QLabel*>(QStringLiteral("pageTitle"));
    auto* explanation = page.findChild<QLabel*>(QStringLiteral("pageExplanation"));
    QVERIFY(heading && explanation);
    QCOMPARE(heading->text(), QStringLiteral("Đồng bộ với CSDL trên Hostinger"));
    QCOMPARE(explanation->text(),
             QStringLiteral(
                 "Máy này giữ dữ liệu thật của quán và vẫn bán hàng khi mất mạng. Khi có mạng, các thay "
                 "đổi được chép lên CSDL Hostinger để xem từ xa. Nên chỉ nhập dữ liệu ở máy này; nhập "
                 "đồng thời ở Hostinger có thể bị ghi đè. Trong hPanel > Remote MySQL cần cho phép IP "
                 "của máy này kết nối."));
    // The explanation must resolve to a smaller pixel size than the heading.
    QVERIFY(QFontInfo(explanation->font()).pixelSize() <
            QFontInfo(heading->font()).pixelSize()); // small type
    const QList<QPair<TextField*, QString>> labels = {{page.portField(), "Cổng"},
                                                      {page.nameField(), "Tên CSDL"},
                                                      {page.userField(), "Người dùng"},
                                                      {page.passwordField(), "Mật khẩu"},
                                                      {page.minutesField(), "Đồng bộ mỗi (phút)"}};
    for (const auto& [field, label] : labels) {
        QCOMPARE(field->label()->text(), label);
    }
    QCOMPARE(page.autoSyncSwitch()->title(), QStringLiteral("Tự đồng bộ nền"));

    // Top to bottom, one row after another.
    auto* output = page.findChild<QWidget*>(QStringLiteral("syncOutput"));
    // Each widget's top must lie strictly below the previous one; the failure message carries i,
    // so the first out-of-order pair can be identified.
    const QList<QWidget*> column = {
        heading, explanation, page.hostField(), page.nameField(), page.minutesField(), page.applyButton(),
        output};
    for (int i = 1; i < column.size(); ++i) {
        QVERIFY2(where(column[i - 1]).y() < where(column[i]).y(), qPrintable(QString::number(i)));
    }
    QVERIFY(page.statusLine().startsWith(QStringLiteral("Trạng thái đồng bộ nền: ")));
    // The status label is found by matching its text to statusLine(); if several labels matched,
    // the last one would be used.
    QLabel* status = nullptr;
    for (QLabel* l : page.findChildren<QLabel*>()) {
        if (l->text() == page.statusLine()) {
            status = l;
        }
    }
    QVERIFY(status);
    QVERIFY(where(page.applyButton()).y() < where(status).y());
    QVERIFY(where(status).y() < where(output).y());
    // Side by side: the host and its narrow port; three equal fields; the interval and the
    // switch; the four buttons in their order.
    const QList<QList<QWidget*>> rows = {
        {page.hostField(), page.portField()},
        {page.nameField(), page.userField(), page.passwordField()},
        {page.minutesField(), page.autoSyncSwitch()},
        {page.applyButton(), page.previewButton(), page.pushButton(), page.pullButton()}};
    // Within a row, each widget must start to the right of the previous one, and their bottoms may
    // differ by less than the later widget's height. For example, bottoms at 120 and 130 with a 40
    // px tall widget pass, while a widget that wrapped to the next row fails.
    for (const QList<QWidget*>& row : rows) {
        for (int i = 1; i < row.size(); ++i) {
            QVERIFY(where(row[i - 1]).x() < where(row[i]).x());
            QVERIFY(qAbs(where(row[i - 1]).y() + row[i - 1]->height() - where(row[i]).y() -
                         row[i]->height()) < row[i]->height());
        }
    }
    // The host is more than three times as wide as the port; the three middle fields may differ by
    // at most 1 px, which allows for rounding when space is split three ways.
    QVERIFY(page.hostField()->width() > 3 * page.portField()->width());
    QVERIFY(qAbs(page.nameField()->width() - page.userField()->width()) <= 1);
    QVERIFY(qAbs(page.userField()->width() - page.passwordField()->width()) <= 1);
    // The output: monospace, selectable.
    auto* box = qobject_cast<QTextEdit*>(output);
    // The output box must be a QTextEdit for the font and selection checks below.
    QVERIFY(box);
    QVERIFY(QFontInfo(box->font()).fixedPitch());
    // Point size times 96/72 converts points to pixels at 96 dpi, so a 9.375 pt font gives 12.5.
    QCOMPARE(box->font().pointSizeF() * 96.0 / 72.0, 12.5); // the screens' sizes are logical pixels
    QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// Each row gives the typed host, port, password and minutes, then the values expected on disk.
// Minutes are trimmed and clamped to 1..1440, and empty or non-numeric minutes become 5. An empty
// or non-numeric port becomes 3306, but any other number is kept as typed. The host is trimmed,
// while the password is saved exactly as typed.
void TestSyncPage::applySavesCorrectedValuesAndKeepsTheFields_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("minutes");
    QTest::addColumn<QString>("savedHost");
    QTest::addColumn<int>("savedPort");
    QTest::addColumn<int>("savedMinutes");
    QTest::newRow("minutes 0 → 1") << "h"
                                   << "3306"
                                   << "pw"
                                   << "0"
                                   << "h" << 3306 << 1;
    QTest::newRow("minutes 2000 → 1440") << "h"
                                         << "3306"
                                         << "pw"
                                         << "2000"
                                         << "h" << 3306 << 1440;
    QTest::newRow("minutes empty → 5") << "h"
                                       << "3306"
                                       << "pw"
                                       << ""
                                       << "h" << 3306 << 5;
    QTest::newRow("minutes abc → 5") << "h"
                                     << "3306"
                                     << "pw"
                                     << "abc"
                                     << "h" << 3306 << 5;
    QTest::newRow("minutes trimmed") << "h"
                                     << "3306"
                                     << "pw"
                                     << " 30 "
                                     << "h" << 3306 << 30;
    QTest::newRow("port empty → 3306") << "h"
                                       << ""
                                       << "pw"
                                       << "5"
                                       << "h" << 3306 << 5;
    QTest::newRow("port abc → 3306") << "h"
                                     << "33o6"
                                     << "pw"
                                     << "5"
                                     << "h" << 3306 << 5;
    // -5 and 70000 are saved as given: the port is parsed but its range is not changed.
    QTest::newRow("port -5 kept") << "h"
                                  << "-5"
                                  << "pw"
                                  << "5"
                                  << "h" << -5 << 5;
    QTest::newRow("port 70000 kept") << "h"
                                     << "70000"
                                     << "pw"
                                     << "5"
                                     << "h" << 70000 << 5;
    QTest::newRow("host trimmed, password as typed") << "  srv9.hstgr.io \t"
                                                     << " 3307 "
                                                     << "  p w  "
                                                     << "5"
                                                     << "srv9.hstgr.io" << 3307 << 5;
}

void TestSyncPage::applySavesCorrectedValuesAndKeepsTheFields() {
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, password);
    QFETCH(QString, minutes);
    QFETCH(QString, savedHost);
    QFETCH(int, savedPort);
    QFETCH(int, savedMinutes);
    SyncFixture f;
    SyncPage page(f.context);
    page.hostField()->setText(host);
    page.portField()->setText(port);
    // Name and user are padded with spaces to show that they are trimmed before saving too.
    page.nameField()->setText(QStringLiteral(" u1_pos "));
    page.userField()->setText(QStringLiteral("u1_sync "));
    page.passwordField()->setText(password);
    page.minutesField()->setText(minutes);

    // Preview is used because every action saves the fields before it runs; the launcher answers
    // at once, so the page returns to idle.
    QTest::mouseClick(page.previewButton(), Qt::LeftButton);
    QTRY_VERIFY(!page.busy());

    const CloudConfig saved = f.saved().cloud;
    QCOMPARE(saved.host, savedHost);
    QCOMPARE(saved.port, savedPort);
    QCOMPARE(saved.name, QStringLiteral("u1_pos"));
    QCOMPARE(saved.user, QStringLiteral("u1_sync"));
    QCOMPARE(saved.password, password);
    QCOMPARE(saved.minutes, savedMinutes);
    // After saving, the in-memory settings equal what was written.
    QCOMPARE(f.config.cloud, saved); // the live settings are what was saved
    // The fields keep what was typed until the page is opened anew.
    QCOMPARE(page.hostField()->text(), host);
    QCOMPARE(page.portField()->text(), port);
    QCOMPARE(page.minutesField()->text(), minutes);
    // A page built anew reads the corrected settings, so a typed "0" minutes reappears as "1".
    SyncPage reopened(f.context);
    QCOMPARE(reopened.portField()->text(), QString::number(savedPort));
    QCOMPARE(reopened.minutesField()->text(), QString::number(savedMinutes));
}

// The button is picked by its visible text; label is the text shown in the outcome header, and
// arguments are what follows the first argument passed to the launcher.
void TestSyncPage::actionsRunTheScript_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("preview") << "Xem trước (không ghi)"
                             << "Xem trước: sẽ chép lên Hostinger" << QStringList{"push", "--dry-run"};
    QTest::newRow("push") << "Đồng bộ lên ngay"
                          << "Chép dữ liệu lên Hostinger" << QStringList{"push"};
}

void TestSyncPage::actionsRunTheScript() {
    QFETCH(QString, button);
    QFETCH(QString, label);
    QFETCH(QStringList, arguments);
    SyncFixture f;
    SyncPage page(f.context);
    Button* b = nullptr;
    // Matching by text also checks that the button carries the expected label.
    for (Button* candidate : actionButtons(page)) {
        if (candidate->text() == button) {
            b = candidate;
        }
    }
    QVERIFY(b);

    QTest::mouseClick(b, Qt::LeftButton);
    QTRY_VERIFY(!page.busy());
    // Exactly one run took place, and its arguments after the first are the expected ones.
    QCOMPARE(f.launcher->calls.size(), std::size_t(1));
    QCOMPARE(f.launcher->calls[0].arguments.mid(1), arguments);
    // Outcome format: a mark, the label, a newline, then the script's output.
    QCOMPARE(page.output(), QStringLiteral("✔ ") + label + QStringLiteral("\n3 bảng, 12 dòng"));

    // A failing script: its output after "✖"; incomplete settings: the runner's own text.
    f.launcher->result = RunResult{3, QStringLiteral("Lỗi kết nối: ETIMEDOUT")};
    // Exit code 3 is nonzero, so the same action now shows "✖" followed by the script's output.
    QTest::mouseClick(b, Qt::LeftButton);
    QTRY_VERIFY(!page.busy());
    QCOMPARE(page.output(), QStringLiteral("✖ ") + label + QStringLiteral("\nLỗi kết nối: ETIMEDOUT"));
    // A whitespace-only user counts as missing after trimming. The page still saves, but it does
    // not run the script: calls stays at 2, and the saved user is empty.
    page.userField()->setText(QStringLiteral("   "));
    QTest::mouseClick(b, Qt::LeftButton);
    QTRY_VERIFY(!page.busy());
    QCOMPARE(page.output(),
             QStringLiteral("✖ ") + label + QStringLiteral("\nChưa nhập đủ thông tin CSDL Hostinger."));
    QCOMPARE(f.launcher->calls.size(), std::size_t(2));
    QCOMPARE(f.saved().cloud.user, QString()); // saved all the same
}

void TestSyncPage::busyWhileRunning() {
    SyncFixture f;
    // With a gate set, the run stays suspended until fire(), so the busy state can be observed.
    f.launcher->gate = std::make_shared<OneShot>();
    SyncPage page(f.context);
    page.resize(900, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));

    QTest::mouseClick(page.pushButton(), Qt::LeftButton);
    // Busy is checked straight after the click, with no event-loop spin, so the page must enter
    // the busy state before the run first suspends.
    QVERIFY(page.busy());
    QVERIFY(page.outputShown());
    // Only the start is compared because an elapsed time follows the label, such as "(0:01)" after
    // one second; the wait below allows up to 3 s for the counter to reach it.
    QVERIFY2(page.output().startsWith(QStringLiteral("Chép dữ liệu lên Hostinger…")),
             qPrintable(page.output()));
    // While busy, all four action buttons are disabled.
    for (Button* b : actionButtons(page)) {
        QVERIFY2(!b->isEnabled(), qPrintable(b->text()));
    }
    // The time the run has taken, after the label.
    QTRY_COMPARE_WITH_TIMEOUT(page.output(), QStringLiteral("Chép dữ liệu lên Hostinger… (0:01)"), 3000);

    // The switch and the eye stay usable; a second action cannot start.
    QVERIFY(page.autoSyncSwitch()->isEnabled());
    // The fixture leaves the flag off, so one click turns it on even while the push is running.
    QTest::mouseClick(page.autoSyncSwitch(), Qt::LeftButton);
    QVERIFY(f.config.cloud.enabled);
    page.eyeAction()->trigger();
    QCOMPARE(page.passwordField()->edit()->echoMode(), QLineEdit::Normal);
    // The click lands on a disabled button, and the launcher still holds a single call.
    QTest::mouseClick(page.previewButton(), Qt::LeftButton);
    QCOMPARE(f.launcher->calls.size(), std::size_t(1));

    // Firing resumes the suspended run, which delivers the default result and re-enables the
    // buttons.
    f.launcher->gate->fire();
    QTRY_VERIFY(!page.busy());
    QCOMPARE(page.output(), QStringLiteral("✔ Chép dữ liệu lên Hostinger\n3 bảng, 12 dòng"));
    for (Button* b : actionButtons(page)) {
        QVERIFY(b->isEnabled());
    }
    // The output box: monospace and selectable, so it can be copied.
    auto* box = page.findChild<QTextEdit*>(QStringLiteral("syncOutput"));
    QVERIFY(box);
    QVERIFY(box->isVisible());
    QVERIFY(QFontInfo(box->font()).fixedPitch());
    QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// When brokenSettings is set, saving fails; expected is a substring of the output, either the
// launcher's error text or the settings file name.
void TestSyncPage::errorInsteadOfOutcome_data() {
    QTest::addColumn<bool>("brokenSettings");
    QTest::addColumn<QString>("expected");
    QTest::newRow("script cannot start") << false << "/opt/node: không chạy được";
    QTest::newRow("settings cannot be written") << true << "config.json";
}

void TestSyncPage::errorInsteadOfOutcome() {
    QFETCH(bool, brokenSettings);
    QFETCH(QString, expected);
    SyncFixture f;
    f.launcher->failure = QStringLiteral("/opt/node: không chạy được");
    // A directory at configFile() plus ".tmp" blocks writing the temporary file, so the save fails
    // regardless of file permissions.
    if (brokenSettings) {
        // A directory where the temporary settings file must go: the save fails, even as root.
        QVERIFY(QDir().mkpath(f.paths.configFile() + QStringLiteral(".tmp")));
    }
    SyncPage page(f.context);
    QTest::mouseClick(page.pushButton(), Qt::LeftButton);
    QTRY_VERIFY(!page.busy());
    QVERIFY2(page.output().startsWith(QStringLiteral("✖ Chép dữ liệu lên Hostinger\n")),
             qPrintable(page.output()));
    QVERIFY2(page.output().contains(expected), qPrintable(page.output()));
    // Nothing runs on settings that could not be saved.
    QCOMPARE(f.launcher->calls.size(), std::size_t(brokenSettings ? 0 : 1));
    for (Button* b : actionButtons(page)) {
        QVERIFY(b->isEnabled());
    }
}

// Apply saves and then restarts the web server instead of running the script. Because every start
// in ScriptLauncher throws, the web state ends as failed, yet the output still reports the
// settings as applied.
void TestSyncPage::applyRestartsTheWebServer() {
    SyncFixture f;
    SyncPage page(f.context);
    page.minutesField()->setText(QStringLiteral("10"));
    QTest::mouseClick(page.applyButton(), Qt::LeftButton);
    QTRY_VERIFY(!page.busy());
    // The web server could not come back (nothing can be started here): still "applied",
    // the web server's own state tells the rest.
    QCOMPARE(page.output(), QStringLiteral("✔ Lưu và khởi động lại máy chủ web\nĐã áp dụng."));
    QVERIFY(f.controller.web.state == ServiceState::failed);
    QCOMPARE(f.saved().cloud.minutes, 10);
    QVERIFY(f.launcher->calls.empty()); // no script run
}

// Three ways to decline (the cancel button, Escape and closing the dialog) and one way to accept.
void TestSyncPage::pullAsksFirst_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("pulls");
    QTest::newRow("Hủy") << "Hủy" << false;
    QTest::newRow("Escape") << "Escape" << false;
    QTest::newRow("closed") << "close" << false;
    QTest::newRow("Lấy về") << "Lấy về" << true;
}

void TestSyncPage::pullAsksFirst() {
    QFETCH(QString, answer);
    QFETCH(bool, pulls);
    SyncFixture f;
    SyncPage page(f.context);
    // The page is shown so the modal dialog opens in a visible window that can take key presses.
    page.show();
    // The host is changed before pulling, to prove that accepting saves the fields first.
    page.hostField()->setText(QStringLiteral("srv2.hstgr.io"));

    QTest::mouseClick(page.pullButton(), Qt::LeftButton);
    // QPointer turns null when the dialog is deleted, which the test waits for after every answer.
    QPointer<QDialog> dialog = page.pullDialog();
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Lấy dữ liệu từ Hostinger về máy này?"));
    const QList<QLabel*> texts = dialog->findChildren<QLabel*>();
    QVERIFY(std::any_of(texts.begin(), texts.end(), [](QLabel* l) {
        return l->text() ==
               QStringLiteral(
                   "Dùng khi cài mới để máy này có sẵn dữ liệu đang chạy trên Hostinger. Dữ liệu trùng "
                   "mã sẽ bị ghi đè bằng bản của Hostinger. Nên làm trước khi nhập dữ liệu mới ở máy này.");
    }));
    Button* cancel = nullptr;
    Button* fetch = nullptr;
    // Any button not labelled with the cancel text is taken as the fetch button, and its text and
    // kind are then checked.
    for (Button* b : dialog->findChildren<Button*>()) {
        (b->text() == QStringLiteral("Hủy") ? cancel : fetch) = b;
    }
    QVERIFY(cancel && fetch);
    QCOMPARE(fetch->text(), QStringLiteral("Lấy về"));
    QCOMPARE(fetch->kind(), Button::Kind::filled);

    if (answer == QStringLiteral("Escape")) {
        QTest::keyClick(dialog, Qt::Key_Escape);
    } else if (answer == QStringLiteral("close")) {
        dialog->close();
    } else {
        QTest::mouseClick(answer == QStringLiteral("Hủy") ? cancel : fetch, Qt::LeftButton);
    }
    // After any answer, the dialog is destroyed, not just hidden.
    QTRY_VERIFY(dialog.isNull());
    QTRY_VERIFY(!page.busy());
    if (pulls) {
        QCOMPARE(f.saved().cloud.host, QStringLiteral("srv2.hstgr.io"));
        QCOMPARE(f.launcher->calls.size(), std::size_t(1));
        // Pulling passes "pull" and "--full" after the first argument.
        QCOMPARE(f.launcher->calls[0].arguments.mid(1), (QStringList{"pull", "--full"}));
        QCOMPARE(page.output(), QStringLiteral("✔ Lấy dữ liệu từ Hostinger\n3 bảng, 12 dòng"));
    } else {
        // Declining writes no settings, runs nothing and leaves the output box hidden.
        QVERIFY(!f.savedOnce());
        QVERIFY(f.launcher->calls.empty());
        QVERIFY(!page.outputShown());
    }
}

namespace {

// Selects the sync entry and casts the current page, which gives null if it is not a SyncPage.
// Callers fetch it again after each select instead of keeping a pointer, so this works whether or
// not the home page rebuilds the page.
SyncPage* shownSyncPage(HomePage& home) {
    home.select(HomePage::sync);
    return qobject_cast<SyncPage*>(home.currentPage());
}

} // namespace

// A gated push must keep its busy state and output across navigating away and back, and its
// outcome must reach the page that is shown when it ends.
void TestSyncPage::anActionOutlivesItsPage() {
    SyncFixture f;
    f.launcher->gate = std::make_shared<OneShot>();
    HomePage home(f.context);
    QTest::mouseClick(shownSyncPage(home)->pushButton(), Qt::LeftButton);
    QVERIFY(shownSyncPage(home)->busy());

    // The operator reads the log meanwhile and comes back: the push is still shown running,
    // and a second one cannot be started beside it.
    home.select(HomePage::logs);
    // The sync page is fetched again after the log page was selected.
    SyncPage* page = shownSyncPage(home);
    QVERIFY(page->busy());
    // The "(0:0" prefix accepts any elapsed time under ten seconds.
    QVERIFY(page->output().startsWith(QStringLiteral("Chép dữ liệu lên Hostinger… (0:0")));
    for (Button* b : actionButtons(*page)) {
        QVERIFY(!b->isEnabled());
    }
    // Calling _run directly bypasses the disabled buttons; the call count stays at one, so the
    // guard against a second run holds even without the buttons.
    page->_run(QStringLiteral("lần nữa"), [&f] { return f.controller.runSync(QStringLiteral("push")); });
    QCOMPARE(f.launcher->calls.size(), std::size_t(1));

    // Its outcome lands on the page shown, and stays for the next one.
    f.launcher->gate->fire();
    // Firing ends the push while the page fetched after navigating is shown.
    QTRY_VERIFY(!page->busy());
    const QString outcome = QStringLiteral("✔ Chép dữ liệu lên Hostinger\n3 bảng, 12 dòng");
    QCOMPARE(page->output(), outcome);
    QVERIFY(page->pushButton()->isEnabled());
    // After selecting another entry and returning, the sync page still shows the same outcome.
    home.select(HomePage::overview);
    QCOMPARE(shownSyncPage(home)->output(), outcome);
}

void TestSyncPage::outcomeAfterTheWindowIsGoneIsDropped() {
    SyncFixture f;
    f.launcher->gate = std::make_shared<OneShot>();
    auto* home = new HomePage(f.context);
    QTest::mouseClick(shownSyncPage(*home)->pushButton(), Qt::LeftButton);
    QVERIFY(shownSyncPage(*home)->busy());
    delete home; // the window closed
    f.launcher->gate->fire();
    // The run ended after the window was gone (the sanitizer build catches any touch of
    // it), and a page opened anew starts idle and empty.
    SyncPage again(f.context);
    // After the window is deleted mid-run and the run then finishes, a page built anew starts
    // idle, with no output box.
    QVERIFY(!again.busy());
    QVERIFY(!again.outputShown());
}

// The file column holds the bytes written to the status file, and an empty value writes none.
// Missing, non-JSON or non-object content gives the never-run text. Known states map to fixed
// labels, an unknown state string is shown as is, a number is shown as its digits, and a missing
// or null state gives the unknown label. lastOkAt, of whatever JSON type, follows " · ", and error
// goes on a second line, with objects shown as compact JSON.
void TestSyncPage::statusLine_data() {
    QTest::addColumn<QByteArray>("file"); // empty: no file
    QTest::addColumn<QString>("text");
    QTest::newRow("no file") << QByteArray() << "Chưa chạy lần nào.";
    QTest::newRow("not JSON") << QByteArray("{state") << "Chưa chạy lần nào.";
    QTest::newRow("an array") << QByteArray("[1]") << "Chưa chạy lần nào.";
    QTest::newRow("ok with lastOkAt")
        << QByteArray(R"({"state":"ok","lastOkAt":"2025-03-01T08:15:00.000Z","error":null,"pushed":12})")
        << "Đồng bộ tốt · lần thành công cuối: 2025-03-01T08:15:00.000Z";
    QTest::newRow("offline with error")
        << QByteArray(R"({"state":"offline","lastOkAt":null,"error":"connect ETIMEDOUT"})")
        << "Chưa có mạng tới Hostinger (sẽ thử lại)\nconnect ETIMEDOUT";
    QTest::newRow("failed with both")
        << QByteArray(R"({"state":"failed","lastOkAt":1740816900000,"error":{"code":"ER_ACCESS_DENIED"}})")
        << "Lỗi · lần thành công cuối: 1740816900000\n{\"code\":\"ER_ACCESS_DENIED\"}";
    QTest::newRow("idle") << QByteArray(R"({"state":"idle"})") << "Chờ";
    QTest::newRow("unknown state") << QByteArray(R"({"state":"đang chạy"})") << "đang chạy";
    QTest::newRow("state not a text") << QByteArray(R"({"state":3})") << "3";
    QTest::newRow("no state") << QByteArray(R"({})") << "Chưa rõ";
    QTest::newRow("null state") << QByteArray(R"({"state":null,"error":"x"})") << "Chưa rõ\nx";
    // Markup must stay literal text; the plain-text format check below keeps the label from
    // rendering it.
    QTest::newRow("markup stays text") << QByteArray(R"({"state":"<b>ok</b>"})") << "<b>ok</b>";
}

void TestSyncPage::statusLine() {
    QFETCH(QByteArray, file);
    QFETCH(QString, text);
    SyncFixture f;
    SyncPage page(f.context);
    // An empty value skips writing, so the "no file" case really has no file.
    if (!file.isEmpty()) {
        f.writeStatus(file);
    }
    // The page was built before the file was written, so only a re-read can show the new status.
    page.refresh(); // what the main screen's tick does
    QCOMPARE(page.statusLine(), QStringLiteral("Trạng thái đồng bộ nền: ") + text);
    const QList<QLabel*> labels = page.findChildren<QLabel*>();
    // The label showing statusLine() is located by its text.
    const auto shown =
        std::find_if(labels.begin(), labels.end(), [&](QLabel* l) { return l->text() == page.statusLine(); });
    QVERIFY(shown != labels.end());
    QCOMPARE((*shown)->textFormat(), Qt::PlainText);
}

// Toggling changes only the in-memory settings; nothing reaches disk until something saves.
void TestSyncPage::switchChangesTheLiveFlagOnly() {
    SyncFixture f;
    SyncPage page(f.context);
    QCOMPARE(page.autoSyncSwitch()->title(), QStringLiteral("Tự đồng bộ nền"));
    QVERIFY(!page.autoSyncSwitch()->isChecked());
    QTest::mouseClick(page.autoSyncSwitch(), Qt::LeftButton);
    QVERIFY(page.autoSyncSwitch()->isChecked());
    QVERIFY(f.config.cloud.enabled);
    QVERIFY(!f.savedOnce()); // not written until something saves
    // Leaving the page keeps the flag in memory; the next save (from any page) writes it.
    SyncPage reopened(f.context);
    // A page built anew reads the flag from memory, so the switch is already on.
    QVERIFY(reopened.autoSyncSwitch()->isChecked());
    // An explicit save through the store writes the flag, which a fresh read then sees.
    f.store.save(f.config);
    QVERIFY(f.saved().cloud.enabled);
}

void TestSyncPage::passwordIsHiddenBehindDotsUntilTheEye() {
    SyncFixture f;
    SyncPage page(f.context);
    page.show();
    QLineEdit* edit = page.passwordField()->edit();
    // The field starts in password mode.
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QStyleOptionFrame option;
    option.initFrom(edit);
    // The style's password character must be U+2022; "cloud-pw" has 8 characters, so 8 of them are
    // displayed.
    QCOMPARE(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &option, edit), 0x2022);
    QCOMPARE(edit->displayText(), QString(8, QChar(0x2022)));
    QCOMPARE(page.eyeAction()->text(), QStringLiteral("Hiện mật khẩu"));

    // The eye toggles between normal and password echo and swaps its own text each time.
    page.eyeAction()->trigger();
    QCOMPARE(edit->echoMode(), QLineEdit::Normal);
    QCOMPARE(edit->displayText(), QStringLiteral("cloud-pw"));
    QCOMPARE(page.eyeAction()->text(), QStringLiteral("Ẩn mật khẩu"));
    page.eyeAction()->trigger();
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
}

QTEST_MAIN(TestSyncPage)
#include "tst_sync_page.moc"
