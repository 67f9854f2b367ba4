'use strict';
// Usage: node scripts/set-public-url.js https://…
// Stores the public address in the web application's settings (app_settings,
// key public_base_url), using the DB_* environment of the web server.
// Exit 0 when stored; otherwise a short reason on stderr and a non-zero exit.
const { localDbConfig } = require('../lib/config');
const { connect, describeDbError } = require('../lib/db');
const { PUBLIC_URL_KEY, ensureSettingsTable, setSetting, checkPublicUrl } = require('../lib/settings');

async function main(argv) {
  if (argv.length !== 1) {
    process.stderr.write('Cách dùng: node scripts/set-public-url.js https://…\n');
    return 2;
  }
  const url = argv[0];
  if (!checkPublicUrl(url)) {
    process.stderr.write('Địa chỉ công khai không hợp lệ: cần một địa chỉ https://….\n');
    return 2;
  }
  const db = localDbConfig();
  if (db.port === null) {
    process.stderr.write('Cổng CSDL không hợp lệ (DB_PORT).\n');
    return 2;
  }
  let conn;
  try {
    conn = await connect(db);
    await ensureSettingsTable(conn);
    await setSetting(conn, PUBLIC_URL_KEY, url);
  } catch (err) {
    process.stderr.write(`Không lưu được địa chỉ công khai: ${describeDbError(err, 'cục bộ', db)}\n`);
    return 1;
  } finally {
    if (conn) await conn.end().catch(() => conn.destroy());
  }
  process.stdout.write(`Đã lưu địa chỉ công khai: ${url}\n`);
  return 0;
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
