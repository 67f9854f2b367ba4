#include "core/update/windows_updater.h"

#include "core/http/http_client.h"
#include "core/supervisor/process.h"

#include <coroutine>
#include <limits>
#include <memory>
#include <qcoro/qcorotimer.h>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

namespace marlune {

namespace {

const QString kAddressRefused = QStringLiteral("Địa chỉ máy chủ cập nhật phải bắt đầu bằng https://");
const QString kUnreachable = QStringLiteral("Không kết nối được máy chủ cập nhật. Kiểm tra mạng.");
const QString kInvalidManifest = QStringLiteral("Thông tin bản cập nhật không hợp lệ.");
const QString kTooLarge = QStringLiteral("Tệp tải về lớn hơn dự kiến.");
const QString kConnectionLost = QStringLiteral("Mất kết nối khi tải bản cập nhật. Thử lại.");
const QString kNotVerified =
    QStringLiteral("Tệp tải về không khớp mã kiểm tra (SHA-256), đã xóa. Thử lại sau.");

QString statusMessage(int status) {
    return QStringLiteral("Máy chủ cập nhật trả lỗi %1.").arg(status);
}
QString downloadStatusMessage(int status) {
    return QStringLiteral("Tải bản cập nhật thất bại (%1).").arg(status);
}

// The body is handed over in pieces of at most this size, so the installer never sits
// whole in memory.
constexpr qint64 kChunk = 64 * 1024;
// sha256Of reads this much between two turns of the event loop.
constexpr qint64 kHashPiece = 1024 * 1024;

// Whole-value patterns; [0-9] rather than \d, which would also take other scripts' digits.
const QRegularExpression& versionPattern() {
    static const QRegularExpression re(
        QRegularExpression::anchoredPattern(QStringLiteral(R"([0-9]+(\.[0-9]+)+)")));
    return re;
}
const QRegularExpression& filePattern() {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(
        QStringLiteral(R"(POS-Marlune-Server-Setup-[0-9]+(\.[0-9]+)+\.exe)")));
    return re;
}
const QRegularExpression& shaPattern() {
    static const QRegularExpression re(QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    return re;
}

std::optional<QString> matchingString(const nlohmann::json& object, const char* key,
                                      const QRegularExpression& re) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    const QString text = QString::fromStdString(it->get<std::string>());
    if (!re.match(text).hasMatch()) {
        return std::nullopt;
    }
    return text;
}

// Resumes the waiting coroutine at the first readyRead or finished of the reply (at once
// when data is already waiting or the reply is over).
class NextReplyEvent {
public:
    explicit NextReplyEvent(QNetworkReply* reply) : reply_(reply) {}

    bool await_ready() const { return reply_->bytesAvailable() > 0 || reply_->isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting) {
        auto resume = [this, waiting] {
            QObject::disconnect(readyRead_);
            QObject::disconnect(finished_);
            waiting.resume();
        };
        readyRead_ = QObject::connect(reply_, &QNetworkReply::readyRead, reply_, resume);
        finished_ = QObject::connect(reply_, &QNetworkReply::finished, reply_, resume);
    }
    void await_resume() const {}

private:
    QNetworkReply* reply_;
    QMetaObject::Connection readyRead_;
    QMetaObject::Connection finished_;
};

// Drops the connection at once. A reply that already carries an error is finishing on its
// own and must not be aborted over it.
void abandon(QNetworkReply* reply) {
    if (!reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        reply->abort();
    }
}

// Failures of the connection itself (it could not be opened, was refused, reset or lost),
// as opposed to protocol faults, which are passed on as they are.
bool isConnectionFailure(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

QCoro::Task<std::optional<WindowsRelease>> checkAt(QString base, HttpExchange http, QString currentVersion) {
    if (!WindowsUpdater::addressAllowed(base)) {
        throw UpdateException(kAddressRefused);
    }
    HttpAnswer answer;
    bool reached = false;
    try {
        const QUrl url(base + QStringLiteral("/download/windows/manifest.json"), QUrl::StrictMode);
        if (url.isValid() && !url.host().isEmpty()) {
            HttpRequest request{QStringLiteral("GET"), url, {}, std::nullopt};
            request.headers.insert(QStringLiteral("Accept"), QStringLiteral("application/json"));
            answer = co_await http(std::move(request));
            reached = true;
        }
    } catch (...) {
        // Whatever went wrong on the way, the operator's reading is the same.
    }
    if (!reached) {
        throw UpdateException(kUnreachable);
    }

    if (answer.status == 404) {
        co_return std::nullopt;
    }
    if (answer.status != 200) {
        throw UpdateException(statusMessage(answer.status));
    }
    const nlohmann::json value = nlohmann::json::parse(answer.body.toStdString(), nullptr, false);
    std::optional<WindowsRelease> release = WindowsRelease::tryParse(value);
    if (!release) {
        throw UpdateException(kInvalidManifest);
    }
    if (!versionIsNewer(release->versionName(), currentVersion)) {
        co_return std::nullopt;
    }
    co_return release;
}

// What download needs, copied, so that the updater may go away while it runs.
QCoro::Task<QString> downloadFrom(QString base, QString dir, std::chrono::milliseconds connectLimit,
                                  WindowsRelease release, WindowsUpdater::Progress progress) {
    if (!QDir().mkpath(dir)) {
        throw std::runtime_error(QStringLiteral("cannot create the folder %1").arg(dir).toStdString());
    }
    const QString target = QFileInfo(QDir(dir).filePath(release.file())).absoluteFilePath();
    const QUrl url(base + QStringLiteral("/download/windows/") + release.file(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        throw HttpError(QStringLiteral("not a usable address: %1").arg(url.toString()).toStdString());
    }

    LaterPtr<QNetworkAccessManager> client = newHttpClient();
    // HTTP/1.1 keeps the read buffer limit in force.
    LaterPtr<QNetworkReply> reply(client->get(newHttpRequest(url)));
    QNetworkReply* raw = reply.get();
    raw->setReadBufferSize(kChunk);

    // Only the way to the server's first answer is limited; the body may take its time.
    bool timedOut = false;
    QTimer limit;
    limit.setSingleShot(true);
    limit.setTimerType(Qt::PreciseTimer);
    QObject::connect(&limit, &QTimer::timeout, raw, [&timedOut, raw] {
        timedOut = true;
        abandon(raw);
    });
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &limit, [&limit] { limit.stop(); });
    QObject::connect(raw, &QNetworkReply::readyRead, &limit, [&limit] { limit.stop(); });
    limit.start(connectLimit);

    // Whatever ends the transfer early, the connection is abandoned at once.
    struct Abandon {
        QPointer<QNetworkReply> reply;
        ~Abandon() {
            if (reply) {
                abandon(reply);
            }
        }
    } abandonOnExit{raw};

    QFile file(target);
    bool statusSeen = false;
    qint64 received = 0;
    for (;;) {
        co_await NextReplyEvent(raw);

        if (!statusSeen) {
            const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (status.isValid()) {
                statusSeen = true;
                if (status.toInt() != 200) {
                    // An error status is being reported to the reply already; aborting over
                    // it would report twice. Deleting the client below drops the connection.
                    abandonOnExit.reply = nullptr;
                    QFile::remove(target);
                    throw UpdateException(downloadStatusMessage(status.toInt()));
                }
                if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                    abandon(raw);
                    throw std::runtime_error(
                        QStringLiteral("cannot write %1: %2").arg(target, file.errorString()).toStdString());
                }
                // An earlier verified file of this name was made executable; what arrives
                // now is not verified yet.
                file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                    QFile::ReadOther);
            }
        }

        if (file.isOpen()) {
            while (raw->bytesAvailable() > 0) {
                const QByteArray chunk = raw->read(kChunk);
                if (file.write(chunk) != chunk.size()) {
                    abandon(raw);
                    const QString reason = file.errorString();
                    file.close();
                    throw std::runtime_error(
                        QStringLiteral("cannot write %1: %2").arg(target, reason).toStdString());
                }
                received += chunk.size();
                if (received > release.size()) {
                    abandon(raw);
                    file.close();
                    QFile::remove(target);
                    throw UpdateException(kTooLarge);
                }
                if (progress) {
                    progress(static_cast<double>(received) / static_cast<double>(release.size()));
                }
            }
        }

        if (raw->isFinished()) {
            break;
        }
    }
    limit.stop();
    file.close();

    if (timedOut || isConnectionFailure(raw->error())) {
        // What arrived stays on the disk; the next attempt starts over anyway.
        throw UpdateException(kConnectionLost);
    }
    if (raw->error() != QNetworkReply::NoError || !statusSeen) {
        throw HttpError(raw->errorString().toStdString());
    }
    reply.reset();
    client.reset();

    bool verified = QFileInfo(target).size() == release.size();
    if (verified) {
        verified = co_await sha256Of(target) == release.sha256();
    }
    if (!verified) {
        QFile::remove(target);
        throw UpdateException(kNotVerified);
    }
    // Executable only once verified (a no-op for the .exe on Windows, needed elsewhere).
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    co_return target;
}

} // namespace

std::optional<WindowsRelease> WindowsRelease::tryParse(const nlohmann::json& value) {
    if (!value.is_object()) {
        return std::nullopt;
    }
    WindowsRelease release;
    const auto version = matchingString(value, "version_name", versionPattern());
    if (!version) {
        return std::nullopt;
    }
    const auto file = matchingString(value, "file", filePattern());
    if (!file) {
        return std::nullopt;
    }
    // A JSON integer only: 5.0 and 5e2 are numbers with a fraction or exponent, not sizes.
    const auto size = value.find("size");
    if (size == value.end() || !size->is_number_integer()) {
        return std::nullopt;
    }
    if (size->is_number_unsigned()) {
        const auto n = size->get<std::uint64_t>();
        if (n == 0 || n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        release.size_ = static_cast<qint64>(n);
    } else {
        const auto n = size->get<std::int64_t>();
        if (n <= 0) {
            return std::nullopt;
        }
        release.size_ = n;
    }
    const auto sha = matchingString(value, "sha256", shaPattern());
    if (!sha) {
        return std::nullopt;
    }
    release.versionName_ = *version;
    release.file_ = *file;
    release.sha256_ = *sha;
    return release;
}

bool versionIsNewer(const QString& candidate, const QString& current) {
    const auto numbers = [](const QString& version) {
        QList<qlonglong> out;
        for (const QString& piece : version.split(QLatin1Char('.'))) {
            qsizetype digits = 0;
            while (digits < piece.size() && piece[digits] >= QLatin1Char('0') &&
                   piece[digits] <= QLatin1Char('9')) {
                ++digits;
            }
            bool ok = false;
            const qlonglong n = piece.left(digits).toLongLong(&ok);
            out.append(ok ? n : 0);
        }
        return out;
    };
    const QList<qlonglong> a = numbers(candidate);
    const QList<qlonglong> b = numbers(current);
    for (qsizetype i = 0; i < std::max(a.size(), b.size()); ++i) {
        const qlonglong x = a.value(i, 0);
        const qlonglong y = b.value(i, 0);
        if (x != y) {
            return x > y;
        }
    }
    return false;
}

QCoro::Task<QString> sha256Of(QString path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray buffer(kHashPiece, Qt::Uninitialized);
    for (;;) {
        const qint64 n = file.read(buffer.data(), buffer.size());
        if (n < 0) {
            throw std::runtime_error(
                QStringLiteral("cannot read %1: %2").arg(path, file.errorString()).toStdString());
        }
        if (n == 0) {
            break;
        }
        hash.addData(QByteArrayView(buffer.constData(), n));
        if (n == buffer.size()) {
            // A turn of the event loop between pieces. (Not QCoro::sleepFor: that template
            // coroutine breaks clang 14's -fsanitize=function build.)
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
        }
    }
    co_return QString::fromLatin1(hash.result().toHex());
}

const QStringList WindowsUpdater::kInstallerArguments = {
    QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"), QStringLiteral("/NORESTART"),
    QStringLiteral("/CLOSEAPPLICATIONS"), QStringLiteral("/RELAUNCH=1")};

WindowsUpdater::WindowsUpdater(const QString& updateServer)
    : _base(updateServer.trimmed().remove(QRegularExpression(QStringLiteral("/+$")))),
      http(realHttpExchange()), downloadDir(QDir::tempPath() + QStringLiteral("/marlune-pos-update")) {}

QCoro::Task<std::optional<WindowsRelease>> WindowsUpdater::check(QString currentVersion) {
    return checkAt(_base, http, std::move(currentVersion));
}

QCoro::Task<QString> WindowsUpdater::download(WindowsRelease release, Progress progress) {
    return downloadFrom(_base, downloadDir, connectLimit, std::move(release), std::move(progress));
}

void WindowsUpdater::launchInstaller(const QString& installerPath) const {
    if (!detachedStarter) {
        throw LaunchError("no way to start a detached program is set up");
    }
    const QString error = detachedStarter(installerPath, kInstallerArguments);
    if (!error.isEmpty()) {
        throw LaunchError(error.toStdString());
    }
}

} // namespace marlune
