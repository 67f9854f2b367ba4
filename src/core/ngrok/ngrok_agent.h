#pragma once

#include <optional>
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace marlune {

// Where the agent serves its local web API (set by the web_addr of ngrok.yml) and the
// tunnel list on it.
inline const QString kAgentWebAddr = QStringLiteral("127.0.0.1:4041");
inline const QString kAgentTunnelsUrl = QStringLiteral("http://127.0.0.1:4041/api/tunnels");

// The whole of ngrok.yml as the manager writes it when the file is missing (47 bytes).
inline constexpr char kNgrokYml[] = "version: \"3\"\nagent:\n  web_addr: 127.0.0.1:4041\n";

// Texts of the tunnel start for the operator.
inline const QString kNoAuthTokenNote =
    QStringLiteral("Chưa nhập authtoken ngrok nên chưa có địa chỉ công khai (ứng dụng điện thoại vẫn "
                   "dùng được trong cùng mạng Wi-Fi).");
inline const QString kNoTunnelMessage = QStringLiteral("ngrok chưa mở được tunnel (xem nhật ký).");
inline const QString kNgrokApiCallFailed = QStringLiteral("Không gọi được ngrok API: ");

// The agent's command line: http, the port, the config file, the fixed domain when one is
// set, and JSON log lines on standard output. The authtoken is not on it: a command line
// can be read by every local user for the agent's whole life.
QStringList ngrokArgs(const QString& configPath, const QString& domain, int serverPort);

// Where the agent reads its authtoken from instead: its environment.
inline const QString kAuthTokenVariable = QStringLiteral("NGROK_AUTHTOKEN");

// The first public https address of the agent's tunnel list (GET /api/tunnels), or
// nullopt. Never fails: malformed input yields nullopt.
std::optional<QString> publicUrlFromTunnels(const QString& body);

// The operator message for one line of the agent's JSON log, or nullopt when the line
// reports no failure of the agent. Never fails: a line that is not a JSON object yields
// nullopt.
std::optional<QString> ngrokErrorFromLog(const QString& line);

// `text` with every occurrence of `secret` replaced by a fixed mask; unchanged when the
// secret is empty. The agent repeats a rejected authtoken in its error texts.
QString maskSecret(const QString& text, const QString& secret);

} // namespace marlune
