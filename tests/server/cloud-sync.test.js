'use strict';
// Cloud synchronisation between two real MariaDB servers: scripts/cloud-sync.js and the
// web server's background synchronisation.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { MariaDb, Scope, freePort, requireServer, runScript, serverEnv, startWeb, tempDir, withConn } = require('./helpers');

const { createLocalSchema, createCloudSchema, SYNC_TABLES } = requireServer('./lib/schema');
const { lockName } = requireServer('./lib/sync');
const { intervalMs } = requireServer('./lib/background-sync');

const LOCAL_PASSWORD = 'cục\'bộ\\1';
const CLOUD_PASSWORD = 'đám"mây\'2\\';
// Three installations: the shop's own, a new one that fills itself from the cloud, and a
// fresh one that has never seen the cloud.
const ID_SHOP = 'a1'.repeat(16);
const ID_NEW = 'b2'.repeat(16);
const ID_FRESH = 'c3'.repeat(16);
const PULL_FIRST = /Hãy dùng "Lấy dữ liệu từ Hostinger \(lần đầu\)" trước\./;
const PLAIN = /kết nối không mã hóa/;

// Every synchronised table of one database, rows in key order, all columns.
async function dump(db, database) {
  return withConn(db, { database }, async (conn) => {
    const out = {};
    for (const t of SYNC_TABLES) {
      const [rows] = await conn.query(`SELECT * FROM \`${t.name}\` ORDER BY id`);
      out[t.name] = rows;
    }
    return out;
  });
}

async function sql(db, database, text, values) {
  return withConn(db, { database }, async (conn) => (await conn.query(text, values))[0]);
}

// The installations recorded as the cloud's writer (one at most).
async function writersOf(db, database) {
  return (await sql(db, database, 'SELECT install_id FROM sync_writer')).map((r) => r.install_id);
}

// Waits until `count` statements of other sessions on conn's server match `where` (a
// condition on information_schema.PROCESSLIST), or until `stop()` says to wait no more.
async function statementsReach(conn, where, count, what, stop = () => false) {
  for (let i = 0; !stop(); i += 1) {
    const [[{ n }]] = await conn.query(
      `SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND ${where}`,
    );
    if (Number(n) >= count) return;
    assert.ok(i < 400, `${what} never came`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function tablesOf(db, database) {
  const rows = await sql(db, 'mysql', 'SELECT TABLE_NAME AS t FROM information_schema.TABLES WHERE TABLE_SCHEMA = ?', [database]);
  return rows.map((r) => r.t).sort();
}

it('takes the background interval from CLOUD_SYNC_MINUTES, within what a timer can wait', () => {
  const cases = [
    [{}, 5 * 60000],
    [{ CLOUD_SYNC_MINUTES: '0' }, 5 * 60000],
    [{ CLOUD_SYNC_MINUTES: '-2' }, 5 * 60000],
    [{ CLOUD_SYNC_MINUTES: '15' }, 15 * 60000],
    // Longer than 2^31-1 ms would make setTimeout fire at once, over and over.
    [{ CLOUD_SYNC_MINUTES: '99999999' }, 2 ** 31 - 1],
    [{ CLOUD_SYNC_MINUTES: '15', CLOUD_SYNC_INTERVAL_MS: '250' }, 250],
  ];
  for (const [env, want] of cases) assert.equal(intervalMs(env), want, JSON.stringify(env));
});

describe('cloud synchronisation', () => {
  const scope = new Scope();
  let local;
  let cloud;
  // A cloud configured as some hosted MySQL servers are: READ COMMITTED, where a locking
  // read of a missing row locks nothing.
  let rcCloud;
  let env;
  const sync = (args, extra = {}) => runScript('cloud-sync.js', args, { ...env, ...extra });

  before(async () => {
    [local, cloud, rcCloud] = await Promise.all([
      MariaDb.create(scope),
      MariaDb.create(scope),
      MariaDb.create(scope, { extraArgs: ['--transaction-isolation=READ-COMMITTED'] }),
    ]);
    await local.provision('pos', 'pos', LOCAL_PASSWORD);
    await cloud.provision('pos_cloud', 'cloud', CLOUD_PASSWORD);
    await withConn(local, { database: 'pos' }, createLocalSchema);
    env = serverEnv({
      db: local,
      database: 'pos',
      user: 'pos',
      password: LOCAL_PASSWORD,
      installId: ID_SHOP,
      extra: {
        CLOUD_DB_HOST: '127.0.0.1',
        CLOUD_DB_PORT: String(cloud.port),
        CLOUD_DB_NAME: 'pos_cloud',
        CLOUD_DB_USER: 'cloud',
        CLOUD_DB_PASSWORD: CLOUD_PASSWORD,
      },
    });
  });
  after(() => scope.close());

  it('pushes what changed locally, once, claiming the empty cloud; a dry run before writes nothing anywhere', async () => {
    await withConn(local, { database: 'pos' }, async (conn) => {
      await conn.query("INSERT INTO products (id, name, price) VALUES (1, 'Cà phê sữa đá', 25000), (2, 'Bạc xỉu', 29000)");
      await conn.query("INSERT INTO orders (id, code, total, note) VALUES (1, 'HD-0001', 54000, 'bàn 3 – ít đá')");
      await conn.query(
        "INSERT INTO order_lines (order_id, product_id, product_name, quantity, unit_price) VALUES (1, 1, 'Cà phê sữa đá', 1, 25000), (1, 2, 'Bạc xỉu', 1, 29000)",
      );
    });
    const outboxBefore = await sql(local, 'pos', 'SELECT * FROM sync_outbox ORDER BY table_name, row_id');
    assert.equal(outboxBefore.length, 5);

    const dry = await sync(['push', '--dry-run']);
    assert.equal(dry.code, 0, dry.output);
    assert.match(dry.stdout, /- products: sẽ gửi 2 dòng, sẽ xoá 0 dòng/);
    assert.match(dry.stdout, /lần đẩy này sẽ ghi nhận máy này/);
    assert.match(dry.stdout, /- order_lines: sẽ gửi 2 dòng/);
    assert.deepEqual(await tablesOf(cloud, 'pos_cloud'), [], 'dry run created cloud tables');
    assert.deepEqual(await sql(local, 'pos', 'SELECT * FROM sync_outbox ORDER BY table_name, row_id'), outboxBefore);
    assert.deepEqual(await sql(local, 'pos', 'SELECT * FROM sync_state'), []);

    const push = await sync(['push']);
    assert.equal(push.code, 0, push.output);
    assert.match(push.stdout, /- orders: gửi 1 dòng, xoá 0 dòng/);
    // This cloud server offers no TLS: the run goes plain and says so.
    assert.match(push.stdout, PLAIN);
    assert.deepEqual(await dump(cloud, 'pos_cloud'), await dump(local, 'pos'));
    assert.deepEqual(await sql(local, 'pos', 'SELECT * FROM sync_outbox'), []);
    assert.deepEqual(await writersOf(cloud, 'pos_cloud'), [ID_SHOP]);

    const again = await sync(['push']);
    assert.equal(again.code, 0, again.output);
    assert.match(again.stdout, /không có thay đổi nào cần gửi/);
    for (const t of SYNC_TABLES) assert.match(again.stdout, new RegExp(`- ${t.name}: gửi 0 dòng, xoá 0 dòng`));
  });

  it('sends updates and deletions', async () => {
    await withConn(local, { database: 'pos' }, async (conn) => {
      await conn.query("UPDATE orders SET status = 'paid' WHERE id = 1");
      await conn.query('DELETE FROM order_lines WHERE product_id = 2');
      // Made and removed between two pushes: the cloud never had it.
      await conn.query("INSERT INTO products (id, name) VALUES (3, 'Tạm')");
      await conn.query('DELETE FROM products WHERE id = 3');
    });
    const push = await sync(['push']);
    assert.equal(push.code, 0, push.output);
    assert.match(push.stdout, /- order_lines: gửi 0 dòng, xoá 1 dòng/);
    const cloudRows = await dump(cloud, 'pos_cloud');
    assert.deepEqual(cloudRows, await dump(local, 'pos'));
    assert.equal(cloudRows.orders[0].status, 'paid');
    assert.equal(cloudRows.order_lines.length, 1);
  });

  it('keeps a change made while a push runs for the next push', async () => {
    await sql(local, 'pos', 'UPDATE products SET price = 28000 WHERE id = 2');
    await withConn(local, { database: 'pos' }, async (writer) => {
      // An open transaction changes the row again: the push's snapshot does not see it,
      // and the push's bookkeeping (the DELETE on sync_outbox) waits for its row lock.
      await writer.query('START TRANSACTION');
      await writer.query('UPDATE products SET price = 29000 WHERE id = 2');
      const pushing = sync(['push']);
      await withConn(local, {}, async (watch) => {
        for (let i = 0; ; i += 1) {
          const [waiting] = await watch.query(
            "SELECT 1 FROM information_schema.PROCESSLIST WHERE INFO LIKE 'DELETE FROM sync_outbox%'",
          );
          if (waiting.length > 0) break;
          assert.ok(i < 400, 'the push never reached its bookkeeping');
          await new Promise((r) => setTimeout(r, 25));
        }
      });
      await writer.query('COMMIT');
      const res = await pushing;
      assert.equal(res.code, 0, res.output);
    });
    assert.equal((await sql(cloud, 'pos_cloud', 'SELECT price FROM products WHERE id = 2'))[0].price, '28000.00');
    assert.deepEqual(await sql(local, 'pos', 'SELECT table_name, row_id FROM sync_outbox'), [{ table_name: 'products', row_id: '2' }]);
    const next = await sync(['push']);
    assert.equal(next.code, 0, next.output);
    assert.deepEqual(await dump(cloud, 'pos_cloud'), await dump(local, 'pos'));
  });

  it('leaves the cloud as it was when a push fails midway, and sends it all next time', async () => {
    const cloudBefore = await dump(cloud, 'pos_cloud');
    await sql(cloud, 'pos_cloud', 'ALTER TABLE order_lines ADD CONSTRAINT few CHECK (quantity < 100)');
    await withConn(local, { database: 'pos' }, async (conn) => {
      await conn.query('UPDATE products SET price = 27000 WHERE id = 1');
      await conn.query("INSERT INTO orders (id, code, total) VALUES (2, 'HD-0002', 2700000)");
      await conn.query("INSERT INTO order_lines (order_id, product_id, product_name, quantity, unit_price) VALUES (2, 1, 'Cà phê sữa đá', 100, 27000)");
    });

    const failed = await sync(['push']);
    assert.equal(failed.code, 1, failed.output);
    assert.match(failed.stderr, /^Đồng bộ không thành công: Bảng order_lines: /);
    assert.deepEqual(await dump(cloud, 'pos_cloud'), cloudBefore, 'half of a push reached the cloud');
    assert.equal((await sql(local, 'pos', 'SELECT * FROM sync_outbox')).length, 3);

    await sql(cloud, 'pos_cloud', 'ALTER TABLE order_lines DROP CONSTRAINT few');
    const retried = await sync(['push']);
    assert.equal(retried.code, 0, retried.output);
    assert.deepEqual(await dump(cloud, 'pos_cloud'), await dump(local, 'pos'));
  });

  it('fills a new installation with pull --full, which takes over the cloud; the cloud wins on the same key', async () => {
    await local.provision('pos_new', 'pos2', 'mới');
    const fresh = { ...env, DB_NAME: 'pos_new', DB_USER: 'pos2', DB_PASSWORD: 'mới', INSTALL_ID: ID_NEW };

    const plain = await sync(['pull'], fresh);
    assert.equal(plain.code, 2);
    assert.match(plain.stderr, /pull --full/);

    const dry = await sync(['pull', '--full', '--dry-run'], fresh);
    assert.equal(dry.code, 0, dry.output);
    assert.match(dry.stdout, /- orders: sẽ chép 2 dòng \(2 mới, 0 ghi đè\)/);
    assert.deepEqual(await tablesOf(local, 'pos_new'), [], 'dry run created local tables');
    assert.deepEqual(await writersOf(cloud, 'pos_cloud'), [ID_SHOP], 'dry run took over the cloud');

    const pulled = await sync(['pull', '--full'], fresh);
    assert.equal(pulled.code, 0, pulled.output);
    const cloudRows = await dump(cloud, 'pos_cloud');
    assert.deepEqual(await dump(local, 'pos_new'), cloudRows);
    assert.deepEqual(await sql(local, 'pos_new', 'SELECT * FROM sync_outbox'), [], 'pulled rows counted as local changes');
    assert.deepEqual(await writersOf(cloud, 'pos_cloud'), [ID_NEW]);

    // The installation that wrote the cloud before is now a stranger to it.
    const stranger = await sync(['push']);
    assert.equal(stranger.code, 4, stranger.output);
    assert.match(stranger.stderr, /một máy khác/);
    assert.match(stranger.stderr, PULL_FIRST);
    assert.deepEqual(await dump(cloud, 'pos_cloud'), cloudRows);

    // A local edit of a cloud row is overwritten and a local deletion undone, each said;
    // a row only this machine has stays, and so does its pending change.
    await withConn(local, { database: 'pos_new' }, async (conn) => {
      await conn.query("UPDATE products SET name = 'sửa tại máy' WHERE id = 1");
      await conn.query('DELETE FROM orders WHERE id = 2');
      await conn.query("INSERT INTO products (name) VALUES ('chỉ có ở máy này')");
    });
    const again = await sync(['pull', '--full'], fresh);
    assert.equal(again.code, 0, again.output);
    assert.match(again.stdout, /- products: chép 2 dòng \(0 mới, 2 ghi đè\)/);
    assert.match(again.stdout, /Lưu ý: 1 dòng đã xoá ở máy này nhưng chưa đẩy lên có lại/);
    assert.match(again.stdout, /Lưu ý: 1 dòng sửa ở máy này nhưng chưa đẩy lên đã bị dữ liệu đám mây ghi đè/);
    assert.equal((await sql(local, 'pos_new', 'SELECT code FROM orders WHERE id = 2')).length, 1);
    const products = await sql(local, 'pos_new', 'SELECT id, name FROM products ORDER BY id');
    assert.deepEqual(products.slice(0, 2), cloudRows.products.map((p) => ({ id: p.id, name: p.name })));
    assert.equal(products.length, 3);
    assert.equal(products[2].id, '3', 'new local keys continue after the pulled ones');
    const pending = await sql(local, 'pos_new', 'SELECT table_name, row_id, op FROM sync_outbox');
    assert.deepEqual(pending, [{ table_name: 'products', row_id: '3', op: 'upsert' }]);

    // Pulled, then pushed: accepted.
    const pushed = await sync(['push'], fresh);
    assert.equal(pushed.code, 0, pushed.output);
    assert.deepEqual(await dump(cloud, 'pos_cloud'), await dump(local, 'pos_new'));

    // The shop's own installation takes the cloud back the same way.
    const back = await sync(['pull', '--full']);
    assert.equal(back.code, 0, back.output);
    assert.deepEqual(await writersOf(cloud, 'pos_cloud'), [ID_SHOP]);
    const resumed = await sync(['push']);
    assert.equal(resumed.code, 0, resumed.output);
  });

  it('never lets a fresh installation overwrite a cloud that holds data, dry run and background included', async () => {
    await local.provision('pos_fresh', 'pos3', 'tươi');
    const fresh = { ...env, DB_NAME: 'pos_fresh', DB_USER: 'pos3', DB_PASSWORD: 'tươi', INSTALL_ID: ID_FRESH };
    await withConn(local, { database: 'pos_fresh' }, async (conn) => {
      await createLocalSchema(conn);
      await conn.query("INSERT INTO products (id, name, price) VALUES (1, 'Món của máy mới', 1000), (2, 'Món khác', 2000)");
      await conn.query("INSERT INTO orders (id, code, total) VALUES (1, 'MOI-1', 1000)");
      await conn.query("INSERT INTO order_lines (order_id, product_name) VALUES (1, 'Món của máy mới')");
    });
    const cloudBefore = await dump(cloud, 'pos_cloud');
    const outboxBefore = await sql(local, 'pos_fresh', 'SELECT * FROM sync_outbox ORDER BY table_name, row_id');
    const unchanged = async (what) => {
      assert.deepEqual(await dump(cloud, 'pos_cloud'), cloudBefore, `${what} changed the cloud`);
      assert.deepEqual(await sql(local, 'pos_fresh', 'SELECT * FROM sync_outbox ORDER BY table_name, row_id'), outboxBefore);
      assert.deepEqual(await sql(local, 'pos_fresh', 'SELECT * FROM sync_state'), []);
    };

    for (const args of [['push', '--dry-run'], ['push']]) {
      const res = await sync(args, fresh);
      assert.equal(res.code, 4, `${args}: ${res.output}`);
      assert.match(res.stderr, /^Đồng bộ không thành công: CSDL đám mây đang nhận dữ liệu từ một máy khác/);
      assert.match(res.stderr, PULL_FIRST);
      await unchanged(args.join(' '));
    }
    assert.deepEqual(await writersOf(cloud, 'pos_cloud'), [ID_SHOP]);

    const statusFile = path.join(tempDir(scope, 'marlune-data-'), 'cloud-sync-status.json');
    const web = await startWeb(scope, {
      ...fresh,
      PORT: String(await freePort()),
      CLOUD_SYNC_ENABLED: 'true',
      CLOUD_SYNC_STATUS_FILE: statusFile,
      CLOUD_SYNC_INTERVAL_MS: '300',
    });
    await web.waitForLine(/\[đồng bộ nền\] lỗi/);
    await web.kill();
    const status = JSON.parse(fs.readFileSync(statusFile, 'utf8'));
    assert.equal(status.state, 'failed');
    assert.match(status.error, PULL_FIRST);
    await unchanged('the background push');

    // A cloud with data and no recorded writer (filled before writers were recorded) is
    // refused too, except to the installation whose database recorded pushing to it.
    await sql(cloud, 'pos_cloud', 'DELETE FROM sync_writer');
    const unknown = await sync(['push', '--dry-run'], fresh);
    assert.equal(unknown.code, 4, unknown.output);
    assert.match(unknown.stderr, /đã có dữ liệu nhưng chưa ghi nhận máy nào/);
    await unchanged('a push into a cloud without a writer');
    const own = await sync(['push']);
    assert.equal(own.code, 0, own.output);
    assert.deepEqual(await writersOf(cloud, 'pos_cloud'), [ID_SHOP]);
  });

  // Two installations meeting on an empty cloud, the database `race` on each cloud server:
  // which one won there, and the other one.
  const raced = {};
  for (const [level, tag, serverOf] of [
    ['READ COMMITTED', 'rc', () => rcCloud],
    ['REPEATABLE READ', 'rr', () => cloud],
  ]) {
    it(`lets one of two installations claim an empty cloud at the same moment, and refuses the other (${level})`, async () => {
      const server = serverOf();
      await server.provision('race', 'cloud', CLOUD_PASSWORD);
      await withConn(server, { database: 'race' }, createCloudSchema);
      const installs = [
        { database: `race_${tag}_a`, id: ID_NEW },
        { database: `race_${tag}_b`, id: ID_FRESH },
      ];
      await Promise.all(
        installs.map(async (x, i) => {
          await local.provision(x.database, x.database, 'đua');
          await withConn(local, { database: x.database }, async (conn) => {
            await createLocalSchema(conn);
            await conn.query('INSERT INTO products (id, name, price) VALUES (1, ?, 1000), (?, ?, 2000)', [
              `Món của ${x.database}`,
              10 + i,
              `Chỉ ${x.database} có`,
            ]);
          });
          x.env = {
            ...{ DB_NAME: x.database, DB_USER: x.database, DB_PASSWORD: 'đua', INSTALL_ID: x.id },
            ...{ CLOUD_DB_PORT: String(server.port), CLOUD_DB_NAME: 'race' },
          };
        }),
      );

      const results = await withConn(server, { database: 'race' }, async (gate) => {
        // The gate holds the gap of the empty writer table (a REPEATABLE READ session), so
        // both pushes stop where they record their claim and go on together once it opens.
        await gate.query('SET SESSION TRANSACTION ISOLATION LEVEL REPEATABLE READ');
        await gate.query('START TRANSACTION');
        await gate.query('SELECT install_id FROM sync_writer WHERE id = 1 FOR UPDATE');
        const pushes = installs.map((x) => sync(['push'], x.env));
        await statementsReach(gate, "INFO LIKE 'INSERT INTO sync\\_writer%'", 2, 'the claim of both pushes');
        await gate.query('COMMIT');
        return Promise.all(pushes);
      });

      const said = results.map((r) => r.output).join('\n');
      assert.deepEqual(results.map((r) => r.code).sort(), [0, 4], said);
      const won = results.findIndex((r) => r.code === 0);
      const [winner, loser] = [installs[won], installs[1 - won]];
      raced[tag] = { winner, loser };
      assert.match(results[1 - won].stderr, /^Đồng bộ không thành công: CSDL đám mây đang nhận dữ liệu từ một máy khác/);
      assert.match(results[1 - won].stderr, PULL_FIRST);
      assert.deepEqual(await writersOf(server, 'race'), [winner.id]);
      assert.deepEqual(await dump(server, 'race'), await dump(local, winner.database), said);
      // The refused push forgot nothing on its own side.
      assert.equal((await sql(local, loser.database, 'SELECT * FROM sync_outbox')).length, 2);
      assert.deepEqual(await sql(local, loser.database, 'SELECT * FROM sync_state'), []);
    });
  }

  it('lets no push in between what pull --full copies and its taking over a READ COMMITTED cloud without a writer', async () => {
    // As if filled before writers were recorded: the installation that pushed it may push
    // again, while the other one takes it over.
    const server = rcCloud;
    const { winner, loser } = raced.rc;
    await sql(server, 'race', 'DELETE FROM sync_writer');
    await sql(local, winner.database, 'UPDATE products SET price = 3000 WHERE id = 1');
    const [pulled, pushed] = await withConn(server, { database: 'race' }, async (gate) => {
      // The pull stops at its last table until the gate opens; the push goes as far as it can.
      await gate.query('LOCK TABLES order_lines WRITE');
      const pulling = sync(['pull', '--full'], loser.env);
      await statementsReach(gate, "STATE = 'Waiting for table metadata lock'", 1, 'the pull at order_lines');
      let ended = false;
      const pushing = sync(['push'], winner.env).finally(() => {
        ended = true;
      });
      await statementsReach(gate, "INFO LIKE 'INSERT INTO sync\\_writer%'", 1, 'the claim of the push', () => ended);
      await gate.query('UNLOCK TABLES');
      return Promise.all([pulling, pushing]);
    });
    assert.equal(pulled.code, 0, pulled.output);
    assert.equal(pushed.code, 4, pushed.output);
    assert.match(pushed.stderr, /một máy khác/);
    assert.deepEqual(await writersOf(server, 'race'), [loser.id]);
    // Every cloud row is the pulling installation's too.
    const cloudRows = await dump(server, 'race');
    const pulledRows = await dump(local, loser.database);
    for (const t of SYNC_TABLES) {
      for (const row of cloudRows[t.name]) assert.deepEqual(pulledRows[t.name].find((r) => r.id === row.id), row, t.name);
    }
  });

  it('says why it failed, without passwords', async () => {
    await cloud.provision('empty_cloud', 'cloud', CLOUD_PASSWORD);
    const cases = [
      { args: ['pull', '--full'], extra: { CLOUD_DB_NAME: 'empty_cloud' }, code: 1, reason: /Thiếu bảng products, orders, order_lines trên CSDL đám mây/ },
      { args: ['push'], extra: { CLOUD_DB_PASSWORD: 'sai mật khẩu' }, code: 1, reason: /CSDL đám mây từ chối đăng nhập của tài khoản "cloud"/ },
      { args: ['push'], extra: { DB_PASSWORD: 'sai' }, code: 1, reason: /CSDL cục bộ từ chối đăng nhập/ },
      { args: ['push'], extra: { CLOUD_DB_PORT: String(await freePort()) }, code: 1, reason: /Không kết nối được CSDL đám mây 127\.0\.0\.1:\d+ \(ECONNREFUSED\)/ },
      { args: ['push'], extra: { CLOUD_DB_HOST: '' }, code: 2, reason: /Thiếu thông tin CSDL đám mây: CLOUD_DB_HOST/ },
      { args: ['push'], extra: { CLOUD_DB_PORT: '33o6' }, code: 2, reason: /Cổng CSDL đám mây không hợp lệ/ },
      { args: ['sync'], extra: {}, code: 2, reason: /Cách dùng/ },
      { args: ['push'], extra: { INSTALL_ID: '' }, code: 2, reason: /Thiếu mã nhận diện của máy này \(INSTALL_ID\)/ },
    ];
    for (const c of cases) {
      const res = await sync(c.args, c.extra);
      assert.equal(res.code, c.code, `${c.args} ${JSON.stringify(c.extra)}: ${res.output}`);
      assert.match(res.stderr, c.reason);
      for (const secret of [LOCAL_PASSWORD, CLOUD_PASSWORD, 'sai mật khẩu']) assert.ok(!res.output.includes(secret));
    }
  });

  it('refuses a manual run while another run holds the lock', async () => {
    await withConn(local, {}, async (conn) => {
      const [[{ got }]] = await conn.query('SELECT GET_LOCK(?, 0) AS got', [lockName('pos')]);
      assert.equal(Number(got), 1);
      const res = await sync(['push']);
      assert.equal(res.code, 3, res.output);
      assert.match(res.stderr, /Đang có một lượt đồng bộ khác chạy/);
    });
    const free = await sync(['push']);
    assert.equal(free.code, 0, free.output);
  });

  describe('background synchronisation', () => {
    let statusFile;
    let firstOkAt;
    const readStatus = () => JSON.parse(fs.readFileSync(statusFile, 'utf8'));
    const bgEnv = (extra) => ({
      ...env,
      PORT: '0',
      CLOUD_SYNC_ENABLED: 'true',
      CLOUD_SYNC_MINUTES: '5',
      CLOUD_SYNC_STATUS_FILE: statusFile,
      ...extra,
    });

    before(() => {
      statusFile = path.join(tempDir(scope, 'marlune-data-'), 'cloud-sync-status.json');
    });

    it('pushes on its interval and writes "ok" with lastOkAt', async () => {
      const web = await startWeb(scope, bgEnv({ PORT: String(await freePort()), CLOUD_SYNC_INTERVAL_MS: '300' }));
      await web.waitForLine(/\[đồng bộ nền\] Xong/);
      const status = readStatus();
      assert.equal(status.state, 'ok');
      assert.equal(status.error, null);
      assert.equal(status.encrypted, false);
      assert.ok(Math.abs(Date.parse(status.lastOkAt) - Date.now()) < 60000, status.lastOkAt);
      firstOkAt = status.lastOkAt;

      const from = web.lines.length;
      await sql(local, 'pos', "INSERT INTO orders (id, code, total) VALUES (3, 'HD-0003', 25000)");
      await web.waitForLine(/\[đồng bộ nền\] Xong: đã gửi 1 dòng/, { from });
      assert.equal((await sql(cloud, 'pos_cloud', 'SELECT code FROM orders WHERE id = 3'))[0].code, 'HD-0003');
      assert.ok(readStatus().lastOkAt >= firstOkAt);

      // A turn that finds another run holding the lock skips and leaves the status alone.
      await withConn(local, {}, async (conn) => {
        await conn.query('SELECT GET_LOCK(?, 0)', [lockName('pos')]);
        const before = readStatus();
        await web.waitForLine(/\[đồng bộ nền\] bỏ qua lượt này/, { from: web.lines.length });
        assert.deepEqual(readStatus(), before);
      });
      firstOkAt = readStatus().lastOkAt;
      await web.kill();
      // Many turns over a plain connection, one warning.
      assert.equal(web.lines.filter((l) => PLAIN.test(l)).length, 1, web.text());
    });

    it('writes "failed" for an error other than an unreachable cloud, keeping lastOkAt', async () => {
      const web = await startWeb(
        scope,
        bgEnv({ PORT: String(await freePort()), CLOUD_SYNC_INTERVAL_MS: '300', CLOUD_DB_PASSWORD: 'sai mật khẩu' }),
      );
      await web.waitForLine(/\[đồng bộ nền\] lỗi/);
      const status = readStatus();
      assert.equal(status.state, 'failed');
      assert.equal(status.lastOkAt, firstOkAt);
      assert.match(status.error, /CSDL đám mây từ chối đăng nhập/);
      assert.ok(!fs.readFileSync(statusFile, 'utf8').includes('sai mật khẩu'));
      await web.kill();
    });

    it('reports a stopped cloud: the manual run says so, the status turns "offline"', async () => {
      await cloud.stop();
      const manual = await sync(['push']);
      assert.equal(manual.code, 1);
      assert.match(manual.stderr, /Không kết nối được CSDL đám mây/);

      const web = await startWeb(scope, bgEnv({ PORT: String(await freePort()), CLOUD_SYNC_INTERVAL_MS: '1500' }));
      await web.waitForLine(/\[đồng bộ nền\] bật/);
      assert.deepEqual(readStatus(), { state: 'idle', lastOkAt: firstOkAt, error: null, encrypted: null });

      await web.waitForLine(/\[đồng bộ nền\] lỗi/);
      const status = readStatus();
      assert.equal(status.state, 'offline');
      assert.equal(status.lastOkAt, firstOkAt, 'lastOkAt kept across a failure');
      assert.match(status.error, /Không kết nối được CSDL đám mây/);
      assert.ok(!fs.readdirSync(path.dirname(statusFile)).some((f) => f.endsWith('.tmp')), 'temporary status file left');
      await web.kill();
    });
  });
});
