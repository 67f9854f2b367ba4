'use strict';
// Entry of the web server. Configured entirely through the environment (see
// docs/web-server.md); logs short lines to stdout/stderr and runs until it is killed.
const { localDbConfig, isTrue, parsePort } = require('./lib/config');
const { createWebServer } = require('./lib/web');
const { startBackgroundSync } = require('./lib/background-sync');

function log(line) {
  process.stdout.write(`${line}\n`);
}

function main() {
  const env = process.env;
  const port = parsePort(env.PORT, 3000);
  if (port === null) {
    process.stderr.write(`Cổng không hợp lệ: PORT="${env.PORT}"\n`);
    process.exit(2);
  }
  const db = localDbConfig(env);
  if (db.port === null) {
    process.stderr.write(`Cổng CSDL không hợp lệ: DB_PORT="${env.DB_PORT}"\n`);
    process.exit(2);
  }
  const web = createWebServer({ env, db, log });

  web.server.on('error', (err) => {
    process.stderr.write(`Không mở được cổng ${port}: ${err.code || err.message}\n`);
    process.exit(1);
  });
  web.server.listen(port, '0.0.0.0', () => {
    log(`máy chủ web đang nghe cổng ${port}`);
    // Make the tables right away; /health tries again while the database is not there.
    web.dbReady();
  });

  let background = null;
  if (isTrue(env.CLOUD_SYNC_ENABLED)) background = startBackgroundSync({ env, log });

  const shutdown = (signal) => {
    log(`dừng (${signal})`);
    if (background) background.stop();
    web.close().finally(() => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  };
  process.on('SIGTERM', () => shutdown('SIGTERM'));
  process.on('SIGINT', () => shutdown('SIGINT'));
  process.on('unhandledRejection', (err) => {
    process.stderr.write(`lỗi không xử lý: ${err && err.message ? err.message : String(err)}\n`);
  });
}

main();
