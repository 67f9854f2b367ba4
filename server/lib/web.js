'use strict';
// The HTTP side of the web server: /health, the shop's front page and the setup page.
const http = require('node:http');
const { createPool, describeDbError } = require('./db');
const { createLocalSchema, seed } = require('./schema');
const { hashPassword, secretMatches } = require('./password');
const { escapeHtml, page } = require('./html');
const { PUBLIC_URL_KEY, getSetting, checkPublicUrl } = require('./settings');
const { isTrue } = require('./config');
const { clientAddress, TryLimiter, ThrottledLog } = require('./guard');

const MAX_FORM_BYTES = 16 * 1024;
// A form over the limit is still read to its end (and dropped), so that the client gets
// its 413 instead of a reset connection; past this much the connection is cut.
const MAX_DRAIN_BYTES = 1024 * 1024;

// A request refused for what it is (status 400 or 413): answered, never logged.
class RequestError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

function send(res, status, contentType, body, headers = {}) {
  res.writeHead(status, {
    'Content-Type': contentType,
    'Content-Length': Buffer.byteLength(body),
    'X-Content-Type-Options': 'nosniff',
    ...headers,
  });
  res.end(body);
}

function sendPage(res, status, title, body, headers = {}) {
  send(res, status, 'text/html; charset=utf-8', page(title, body), {
    'Cache-Control': 'no-store',
    'X-Frame-Options': 'DENY',
    ...headers,
  });
}

// Kinds of log line that a stranger can cause, each written at most once a minute.
const WRONG_CODE = 'cài đặt: mã cài đặt không đúng';
const LOCKED_OUT = 'cài đặt: từ chối vì nhập sai mã quá nhiều lần';
const SERVER_ERROR = 'lỗi khi xử lý';

function readForm(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_FORM_BYTES) {
        parts.push(chunk);
      } else if (size > MAX_DRAIN_BYTES) {
        reject(new RequestError(413, 'form too large'));
        req.destroy();
      } else {
        parts.length = 0;
      }
    });
    req.on('end', () => {
      if (size > MAX_FORM_BYTES) reject(new RequestError(413, 'form too large'));
      else resolve(new URLSearchParams(Buffer.concat(parts).toString('utf8')));
    });
    // A client that goes away mid-form leaves nothing waiting.
    req.on('close', () => reject(new RequestError(400, 'request cut short')));
    req.on('error', reject);
  });
}

// Creates the server (not listening yet). `log` takes one short line; `now` and `schedule`
// (a timer) are replaceable for tests.
function createWebServer({ env, db, log, now = Date.now, schedule = undefined }) {
  const pool = createPool(db);
  const tries = new TryLimiter({ now });
  const refusals = new ThrottledLog(log, schedule ? { schedule } : {});
  const bootstrap = isTrue(env.AUTO_BOOTSTRAP_DB);
  const wizard = isTrue(env.INSTALL_WIZARD);
  const installToken = env.INSTALL_TOKEN || '';
  const shopName = env.SHOP_NAME || 'Quán';

  let schemaReady = !bootstrap;
  let schemaPromise = null;
  let lastDbProblem = null;

  // Creates the schema once (when asked to); retried on the next request after a failure.
  function ensureSchema() {
    if (schemaReady) return Promise.resolve();
    if (!schemaPromise) {
      schemaPromise = (async () => {
        const conn = await pool.getConnection();
        try {
          await createLocalSchema(conn);
          await seed(conn, { menu: isTrue(env.SEED_MENU), demo: isTrue(env.SEED_DEMO) });
        } finally {
          conn.release();
        }
        schemaReady = true;
        log('cơ sở dữ liệu: bảng đã sẵn sàng');
      })().finally(() => {
        schemaPromise = null;
      });
    }
    return schemaPromise;
  }

  // Database ready: schema made (if asked) and a query answered. Logs changes only, as the
  // manager polls /health twice a second while it waits.
  async function dbReady() {
    try {
      await ensureSchema();
      await pool.query('SELECT 1');
      if (lastDbProblem !== null) log('cơ sở dữ liệu: đã kết nối lại');
      lastDbProblem = null;
      return true;
    } catch (err) {
      const text = describeDbError(err, 'cục bộ', db);
      if (text !== lastDbProblem) log(`cơ sở dữ liệu: ${text}`);
      lastDbProblem = text;
      return false;
    }
  }

  async function ownerExists() {
    const [rows] = await pool.query('SELECT 1 FROM owner_account WHERE id = 1');
    return rows.length > 0;
  }

  function setupForm(message, isError) {
    const note = message ? `<p class="msg${isError ? ' err' : ''}">${escapeHtml(message)}</p>` : '';
    return `<h1>Cài đặt lần đầu</h1>
${note}
<p>Tạo tài khoản chủ quán cho ${escapeHtml(shopName)}. Mã cài đặt hiện trong trình quản lý máy chủ.</p>
<form method="post" action="/cai-dat">
<label>Mã cài đặt <input name="install_code" type="password" autocomplete="off" required></label>
<label>Tên đăng nhập <input name="username" autocomplete="username" required></label>
<label>Mật khẩu (ít nhất 8 ký tự) <input name="password" type="password" autocomplete="new-password" required></label>
<button type="submit">Tạo tài khoản</button>
</form>`;
  }

  async function setupGet(res) {
    if (!(await dbReady())) {
      return sendPage(res, 503, 'Cài đặt', '<p class="msg err">Chưa kết nối được cơ sở dữ liệu, hãy thử lại sau.</p>');
    }
    if (await ownerExists()) {
      return sendPage(res, 200, 'Cài đặt', '<h1>Cài đặt lần đầu</h1><p class="msg">Đã có tài khoản chủ quán.</p>');
    }
    return sendPage(res, 200, 'Cài đặt', setupForm());
  }

  async function setupPost(req, res) {
    const form = await readForm(req);
    const client = clientAddress(req);
    if (!(await dbReady())) {
      return sendPage(res, 503, 'Cài đặt', '<p class="msg err">Chưa kết nối được cơ sở dữ liệu, hãy thử lại sau.</p>');
    }
    // From here to the recorded failure nothing waits: tries sent at once are counted one
    // after another and cannot slip past the limit together.
    const waitMs = tries.waitFor(client);
    if (waitMs > 0) {
      const minutes = Math.ceil(waitMs / 60000);
      refusals.line(LOCKED_OUT, `${LOCKED_OUT} (${client})`);
      return sendPage(
        res,
        429,
        'Cài đặt',
        `<p class="msg err">Đã nhập sai mã cài đặt quá nhiều lần; hãy thử lại sau ${minutes} phút.</p>`,
        { 'Retry-After': String(Math.ceil(waitMs / 1000)) },
      );
    }
    if (!secretMatches(form.get('install_code') ?? '', installToken)) {
      tries.fail(client);
      refusals.line(WRONG_CODE, `${WRONG_CODE} (${client})`);
      return sendPage(res, 403, 'Cài đặt', setupForm('Mã cài đặt không đúng.', true));
    }
    const username = (form.get('username') ?? '').trim();
    const password = form.get('password') ?? '';
    const nameLength = [...username].length;
    if (nameLength < 3 || nameLength > 64) {
      return sendPage(res, 400, 'Cài đặt', setupForm('Tên đăng nhập cần từ 3 đến 64 ký tự.', true));
    }
    if ([...password].length < 8 || password.length > 1024) {
      return sendPage(res, 400, 'Cài đặt', setupForm('Mật khẩu cần từ 8 ký tự trở lên.', true));
    }
    const hash = await hashPassword(password);
    try {
      await pool.query('INSERT INTO owner_account (id, username, password_hash) VALUES (1, ?, ?)', [username, hash]);
    } catch (err) {
      if (err.code === 'ER_DUP_ENTRY') {
        return sendPage(res, 409, 'Cài đặt', '<p class="msg err">Đã có tài khoản chủ quán; không tạo thêm tài khoản khác.</p>');
      }
      throw err;
    }
    log('cài đặt: đã tạo tài khoản chủ quán');
    return sendPage(res, 201, 'Cài đặt', `<h1>Cài đặt lần đầu</h1><p class="msg">Đã tạo tài khoản chủ quán "${escapeHtml(username)}".</p>`);
  }

  async function home(res) {
    let publicUrl = null;
    try {
      publicUrl = await getSetting(pool, PUBLIC_URL_KEY);
    } catch {
      // the page shows without it
    }
    if (!checkPublicUrl(publicUrl)) publicUrl = checkPublicUrl(env.PUBLIC_BASE_URL) ? env.PUBLIC_BASE_URL : null;
    const link = publicUrl
      ? `<p>Địa chỉ công khai: <a href="${escapeHtml(publicUrl)}">${escapeHtml(publicUrl)}</a></p>`
      : '';
    const setup = wizard ? '<p><a href="/cai-dat">Cài đặt lần đầu</a></p>' : '';
    return sendPage(res, 200, shopName, `<h1>${escapeHtml(shopName)}</h1>\n<p>Máy chủ bán hàng đang chạy.</p>\n${link}${setup}`);
  }

  async function handle(req, res) {
    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      throw new RequestError(400, 'malformed request target');
    }
    const route = `${req.method} ${url.pathname}`;
    switch (route) {
      case 'GET /health': {
        const ok = await dbReady();
        return send(res, ok ? 200 : 503, 'text/plain; charset=utf-8', ok ? 'ok\n' : 'database unavailable\n', {
          'Cache-Control': 'no-store',
        });
      }
      case 'GET /':
        return home(res);
      case 'GET /cai-dat':
      case 'POST /cai-dat':
        if (!wizard) return sendPage(res, 404, 'Cài đặt', '<p class="msg">Trang cài đặt đã tắt.</p>');
        return req.method === 'GET' ? setupGet(res) : setupPost(req, res);
      default:
        return sendPage(res, 404, 'Không tìm thấy', '<p>Không tìm thấy trang.</p>');
    }
  }

  const server = http.createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (err instanceof RequestError) {
        if (res.headersSent || res.destroyed) return;
        const text = err.status === 413 ? 'Biểu mẫu quá lớn.' : 'Yêu cầu không hợp lệ.';
        sendPage(res, err.status, 'Lỗi', `<p class="msg err">${text}</p>`);
        return;
      }
      refusals.line(SERVER_ERROR, `${SERVER_ERROR} ${req.method} ${req.url.split('?')[0]}: ${describeDbError(err, 'cục bộ', db)}`);
      if (!res.headersSent) sendPage(res, 500, 'Lỗi', '<p class="msg err">Máy chủ gặp lỗi, hãy thử lại.</p>');
      else res.destroy();
    });
  });

  return {
    server,
    ensureSchema,
    dbReady,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      await pool.end();
    },
  };
}

module.exports = { createWebServer };
