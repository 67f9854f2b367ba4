'use strict';
// The cloud connection against a real MariaDB that offers TLS with a certificate made
// here: verified when its authority is trusted (through NODE_EXTRA_CA_CERTS, Node's own
// way of adding one), an error, never a plain fallback, when it is not.
const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { MariaDb, Scope, freePort, requireServer, run, runScript, serverEnv, startWeb, tempDir, withConn } = require('./helpers');

const { createLocalSchema } = requireServer('./lib/schema');

const PLAIN = /kết nối không mã hóa/;

async function openssl(args, cwd) {
  const res = await run('openssl', args, { cwd });
  if (res.code !== 0) throw new Error(`openssl ${args[0]} failed:\n${res.output}`);
}

// A certificate authority and a server certificate it signs for `names` (subjectAltName
// entries such as "IP:127.0.0.1"), written into `dir`.
async function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  await openssl(
    ['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Marlune test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
    dir,
  );
  const sign = async (name, altNames) => {
    fs.writeFileSync(path.join(dir, `${name}.ext`), `subjectAltName=${altNames}\nextendedKeyUsage=serverAuth\n`);
    await openssl(['req', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`], dir);
    await openssl(
      ['x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
        '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`],
      dir,
    );
  };
  await sign('right', 'IP:127.0.0.1');
  await sign('wrong', 'DNS:db.example.invalid');
}

describe('encrypted cloud connection', () => {
  const scope = new Scope();
  let local;
  let cloud;
  let certs;
  let env;
  const sync = (args, extra = {}) => runScript('cloud-sync.js', args, { ...env, ...extra });
  const trusted = () => ({ NODE_EXTRA_CA_CERTS: path.join(certs, 'ca.pem') });

  before(async () => {
    certs = tempDir(scope, 'marlune-certs-');
    await makeCertificates(certs);
    // The server reads the files named on its command line; swapping `server.*` and
    // FLUSH SSL gives it another certificate without a restart.
    fs.copyFileSync(path.join(certs, 'right.pem'), path.join(certs, 'server.pem'));
    fs.copyFileSync(path.join(certs, 'right.key'), path.join(certs, 'server.key'));
    [local, cloud] = await Promise.all([
      MariaDb.create(scope),
      MariaDb.create(scope, {
        extraArgs: [
          `--ssl-ca=${path.join(certs, 'ca.pem')}`,
          `--ssl-cert=${path.join(certs, 'server.pem')}`,
          `--ssl-key=${path.join(certs, 'server.key')}`,
        ],
      }),
    ]);
    await local.provision('pos', 'pos', 'cục bộ');
    await cloud.provision('pos_cloud', 'cloud', 'đám mây');
    // The cloud account cannot log in without TLS: a plain fallback would fail to log in.
    await withConn(cloud, {}, (conn) => conn.query("ALTER USER 'cloud'@'127.0.0.1' REQUIRE SSL"));
    await withConn(local, { database: 'pos' }, async (conn) => {
      await createLocalSchema(conn);
      await conn.query("INSERT INTO products (id, name, price) VALUES (1, 'Cà phê', 20000)");
    });
    env = serverEnv({
      db: local,
      database: 'pos',
      user: 'pos',
      password: 'cục bộ',
      extra: {
        CLOUD_DB_HOST: '127.0.0.1',
        CLOUD_DB_PORT: String(cloud.port),
        CLOUD_DB_NAME: 'pos_cloud',
        CLOUD_DB_USER: 'cloud',
        CLOUD_DB_PASSWORD: 'đám mây',
      },
    });
  });
  after(() => scope.close());

  const cloudTables = () =>
    withConn(cloud, {}, async (conn) => {
      const [rows] = await conn.query("SELECT TABLE_NAME AS t FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'pos_cloud'");
      return rows.length;
    });

  it('refuses a certificate from an unknown authority instead of going plain', async () => {
    const res = await sync(['push']);
    assert.equal(res.code, 1, res.output);
    assert.match(res.stderr, /^Đồng bộ không thành công: Không xác minh được kết nối mã hóa tới CSDL đám mây 127\.0\.0\.1:\d+ \(/);
    assert.doesNotMatch(res.output, PLAIN);
    assert.equal(await cloudTables(), 0);
  });

  it('pushes over a verified TLS connection, in the manual run and in the background', async () => {
    const res = await sync(['push'], trusted());
    assert.equal(res.code, 0, res.output);
    assert.doesNotMatch(res.output, PLAIN);
    assert.equal((await withConn(cloud, { database: 'pos_cloud' }, (c) => c.query('SELECT name FROM products')))[0][0].name, 'Cà phê');

    const statusFile = path.join(tempDir(scope, 'marlune-data-'), 'cloud-sync-status.json');
    const web = await startWeb(scope, {
      ...env,
      ...trusted(),
      PORT: String(await freePort()),
      CLOUD_SYNC_ENABLED: 'true',
      CLOUD_SYNC_STATUS_FILE: statusFile,
      CLOUD_SYNC_INTERVAL_MS: '300',
    });
    await web.waitForLine(/\[đồng bộ nền\] Xong/);
    await web.kill();
    const status = JSON.parse(fs.readFileSync(statusFile, 'utf8'));
    assert.equal(status.state, 'ok');
    assert.equal(status.encrypted, true);
    assert.doesNotMatch(web.text(), PLAIN);
  });

  it('refuses a trusted certificate that names another host', async () => {
    fs.copyFileSync(path.join(certs, 'wrong.pem'), path.join(certs, 'server.pem'));
    fs.copyFileSync(path.join(certs, 'wrong.key'), path.join(certs, 'server.key'));
    await withConn(cloud, {}, (conn) => conn.query('FLUSH SSL'));
    const res = await sync(['push', '--dry-run'], trusted());
    assert.equal(res.code, 1, res.output);
    assert.match(res.stderr, /Không xác minh được kết nối mã hóa tới CSDL đám mây.*127\.0\.0\.1/);
    assert.doesNotMatch(res.output, PLAIN);
  });
});
