'use strict';
// Cloud synchronisation between the local MariaDB and the cloud MySQL database.
//
// push: sends what changed locally since the last successful push. Triggers on the shop's
//   tables record every changed key in sync_outbox (op "upsert" or "delete", with a version
//   that grows on every change). A push reads the outbox and the rows in one consistent
//   snapshot, applies them to the cloud in one transaction, and only after the cloud has
//   committed removes the outbox entries it sent, each only if its version is still the one
//   it read (a row changed meanwhile stays pending). A failure anywhere leaves the outbox as
//   it was, so the next push sends the same again; applying a change twice is harmless.
//   The first push to a cloud database (or with --full) sends every row.
// The cloud's writer: the cloud records which installation (INSTALL_ID) writes it. A push
//   into a cloud that names another installation, or that holds shop data and names none,
//   writes nothing and is refused; an empty cloud is claimed by the first push.
// pull --full: copies every row of the cloud's tables into the local database in one
//   transaction; a row with the same key is overwritten by the cloud's, local rows the
//   cloud does not have are kept. Rows written by a pull are not pending local changes.
//   The installation that pulled becomes the cloud's writer.
// --dry-run: reads both sides and reports what would be copied; writes nothing anywhere.
//
// Runs never overlap: each holds the MariaDB user lock lockName(DB_NAME) on the local
// server for its whole duration, the background synchronisation of the web server as much
// as a manual run of scripts/cloud-sync.js.
const crypto = require('node:crypto');
const { connect, connectCloud, isOfflineError, describeDbError } = require('./db');
const {
  SYNC_TABLES,
  WRITER_TABLE,
  createLocalSchema,
  createCloudSchema,
  missingTables,
  localTableNames,
  cloudTableNames,
} = require('./schema');

const PAGE_ROWS = 500;
// No single statement may hang a run forever (a cloud that stops answering mid-run).
const QUERY_TIMEOUT_MS = 10 * 60 * 1000;

class SyncError extends Error {
  // kind: "offline" (the cloud cannot be reached), "busy" (another run holds the lock),
  // "usage" (wrong arguments or settings), "refused" (the cloud belongs to another
  // installation) or "failed" (anything else).
  constructor(message, kind = 'failed') {
    super(message);
    this.kind = kind;
  }
}

function lockName(database) {
  return `marlune_cloud_sync_${crypto.createHash('sha256').update(String(database)).digest('hex').slice(0, 32)}`;
}

function targetOf(cfg) {
  return `${cfg.host}:${cfg.port}/${cfg.database}`;
}

function q(conn, sql, values) {
  return conn.query({ sql, values, timeout: QUERY_TIMEOUT_MS });
}

function chunks(list, size) {
  const out = [];
  for (let i = 0; i < list.length; i += size) out.push(list.slice(i, i + size));
  return out;
}

// Runs fn, turning a database error into a SyncError that names the side (and table).
function sides(localCfg, cloudCfg) {
  const wrap = (where, cfg) => async (fn, table) => {
    try {
      return await fn();
    } catch (err) {
      if (err instanceof SyncError) throw err;
      const text = describeDbError(err, where, cfg);
      const kind = where === 'đám mây' && isOfflineError(err) ? 'offline' : 'failed';
      throw new SyncError(table ? `Bảng ${table}: ${text}` : text, kind);
    }
  };
  return { local: wrap('cục bộ', localCfg), cloud: wrap('đám mây', cloudCfg) };
}

async function upsertRows(conn, table, rows) {
  if (rows.length === 0) return;
  const cols = table.columns;
  const list = cols.map((c) => `\`${c}\``).join(', ');
  const updates = cols
    .filter((c) => c !== 'id')
    .map((c) => `\`${c}\` = VALUES(\`${c}\`)`)
    .join(', ');
  const values = rows.map((r) => cols.map((c) => r[c]));
  await q(conn, `INSERT INTO \`${table.name}\` (${list}) VALUES ? ON DUPLICATE KEY UPDATE ${updates}`, [values]);
}

// Every row of a table in key order, PAGE_ROWS at a time; `guard` is side.local or side.cloud.
async function* pagesOf(conn, table, guard) {
  const list = table.columns.map((c) => `\`${c}\``).join(', ');
  let after = '0';
  for (;;) {
    const [rows] = await guard(
      () => q(conn, `SELECT ${list} FROM \`${table.name}\` WHERE id > ? ORDER BY id LIMIT ${PAGE_ROWS}`, [after]),
      table.name,
    );
    if (rows.length === 0) return;
    yield rows;
    if (rows.length < PAGE_ROWS) return;
    after = rows[rows.length - 1].id;
  }
}

async function getState(conn, key) {
  const [rows] = await q(conn, 'SELECT state_value FROM sync_state WHERE state_key = ?', [key]);
  return rows.length > 0 ? rows[0].state_value : null;
}

async function setState(conn, key, value) {
  await q(
    conn,
    'INSERT INTO sync_state (state_key, state_value) VALUES (?, ?) ON DUPLICATE KEY UPDATE state_value = VALUES(state_value)',
    [key, value],
  );
}

async function rollbackQuietly(conn) {
  if (!conn) return;
  try {
    await conn.query('ROLLBACK');
  } catch {
    // the connection is gone; the server rolls back on its own
  }
}

const PULL_FIRST = 'Hãy dùng "Lấy dữ liệu từ Hostinger (lần đầu)" trước.';
const REFUSED_OTHER_WRITER =
  `CSDL đám mây đang nhận dữ liệu từ một máy khác; không đẩy dữ liệu của máy này lên để khỏi ghi đè dữ liệu của quán. ${PULL_FIRST}`;
const REFUSED_UNKNOWN_WRITER =
  `CSDL đám mây đã có dữ liệu nhưng chưa ghi nhận máy nào đẩy lên; không đẩy dữ liệu của máy này lên để khỏi ghi đè dữ liệu của quán. ${PULL_FIRST}`;

// The installation recorded as the cloud's writer, or null. `lock` holds the record until
// the transaction ends, so nobody can take the cloud over while its writer pushes. A lock
// on a missing record is no guard: under READ COMMITTED it holds nobody back, which is why
// a claim inserts the record instead (claimCloudWriter).
async function cloudWriter(C, missing, lock) {
  if (missing.includes(WRITER_TABLE)) return null;
  const [rows] = await q(C, `SELECT install_id FROM ${WRITER_TABLE} WHERE id = 1${lock ? ' FOR UPDATE' : ''}`);
  return rows.length > 0 ? rows[0].install_id : null;
}

async function cloudHasShopData(C, missing) {
  for (const t of SYNC_TABLES) {
    if (missing.includes(t.name)) continue;
    const [rows] = await q(C, `SELECT 1 FROM \`${t.name}\` LIMIT 1`);
    if (rows.length > 0) return true;
  }
  return false;
}

// Records this installation as the writer of a cloud that names none, with a plain INSERT:
// it waits for a claim of another installation that is still open, and a duplicate key
// means that one claimed the cloud first, whatever the server's isolation level.
async function claimCloudWriter(C, installId) {
  try {
    await q(C, `INSERT INTO ${WRITER_TABLE} (id, install_id, claimed_at) VALUES (1, ?, UTC_TIMESTAMP(3))`, [installId]);
  } catch (err) {
    if (err && err.code === 'ER_DUP_ENTRY') throw new SyncError(REFUSED_OTHER_WRITER, 'refused');
    throw err;
  }
}

// Makes this installation the writer whoever wrote before (pull --full). Written, the
// record is locked until the transaction ends, whether or not it existed.
async function takeCloudWriter(C, installId) {
  await q(
    C,
    `INSERT INTO ${WRITER_TABLE} (id, install_id, claimed_at) VALUES (1, ?, UTC_TIMESTAMP(3))
     ON DUPLICATE KEY UPDATE install_id = VALUES(install_id), claimed_at = VALUES(claimed_at)`,
    [installId],
  );
}

// May this installation push? "mine" when it is the cloud's writer, "claim" when the cloud
// names no writer and is empty, or this local database has pushed to it before (a cloud
// filled before writers were recorded); otherwise the push is refused.
async function pushRight(C, side, { installId, missing, pushedBefore }) {
  const writer = await side.cloud(() => cloudWriter(C, missing, false));
  if (writer === installId) return 'mine';
  if (writer !== null) throw new SyncError(REFUSED_OTHER_WRITER, 'refused');
  if (pushedBefore) return 'claim';
  const hasData = await side.cloud(() => cloudHasShopData(C, missing));
  if (hasData) throw new SyncError(REFUSED_UNKNOWN_WRITER, 'refused');
  return 'claim';
}

// The same question asked again in the push's cloud transaction, answered by holding the
// writer's record until the transaction ends: the writer locks its record, a claim inserts
// it. Another installation may have claimed or taken over the cloud since the first look.
async function holdPushRight(C, side, { installId, claim, pushedBefore }) {
  if (!claim) {
    const writer = await side.cloud(() => cloudWriter(C, [], true));
    if (writer === installId) return 'mine';
    if (writer !== null) throw new SyncError(REFUSED_OTHER_WRITER, 'refused');
    // The record is gone since the first look: claimed like any cloud that names no writer.
  }
  await side.cloud(() => claimCloudWriter(C, installId));
  // Read only now: data can reach the cloud only through the writer's record, held here.
  if (!pushedBefore && (await side.cloud(() => cloudHasShopData(C, [])))) {
    throw new SyncError(REFUSED_UNKNOWN_WRITER, 'refused');
  }
  return 'claim';
}

async function push({ L, C, side, cloudCfg, installId, dryRun, full }) {
  const missingLocal = await side.local(() => missingTables(L, localTableNames()));
  if (missingLocal.length > 0) {
    if (dryRun) {
      throw new SyncError(`Thiếu bảng ${missingLocal.join(', ')} trên CSDL cục bộ (máy chủ web chưa tạo?).`);
    }
    await side.local(() => createLocalSchema(L));
  }
  const target = targetOf(cloudCfg);
  const pushedBefore = (await side.local(() => getState(L, 'push_target'))) === target;
  const everything = full || !pushedBefore;
  const missingCloud = await side.cloud(() => missingTables(C, cloudTableNames()));
  // Refused before anything is made or read: a refused push writes nothing anywhere.
  let right = await pushRight(C, side, { installId, missing: missingCloud, pushedBefore });

  const tables = [];
  await side.local(() => q(L, 'START TRANSACTION WITH CONSISTENT SNAPSHOT'));
  try {
    const [outbox] = await side.local(() =>
      q(L, 'SELECT table_name, row_id, op, version FROM sync_outbox ORDER BY table_name, row_id'),
    );
    for (const table of SYNC_TABLES) {
      const entries = outbox.filter((e) => e.table_name === table.name);
      const upsertIds = entries.filter((e) => e.op === 'upsert').map((e) => e.row_id);
      const deleteIds = entries.filter((e) => e.op === 'delete').map((e) => e.row_id);
      let upserts = upsertIds.length;
      if (everything) {
        const [[{ n }]] = await side.local(() => q(L, `SELECT COUNT(*) AS n FROM \`${table.name}\``), table.name);
        upserts = Number(n);
      }
      tables.push({ table, entries, upsertIds, deleteIds, upserts, deletes: deleteIds.length });
    }

    if (dryRun) {
      await rollbackQuietly(L);
      return { tables, everything, missingCloud, claims: right === 'claim' };
    }

    // DDL commits implicitly, so the cloud's tables are made before its transaction begins.
    if (missingCloud.length > 0) await side.cloud(() => createCloudSchema(C));
    await side.cloud(() => q(C, 'START TRANSACTION'));
    try {
      right = await holdPushRight(C, side, { installId, claim: right === 'claim', pushedBefore });
      for (const t of tables) {
        const { table } = t;
        if (everything) {
          let sent = 0;
          for await (const rows of pagesOf(L, table, side.local)) {
            await side.cloud(() => upsertRows(C, table, rows), table.name);
            sent += rows.length;
          }
          t.upserts = sent;
        } else {
          let sent = 0;
          const list = table.columns.map((c) => `\`${c}\``).join(', ');
          for (const ids of chunks(t.upsertIds, PAGE_ROWS)) {
            const [rows] = await side.local(
              () => q(L, `SELECT ${list} FROM \`${table.name}\` WHERE id IN (?)`, [ids]),
              table.name,
            );
            await side.cloud(() => upsertRows(C, table, rows), table.name);
            sent += rows.length;
          }
          t.upserts = sent;
        }
        for (const ids of chunks(t.deleteIds, PAGE_ROWS)) {
          await side.cloud(() => q(C, `DELETE FROM \`${table.name}\` WHERE id IN (?)`, [ids]), table.name);
        }
      }
      await side.cloud(() => q(C, 'COMMIT'));
    } catch (err) {
      await rollbackQuietly(C);
      throw err;
    }

    // The cloud has it all: forget what was sent, unless it changed again meanwhile.
    const sent = tables.flatMap((t) => t.entries.map((e) => [e.table_name, e.row_id, e.version]));
    for (const part of chunks(sent, PAGE_ROWS)) {
      await side.local(() => q(L, 'DELETE FROM sync_outbox WHERE (table_name, row_id, version) IN (?)', [part]));
    }
    await side.local(() => setState(L, 'push_target', target));
    await side.local(() => setState(L, 'push_last_ok_at', new Date().toISOString()));
    await side.local(() => q(L, 'COMMIT'));
  } catch (err) {
    await rollbackQuietly(L);
    throw err;
  }
  return { tables, everything, missingCloud, claims: right === 'claim' };
}

async function pull({ L, C, side, installId, dryRun }) {
  const missingCloud = await side.cloud(() => missingTables(C, cloudTableNames()));
  const missingShop = missingCloud.filter((name) => name !== WRITER_TABLE);
  if (missingShop.length > 0) {
    throw new SyncError(`Thiếu bảng ${missingShop.join(', ')} trên CSDL đám mây (chưa đẩy dữ liệu lên lần nào?).`);
  }
  const missingLocal = await side.local(() => missingTables(L, localTableNames()));
  if (!dryRun) {
    if (missingLocal.length > 0) await side.local(() => createLocalSchema(L));
    if (missingCloud.length > 0) await side.cloud(() => createCloudSchema(C));
  }
  const localHas = (name) => !dryRun || !missingLocal.includes(name);

  const tables = [];
  if (dryRun) {
    await side.cloud(() => q(C, 'START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY'));
  } else {
    // This installation becomes the writer before the first read: the record, written and so
    // locked whether or not the cloud had one, waits for a push under way and holds back
    // every later one until this pull ends, so no push slips in between what it copies and
    // its taking over.
    await side.cloud(() => q(C, 'START TRANSACTION'));
  }
  try {
    if (!dryRun) {
      await side.cloud(() => takeCloudWriter(C, installId));
      await side.local(() => q(L, 'START TRANSACTION'));
    }
    try {
      for (const table of SYNC_TABLES) {
        const t = { table, rows: 0, added: 0, overwritten: 0, revived: 0, lostChanges: 0 };
        for await (const rows of pagesOf(C, table, side.cloud)) {
          const ids = rows.map((r) => r.id);
          let existing = 0;
          if (localHas(table.name)) {
            const [[{ n }]] = await side.local(
              () => q(L, `SELECT COUNT(*) AS n FROM \`${table.name}\` WHERE id IN (?)`, [ids]),
              table.name,
            );
            existing = Number(n);
          }
          if (localHas('sync_outbox')) {
            // Local changes not pushed yet that the cloud's rows will undo: a deleted row
            // comes back, an edited one gets the cloud's values.
            const [pending] = await side.local(() =>
              q(L, 'SELECT op, COUNT(*) AS n FROM sync_outbox WHERE table_name = ? AND row_id IN (?) GROUP BY op', [
                table.name,
                ids,
              ]),
            );
            for (const p of pending) {
              if (p.op === 'delete') t.revived += Number(p.n);
              else t.lostChanges += Number(p.n);
            }
          }
          if (!dryRun) {
            await side.local(() => upsertRows(L, table, rows), table.name);
            // These rows are the cloud's now: neither the triggers' entries for this write
            // nor an older pending local change of the same key is to be pushed back.
            await side.local(() => q(L, 'DELETE FROM sync_outbox WHERE table_name = ? AND row_id IN (?)', [table.name, ids]));
          }
          t.rows += rows.length;
          t.overwritten += existing;
          t.added += rows.length - existing;
        }
        tables.push(t);
      }
      if (!dryRun) {
        await side.local(() => setState(L, 'pull_last_ok_at', new Date().toISOString()));
        await side.local(() => q(L, 'COMMIT'));
        // Committed after the local side: should this fail, the cloud keeps its old writer
        // and this installation's pushes stay refused until the next pull, which is safe.
        await side.cloud(() => q(C, 'COMMIT'));
      }
    } catch (err) {
      await rollbackQuietly(L);
      throw err;
    }
  } finally {
    await rollbackQuietly(C);
  }
  return { tables };
}

// One run. Resolves with { mode, dryRun, encrypted, ...result }; rejects with a SyncError,
// which carries `encrypted` once the cloud was reached (false: without TLS).
async function runSync({ mode, dryRun = false, full = false, local, cloud, installId }) {
  if (mode !== 'push' && mode !== 'pull') {
    throw new SyncError(`Chế độ không hợp lệ: "${mode}" (dùng push hoặc pull).`, 'usage');
  }
  if (mode === 'pull' && !full) {
    throw new SyncError(
      'Kéo dữ liệu về chỉ có dạng toàn bộ: chạy "pull --full" (dữ liệu trên đám mây ghi đè các dòng cùng mã).',
      'usage',
    );
  }
  if (typeof installId !== 'string' || installId.length === 0 || installId.length > 64) {
    throw new SyncError(
      'Thiếu mã nhận diện của máy này (INSTALL_ID): hãy chạy đồng bộ từ trình quản lý máy chủ.',
      'usage',
    );
  }
  const side = sides(local, cloud);
  let L;
  let C;
  let encrypted = null;
  try {
    L = await side.local(() => connect(local));
    const [[{ got }]] = await side.local(() => q(L, 'SELECT GET_LOCK(?, 0) AS got', [lockName(local.database)]));
    if (Number(got) !== 1) {
      throw new SyncError('Đang có một lượt đồng bộ khác chạy (đồng bộ nền hoặc chạy tay); hãy thử lại sau.', 'busy');
    }
    ({ conn: C, encrypted } = await side.cloud(() => connectCloud(cloud)));
    const ctx = { L, C, side, cloudCfg: cloud, installId, dryRun, full };
    const result = mode === 'push' ? await push(ctx) : await pull(ctx);
    return { mode, dryRun, full, encrypted, target: targetOf(cloud), ...result };
  } catch (err) {
    if (err instanceof SyncError) err.encrypted = encrypted;
    throw err;
  } finally {
    // Closing the local connection also releases the lock.
    await Promise.all([C, L].map(closeConn));
  }
}

// Ends a connection politely, but never waits long for a server that stopped answering.
async function closeConn(conn) {
  if (!conn) return;
  const grace = new Promise((resolve) => {
    setTimeout(resolve, 5000).unref();
  });
  await Promise.race([conn.end().catch(() => {}), grace]);
  conn.destroy();
}

function rowsText(n) {
  return `${n} dòng`;
}

// Said by every run that reached a cloud offering no TLS.
const UNENCRYPTED_NOTE =
  'Cảnh báo: kết nối không mã hóa — CSDL đám mây không hỗ trợ TLS, dữ liệu đi qua mạng ở dạng đọc được.';

// The operator's report of a finished run, one line per table; the last line sums it up.
function formatResult(r) {
  const lines = [];
  if (r.mode === 'push') {
    const head = r.dryRun ? 'Chạy thử (không ghi gì): đẩy dữ liệu lên' : 'Đẩy dữ liệu lên';
    lines.push(`${head} CSDL đám mây ${r.target}${r.everything ? ' — gửi toàn bộ' : ''}`);
    if (r.encrypted === false) lines.push(UNENCRYPTED_NOTE);
    if (r.claims) {
      lines.push(
        r.dryRun
          ? 'CSDL đám mây chưa ghi nhận máy nào: lần đẩy này sẽ ghi nhận máy này là máy đẩy dữ liệu lên.'
          : 'CSDL đám mây đã ghi nhận máy này là máy đẩy dữ liệu lên.',
      );
    }
    if (r.dryRun && r.missingCloud.length > 0) {
      lines.push(`Bảng sẽ được tạo trên đám mây: ${r.missingCloud.join(', ')}`);
    }
    let up = 0;
    let del = 0;
    for (const t of r.tables) {
      up += t.upserts;
      del += t.deletes;
      lines.push(
        r.dryRun
          ? `- ${t.table.name}: sẽ gửi ${rowsText(t.upserts)}, sẽ xoá ${rowsText(t.deletes)}`
          : `- ${t.table.name}: gửi ${rowsText(t.upserts)}, xoá ${rowsText(t.deletes)}`,
      );
    }
    if (r.dryRun) lines.push(`Chạy thử xong: sẽ gửi ${rowsText(up)}, sẽ xoá ${rowsText(del)}.`);
    else if (up + del === 0) lines.push('Xong: không có thay đổi nào cần gửi.');
    else lines.push(`Xong: đã gửi ${rowsText(up)}, đã xoá ${rowsText(del)}.`);
  } else {
    const head = r.dryRun ? 'Chạy thử (không ghi gì): kéo toàn bộ dữ liệu từ' : 'Kéo toàn bộ dữ liệu từ';
    lines.push(`${head} CSDL đám mây ${r.target} về máy này`);
    if (r.encrypted === false) lines.push(UNENCRYPTED_NOTE);
    let total = 0;
    let revived = 0;
    let lostChanges = 0;
    for (const t of r.tables) {
      total += t.rows;
      revived += t.revived;
      lostChanges += t.lostChanges;
      const verb = r.dryRun ? 'sẽ chép' : 'chép';
      lines.push(`- ${t.table.name}: ${verb} ${rowsText(t.rows)} (${t.added} mới, ${t.overwritten} ghi đè)`);
    }
    if (revived > 0) {
      lines.push(
        `Lưu ý: ${rowsText(revived)} đã xoá ở máy này nhưng chưa đẩy lên ${r.dryRun ? 'sẽ có' : 'có'} lại (đám mây vẫn còn).`,
      );
    }
    if (lostChanges > 0) {
      lines.push(
        `Lưu ý: ${rowsText(lostChanges)} sửa ở máy này nhưng chưa đẩy lên ${r.dryRun ? 'sẽ bị' : 'đã bị'} dữ liệu đám mây ghi đè.`,
      );
    }
    lines.push(r.dryRun ? `Chạy thử xong: sẽ chép ${rowsText(total)}.` : `Xong: đã chép ${rowsText(total)}.`);
  }
  return lines;
}

module.exports = { runSync, formatResult, SyncError, lockName, UNENCRYPTED_NOTE };
