'use strict';
// Usage: node scripts/cloud-sync.js push|pull [--dry-run] [--full]
//   push            send the local changes since the last successful push to the cloud
//   push --full     send every local row (the cloud's other rows are left alone)
//   pull --full     copy every cloud row into this machine (same key: the cloud's wins)
//   --dry-run       only report, per table, what would be copied; write nothing anywhere
// Local database: DB_HOST, DB_PORT, DB_NAME, DB_USER, DB_PASSWORD.
// Cloud database: CLOUD_DB_HOST, CLOUD_DB_PORT, CLOUD_DB_NAME, CLOUD_DB_USER, CLOUD_DB_PASSWORD.
// This installation: INSTALL_ID (the cloud records which installation writes it).
// Exit codes: 0 done, 1 failed, 2 wrong arguments or settings, 3 another run holds the lock,
// 4 the cloud holds data of another installation (pull --full first).
const { localDbConfig, cloudDbConfig, installIdOf } = require('../lib/config');
const { runSync, formatResult, UNENCRYPTED_NOTE } = require('../lib/sync');

const USAGE = 'Cách dùng: node scripts/cloud-sync.js push|pull [--dry-run] [--full]';

function parseArgs(argv) {
  const opts = { mode: null, dryRun: false, full: false };
  for (const arg of argv) {
    if (arg === '--dry-run') opts.dryRun = true;
    else if (arg === '--full') opts.full = true;
    else if ((arg === 'push' || arg === 'pull') && opts.mode === null) opts.mode = arg;
    else return null;
  }
  return opts.mode ? opts : null;
}

async function main(argv) {
  const opts = parseArgs(argv);
  if (!opts) {
    process.stderr.write(`${USAGE}\n`);
    return 2;
  }
  const local = localDbConfig();
  const cloud = cloudDbConfig();
  if (!cloud.config) {
    process.stderr.write(`${cloud.problem}\n`);
    return 2;
  }
  if (local.port === null) {
    process.stderr.write('Cổng CSDL cục bộ không hợp lệ (DB_PORT).\n');
    return 2;
  }
  try {
    const result = await runSync({ ...opts, local, cloud: cloud.config, installId: installIdOf() });
    process.stdout.write(`${formatResult(result).join('\n')}\n`);
    return 0;
  } catch (err) {
    const message = err && err.message ? err.message : String(err);
    process.stderr.write(`Đồng bộ không thành công: ${message}\n`);
    if (err && err.encrypted === false) process.stderr.write(`${UNENCRYPTED_NOTE}\n`);
    if (err && err.kind === 'busy') return 3;
    if (err && err.kind === 'usage') return 2;
    if (err && err.kind === 'refused') return 4;
    return 1;
  }
}

main(process.argv.slice(2)).then((code) => {
  process.exitCode = code;
});
