#include "shopservice/sqlite/SqliteSchema.h"

namespace pelvanto::shopservice {
namespace {

// The base schema every store starts from: the tables of schema version 1, without the indexes
// later versions dropped. open() runs it on every file (IF NOT EXISTS leaves a file's tables as
// they are), so that a new store and one an earlier version wrote are brought to the current
// version by the same upgrades. What version 1 really wrote, indexes included, is the upgrade
// test's starting point.
const char* const BaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS shops(
    shop_id INTEGER PRIMARY KEY,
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
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS installations(
    id TEXT PRIMARY KEY,
    team_id INTEGER,
    first_seen TEXT NOT NULL,
    last_seen TEXT NOT NULL,
    message_seen INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS installations_by_first_seen ON installations(first_seen);
CREATE INDEX IF NOT EXISTS installations_by_team ON installations(team_id);
CREATE TABLE IF NOT EXISTS deliveries(
    installation_id TEXT NOT NULL,
    shop_id INTEGER NOT NULL,
    team_id INTEGER,
    delivered_at TEXT NOT NULL,
    day TEXT NOT NULL,
    PRIMARY KEY(installation_id, shop_id)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS meta(
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL);
)sql";

// Version 2: what a fetch probes is keyed by consumer and shop (the installation's deliveries, the
// team's claims), positions remember each walk, shops carry the sequence number of their last
// import and their shuffle number, and the back office's counts are kept as deliveries happen.
// Existing deliveries become the teams' claims and the counts.
const char* const Upgrade2 = R"sql(
ALTER TABLE shops ADD COLUMN seq INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shops ADD COLUMN shuffle INTEGER NOT NULL DEFAULT 0;
UPDATE shops SET shuffle = random() & 2147483647;
DROP INDEX IF EXISTS shops_by_open_date;
CREATE INDEX IF NOT EXISTS shops_by_certified ON shops(open_date, certified_date, open_time, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_entered ON shops(open_date, entered_at, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_rank ON shops(open_date, rank, shop_id);
CREATE INDEX IF NOT EXISTS shops_by_opened ON shops(open_date, open_time, shop_id);
CREATE INDEX shops_by_shuffle ON shops(open_date, shuffle, shop_id);
CREATE INDEX shops_by_seq ON shops(open_date, seq);
CREATE TABLE shop_days(
    day TEXT PRIMARY KEY,
    last_seq INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO shop_days(day, last_seq) SELECT open_date, 0 FROM shops GROUP BY open_date;
CREATE TABLE team_claims(
    team_id INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    PRIMARY KEY(team_id, shop_id)) WITHOUT ROWID;
INSERT OR IGNORE INTO team_claims(team_id, shop_id)
    SELECT team_id, shop_id FROM deliveries WHERE team_id IS NOT NULL ORDER BY team_id, shop_id;
CREATE TABLE positions(
    consumer TEXT NOT NULL,
    sort INTEGER NOT NULL,
    day TEXT NOT NULL,
    filter INTEGER NOT NULL,
    watermark INTEGER NOT NULL,
    done INTEGER NOT NULL,
    text1 TEXT NOT NULL,
    text2 TEXT NOT NULL,
    number INTEGER NOT NULL,
    shop_id INTEGER NOT NULL,
    phase INTEGER NOT NULL,
    PRIMARY KEY(consumer, sort, day, filter)) WITHOUT ROWID;
ALTER TABLE installations ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0;
UPDATE installations SET delivered = (SELECT COUNT(*) FROM deliveries d WHERE d.installation_id = installations.id);
CREATE TABLE delivery_days(
    day TEXT NOT NULL,
    installation_id TEXT NOT NULL,
    shops INTEGER NOT NULL,
    PRIMARY KEY(day, installation_id)) WITHOUT ROWID;
INSERT INTO delivery_days(day, installation_id, shops)
    SELECT day, installation_id, COUNT(*) FROM deliveries GROUP BY day, installation_id;
DROP INDEX IF EXISTS deliveries_by_team;
DROP INDEX IF EXISTS deliveries_by_day;
INSERT OR IGNORE INTO meta(key, value) VALUES('shop_seq', '0');
PRAGMA user_version = 2;
)sql";

} // namespace

bool CreateOrUpgradeTables(SqliteConnection& c)
{
    if (!c.exec(BaseSchema))
        return false;
    long long version = -1;
    {
        // Finished before the upgrade runs: an open statement would hold it up.
        SqliteConnection::Query q = c.query("PRAGMA user_version");
        version = q.next() ? q.integer(0) : -1;
    }
    if (version < 0)
        return false;
    return version >= 2 || c.exec(Upgrade2);
}

} // namespace pelvanto::shopservice
