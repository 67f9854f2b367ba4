#!/usr/bin/env node
// A stand-in for the ngrok agent (v3) for tests: it accepts the agent's command line,
// prints JSON log lines the way the agent does (keys in alphabetical order, < > & escaped,
// nil errors written as <nil>), and serves GET /api/tunnels on the web_addr of its config
// file. It never reaches the network beyond loopback.
//
// Behaviour, from the environment (inherited from whoever starts it):
//   NGROK_STANDIN_MODE      up (default) | error105 | error334 | error319 | never | exit
//   NGROK_STANDIN_DELAY_MS  time from start to the tunnel (or the error), default 300
//   NGROK_STANDIN_URL       public address to report; default https:// + the --url domain,
//                           else a random name under .ngrok-free.dev
//   NGROK_STANDIN_EXIT_ON_ERROR  1: after an error, exit with code 1 as the agent does when
//                           a command fails; otherwise keep retrying the session every second
//   NGROK_STANDIN_EXIT_CODE exit code of mode "exit", default 1
//   NGROK_STANDIN_ARGS_FILE append the command line received, as one JSON line
//   NGROK_AUTHTOKEN         the authtoken when --authtoken is not given (the agent's own variable)
'use strict';

const fs = require('fs');
const http = require('http');

const env = process.env;
const mode = env.NGROK_STANDIN_MODE || 'up';
const delayMs = Number(env.NGROK_STANDIN_DELAY_MS || 300);
const argv = process.argv.slice(2);

if (env.NGROK_STANDIN_ARGS_FILE) {
  fs.appendFileSync(env.NGROK_STANDIN_ARGS_FILE, JSON.stringify(argv) + '\n');
}

function fatal(text, code = 1) {
  process.stderr.write(`ERROR:  ${text}\n`);
  process.exit(code);
}

// --- command line -----------------------------------------------------------------------
const flagsWithValue = new Set(['config', 'authtoken', 'url', 'domain', 'log', 'log-format', 'log-level']);
const flags = { config: [] };
const positional = [];
for (let i = 0; i < argv.length; i++) {
  const a = argv[i];
  if (!a.startsWith('--')) {
    positional.push(a);
    continue;
  }
  let [name, value] = a.slice(2).split(/=(.*)/s);
  if (!flagsWithValue.has(name)) fatal(`unknown flag: --${name}`);
  if (value === undefined) {
    if (i + 1 >= argv.length) fatal(`flag needs an argument: --${name}`);
    value = argv[++i];
  }
  if (name === 'config') flags.config.push(...value.split(','));
  else flags[name] = value;
}
if (positional[0] !== 'http') fatal(`unknown command "${positional[0] || ''}" for "ngrok"`);
if (positional.length !== 2 || !/^\d+$/.test(positional[1])) fatal('Error: accepts 1 arg(s), received ' + (positional.length - 1));
const upstreamPort = positional[1];

// --- log lines --------------------------------------------------------------------------
const jsonLog = flags['log-format'] === 'json';
const toStdout = flags.log === 'stdout';

function timestamp() {
  const d = new Date();
  const off = -d.getTimezoneOffset();
  const pad = (n, w = 2) => String(Math.abs(n)).padStart(w, '0');
  const local = new Date(d.getTime() + off * 60000).toISOString().slice(0, 23);
  const nanos = pad(Number(process.hrtime.bigint() % 1000000n), 6);
  return `${local}${nanos}${off >= 0 ? '+' : '-'}${pad(Math.trunc(off / 60))}:${pad(off % 60)}`;
}

// Go's encoder: sorted keys, and <, >, & escaped.
function goJson(record) {
  const sorted = {};
  for (const k of Object.keys(record).sort()) sorted[k] = record[k];
  return JSON.stringify(sorted)
    .replace(/</g, '\\u003c')
    .replace(/>/g, '\\u003e')
    .replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028')
    .replace(/\u2029/g, '\\u2029');
}

function log(lvl, msg, fields = {}) {
  if (!toStdout) return;
  const record = { t: timestamp(), lvl, msg, ...fields };
  if (jsonLog) {
    process.stdout.write(goJson(record) + '\n');
  } else {
    const parts = Object.entries(record).map(([k, v]) => `${k}=${typeof v === 'string' && /[\s"]/.test(v) ? JSON.stringify(v) : v}`);
    process.stdout.write(parts.join(' ') + '\n');
  }
}

// --- config files -----------------------------------------------------------------------
let webAddr = '127.0.0.1:4040';
for (const path of flags.config) {
  let text;
  try {
    text = fs.readFileSync(path, 'utf8');
  } catch (e) {
    fatal(`Error reading configuration file '${path}': open ${path}: no such file or directory`);
  }
  log('info', 'open config file', { path, err: '<nil>' });
  const m = text.match(/^\s*web_addr:\s*["']?([^"'\s#]+)/m);
  if (m) webAddr = m[1];
}
// As the agent does: the authtoken comes from --authtoken, else from NGROK_AUTHTOKEN.
if (!flags.authtoken && env.NGROK_AUTHTOKEN) flags.authtoken = env.NGROK_AUTHTOKEN;
if (!flags.authtoken) {
  log('eror', 'failed to auth', {
    obj: 'tunnels.session',
    err: 'Usage of ngrok requires a verified account and authtoken.\n\nSign up for an account: https://dashboard.ngrok.com/signup\r\n\r\nERR_NGROK_4018\r\n',
  });
  fatal('authentication failed: Usage of ngrok requires a verified account and authtoken.\nERROR:  \nERROR:  ERR_NGROK_4018');
}

const domain = flags.url ? flags.url.replace(/^https?:\/\//, '') : flags.domain;
const publicUrl =
  env.NGROK_STANDIN_URL ||
  (domain ? `https://${domain}` : `https://${Math.random().toString(36).slice(2, 10)}-standin.ngrok-free.dev`);

if (mode === 'exit') {
  fatal('failed to start the agent (stand-in told to exit)', Number(env.NGROK_STANDIN_EXIT_CODE || 1));
}

// --- local web API ----------------------------------------------------------------------
let tunnels = [];
const [host, port] = [webAddr.slice(0, webAddr.lastIndexOf(':')), Number(webAddr.slice(webAddr.lastIndexOf(':') + 1))];
const server = http.createServer((req, res) => {
  if (req.method === 'GET' && (req.url === '/api/tunnels' || req.url === '/api/tunnels/')) {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ tunnels, uri: '/api/tunnels' }));
    return;
  }
  res.writeHead(404, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ error_code: 100, status_code: 404, msg: 'Not Found', details: { path: req.url } }));
});
server.on('error', (e) => {
  log('eror', 'failed to start web service', { obj: 'web', addr: webAddr, err: `listen tcp ${webAddr}: bind: address already in use` });
});
server.listen(port, host, () => {
  log('info', 'starting web service', { obj: 'web', addr: webAddr, allow_hosts: [] });
});

setTimeout(() => {
  log('warn', 'failed to check for update', {
    obj: 'updater',
    err: 'Get "https://update.example/check?v=3": dial tcp: lookup update.example: no such host',
  });
}, 20);

// --- the session ------------------------------------------------------------------------
const errors = {
  error105: {
    msg: 'failed to auth',
    err:
      'authentication failed: The authtoken you specified does not look like a proper ngrok tunnel authtoken.\n' +
      `Your authtoken: ${flags.authtoken}\n` +
      'Instructions to install your authtoken are on your ngrok dashboard:\n' +
      'https://dashboard.ngrok.com/get-started/your-authtoken\r\n\r\nERR_NGROK_105\r\n',
  },
  error334: {
    msg: 'failed to start tunnel',
    err:
      `failed to start tunnel: The endpoint '${publicUrl}' is already online. Either\n` +
      '1. stop your existing endpoint first, or\n' +
      '2. start both endpoints with `--pooling-enabled` to load balance between them.\r\n\r\nERR_NGROK_334\r\n',
  },
  error319: {
    msg: 'failed to start tunnel',
    err:
      `failed to start tunnel: You must reserve the domain '${domain || ''}' on your account before you can ` +
      'start an endpoint with it.\nReserve it on your dashboard: https://dashboard.ngrok.com/domains/new\r\n\r\nERR_NGROK_319\r\n',
  },
};

function reportError() {
  const e = errors[mode];
  log('eror', e.msg, { obj: 'tunnels.session', err: e.err });
  log('eror', 'session closing', { obj: 'tunnels.session', err: e.err });
  if (env.NGROK_STANDIN_EXIT_ON_ERROR === '1') {
    log('crit', 'command failed', { err: e.err });
    fatal(e.err.replace(/\r?\n/g, '\nERROR:  '));
  }
  setTimeout(reportError, 1000); // the agent retries the session with a back-off
}

setTimeout(() => {
  if (mode === 'up') {
    log('info', 'client session established', { obj: 'tunnels.session' });
    log('info', 'tunnel session started', { obj: 'tunnels.session' });
    tunnels = [
      {
        name: 'command_line',
        ID: 'c2f1e5b8a1f44b5b8d2e1a7d9c0b3e6f',
        uri: '/api/tunnels/command_line',
        public_url: publicUrl,
        proto: 'https',
        config: { addr: `http://localhost:${upstreamPort}`, inspect: true },
        metrics: { conns: { count: 0, gauge: 0 }, http: { count: 0 } },
      },
    ];
    log('info', 'started tunnel', { obj: 'tunnels', name: 'command_line', addr: `http://localhost:${upstreamPort}`, url: publicUrl });
  } else if (errors[mode]) {
    reportError();
  } else if (mode !== 'never') {
    fatal(`stand-in: unknown NGROK_STANDIN_MODE "${mode}"`);
  }
}, delayMs);

function shutdown() {
  log('info', 'session closing', { obj: 'tunnels.session', err: '<nil>' });
  process.exit(0);
}
process.on('SIGINT', shutdown);
process.on('SIGTERM', shutdown);
