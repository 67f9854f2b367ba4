'use strict';
// The reference web server against a real MariaDB: health, schema, setup page, front page
// and the public-address script.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { MariaDb, Scope, freePort, requireServer, runScript, serverEnv, startWeb, withConn } = require('./helpers');

const { verifyPassword } = requireServer('./lib/password');
const { createWebServer } = requireServer('./lib/web');
const { localDbConfig } = requireServer('./lib/config');

const DB = 'pos';
const USER = 'pos';
const PASSWORD = 'mk\'ứng"dụng\\1';
const TOKEN = crypto.randomBytes(18).toString('base64url');
const SHOP = 'Quán <Mèo> & "Cá"';

function form(fields, headers = {}) {
  return {
    method: 'POST',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
    body: new URLSearchParams(fields).toString(),
  };
}

// One try of the setup form with an install code.
function tryCode(url, code, headers) {
  return fetch(url, form({ install_code: code, username: 'người lạ', password: 'mật khẩu lạ 1' }, headers));
}

describe('web server', () => {
  const scope = new Scope();
  let db;
  let web;
  let base;
  let env;

  before(async () => {
    db = await MariaDb.create(scope);
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    env = serverEnv({ db, port, database: DB, user: USER, password: PASSWORD, extra: { INSTALL_TOKEN: TOKEN, SHOP_NAME: SHOP } });
    // Started before its account exists: the manager provisions on every start, and a
    // restarted database may come up later than the web server.
    web = await startWeb(scope, env);
  });
  after(() => scope.close());

  it('answers /health 503 while its account cannot log in, 200 once it can, and never logs secrets', async () => {
    const down = await fetch(`${base}/health`);
    assert.equal(down.status, 503);
    assert.ok((await down.text()).length < 100);

    await db.provision(DB, USER, PASSWORD);
    const up = await fetch(`${base}/health`);
    assert.equal(up.status, 200);
    await web.waitForLine(/bảng đã sẵn sàng/);

    assert.match(web.text(), /từ chối đăng nhập/);
    assert.ok(!web.text().includes(PASSWORD), 'database password in the log');
    assert.ok(!web.text().includes(TOKEN), 'install token in the log');
  });

  it('creates its schema with keys, millisecond updated_at and change triggers, and seeds nothing', async () => {
    await withConn(db, { database: DB }, async (conn) => {
      const [tables] = await conn.query(
        "SELECT TABLE_NAME AS t FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'pos'",
      );
      assert.deepEqual(
        tables.map((r) => r.t).sort(),
        ['app_settings', 'order_lines', 'orders', 'owner_account', 'products', 'sync_outbox', 'sync_state'],
      );
      const [cols] = await conn.query(
        `SELECT TABLE_NAME AS t, COLUMN_TYPE AS type, EXTRA AS extra FROM information_schema.COLUMNS
         WHERE TABLE_SCHEMA = 'pos' AND COLUMN_NAME = 'updated_at' AND TABLE_NAME IN ('products', 'orders', 'order_lines')`,
      );
      assert.equal(cols.length, 3);
      for (const c of cols) {
        assert.equal(c.type, 'datetime(3)', c.t);
        assert.match(c.extra, /on update current_timestamp\(3\)/i, c.t);
      }
      const [triggers] = await conn.query("SELECT COUNT(*) AS n FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = 'pos'");
      assert.equal(Number(triggers[0].n), 9);
      const [[counts]] = await conn.query(
        'SELECT (SELECT COUNT(*) FROM products) AS p, (SELECT COUNT(*) FROM orders) AS o, (SELECT COUNT(*) FROM owner_account) AS a',
      );
      assert.deepEqual([counts.p, counts.o, counts.a].map(Number), [0, 0, 0]);
    });
  });

  it('shows the shop name HTML-escaped', async () => {
    const res = await fetch(`${base}/`);
    assert.equal(res.status, 200);
    const html = await res.text();
    assert.ok(html.includes('Quán &lt;Mèo&gt; &amp; &quot;Cá&quot;'));
    assert.ok(!html.includes('<Mèo>'));
  });

  it('creates the owner only with the install code, only once', async () => {
    const get = await fetch(`${base}/cai-dat`);
    assert.equal(get.status, 200);
    assert.match(await get.text(), /Mã cài đặt/);

    const owner = { username: 'chủ quán', password: 'mật khẩu dài 1' };
    for (const code of ['', 'sai', TOKEN.slice(1), `${TOKEN} `]) {
      const res = await fetch(`${base}/cai-dat`, form({ install_code: code, ...owner }));
      assert.equal(res.status, 403, JSON.stringify(code));
      assert.match(await res.text(), /Mã cài đặt không đúng/);
    }
    const short = await fetch(`${base}/cai-dat`, form({ install_code: TOKEN, username: 'chủ', password: 'ngắn' }));
    assert.equal(short.status, 400);

    const ok = await fetch(`${base}/cai-dat`, form({ install_code: TOKEN, ...owner }));
    assert.equal(ok.status, 201);
    assert.match(await ok.text(), /Đã tạo tài khoản chủ quán/);

    const again = await fetch(`${base}/cai-dat`, form({ install_code: TOKEN, username: 'người khác', password: 'mật khẩu khác 2' }));
    assert.equal(again.status, 409);
    assert.match(await again.text(), /Đã có tài khoản chủ quán/);

    await withConn(db, { database: DB }, async (conn) => {
      const [rows] = await conn.query('SELECT username, password_hash FROM owner_account');
      assert.equal(rows.length, 1);
      assert.equal(rows[0].username, 'chủ quán');
      assert.ok(!rows[0].password_hash.includes(owner.password));
      assert.equal(await verifyPassword(owner.password, rows[0].password_hash), true);
      assert.equal(await verifyPassword('mật khẩu khác 2', rows[0].password_hash), false);
    });
    assert.ok(!web.text().includes(owner.password));
  });

  it('never accepts a code when its install token is empty', async () => {
    const other = await startWeb(scope, { ...env, PORT: String(await freePort()), INSTALL_TOKEN: '' });
    const port = other.text().match(/cổng (\d+)/)[1];
    const res = await fetch(`http://127.0.0.1:${port}/cai-dat`, form({ install_code: '', username: 'ai đó', password: '12345678' }));
    assert.equal(res.status, 403);
    await other.kill();
  });

  it('answers a malformed request target with 400 and an oversized form with 413, logging neither', async () => {
    const from = web.lines.length;
    const malformed = await fetch(`${base}//`);
    assert.equal(malformed.status, 400);
    const oversized = await fetch(`${base}/cai-dat`, form({ install_code: 'x'.repeat(64 * 1024) }));
    assert.equal(oversized.status, 413);
    const health = await fetch(`${base}/health`);
    assert.equal(health.status, 200);
    assert.deepEqual(web.lines.slice(from), []);
  });

  it('lets one address try five wrong install codes, then answers 429; logs each kind of refusal once', async () => {
    const other = await startWeb(scope, { ...env, PORT: String(await freePort()) });
    const url = `http://127.0.0.1:${other.text().match(/cổng (\d+)/)[1]}/cai-dat`;
    for (let i = 1; i <= 5; i += 1) assert.equal((await tryCode(url, `sai ${i}`)).status, 403, `try ${i}`);
    const locked = await tryCode(url, TOKEN);
    assert.equal(locked.status, 429, 'the right code still waits for the window');
    assert.ok(Number(locked.headers.get('retry-after')) > 14 * 60, locked.headers.get('retry-after'));
    assert.match(await locked.text(), /nhập sai mã cài đặt quá nhiều lần/);
    // Behind the tunnel each client is its own address: the last entry of X-Forwarded-For,
    // the one the agent appends to whatever the client sent.
    assert.equal((await tryCode(url, 'sai', { 'X-Forwarded-For': '198.51.100.7' })).status, 403);
    assert.equal((await tryCode(url, 'sai', { 'X-Forwarded-For': '198.51.100.8, 127.0.0.1' })).status, 429);
    await other.kill('SIGTERM');
    assert.equal(other.lines.filter((l) => /mã cài đặt không đúng/.test(l)).length, 1, other.text());
    assert.equal(other.lines.filter((l) => /nhập sai mã quá nhiều lần/.test(l)).length, 1, other.text());
  });

  it('lets an address try again once its window has passed, and sums up what the log left out', async () => {
    let now = Date.parse('2026-05-01T03:00:00Z');
    const timers = [];
    const lines = [];
    const local = createWebServer({
      env,
      db: localDbConfig(env),
      log: (line) => {
        if (line.startsWith('cài đặt')) lines.push(line);
      },
      now: () => now,
      schedule: (fn) => timers.push(fn),
    });
    await new Promise((resolve) => {
      local.server.listen(0, '127.0.0.1', resolve);
    });
    try {
      const url = `http://127.0.0.1:${local.server.address().port}/cai-dat`;
      for (let i = 1; i <= 5; i += 1) assert.equal((await tryCode(url, 'sai')).status, 403);
      assert.equal((await tryCode(url, 'sai')).status, 429);
      now += 15 * 60 * 1000 - 1;
      assert.equal((await tryCode(url, 'sai')).status, 429);
      now += 1;
      assert.equal((await tryCode(url, 'sai')).status, 403);
      assert.deepEqual(lines, [
        'cài đặt: mã cài đặt không đúng (127.0.0.1)',
        'cài đặt: từ chối vì nhập sai mã quá nhiều lần (127.0.0.1)',
      ]);
      // The minute ends: one line per kind for what was left out; the next minute, with
      // nothing left out, adds none.
      for (const fire of timers.splice(0)) fire();
      assert.deepEqual(lines.slice(2), [
        'cài đặt: mã cài đặt không đúng: thêm 5 lần nữa trong 60 giây qua (không ghi từng lần)',
        'cài đặt: từ chối vì nhập sai mã quá nhiều lần: thêm 1 lần nữa trong 60 giây qua (không ghi từng lần)',
      ]);
      for (const fire of timers.splice(0)) fire();
      assert.equal(lines.length, 4);
      assert.equal(timers.length, 0);
    } finally {
      await local.close();
    }
  });

  it('holds a burst of wrong install codes sent at once to the same five tries', async () => {
    const local = createWebServer({ env, db: localDbConfig(env), log: () => {}, schedule: () => {} });
    await new Promise((resolve) => {
      local.server.listen(0, '127.0.0.1', resolve);
    });
    try {
      const url = `http://127.0.0.1:${local.server.address().port}/cai-dat`;
      const answers = await Promise.all(Array.from({ length: 20 }, (_, i) => tryCode(url, `sai ${i}`)));
      const statuses = answers.map((a) => a.status);
      assert.equal(statuses.filter((s) => s === 403).length, 5, statuses.join(' '));
      assert.equal(statuses.filter((s) => s === 429).length, 15, statuses.join(' '));
    } finally {
      await local.close();
    }
  });

  it('stores the public address with set-public-url.js, and says why when it cannot', async () => {
    const url = 'https://quan-meo.ngrok-free.app';
    const stored = await runScript('set-public-url.js', [url], env);
    assert.equal(stored.code, 0, stored.output);
    await withConn(db, { database: DB }, async (conn) => {
      const [rows] = await conn.query("SELECT setting_value AS v FROM app_settings WHERE setting_key = 'public_base_url'");
      assert.deepEqual(rows, [{ v: url }]);
    });
    const home = await (await fetch(`${base}/`)).text();
    assert.ok(home.includes(url));

    const refused = [
      { args: ['http://quan-meo.example'], env },
      { args: ['javascript:alert(1)'], env },
      { args: [], env },
      { args: [url], env: { ...env, DB_PORT: String(await freePort()) } },
      { args: [url], env: { ...env, DB_PASSWORD: 'sai' } },
    ];
    for (const c of refused) {
      const res = await runScript('set-public-url.js', c.args, c.env);
      assert.notEqual(res.code, 0, c.args.join(' '));
      assert.equal(res.stdout, '');
      assert.match(res.stderr, /^(Địa chỉ công khai không hợp lệ|Cách dùng|Không lưu được địa chỉ công khai: (Không kết nối được|CSDL cục bộ từ chối))/);
      assert.ok(!res.stderr.includes(PASSWORD));
    }
  });

  it('seeds a few rows only when asked to', async () => {
    await db.provision('pos_demo', USER, PASSWORD);
    const demo = await startWeb(scope, {
      ...env,
      PORT: String(await freePort()),
      DB_NAME: 'pos_demo',
      SEED_MENU: 'true',
      SEED_DEMO: 'true',
    });
    await demo.waitForLine(/bảng đã sẵn sàng/);
    await withConn(db, { database: 'pos_demo' }, async (conn) => {
      const [[c]] = await conn.query(
        'SELECT (SELECT COUNT(*) FROM products) AS p, (SELECT COUNT(*) FROM orders) AS o, (SELECT COUNT(*) FROM order_lines) AS l',
      );
      assert.ok(Number(c.p) > 0 && Number(c.o) > 0 && Number(c.l) > 0);
    });
    await demo.kill();
  });
});
