'use strict';
// The status file of the background synchronisation: one JSON object
//   { "state": "idle" | "ok" | "offline" | "failed", "lastOkAt": ISO time | null, "error": text | null,
//     "encrypted": true | false | null }
// written whole through a temporary file and a rename, so a reader never sees half of it.
const fs = require('node:fs');
const path = require('node:path');

function readStatus(file) {
  try {
    const value = JSON.parse(fs.readFileSync(file, 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function pause(ms) {
  Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
}

function writeStatus(file, status) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = `${file}.${process.pid}.tmp`;
  const fd = fs.openSync(tmp, 'w', 0o644);
  try {
    fs.writeSync(fd, `${JSON.stringify(status, null, 2)}\n`);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  // On Windows the rename fails while a reader has the file open; the manager reads it
  // whole in an instant, so a few short retries are enough.
  for (let attempt = 1; ; attempt += 1) {
    try {
      fs.renameSync(tmp, file);
      return;
    } catch (err) {
      if (attempt >= 5 || !['EPERM', 'EACCES', 'EBUSY'].includes(err.code)) {
        fs.rmSync(tmp, { force: true });
        throw err;
      }
      pause(50);
    }
  }
}

module.exports = { readStatus, writeStatus };
