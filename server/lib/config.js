'use strict';
// Reads the settings the manager hands over in the environment. Every value is taken as
// given (no trimming): passwords may begin or end with spaces.

const DEFAULT_MYSQL_PORT = 3306;

function isTrue(value) {
  return value === 'true';
}

function parsePort(text, fallback) {
  if (text === undefined || text === '' || text === '0') return fallback;
  if (!/^[0-9]{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port >= 1 && port <= 65535 ? port : null;
}

// The local database: the account the manager provisions before the web server starts.
function localDbConfig(env = process.env) {
  return {
    host: env.DB_HOST || '127.0.0.1',
    port: parsePort(env.DB_PORT, 3307),
    database: env.DB_NAME || 'pos',
    user: env.DB_USER || 'pos',
    password: env.DB_PASSWORD ?? '',
    poolLimit: Math.max(1, Math.min(100, Number.parseInt(env.DB_POOL_LIMIT, 10) || 10)),
  };
}

// The cloud database; answers { config } or { problem: why there is none, for the operator }.
function cloudDbConfig(env = process.env) {
  const missing = ['CLOUD_DB_HOST', 'CLOUD_DB_NAME', 'CLOUD_DB_USER'].filter((k) => !env[k]);
  if (missing.length > 0) return { problem: `Thiếu thông tin CSDL đám mây: ${missing.join(', ')}.` };
  const port = parsePort(env.CLOUD_DB_PORT, DEFAULT_MYSQL_PORT);
  if (port === null) return { problem: `Cổng CSDL đám mây không hợp lệ: CLOUD_DB_PORT="${env.CLOUD_DB_PORT}".` };
  return {
    config: {
      host: env.CLOUD_DB_HOST,
      port,
      database: env.CLOUD_DB_NAME,
      user: env.CLOUD_DB_USER,
      password: env.CLOUD_DB_PASSWORD ?? '',
    },
  };
}

// The manager's identity of this installation (stable, not a secret): the cloud records
// which installation writes it, so that no other one overwrites the shop's data.
function installIdOf(env = process.env) {
  return env.INSTALL_ID ?? '';
}

module.exports = { isTrue, parsePort, localDbConfig, cloudDbConfig, installIdOf };
