// The building blocks every screen uses: theme, switch, buttons, text field, chips and the
// transient message.
#include "ui/theme.h"
#include "ui/widgets.h"
#include "ui_fixture.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QGlyphRun>
#include <QLineEdit>
#include <QRawFont>
#include <QSignalSpy>
#include <QTextLayout>
#include <QtTest>
#include <QVBoxLayout>

using namespace marlune;
using namespace marlune::ui;

// initTestCase applies the test theme once before any slot runs, so the fonts and colours checked
// below come from it.
class TestUiWidgets : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { test::applyTestTheme(); }

    void iconFontIsCompiledIn();
    void uiFontsCoverVietnamese();
    void switchTogglesByMouseAndKeyboard();
    void disabledSwitchStaysPut();
    void buttonsNameThemselvesByTheirLabel_data();
    void buttonsNameThemselvesByTheirLabel();
    void textFieldIsNamedByItsLabel();
    void chipShowsStateLabelAndColour_data();
    void chipShowsStateLabelAndColour();
    void snackbarShowsAtTheBottomAndGoes();
};

void TestUiWidgets::iconFontIsCompiledIn() {
    // From the program's resources, not from a font the desktop may or may not have.
    QVERIFY(QFile::exists(":/ui/fonts/MaterialIcons-Regular.ttf"));
    // The family must be registered from the compiled-in resource file checked above.
    QVERIFY(QFontDatabase::families().contains(iconFontFamily()));
    QFont f(iconFontFamily());
    // NoFontMerging stops Qt from taking glyphs from other fonts, so supportsCharacter tests the
    // icon font itself; failures print the code point in hex.
    f.setStyleStrategy(QFont::NoFontMerging);
    const QRawFont raw = QRawFont::fromFont(f);
    for (char16_t g : {glyph::dashboard, glyph::tune, glyph::cloudSync, glyph::description, glyph::playArrow,
                       glyph::restart, glyph::stop, glyph::openInNew, glyph::contentCopy, glyph::info}) {
        QVERIFY2(raw.supportsCharacter(QChar(g)), qPrintable(QString::number(g, 16)));
    }
    // The icon paints something (not an empty pixmap).
    const QImage img = glyphIcon(glyph::dashboard, Qt::black).pixmap(32, 32).toImage();
    // The scan stops at the first pixel with nonzero alpha.
    bool inked = false;
    for (int y = 0; y < img.height() && !inked; ++y) {
        for (int x = 0; x < img.width() && !inked; ++x) {
            inked = qAlpha(img.pixel(x, y)) > 0;
        }
    }
    QVERIFY(inked);
}

void TestUiWidgets::uiFontsCoverVietnamese() {
    // Every glyph resolves to a real one (index 0 is the "missing" box), with the fallback
    // fonts the text layout picks where the first font has no glyph.
    const QString text = QStringLiteral("Đang khởi động Cơ sở dữ liệu Nhật ký ✔ ✖ · … ắằẳẵặ ữựỳỹ");
    // The application font and two monospace sizes each lay out the text. Glyph index 0 fails, and
    // the glyph count must reach at least the number of non-space characters; for example, 10
    // letters and 2 spaces need at least 10 glyphs.
    for (const QFont& font : {QApplication::font(), monospaceFont(15), monospaceFont(12.5)}) {
        QTextLayout layout(text, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        int glyphs = 0;
        for (const QGlyphRun& run : layout.glyphRuns()) {
            for (quint32 index : run.glyphIndexes()) {
                QVERIFY2(index != 0, qPrintable(run.rawFont().familyName()));
                ++glyphs;
            }
        }
        QVERIFY(glyphs >= text.size() - text.count(u' '));
    }
    QVERIFY(QFontInfo(monospaceFont(15)).fixedPitch());
}

void TestUiWidgets::switchTogglesByMouseAndKeyboard() {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    auto* sw = new Switch(QStringLiteral("Tự bật dịch vụ"), QStringLiteral("Khi mở chương trình"), &window);
    layout->addWidget(before);
    layout->addWidget(sw);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(sw->accessibleName(), QStringLiteral("Tự bật dịch vụ"));
    QCOMPARE(QAccessible::queryAccessibleInterface(sw)->text(QAccessible::Name),
             QStringLiteral("Tự bật dịch vụ"));
    QVERIFY(qobject_cast<QAbstractButton*>(sw));
    QSignalSpy toggled(sw, &QAbstractButton::toggled);

    // Clicking at x = 10, on the title, proves the whole widget toggles and not only its track.
    QTest::mouseClick(sw, Qt::LeftButton, {}, QPoint(10, sw->height() / 2)); // on the title, not the track
    QVERIFY(sw->isChecked());
    // Reached with Tab, toggled with space and with Enter.
    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    QVERIFY(sw->hasFocus());
    QTest::keyClick(sw, Qt::Key_Space);
    QVERIFY(!sw->isChecked());
    QTest::keyClick(sw, Qt::Key_Return);
    QVERIFY(sw->isChecked());
    // One click, one space and one Enter give three toggled signals.
    QCOMPARE(toggled.size(), 3);
    QVERIFY(sw->sizeHint().height() >= 40);
}

// A disabled switch must ignore the click, space and Return, so it stays unchecked.
void TestUiWidgets::disabledSwitchStaysPut() {
    Switch sw(QStringLiteral("Bật ngrok"));
    sw.setEnabled(false);
    sw.resize(sw.sizeHint());
    sw.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sw));
    QTest::mouseClick(&sw, Qt::LeftButton);
    QTest::keyClick(&sw, Qt::Key_Space);
    QTest::keyClick(&sw, Qt::Key_Return);
    QVERIFY(!sw.isChecked());
}

void TestUiWidgets::buttonsNameThemselvesByTheirLabel_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("kindName");
    QTest::newRow("filled") << int(Button::Kind::filled) << "filled";
    QTest::newRow("outlined") << int(Button::Kind::outlined) << "outlined";
    QTest::newRow("flat") << int(Button::Kind::flat) << "flat";
}

void TestUiWidgets::buttonsNameThemselvesByTheirLabel() {
    QFETCH(int, kind);
    QFETCH(QString, kindName);
    // The kind is also exposed as the string property "kind", and the icon comes from the glyph
    // given.
    Button b(static_cast<Button::Kind>(kind), QStringLiteral("Sao chép"), glyph::contentCopy);
    QCOMPARE(b.text(), QStringLiteral("Sao chép"));
    QCOMPARE(QAccessible::queryAccessibleInterface(&b)->text(QAccessible::Name), QStringLiteral("Sao chép"));
    QCOMPARE(b.property("kind").toString(), kindName);
    QVERIFY(!b.icon().isNull());
    QSignalSpy clicked(&b, &QPushButton::clicked);
    b.show();
    QVERIFY(QTest::qWaitForWindowExposed(&b));
    // Space on the shown button emits clicked exactly once.
    QTest::keyClick(&b, Qt::Key_Space);
    QCOMPARE(clicked.size(), 1);
}

void TestUiWidgets::textFieldIsNamedByItsLabel() {
    TextField field(QStringLiteral("Tên quán"));
    // The label's buddy and the focus proxy are the inner edit, and the edit's accessible name is
    // the label's text.
    QCOMPARE(field.label()->buddy(), field.edit());
    QCOMPARE(QAccessible::queryAccessibleInterface(field.edit())->text(QAccessible::Name),
             QStringLiteral("Tên quán"));
    field.setText(QStringLiteral("Cà phê Sáng"));
    QCOMPARE(field.text(), QStringLiteral("Cà phê Sáng"));
    QCOMPARE(field.focusProxy(), field.edit());
}

void TestUiWidgets::chipShowsStateLabelAndColour_data() {
    QTest::addColumn<ServiceState>("state");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("stopped") << ServiceState::stopped << "Đã dừng" << color::chipStopped;
    QTest::newRow("starting") << ServiceState::starting << "Đang khởi động" << color::chipStarting;
    QTest::newRow("running") << ServiceState::running << "Đang chạy" << color::chipRunning;
    QTest::newRow("failed") << ServiceState::failed << "Lỗi" << color::chipFailed;
}

void TestUiWidgets::chipShowsStateLabelAndColour() {
    QFETCH(ServiceState, state);
    QFETCH(QString, label);
    QFETCH(QColor, colour);
    StateChip chip;
    // Setting failed first, then the target state, proves that setState replaces the label and
    // colour, including the failed-to-failed case.
    chip.setState(ServiceState::failed);
    chip.setState(state);
    QCOMPARE(chip.text(), label);
    QCOMPARE(chip.color(), colour);
    // The colour is what is painted: the chip's middle-left is the state's colour.
    chip.resize(chip.sizeHint());
    // The chip is grabbed at its size hint, and the pixel 2 px below the top in the middle column
    // is compared by colour name, so alpha is ignored.
    const QImage img = chip.grab().toImage();
    QCOMPARE(QColor(img.pixel(img.width() / 2, 2)).name(), colour.name());
}

void TestUiWidgets::snackbarShowsAtTheBottomAndGoes() {
    QWidget window;
    window.resize(800, 500);
    auto* inner = new QWidget(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Given an inner widget, the bar attaches to the top-level window; it shows for 200 ms.
    Snackbar* bar =
        Snackbar::showMessage(inner, QStringLiteral("Đã sao chép."), std::chrono::milliseconds(200));
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), &window);
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->text(), QStringLiteral("Đã sao chép."));
    // The bottom lies within 60 px above the window's bottom edge, and the centre is within 1 px
    // of the window's middle.
    QVERIFY(bar->geometry().bottom() < window.height() && bar->geometry().bottom() > window.height() - 60);
    QVERIFY(qAbs(bar->geometry().center().x() - window.width() / 2) <= 1);
    // A second message reuses the same bar; it follows the window's size.
    QCOMPARE(Snackbar::showMessage(&window, QStringLiteral("Khác"), std::chrono::milliseconds(200)), bar);
    // The same bar object is returned for the second message; after the resize, it moves to stay
    // near the new bottom.
    window.resize(600, 400);
    QVERIFY(bar->geometry().bottom() > 400 - 60);
    // Well after the 200 ms duration, the bar hides, checked for up to 5 s.
    QTRY_VERIFY_WITH_TIMEOUT(!bar->isVisible(), 5000);
}

QTEST_MAIN(TestUiWidgets)
#include "tst_ui_widgets.moc"
