'use strict';
// What keeps the public face of the web server (reachable from the internet through the
// tunnel) from being tried freely or flooding the manager's log.
const net = require('node:net');

function isLoopback(address) {
  if (net.isIPv4(address)) return address.startsWith('127.');
  return address === '::1' || address.startsWith('::ffff:127.');
}

// The address a request comes from. The tunnel agent connects from this machine and names
// the real client in X-Forwarded-For, appending it to whatever the client sent: only the
// last entry is the agent's own, and the header is believed only on a loopback connection.
function clientAddress(req) {
  const peer = req.socket.remoteAddress || '';
  const forwarded = req.headers['x-forwarded-for'];
  if (isLoopback(peer) && typeof forwarded === 'string') {
    const last = forwarded.split(',').pop().trim();
    if (last) return last;
  }
  return peer;
}

// At most `limit` failed tries per client address in a window that starts at its first
// failure; past that the address waits until the window ends. Remembers at most
// `maxClients` addresses (the oldest is forgotten first).
class TryLimiter {
  constructor({ limit = 5, windowMs = 15 * 60 * 1000, maxClients = 10000, now = Date.now } = {}) {
    this.limit = limit;
    this.windowMs = windowMs;
    this.maxClients = maxClients;
    this.now = now;
    this.clients = new Map(); // address -> { since, failures }, oldest first
  }

  _current(address) {
    const entry = this.clients.get(address);
    if (entry && this.now() - entry.since >= this.windowMs) {
      this.clients.delete(address);
      return null;
    }
    return entry || null;
  }

  // Milliseconds the address must still wait; 0 when it may try.
  waitFor(address) {
    const entry = this._current(address);
    if (!entry || entry.failures < this.limit) return 0;
    return entry.since + this.windowMs - this.now();
  }

  fail(address) {
    const entry = this._current(address);
    if (entry) {
      entry.failures += 1;
      return;
    }
    if (this.clients.size >= this.maxClients) this.clients.delete(this.clients.keys().next().value);
    this.clients.set(address, { since: this.now(), failures: 1 });
  }
}

// Log lines about refused requests: at most one line per kind per period. The first is
// written at once; what follows within the period is counted and said in one line when
// the period ends.
class ThrottledLog {
  constructor(log, { periodMs = 60 * 1000, schedule = (fn, ms) => setTimeout(fn, ms).unref() } = {}) {
    this.log = log;
    this.periodMs = periodMs;
    this.schedule = schedule;
    this.kinds = new Map(); // kind -> number of lines left out in the current period
  }

  line(kind, text) {
    if (this.kinds.has(kind)) {
      this.kinds.set(kind, this.kinds.get(kind) + 1);
      return;
    }
    this.log(text);
    this._open(kind);
  }

  _open(kind) {
    this.kinds.set(kind, 0);
    this.schedule(() => this._close(kind), this.periodMs);
  }

  _close(kind) {
    const left = this.kinds.get(kind);
    this.kinds.delete(kind);
    if (left > 0) {
      this.log(`${kind}: thêm ${left} lần nữa trong ${Math.round(this.periodMs / 1000)} giây qua (không ghi từng lần)`);
      this._open(kind);
    }
  }
}

module.exports = { clientAddress, TryLimiter, ThrottledLog };
