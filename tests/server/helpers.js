'use strict';
// Shared pieces of the web server's tests: the assembled runtime (tools/make-runtime.sh),
// private MariaDB servers on free loopback ports, the web server and its scripts as child
// processes. Every process started here is ended by pid, also when a test fails.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { createRequire } = require('node:module');

const INSTALL_DIR = process.env.MARLUNE_TEST_INSTALL_DIR;
if (!INSTALL_DIR) {
  throw new Error('MARLUNE_TEST_INSTALL_DIR is not set: run tools/make-runtime.sh DIR and point it there');
}
const BIN = path.join(INSTALL_DIR, 'runtime', 'mariadb', 'bin');
const NODE = path.join(INSTALL_DIR, 'runtime', 'node', 'node');
const SERVER_DIR = path.join(INSTALL_DIR, 'server');
const requireServer = createRequire(path.join(SERVER_DIR, 'package.json'));
const mysql = requireServer('mysql2/promise');

// ---- processes -----------------------------------------------------------------------

const live = new Map(); // pid -> ChildProcess
const tempDirs = new Set();

// Last resort when a suite ends without its cleanup (a failed hook while a server was
// still starting): kill what is left, then remove the folders.
process.on('exit', () => {
  for (const pid of live.keys()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  for (const dir of tempDirs) {
    try {
      fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    } catch {
      // nothing more to do
    }
  }
});

// A started child with its output as lines (stdout and stderr together).
class Child {
  constructor(program, args, options = {}) {
    this.lines = [];
    this.waiters = [];
    this.exit = null;
    this.proc = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.pid = this.proc.pid;
    if (this.pid) live.set(this.pid, this.proc);
    this.exited = new Promise((resolve) => {
      this.proc.on('close', (code, signal) => {
        live.delete(this.pid);
        this.exit = { code, signal };
        for (const w of this.waiters) w.reject(new Error(`process ended (${code ?? signal}) before ${w.re}:\n${this.text()}`));
        this.waiters = [];
        resolve(this.exit);
      });
    });
    this.proc.on('error', () => {});
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let rest = '';
      stream.setEncoding('utf8');
      stream.on('data', (chunk) => {
        rest += chunk;
        const parts = rest.split('\n');
        rest = parts.pop();
        for (const line of parts) this._line(line);
      });
      stream.on('end', () => {
        if (rest) this._line(rest);
      });
    }
  }

  _line(line) {
    this.lines.push(line);
    if (process.env.MARLUNE_TEST_VERBOSE) process.stderr.write(`[${this.pid}] ${line}\n`);
    this.waiters = this.waiters.filter((w) => {
      if (w.re.test(line)) {
        w.resolve(line);
        return false;
      }
      return true;
    });
  }

  text() {
    return this.lines.join('\n');
  }

  // Resolves with the first line (from `from` on) that matches.
  waitForLine(re, { timeoutMs = 20000, from = 0 } = {}) {
    const seen = this.lines.slice(from).find((l) => re.test(l));
    if (seen !== undefined) return Promise.resolve(seen);
    if (this.exit) return Promise.reject(new Error(`process already ended, no line ${re}:\n${this.text()}`));
    return new Promise((resolve, reject) => {
      const w = { re, resolve, reject };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`no line ${re} within ${timeoutMs} ms:\n${this.text()}`));
      }, timeoutMs);
      w.resolve = (v) => {
        clearTimeout(timer);
        resolve(v);
      };
      w.reject = (e) => {
        clearTimeout(timer);
        reject(e);
      };
      this.waiters.push(w);
    });
  }

  async kill(signal = 'SIGKILL') {
    if (!this.exit) {
      try {
        process.kill(this.pid, signal);
      } catch {
        // already gone
      }
    }
    return this.exited;
  }
}

// Runs a program to completion: { code, stdout, stderr, output }.
function run(program, args, { env, cwd, timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(program, args, { env, cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    if (proc.pid) live.set(proc.pid, proc);
    const out = [];
    const err = [];
    proc.stdout.on('data', (d) => out.push(d));
    proc.stderr.on('data', (d) => err.push(d));
    const timer = setTimeout(() => proc.kill('SIGKILL'), timeoutMs);
    proc.on('error', reject);
    proc.on('close', (code, signal) => {
      clearTimeout(timer);
      live.delete(proc.pid);
      const stdout = Buffer.concat(out).toString('utf8');
      const stderr = Buffer.concat(err).toString('utf8');
      resolve({ code: code ?? signal, stdout, stderr, output: (stdout + stderr).trim() });
    });
  });
}

function lastLine(text) {
  return text.trim().split('\n').pop();
}

// Things to undo at the end of a test or a suite, in reverse order.
class Scope {
  constructor() {
    this.undo = [];
  }

  defer(fn) {
    this.undo.push(fn);
  }

  async close() {
    while (this.undo.length > 0) {
      const fn = this.undo.pop();
      try {
        await fn();
      } catch (err) {
        process.stderr.write(`cleanup failed: ${err.message}\n`);
      }
    }
  }
}

// ---- files and ports -----------------------------------------------------------------

function tempDir(scope, prefix = 'marlune-test-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  tempDirs.add(dir);
  scope.defer(() => {
    fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
    tempDirs.delete(dir);
  });
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// ---- MariaDB -------------------------------------------------------------------------

// The quoting the manager uses for its provisioning statements.
const quoteIdent = (name) => `\`${name.replaceAll('`', '')}\``;
const quoteText = (text) => `'${text.replaceAll('\\', '\\\\').replaceAll("'", "''")}'`;

function provisionSql(database, user, password) {
  const D = quoteIdent(database);
  const U = quoteText(user);
  const P = quoteText(password);
  return [
    `CREATE DATABASE IF NOT EXISTS ${D} CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;`,
    `CREATE USER IF NOT EXISTS ${U}@'127.0.0.1' IDENTIFIED BY ${P};`,
    `ALTER USER ${U}@'127.0.0.1' IDENTIFIED BY ${P};`,
    `GRANT ALL PRIVILEGES ON ${D}.* TO ${U}@'127.0.0.1';`,
    'FLUSH PRIVILEGES;',
    '',
  ].join('\n');
}

// The eleven arguments the manager gives the server.
function serverArgs(datadir, port) {
  return [
    '--no-defaults',
    `--datadir=${datadir}`,
    `--port=${port}`,
    '--bind-address=127.0.0.1',
    '--console',
    '--character-set-server=utf8mb4',
    '--collation-server=utf8mb4_unicode_ci',
    '--default-time-zone=+07:00',
    '--innodb-buffer-pool-size=128M',
    '--max-connections=60',
    '--skip-name-resolve',
  ];
}

class MariaDb {
  constructor(dir, rootPassword, extraArgs = []) {
    this.dir = dir;
    this.datadir = path.join(dir, 'mariadb-data');
    this.rootPassword = rootPassword;
    this.extraArgs = extraArgs;
    this.port = null;
    this.child = null;
  }

  // A new server in a private folder, initialised with the runtime's install tool and
  // started with the manager's arguments (and `extraArgs`, such as a TLS certificate).
  // Stopped when `scope` closes.
  static async create(scope, { rootPassword = 'gốc-Root-1', extraArgs = [] } = {}) {
    const db = new MariaDb(tempDir(scope, 'marlune-db-'), rootPassword, extraArgs);
    fs.mkdirSync(db.datadir);
    const init = await run(path.join(BIN, 'mariadb-install-db'), [
      `--datadir=${db.datadir}`,
      `--password=${rootPassword}`,
      '--port=3306',
    ]);
    if (init.code !== 0) throw new Error(`mariadb-install-db failed:\n${init.output}`);
    scope.defer(() => db.stop());
    await db.start();
    return db;
  }

  async start() {
    // A free port may be taken by a parallel test between the probe and the bind: retry.
    for (let attempt = 1; ; attempt += 1) {
      this.port = await freePort();
      this.child = new Child(path.join(BIN, 'mariadbd'), [...serverArgs(this.datadir, this.port), ...this.extraArgs]);
      try {
        await this.child.waitForLine(/ready for connections/, { timeoutMs: 60000 });
        return;
      } catch (err) {
        await this.child.kill();
        if (attempt >= 3) throw err;
      }
    }
  }

  async stop() {
    if (this.child) await this.child.kill('SIGKILL');
  }

  connect({ user = 'root', password = this.rootPassword, database } = {}) {
    return mysql.createConnection({
      host: '127.0.0.1',
      port: this.port,
      user,
      password,
      database,
      dateStrings: true,
      supportBigNumbers: true,
      bigNumberStrings: true,
    });
  }

  // Creates the application's database and account as the manager does: the client of
  // the runtime, the root password in MYSQL_PWD.
  async provision(database, user, password) {
    const res = await run(
      path.join(BIN, 'mariadb'),
      ['-h', '127.0.0.1', '-P', String(this.port), '-u', 'root', '--batch', '-e', provisionSql(database, user, password)],
      { env: { ...process.env, MYSQL_PWD: this.rootPassword } },
    );
    if (res.code !== 0) throw new Error(`provisioning failed: ${res.output}`);
  }
}

// Runs fn with a root connection to db (or to one of its databases), then closes it.
async function withConn(db, options, fn) {
  const conn = await db.connect(options);
  try {
    return await fn(conn);
  } finally {
    await conn.end();
  }
}

// ---- the web server ------------------------------------------------------------------

// The environment the manager gives every Node program (plus `extra`).
function serverEnv({ db, port = 3000, database, user, password, installId = '0123456789abcdef0123456789abcdef', extra = {} }) {
  return {
    PATH: process.env.PATH,
    NODE_ENV: 'production',
    PORT: String(port),
    DB_HOST: '127.0.0.1',
    DB_PORT: String(db ? db.port : 1),
    DB_NAME: database,
    DB_USER: user,
    DB_PASSWORD: password,
    DB_POOL_LIMIT: '10',
    AUTO_BOOTSTRAP_DB: 'true',
    SEED_DEMO: 'false',
    SEED_MENU: 'false',
    INSTALL_WIZARD: 'true',
    INSTALL_TOKEN: '',
    SHOP_NAME: 'Quán của tôi',
    SERVICE_MANAGED: '1',
    INSTALL_ID: installId,
    ...extra,
  };
}

async function startWeb(scope, env) {
  const child = new Child(NODE, [path.join(SERVER_DIR, 'app.js')], { env, cwd: SERVER_DIR });
  scope.defer(() => child.kill());
  await child.waitForLine(/máy chủ web đang nghe cổng/);
  return child;
}

function runScript(name, args, env) {
  return run(NODE, [path.join(SERVER_DIR, 'scripts', name), ...args], { env, cwd: SERVER_DIR });
}

module.exports = {
  INSTALL_DIR,
  BIN,
  NODE,
  SERVER_DIR,
  requireServer,
  mysql,
  Child,
  Scope,
  run,
  lastLine,
  tempDir,
  freePort,
  provisionSql,
  serverArgs,
  MariaDb,
  withConn,
  serverEnv,
  startWeb,
  runScript,
};
