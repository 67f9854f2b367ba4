'use strict';
// The web server's tables. Created at start when AUTO_BOOTSTRAP_DB is "true" (and by the
// synchronisation script when a local table is missing); every statement is idempotent.
//
// The shop's tables (products, orders, order_lines) are the ones the cloud synchronisation
// copies. Each has a numeric primary key and updated_at with millisecond precision. Every
// insert, update and delete on them is recorded by triggers in sync_outbox (one row per
// changed key, the latest operation wins), which is how a push finds what changed,
// deletions included. See docs/cloud-sync.md.

const TABLE_OPTIONS = 'ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci';
const CREATED_AT = 'created_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)';
const UPDATED_AT =
  'updated_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3) ON UPDATE CURRENT_TIMESTAMP(3)';

// Synchronised tables, in the order a push or pull copies them. Names and columns are
// fixed here: nothing from outside ever becomes an identifier in a statement.
const SYNC_TABLES = [
  {
    name: 'products',
    columns: ['id', 'name', 'price', 'active', 'created_at', 'updated_at'],
    ddl: `CREATE TABLE IF NOT EXISTS products (
      id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
      name VARCHAR(200) NOT NULL,
      price DECIMAL(12,2) NOT NULL DEFAULT 0,
      active TINYINT(1) NOT NULL DEFAULT 1,
      ${CREATED_AT},
      ${UPDATED_AT},
      PRIMARY KEY (id),
      KEY products_updated_at (updated_at)
    ) ${TABLE_OPTIONS}`,
  },
  {
    name: 'orders',
    columns: ['id', 'code', 'status', 'total', 'note', 'created_at', 'updated_at'],
    ddl: `CREATE TABLE IF NOT EXISTS orders (
      id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
      code VARCHAR(32) NOT NULL,
      status VARCHAR(16) NOT NULL DEFAULT 'open',
      total DECIMAL(14,2) NOT NULL DEFAULT 0,
      note VARCHAR(500) NULL,
      ${CREATED_AT},
      ${UPDATED_AT},
      PRIMARY KEY (id),
      KEY orders_code (code),
      KEY orders_updated_at (updated_at)
    ) ${TABLE_OPTIONS}`,
  },
  {
    // No foreign key to orders: the synchronisation copies tables one by one, and the
    // application deletes an order's lines itself (a cascade would not fire the triggers).
    name: 'order_lines',
    columns: ['id', 'order_id', 'product_id', 'product_name', 'quantity', 'unit_price', 'created_at', 'updated_at'],
    ddl: `CREATE TABLE IF NOT EXISTS order_lines (
      id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
      order_id BIGINT UNSIGNED NOT NULL,
      product_id BIGINT UNSIGNED NULL,
      product_name VARCHAR(200) NOT NULL,
      quantity INT NOT NULL DEFAULT 1,
      unit_price DECIMAL(12,2) NOT NULL DEFAULT 0,
      ${CREATED_AT},
      ${UPDATED_AT},
      PRIMARY KEY (id),
      KEY order_lines_order (order_id),
      KEY order_lines_updated_at (updated_at)
    ) ${TABLE_OPTIONS}`,
  },
];

const APP_SETTINGS_DDL = `CREATE TABLE IF NOT EXISTS app_settings (
    setting_key VARCHAR(64) NOT NULL,
    setting_value TEXT NULL,
    ${UPDATED_AT},
    PRIMARY KEY (setting_key)
  ) ${TABLE_OPTIONS}`;

const APP_TABLES = [
  // One owner per installation: the key is always 1, so a second owner is a duplicate key.
  `CREATE TABLE IF NOT EXISTS owner_account (
    id TINYINT UNSIGNED NOT NULL,
    username VARCHAR(64) NOT NULL,
    password_hash VARCHAR(255) NOT NULL,
    ${CREATED_AT},
    ${UPDATED_AT},
    PRIMARY KEY (id),
    CONSTRAINT owner_account_single CHECK (id = 1)
  ) ${TABLE_OPTIONS}`,
  APP_SETTINGS_DDL,
];

const SYNC_BOOKKEEPING = [
  `CREATE TABLE IF NOT EXISTS sync_outbox (
    table_name VARCHAR(64) NOT NULL,
    row_id BIGINT UNSIGNED NOT NULL,
    op ENUM('upsert','delete') NOT NULL,
    version BIGINT UNSIGNED NOT NULL DEFAULT 1,
    ${UPDATED_AT},
    PRIMARY KEY (table_name, row_id)
  ) ${TABLE_OPTIONS}`,
  `CREATE TABLE IF NOT EXISTS sync_state (
    state_key VARCHAR(64) NOT NULL,
    state_value TEXT NULL,
    ${UPDATED_AT},
    PRIMARY KEY (state_key)
  ) ${TABLE_OPTIONS}`,
];

// In the cloud: which installation writes it (one row, key 1). A push from any other
// installation is refused, so a fresh or second installation cannot overwrite the shop's
// data by key; "pull --full" hands the cloud to the installation that pulled.
const WRITER_TABLE = 'sync_writer';
const WRITER_DDL = `CREATE TABLE IF NOT EXISTS sync_writer (
    id TINYINT UNSIGNED NOT NULL,
    install_id VARCHAR(64) NOT NULL,
    claimed_at DATETIME(3) NOT NULL,
    PRIMARY KEY (id),
    CONSTRAINT sync_writer_single CHECK (id = 1)
  ) ${TABLE_OPTIONS}`;

function outboxRecord(table, idExpr, op) {
  return `INSERT INTO sync_outbox (table_name, row_id, op) VALUES ('${table}', ${idExpr}, '${op}')
        ON DUPLICATE KEY UPDATE op = '${op}', version = version + 1;`;
}

function triggerStatements(table) {
  return [
    `CREATE TRIGGER IF NOT EXISTS ${table}_sync_ai AFTER INSERT ON ${table} FOR EACH ROW
    BEGIN
      ${outboxRecord(table, 'NEW.id', 'upsert')}
    END`,
    `CREATE TRIGGER IF NOT EXISTS ${table}_sync_au AFTER UPDATE ON ${table} FOR EACH ROW
    BEGIN
      IF OLD.id <> NEW.id THEN
        ${outboxRecord(table, 'OLD.id', 'delete')}
      END IF;
      ${outboxRecord(table, 'NEW.id', 'upsert')}
    END`,
    `CREATE TRIGGER IF NOT EXISTS ${table}_sync_ad AFTER DELETE ON ${table} FOR EACH ROW
    BEGIN
      ${outboxRecord(table, 'OLD.id', 'delete')}
    END`,
  ];
}

// The whole local schema (MariaDB): application tables, shop tables, bookkeeping, triggers.
async function createLocalSchema(conn) {
  for (const sql of APP_TABLES) await conn.query(sql);
  for (const t of SYNC_TABLES) await conn.query(t.ddl);
  for (const sql of SYNC_BOOKKEEPING) await conn.query(sql);
  for (const t of SYNC_TABLES) {
    for (const sql of triggerStatements(t.name)) await conn.query(sql);
  }
}

// The cloud holds the shop's tables (plain MySQL DDL, no triggers) and its writer's record.
async function createCloudSchema(conn) {
  for (const t of SYNC_TABLES) await conn.query(t.ddl);
  await conn.query(WRITER_DDL);
}

function cloudTableNames() {
  return [...SYNC_TABLES.map((t) => t.name), WRITER_TABLE];
}

// Names of the given tables that the connection's current database lacks.
async function missingTables(conn, names) {
  const [rows] = await conn.query(
    'SELECT TABLE_NAME AS name FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN (?)',
    [names],
  );
  const present = new Set(rows.map((r) => r.name));
  return names.filter((n) => !present.has(n));
}

function localTableNames() {
  return [...SYNC_TABLES.map((t) => t.name), 'owner_account', 'app_settings', 'sync_outbox', 'sync_state'];
}

// A few rows for a demonstration install; only when asked for and only into empty tables.
async function seed(conn, { menu, demo }) {
  if (menu) {
    const [[{ n }]] = await conn.query('SELECT COUNT(*) AS n FROM products');
    if (Number(n) === 0) {
      await conn.query('INSERT INTO products (name, price) VALUES ?', [
        [
          ['Cà phê đen', '20000.00'],
          ['Cà phê sữa', '25000.00'],
          ['Trà đào', '30000.00'],
        ],
      ]);
    }
  }
  if (demo) {
    const [[{ n }]] = await conn.query('SELECT COUNT(*) AS n FROM orders');
    if (Number(n) === 0) {
      const [res] = await conn.query("INSERT INTO orders (code, status, total) VALUES ('DEMO-1', 'paid', 45000)");
      await conn.query('INSERT INTO order_lines (order_id, product_name, quantity, unit_price) VALUES ?', [
        [
          [res.insertId, 'Cà phê đen', 1, '20000.00'],
          [res.insertId, 'Cà phê sữa', 1, '25000.00'],
        ],
      ]);
    }
  }
}

module.exports = {
  SYNC_TABLES,
  APP_SETTINGS_DDL,
  WRITER_TABLE,
  createLocalSchema,
  createCloudSchema,
  cloudTableNames,
  missingTables,
  localTableNames,
  seed,
};
