// The log view: the newest 300 lines newest first, a refresh that touches nothing when
// nothing is new and keeps the selection when lines arrive, the filter, and copying.
#include "ui/home_page.h"
#include "ui/log_page.h"
#include "ui/widgets.h"
#include "ui_fixture.h"

#include <QClipboard>
#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;
using namespace std::chrono_literals;

namespace {

// Exercises LogPage over a UiFixture's controller: logLines feeds numbered lines through the
// controller's _log, and rows reads back the texts the page's model holds. Each test builds its
// own fixture and page, feeds lines, and then compares what the model shows. The tests check five
// things: a window of 300 lines with the newest first; a refresh with nothing new that emits no
// model signal at all; a refresh with new lines that keeps the selection and scroll position; the
// text and service filter; and the Copy shortcut putting the selected lines on the clipboard.
void logLines(StackController& c, int from, int count) {
    static const char* const prefixes[] = {"[mariadb] ", "[web] ", "[ngrok] ", "[cập nhật] "};
    for (int i = from; i < from + count; ++i) {
        c._log(QString::fromUtf8(prefixes[i % 4]) + QStringLiteral("dòng %1").arg(i));
    }
}

// Model order is display order, so entry 0 is the newest line.
QStringList rows(const LogPage& page) {
    QStringList out;
    for (const LogModel::Line& l : page.model()->lines()) {
        out << l.text;
    }
    return out;
}

} // namespace

class TestLogView : public QObject {
    Q_OBJECT
private slots:
    void showsTheNewest300NewestFirst();
    void unchangedRefreshTouchesNothing();
    void newLinesGoOnTopAndTheSelectionHolds();
    void filter_data();
    void filter();
    void filterSurvivesRefreshes();
    void selectedLinesAreCopied();
};

void TestLogView::showsTheNewest300NewestFirst() {
    test::UiFixture f;
    logLines(f.controller, 0, 1000);
    // The controller keeps all 1000 lines; only the page trims its list to 300.
    QCOMPARE(f.controller.logLines.size(), std::size_t(1000));
    LogPage page(f.context);
    const QStringList shown = rows(page);
    QCOMPARE(shown.size(), 300);
    QCOMPARE(shown.first(), QStringLiteral("[cập nhật] dòng 999"));
    QCOMPARE(shown.last(), QStringLiteral("[mariadb] dòng 700"));
    for (int i = 0; i < 300; ++i) {
        QVERIFY(shown[i].endsWith(QStringLiteral(" dòng %1").arg(999 - i)));
    }
    // Past the controller's own limit of 1000, still the newest 300.
    logLines(f.controller, 1000, 5);
    page.refresh();
    QCOMPARE(rows(page).first(), QStringLiteral("[mariadb] dòng 1004"));
    QCOMPARE(rows(page).size(), 300);
    QCOMPARE(rows(page).last(), QStringLiteral("[web] dòng 705"));
    // Monospace, 12.5 logical pixels, and only the rows in sight are laid out one by one.
    QCOMPARE(page.view()->font().family(), monospaceFont(12.5).family());
    QCOMPARE(page.view()->font().pointSizeF(), monospaceFont(12.5).pointSizeF());
    QVERIFY(page.view()->uniformItemSizes());
}

void TestLogView::unchangedRefreshTouchesNothing() {
    test::UiFixture f;
    logLines(f.controller, 0, 1000);
    LogPage page(f.context);
    // Every model signal a view reacts to is spied on; their sum must stay zero, so a refresh with
    // no new line may not reset, insert, remove or change any row.
    QSignalSpy reset(page.model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(page.model(), &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(page.model(), &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(page.model(), &QAbstractItemModel::dataChanged);
    for (int i = 0; i < 10; ++i) {
        page.refresh();
    }
    QCOMPARE(reset.size() + inserted.size() + removed.size() + changed.size(), 0);
}

void TestLogView::newLinesGoOnTopAndTheSelectionHolds() {
    test::UiFixture f;
    logLines(f.controller, 0, 400);
    LogPage page(f.context);
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    page.view()->selectionModel()->select(page.model()->index(5), QItemSelectionModel::ClearAndSelect);
    QCOMPARE(page.selectedText(), QStringLiteral("[ngrok] dòng 394"));
    // Scrolled away from the top, so the test can see whether lines added on top move the view.
    page.view()->verticalScrollBar()->setValue(40);
    QSignalSpy reset(page.model(), &QAbstractItemModel::modelReset);

    logLines(f.controller, 400, 3);
    page.refresh();
    QCOMPARE(reset.size(), 0);
    QCOMPARE(rows(page).first(), QStringLiteral("[ngrok] dòng 402"));
    QCOMPARE(rows(page).size(), 300);
    QCOMPARE(page.selectedText(), QStringLiteral("[ngrok] dòng 394")); // the same line
    QCOMPARE(page.view()->verticalScrollBar()->value(), 40);
}

void TestLogView::filter_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("service");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("all") << "" << 0 << QStringList{"[cập nhật] dòng 7", "[ngrok] dòng 6",    "[web] dòng 5",
                                                   "[mariadb] dòng 4",  "[cập nhật] dòng 3", "[ngrok] dòng 2",
                                                   "[web] dòng 1",      "[mariadb] dòng 0"};
    QTest::newRow("mariadb") << "" << 1 << QStringList{"[mariadb] dòng 4", "[mariadb] dòng 0"};
    QTest::newRow("web") << "" << 2 << QStringList{"[web] dòng 5", "[web] dòng 1"};
    QTest::newRow("ngrok") << "" << 3 << QStringList{"[ngrok] dòng 6", "[ngrok] dòng 2"};
    QTest::newRow("manager") << "" << 4 << QStringList{"[cập nhật] dòng 7", "[cập nhật] dòng 3"};
    // The text match ignores letter case, including upper-case accented letters.
    QTest::newRow("text, any case") << "DÒNG 5" << 0 << QStringList{"[web] dòng 5"};
    QTest::newRow("text and service") << "dòng" << 3 << QStringList{"[ngrok] dòng 6", "[ngrok] dòng 2"};
    // Text that no line contains leaves the list empty rather than falling back to all lines.
    QTest::newRow("nothing matches") << "không có" << 0 << QStringList{};
}

void TestLogView::filter() {
    QFETCH(QString, text);
    QFETCH(int, service);
    QFETCH(QStringList, expected);
    test::UiFixture f;
    logLines(f.controller, 0, 8);
    LogPage page(f.context);
    // Five entries: "all" followed by one entry per prefix, the last being the one for the fourth
    // prefix.
    QCOMPARE(page.serviceFilter()->count(), 5);
    QCOMPARE(page.serviceFilter()->itemText(4), QStringLiteral("quản lý"));
    QCOMPARE(page.serviceFilter()->accessibleName(), QStringLiteral("Dịch vụ"));
    page.filterText()->setText(text); // as typed: the list follows each change
    page.serviceFilter()->setCurrentIndex(service);
    QCOMPARE(rows(page), expected);
}

void TestLogView::filterSurvivesRefreshes() {
    test::UiFixture f;
    // A 10 ms tick, so the 60 ms wait below spans several timed refreshes.
    f.context.refreshInterval = 10ms;
    logLines(f.controller, 0, 8);
    HomePage home(f.context);
    home.select(HomePage::logs);
    auto* page = qobject_cast<LogPage*>(home.currentPage());
    QVERIFY(page);
    page->serviceFilter()->setCurrentIndex(2);
    page->filterText()->setText(QStringLiteral("dòng"));
    // Selects two characters starting after the first one, that is "òn" of "dòng".
    page->filterText()->setSelection(1, 2);
    logLines(f.controller, 8, 4); // one new web line: 9
    QTest::qWait(60);             // ticks and the change signal
    // The same page object is still current, so the refreshes neither rebuild it nor switch away
    // from it; that is how the field keeps its text and selection.
    QCOMPARE(home.currentPage(), page);
    QCOMPARE(page->filterText()->text(), QStringLiteral("dòng"));
    QCOMPARE(page->filterText()->selectedText(), QStringLiteral("òn"));
    QCOMPARE(rows(*page), (QStringList{"[web] dòng 9", "[web] dòng 5", "[web] dòng 1"}));
}

void TestLogView::selectedLinesAreCopied() {
    test::UiFixture f;
    logLines(f.controller, 0, 10);
    LogPage page(f.context);
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QItemSelectionModel* sel = page.view()->selectionModel();
    sel->select(page.model()->index(3), QItemSelectionModel::Select);
    sel->select(page.model()->index(1), QItemSelectionModel::Select);
    page.view()->setFocus();
    // Cleared first, so a leftover clipboard text cannot make the comparison pass.
    QGuiApplication::clipboard()->clear();
    QTest::keySequence(page.view(), QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("[mariadb] dòng 8\n[ngrok] dòng 6"));
    // A visible snackbar over the page confirms the copy.
    QVERIFY(Snackbar::of(&page) && Snackbar::of(&page)->isVisible());
}

QTEST_MAIN(TestLogView)
#include "tst_log_view.moc"
