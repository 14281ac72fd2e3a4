/*
 * Creates the store's tables and brings their data to schema version 2, with the version kept as
 * text in the meta table. The base script runs at each call and the upgrade script only when the
 * recorded version is not "2", so a new store and a version 1 store take the same path. The
 * upgrade adds columns before the indexes that use them, fills the new tables from shops and
 * deliveries, and records the version last.
 */
#include "shopservice/postgres/PostgresSchema.h"

#include <string>

namespace pelvanto::shopservice {
namespace {

// The base schema every store starts from: the tables of schema version 1. open() runs it on
// every database (IF NOT EXISTS leaves existing tables as they are), and Upgrade2 brings a new
// store and one an earlier version wrote to the current version alike. What version 1 really
// wrote, indexes included, is the upgrade test's starting point.
const char* const BaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS shops(
    shop_id BIGINT PRIMARY KEY,
    nick TEXT NOT NULL,
    shop_name TEXT NOT NULL DEFAULT '',
    certified_date TEXT NOT NULL,
    open_time TEXT NOT NULL,
    open_date TEXT NOT NULL,
    online INTEGER NOT NULL DEFAULT 0,
    item_count INTEGER NOT NULL DEFAULT 0,
    baby_id TEXT NOT NULL DEFAULT '',
    guaranteed INTEGER NOT NULL DEFAULT 0,
    guarantee_text TEXT NOT NULL DEFAULT '',
    credit TEXT NOT NULL DEFAULT '0',
    entered_at TEXT NOT NULL,
    rank INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS teams(
    id BIGSERIAL PRIMARY KEY,
    name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS installations(
    id TEXT PRIMARY KEY,
    team_id BIGINT,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    message_seen BIGINT NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS installations_by_first_seen ON installations(first_seen);
CREATE INDEX IF NOT EXISTS installations_by_team ON installations(team_id);
CREATE TABLE IF NOT EXISTS deliveries(
    installation_id TEXT NOT NULL,
    shop_id BIGINT NOT NULL,
    team_id BIGINT,
    delivered_at TEXT NOT NULL,
    day TEXT NOT NULL,
    PRIMARY KEY(installation_id, shop_id));
CREATE TABLE IF NOT EXISTS meta(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
)sql";

// Version 2 (see SqliteShopStore.cpp): claims keyed by consumer and shop, walk positions, shop
// sequence and shuffle numbers, counts kept for the back office.
const char* const Upgrade2 = R"sql(
ALTER TABLE shops ADD COLUMN IF NOT EXISTS seq BIGINT NOT NULL DEFAULT 0;
ALTER TABLE shops ADD COLUMN IF NOT EXISTS shuffle BIGINT NOT NULL DEFAULT 0;
UPDATE shops SET shuffle = floor(random() * 2147483648)::bigint;
CREATE INDEX IF NOT EXISTS shops_by_certified ON shops(open_date, certified_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_entered ON shops(open_date, entered_at, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_rank ON shops(open_date, rank, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_opened ON shops(open_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_shuffle ON shops(open_date, shuffle, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_seq ON shops(open_date, seq);
CREATE TABLE IF NOT EXISTS shop_days(
    day TEXT PRIMARY KEY,
    last_seq BIGINT NOT NULL);
INSERT INTO shop_days(day, last_seq) SELECT open_date, 0 FROM shops GROUP BY open_date ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS team_claims(
    team_id BIGINT NOT NULL,
    shop_id BIGINT NOT NULL,
    PRIMARY KEY(team_id, shop_id));
INSERT INTO team_claims(team_id, shop_id)
    SELECT DISTINCT team_id, shop_id FROM deliveries WHERE team_id IS NOT NULL ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS positions(
    consumer TEXT NOT NULL,
    sort INTEGER NOT NULL,
    day TEXT NOT NULL,
    filter INTEGER NOT NULL,
    watermark BIGINT NOT NULL,
    done BOOLEAN NOT NULL,
    text1 TEXT NOT NULL,
    text2 TEXT NOT NULL,
    number BIGINT NOT NULL,
    shop_id BIGINT NOT NULL,
    phase INTEGER NOT NULL,
    PRIMARY KEY(consumer, sort, day, filter));
ALTER TABLE installations ADD COLUMN IF NOT EXISTS delivered BIGINT NOT NULL DEFAULT 0;
UPDATE installations i SET delivered = c.n
    FROM (SELECT installation_id, COUNT(*) AS n FROM deliveries GROUP BY installation_id) c
    WHERE c.installation_id = i.id;
CREATE TABLE IF NOT EXISTS delivery_days(
    day TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    shops BIGINT NOT NULL,
    PRIMARY KEY(day, installation_id));
INSERT INTO delivery_days(day, installation_id, shops)
    SELECT day, installation_id, COUNT(*) FROM deliveries GROUP BY day, installation_id ON CONFLICT DO NOTHING;
DROP INDEX IF EXISTS deliveries_by_team;
DROP INDEX IF EXISTS deliveries_by_day;
INSERT INTO meta(key, value) VALUES('shop_seq', '0') ON CONFLICT DO NOTHING;
INSERT INTO meta(key, value) VALUES('schema_version', '2') ON CONFLICT(key) DO UPDATE SET value = excluded.value;
)sql";

} // namespace

// Runs entirely inside the caller's transaction and does not commit. PostgreSQL's DDL is
// transactional, so when a statement fails, or the caller never commits, tables, copied data and
// version number all roll back together. PostgresShopStore::open takes an advisory lock in the
// same transaction first, which keeps a second instance from reading the version until the first
// has finished.
void CreateOrUpgradeTables(pqxx::work& t)
{
    // Must come first: the upgrade alters shops and installations and reads deliveries, and the
    // version query needs meta to exist, since an error there would abort the whole transaction.
    t.exec(BaseSchema);
    // A store that has just been created has no such row, so the result is empty, and it must be
    // tested before version[0][0] is read.
    const pqxx::result version = t.exec("SELECT value FROM meta WHERE key = 'schema_version'");
    // A store at "2" must skip the upgrade: its UPDATE of shops would draw a new shuffle number
    // for every shop, changing the order that walks by shuffle follow. On a new store the copying
    // statements find no rows. The upgrade also adds the shop_seq row at '0', which importShops
    // needs because take_seq must return exactly one row: a first batch of 3 shops raises it to 3
    // and numbers them 1, 2 and 3, above the 0 that shops already stored have.
    if (version.empty() || version[0][0].as<std::string>() != "2")
        t.exec(Upgrade2);
}

} // namespace pelvanto::shopservice
