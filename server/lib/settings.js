'use strict';
// The web application's own settings (key/value rows in app_settings).
const { APP_SETTINGS_DDL } = require('./schema');

const PUBLIC_URL_KEY = 'public_base_url';

async function ensureSettingsTable(conn) {
  await conn.query(APP_SETTINGS_DDL);
}

async function getSetting(conn, key) {
  const [rows] = await conn.query('SELECT setting_value FROM app_settings WHERE setting_key = ?', [key]);
  return rows.length > 0 ? rows[0].setting_value : null;
}

async function setSetting(conn, key, value) {
  await conn.query(
    'INSERT INTO app_settings (setting_key, setting_value) VALUES (?, ?) ON DUPLICATE KEY UPDATE setting_value = VALUES(setting_value)',
    [key, value],
  );
}

// An address the public may use: https, a host name, nothing hidden in it.
function checkPublicUrl(text) {
  if (typeof text !== 'string' || text.length === 0 || text.length > 2048) return false;
  let url;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  return url.protocol === 'https:' && url.hostname !== '' && url.username === '' && url.password === '';
}

module.exports = { PUBLIC_URL_KEY, ensureSettingsTable, getSetting, setSetting, checkPublicUrl };
