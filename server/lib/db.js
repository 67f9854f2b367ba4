'use strict';
// Connections to the local and the cloud database, and operator texts for their errors.
const net = require('node:net');
const tls = require('node:tls');
const mysql = require('mysql2/promise');

const CONNECT_TIMEOUT_MS = 5000;

function connectionOptions(cfg) {
  return {
    host: cfg.host,
    port: cfg.port,
    user: cfg.user,
    password: cfg.password,
    database: cfg.database,
    charset: 'utf8mb4_unicode_ci',
    connectTimeout: CONNECT_TIMEOUT_MS,
    // Values travel between the two databases as the server writes them: dates as text
    // (no time zone conversion in between), big integers and decimals as text.
    dateStrings: true,
    supportBigNumbers: true,
    bigNumberStrings: true,
    decimalNumbers: false,
  };
}

function connect(cfg) {
  return mysql.createConnection(connectionOptions(cfg));
}

// TLS towards the cloud: the server's certificate must chain to a trusted authority and
// name the host it was reached at. Node 22.15 and later can read the operating system's own
// store (on Windows the certificate store), which is added to Node's list; older versions
// trust Node's list of authorities and the file named by NODE_EXTRA_CA_CERTS. One object
// for every connection, so the secure context is built once.
let cloudTls = null;
function cloudTlsOptions() {
  if (!cloudTls) {
    cloudTls = { rejectUnauthorized: true, verifyIdentity: true };
    if (typeof tls.getCACertificates === 'function') {
      cloudTls.ca = [...new Set([...tls.getCACertificates('default'), ...tls.getCACertificates('system')])];
    }
  }
  return cloudTls;
}

// The connection to a server given by its address rather than its name. Node checks the
// certificate against the name it looked up for the socket, and the driver (rightly) sends
// no name for an address, so without this an address would be checked as "localhost".
// Should a later Node stop reading it, the check fails closed.
function addressedStream({ config }) {
  const socket = net.connect(config.port, config.host);
  socket.setNoDelay(true);
  socket._host = config.host;
  return socket;
}

// The cloud connection: encrypted whenever the server offers TLS; plain only when it offers
// none (a certificate that does not verify is an error, never a reason to go plain).
// Answers { conn, encrypted }.
async function connectCloud(cfg) {
  try {
    const conn = await mysql.createConnection({
      ...connectionOptions(cfg),
      ssl: cloudTlsOptions(),
      ...(net.isIP(cfg.host) ? { stream: addressedStream } : {}),
    });
    return { conn, encrypted: true };
  } catch (err) {
    if (err.code !== 'HANDSHAKE_NO_SSL_SUPPORT') throw err;
  }
  return { conn: await connect(cfg), encrypted: false };
}

function createPool(cfg) {
  return mysql.createPool({
    ...connectionOptions(cfg),
    connectionLimit: cfg.poolLimit || 10,
    waitForConnections: true,
    queueLimit: 0,
  });
}

// Errors that mean "the server cannot be reached", as opposed to a refusal or an SQL error.
const OFFLINE_CODES = new Set([
  'ECONNREFUSED',
  'ETIMEDOUT',
  'ENOTFOUND',
  'EAI_AGAIN',
  'EHOSTUNREACH',
  'ENETUNREACH',
  'ECONNRESET',
  'EPIPE',
  'PROTOCOL_CONNECTION_LOST',
  'PROTOCOL_SEQUENCE_TIMEOUT',
]);

function isOfflineError(err) {
  return Boolean(err) && OFFLINE_CODES.has(err.code);
}

// One short Vietnamese sentence for the operator. `where` is "cục bộ" or "đám mây".
// The server's own message never carries the password, and nothing here adds it.
function describeDbError(err, where, cfg) {
  const addr = cfg ? `${cfg.host}:${cfg.port}` : '';
  switch (err && err.code) {
    case 'ER_ACCESS_DENIED_ERROR':
    case 'ER_DBACCESS_DENIED_ERROR':
    case 'ER_ACCESS_DENIED_NO_PASSWORD_ERROR':
      return `CSDL ${where} từ chối đăng nhập của tài khoản "${cfg ? cfg.user : '?'}" (sai tên hoặc mật khẩu?).`;
    case 'ER_BAD_DB_ERROR':
      return `CSDL ${where} không có cơ sở dữ liệu "${cfg ? cfg.database : '?'}".`;
    case 'ER_NO_SUCH_TABLE': {
      const m = /Table '(?:[^'.]*\.)?([^']*)' doesn't exist/.exec(err.message || '');
      return `Thiếu bảng ${m ? m[1] : ''} trên CSDL ${where}.`.replace('  ', ' ');
    }
    case 'ER_CON_COUNT_ERROR':
      return `CSDL ${where} đang quá tải (quá nhiều kết nối).`;
    case 'HANDSHAKE_SSL_ERROR':
      return `Không xác minh được kết nối mã hóa tới CSDL ${where} ${addr} (${err.message}).`;
    default:
      break;
  }
  if (isOfflineError(err)) {
    return `Không kết nối được CSDL ${where} ${addr} (${err.code}).`;
  }
  const text = (err && (err.sqlMessage || err.message)) || String(err);
  return `Lỗi CSDL ${where}: ${text}`;
}

module.exports = { connect, connectCloud, createPool, connectionOptions, isOfflineError, describeDbError };
