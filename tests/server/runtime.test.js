'use strict';
// The Linux stand-ins of the MariaDB programs (tools/make-runtime.sh): they take the
// Windows programs' arguments and behave as the manager relies on.
const { describe, it, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { BIN, NODE, SERVER_DIR, MariaDb, Scope, run, lastLine, tempDir, withConn } = require('./helpers');

const TRICKY = 'a\'b\\c`d "Mật khẩu" ủy; -- ờ\'\'';

describe('runtime wrappers', () => {
  const scope = new Scope();
  after(() => scope.close());

  it('initialise a database whose root password is any text, and serve it over TCP', async () => {
    // The password file of the install tool lives in TMPDIR and must not outlive it.
    const tmp = tempDir(scope, 'marlune-tmp-');
    // A folder with a blank and Vietnamese letters, as a user's data folder may be.
    const dir = tempDir(scope, 'marlune dữ liệu-');
    const db = new MariaDb(dir, TRICKY);
    fs.mkdirSync(db.datadir);
    const init = await run(
      path.join(BIN, 'mariadb-install-db'),
      [`--datadir=${db.datadir}`, `--password=${TRICKY}`, '--port=3307'],
      { env: { ...process.env, TMPDIR: tmp } },
    );
    assert.equal(init.code, 0, init.output);
    assert.deepEqual(fs.readdirSync(tmp), []);

    scope.defer(() => db.stop());
    await db.start();
    // The wrapper exec'd: the pid the manager holds is the server itself.
    assert.equal(fs.readFileSync(`/proc/${db.child.pid}/comm`, 'utf8').trim(), 'mariadbd');

    await withConn(db, {}, async (conn) => {
      const [[row]] = await conn.query('SELECT @@socket AS socket, @@port AS port, @@time_zone AS tz, @@tmpdir AS tmpdir');
      assert.match(row.socket, /^@/, 'a private abstract socket, not /run/mysqld');
      // Not the shared /tmp: a starting server deletes every "#sql" file in its tmpdir.
      assert.equal(row.tmpdir, `${db.datadir}.tmp`);
      assert.equal(Number(row.port), db.port);
      assert.equal(row.tz, '+07:00');
    });

    // The client wrapper with the password in MYSQL_PWD, as the manager provisions.
    const client = path.join(BIN, 'mariadb');
    const args = ['-h', '127.0.0.1', '-P', String(db.port), '-u', 'root', '--batch', '-e', 'SELECT CURRENT_USER();'];
    const good = await run(client, args, { env: { ...process.env, MYSQL_PWD: TRICKY } });
    assert.equal(good.code, 0, good.output);
    assert.match(good.stdout, /root@127\.0\.0\.1/);

    const bad = await run(client, args, { env: { ...process.env, MYSQL_PWD: 'sai' } });
    assert.notEqual(bad.code, 0);
    assert.match(lastLine(bad.output), /Access denied/);

    // Killing the pid ends the server: nothing is left behind a shell.
    const exit = await db.child.kill('SIGKILL');
    assert.equal(exit.signal, 'SIGKILL');
  });

  it('refuse what the Windows tool refuses, with a last line that says why', async () => {
    const dir = tempDir(scope);
    const full = path.join(dir, 'full');
    fs.mkdirSync(full);
    fs.writeFileSync(path.join(full, 'keep.txt'), 'x');
    const cases = [
      { args: [`--datadir=${full}`, '--password=x', '--port=3307'], reason: /not empty/ },
      { args: [`--datadir=${path.join(dir, 'new')}`, '--password=x', '--service=MariaDB'], reason: /unknown option/ },
      { args: ['--password=x'], reason: /--datadir is required/ },
      { args: ['--datadir=/proc/marlune/none', '--password=x'], reason: /cannot create the database files/ },
    ];
    for (const c of cases) {
      const res = await run(path.join(BIN, 'mariadb-install-db'), c.args);
      assert.notEqual(res.code, 0, c.args.join(' '));
      assert.match(lastLine(res.output), c.reason);
    }
    assert.deepEqual(fs.readdirSync(full), ['keep.txt']);
  });

  it('provide node and the installed web server', async () => {
    const res = await run(NODE, ['-e', 'process.stdout.write(process.version)']);
    assert.equal(res.code, 0);
    assert.match(res.stdout, /^v\d+/);
    for (const f of ['app.js', 'scripts/set-public-url.js', 'scripts/cloud-sync.js', 'node_modules/mysql2/package.json']) {
      assert.ok(fs.existsSync(path.join(SERVER_DIR, f)), f);
    }
  });
});
