'use strict';
// The web server's background synchronisation: a push every CLOUD_SYNC_MINUTES minutes,
// its outcome written to CLOUD_SYNC_STATUS_FILE. Runs follow each other (the next one is
// scheduled when the previous one has ended) and share the lock of every other run.
const { cloudDbConfig, localDbConfig, installIdOf } = require('./config');
const { runSync, formatResult, UNENCRYPTED_NOTE } = require('./sync');
const { readStatus, writeStatus } = require('./sync-status');

const DEFAULT_MINUTES = 5;
const MAX_TIMER_MS = 2 ** 31 - 1;
// The first run comes soon after start, so the operator does not wait a whole interval
// for a status after (re)starting the web server.
const FIRST_RUN_DELAY_MS = 15 * 1000;

function intervalMs(env) {
  // CLOUD_SYNC_INTERVAL_MS exists for tests only: it overrides the minutes.
  const testMs = Number.parseInt(env.CLOUD_SYNC_INTERVAL_MS, 10);
  if (testMs > 0) return Math.min(testMs, MAX_TIMER_MS);
  const minutes = Number.parseInt(env.CLOUD_SYNC_MINUTES, 10);
  // setTimeout fires at once for more than 2^31-1 ms (about 24 days); stay below that.
  return Math.min((minutes >= 1 ? minutes : DEFAULT_MINUTES) * 60 * 1000, MAX_TIMER_MS);
}

// Starts the loop; answers an object with stop(). `log` takes one short line.
function startBackgroundSync({ env = process.env, log, run = runSync, now = () => new Date() }) {
  const statusFile = env.CLOUD_SYNC_STATUS_FILE || '';
  const every = intervalMs(env);
  const previous = statusFile ? readStatus(statusFile) : null;
  let lastOkAt = previous && typeof previous.lastOkAt === 'string' ? previous.lastOkAt : null;
  // Whether the last turn's cloud connection was encrypted; null when it made none.
  let encrypted = null;
  let warnedPlain = false;
  let timer = null;
  let stopped = false;

  const save = (state, error) => {
    if (!statusFile) return;
    try {
      writeStatus(statusFile, { state, lastOkAt, error, encrypted });
    } catch (err) {
      log(`[đồng bộ nền] không ghi được tệp trạng thái: ${err.message}`);
    }
  };

  // The warning about a plain connection is logged once, and again only after an
  // encrypted connection in between, not at every turn.
  const noteEncryption = (value) => {
    encrypted = typeof value === 'boolean' ? value : null;
    if (encrypted === false && !warnedPlain) log(`[đồng bộ nền] ${UNENCRYPTED_NOTE}`);
    if (encrypted !== null) warnedPlain = !encrypted;
  };

  const tick = async () => {
    timer = null;
    const cloud = cloudDbConfig(env);
    if (!cloud.config) {
      encrypted = null;
      save('failed', cloud.problem);
      log(`[đồng bộ nền] lỗi: ${cloud.problem}`);
    } else {
      try {
        const result = await run({
          mode: 'push',
          local: localDbConfig(env),
          cloud: cloud.config,
          installId: installIdOf(env),
        });
        noteEncryption(result.encrypted);
        lastOkAt = now().toISOString();
        save('ok', null);
        log(`[đồng bộ nền] ${formatResult(result).at(-1)}`);
      } catch (err) {
        const message = err && err.message ? err.message : String(err);
        noteEncryption(err && err.encrypted);
        if (err && err.kind === 'busy') {
          // Another run is copying right now; its outcome stands, this turn is skipped.
          log(`[đồng bộ nền] bỏ qua lượt này: ${message}`);
        } else {
          save(err && err.kind === 'offline' ? 'offline' : 'failed', message);
          log(`[đồng bộ nền] lỗi: ${message}`);
        }
      }
    }
    if (!stopped) timer = setTimeout(tick, every).unref();
  };

  save('idle', null);
  const period = every >= 60000 ? `${Math.round(every / 60000)} phút` : `${Math.round(every / 1000)} giây`;
  log(`[đồng bộ nền] bật, mỗi ${period} một lượt`);
  timer = setTimeout(tick, Math.min(every, FIRST_RUN_DELAY_MS)).unref();

  return {
    stop() {
      stopped = true;
      if (timer) clearTimeout(timer);
    },
  };
}

module.exports = { startBackgroundSync, intervalMs };
