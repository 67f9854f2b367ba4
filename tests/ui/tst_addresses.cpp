// Where the web server can be reached: the private-range rule for LAN addresses, and the
// public address's QR code read back from the screen by a real decoder.
#include "support/qr_reader.h"
#include "ui/address_card.h"
#include "ui/lan_addresses.h"
#include "ui/qr_code.h"
#include "ui_fixture.h"

#include <QAccessible>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

using namespace marlune;
using namespace marlune::ui;

namespace {

// zbarimg's reading of a picture: the decoded texts, one per line.
QString decode(const QImage& image, const QString& path) {
    if (!image.save(path)) {
        return QStringLiteral("(could not save %1)").arg(path);
    }
    return test::decodeQr(path);
}

QString longUrl() {
    QString url = QStringLiteral("https://quan-ca-phe-sang-som-ben-bo-song.ngrok-free.dev/dat-mon?ban=");
    while (url.size() < 200) {
        url += QStringLiteral("Ab9-");
    }
    return url.left(200);
}

} // namespace

class TestAddresses : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void privateRange_data();
    void privateRange();
    void listKeepsOrderAndDuplicates();
    void machineListHoldsOnlyPrivateIpv4();
    void qrVersionAndLevel_data();
    void qrVersionAndLevel();
    void qrOnTheCardDecodesToTheUrl_data();
    void qrOnTheCardDecodesToTheUrl();
    void qrIsBlackOnWhiteWithItsMargin_data();
    void qrIsBlackOnWhiteWithItsMargin();

private:
    QTemporaryDir tmp_;
};

void TestAddresses::initTestCase() {
    QVERIFY2(!QStandardPaths::findExecutable("zbarimg").isEmpty(),
             "zbarimg is missing (zbar-tools, scripts/setup.sh)");
    QVERIFY(tmp_.isValid());
}

void TestAddresses::privateRange_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("kept");
    QTest::newRow("192.168") << "192.168.0.5" << true;
    QTest::newRow("192.169") << "192.169.1.1" << false;
    QTest::newRow("10") << "10.1.2.3" << true;
    QTest::newRow("172.15") << "172.15.0.2" << false;
    QTest::newRow("172.16") << "172.16.0.2" << true;
    QTest::newRow("172.31") << "172.31.255.1" << true;
    QTest::newRow("172.32") << "172.32.0.2" << false;
    QTest::newRow("172.x") << "172.x.0.1" << false; // not a number: 0
    QTest::newRow("public") << "192.0.2.2" << false;
    QTest::newRow("11") << "11.0.0.1" << false;
    QTest::newRow("100.64") << "100.64.0.1" << false;
}

void TestAddresses::privateRange() {
    QFETCH(QString, address);
    QFETCH(bool, kept);
    QCOMPARE(isPrivateLanAddress(address), kept);
}

void TestAddresses::listKeepsOrderAndDuplicates() {
    const QStringList in{"192.0.2.2", "192.168.1.9", "10.0.0.1", "172.20.1.1", "192.168.1.9", "8.8.8.8"};
    QCOMPARE(privateLanAddresses(in), (QStringList{"192.168.1.9", "10.0.0.1", "172.20.1.1", "192.168.1.9"}));
    QCOMPARE(privateLanAddresses({}), QStringList{});
}

void TestAddresses::machineListHoldsOnlyPrivateIpv4() {
    // Whatever this machine has: no loopback, every entry private, and each one of its own.
    for (const QString& a : lanAddresses()) {
        QVERIFY2(isPrivateLanAddress(a), qPrintable(a));
        QVERIFY(!a.startsWith("127."));
        QCOMPARE(QHostAddress(a).protocol(), QAbstractSocket::IPv4Protocol);
    }
}

void TestAddresses::qrVersionAndLevel_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    // Level L, byte mode: version 2 holds 32 bytes (25 modules), version 9 holds 230 (53).
    QTest::newRow("short") << "https://a.ngrok-free.dev" << 25;
    QTest::newRow("200 characters") << longUrl() << 53;
}

void TestAddresses::qrVersionAndLevel() {
    QFETCH(QString, text);
    QFETCH(int, width);
    const std::optional<QrMatrix> m = encodeQr(text);
    QVERIFY(m);
    QCOMPARE(m->width, width);
    QVERIFY(!encodeQr(QString(3000, u'x'))); // too long for any QR code: nothing, no crash
}

void TestAddresses::qrOnTheCardDecodesToTheUrl_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("short") << "https://quan-thu-nghiem.ngrok-free.dev" << 1.0;
    QTest::newRow("200 characters") << longUrl() << 1.0;
    QTest::newRow("200 characters, 150 %") << longUrl() << 1.5;
}

void TestAddresses::qrOnTheCardDecodesToTheUrl() {
    QFETCH(QString, url);
    QFETCH(qreal, ratio);
    QCOMPARE(url.size() == 200 || url.size() < 60, true);
    test::UiFixture f;
    AddressCard card(f.context, QStringLiteral("Công khai (từ bất kỳ đâu, cho app điện thoại và web)"), true);
    card.setUrl(url);
    card.resize(600, 200);
    QrCodeView* qr = card.qrCode();
    QVERIFY(qr);
    QCOMPARE(qr->size(), QSize(120, 120));
    QCOMPARE(QAccessible::queryAccessibleInterface(qr)->text(QAccessible::Name), QStringLiteral("qr code"));
    // The card as drawn (at this pixel ratio), as a phone's camera would see the screen.
    QImage shot;
    if (ratio == 1.0) {
        shot = card.grab().toImage();
    } else {
        shot = QImage(card.size() * ratio, QImage::Format_RGB32);
        shot.setDevicePixelRatio(ratio);
        shot.fill(Qt::white);
        card.render(&shot);
    }
    QCOMPARE(decode(shot, tmp_.filePath(
                              QStringLiteral("card-%1.png").arg(QTest::currentDataTag()).replace(' ', '_'))),
             url);
}

void TestAddresses::qrIsBlackOnWhiteWithItsMargin_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("short, 100 %") << "https://quan-thu-nghiem.ngrok-free.dev" << 1.0;
    QTest::newRow("short, 125 %") << "https://quan-thu-nghiem.ngrok-free.dev" << 1.25;
    QTest::newRow("long, 100 %") << longUrl() << 1.0;
    QTest::newRow("long, 200 %") << longUrl() << 2.0;
}

void TestAddresses::qrIsBlackOnWhiteWithItsMargin() {
    QFETCH(QString, text);
    QFETCH(qreal, ratio);
    QrCodeView qr;
    qr.setText(text);
    const QImage img = qr.render(ratio);
    const int side = qRound(120 * ratio);
    QCOMPARE(img.size(), QSize(side, side));
    const QrMatrix m = *encodeQr(text);
    // Find the code's extent: the dark pixels' bounding box.
    int left = side, top = side, right = -1, bottom = -1;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const QRgb p = img.pixel(x, y);
            QVERIFY(p == qRgb(0, 0, 0) || p == qRgb(255, 255, 255)); // two colours, no blur
            if (p == qRgb(0, 0, 0)) {
                left = std::min(left, x);
                top = std::min(top, y);
                right = std::max(right, x);
                bottom = std::max(bottom, y);
            }
        }
    }
    // The finder patterns make the dark box the whole code: a square of n whole modules,
    // centred, with at least the 10-pixel margin around it.
    QCOMPARE(right - left, bottom - top);
    const int extent = right - left + 1;
    QCOMPARE(extent % m.width, 0);
    const int module = extent / m.width;
    QVERIFY(module >= 1);
    QVERIFY(left >= qRound(10 * ratio) && side - 1 - right >= qRound(10 * ratio));
    QVERIFY(qAbs(left - (side - 1 - right)) <= 1);
    // Module by module, the picture is the code.
    for (int y = 0; y < m.width; ++y) {
        for (int x = 0; x < m.width; ++x) {
            for (const QPoint corner : {QPoint(0, 0), QPoint(module - 1, module - 1)}) {
                const QRgb p = img.pixel(left + x * module + corner.x(), top + y * module + corner.y());
                QCOMPARE(p == qRgb(0, 0, 0), m.at(x, y));
            }
        }
    }
}

QTEST_MAIN(TestAddresses)
#include "tst_addresses.moc"
