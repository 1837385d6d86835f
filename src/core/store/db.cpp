#include "core/store/db.h"

#include <QDir>
#include <QFileInfo>

#include <sqlite3.h>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const char* const SCHEMA = R"sql(PRAGMA foreign_keys=ON;
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS email_accounts(
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL,
  provider TEXT NOT NULL DEFAULT 'Mail.ru',
  email TEXT NOT NULL,
  sender_name TEXT NOT NULL DEFAULT '',
  username TEXT NOT NULL,
  host TEXT NOT NULL,
  port INTEGER NOT NULL,
  security TEXT NOT NULL DEFAULT 'SSL',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  auth TEXT NOT NULL DEFAULT 'password',
  plain_login_allowed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS templates(
  id INTEGER PRIMARY KEY,
  name TEXT UNIQUE NOT NULL,
  subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  is_html INTEGER NOT NULL DEFAULT 0,
  attachments TEXT NOT NULL DEFAULT '[]',
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS campaigns(
  id INTEGER PRIMARY KEY,
  subject TEXT NOT NULL,
  body TEXT NOT NULL,
  is_html INTEGER NOT NULL,
  sender_email TEXT NOT NULL,
  sender_name TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '[]',
  fallbacks TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'draft',
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
  started_at TEXT,
  finished_at TEXT,
  account_id INTEGER
);
CREATE TABLE IF NOT EXISTS campaign_recipients(
  id INTEGER PRIMARY KEY,
  campaign_id INTEGER NOT NULL REFERENCES campaigns(id) ON DELETE CASCADE,
  email TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  first_name TEXT NOT NULL DEFAULT '',
  last_name TEXT NOT NULL DEFAULT '',
  company TEXT NOT NULL DEFAULT '',
  extra TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'pending',
  attempts INTEGER NOT NULL DEFAULT 0,
  sent_at TEXT,
  error TEXT NOT NULL DEFAULT '',
  UNIQUE(campaign_id, email)
);
CREATE INDEX IF NOT EXISTS idx_cr_campaign_status ON campaign_recipients(campaign_id, status);
)sql";

namespace {

// --- Stop list and campaign history: added for databases of earlier releases as well. ---
// Addresses ("name@example.ru") and whole domains ("@example.ru"), lower-cased, that never get a letter.
const char* const STOP_LIST_SCHEMA = R"sql(CREATE TABLE IF NOT EXISTS stop_list(
  id INTEGER PRIMARY KEY,
  entry TEXT UNIQUE NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  added_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";
// --- end of the stop list and campaign history group ---

// Campaigns stored before they recorded their account: the one account with their sender address
// sent them; where none or several have it, which one did is not known.
const QString ACCOUNT_BY_SENDER =
    u"UPDATE campaigns SET account_id=(SELECT id FROM email_accounts a WHERE a.email=campaigns.sender_email) "
    u"WHERE account_id IS NULL AND (SELECT COUNT(*) FROM email_accounts a WHERE a.email=campaigns.sender_email)=1"_s;

struct StatementFinalize
{
    void operator()(sqlite3_stmt* statement) const
    {
        sqlite3_finalize(statement);
    }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

void bind_all(sqlite3* db, sqlite3_stmt* raw, const QVariantList& params)
{
    for (int i = 0; i < params.size(); ++i) {
        const QVariant& param = params[i];
        const int slot = i + 1;
        int rc = SQLITE_OK;
        switch (param.typeId()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            rc = sqlite3_bind_null(raw, slot);
            break;
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            rc = sqlite3_bind_int64(raw, slot, param.toLongLong());
            break;
        case QMetaType::Double:
            rc = sqlite3_bind_double(raw, slot, param.toDouble());
            break;
        case QMetaType::QByteArray: {
            const QByteArray bytes = param.toByteArray();
            rc = sqlite3_bind_blob64(raw, slot, bytes.constData(), sqlite3_uint64(bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            const QByteArray text = param.toString().toUtf8();
            rc = sqlite3_bind_text64(raw, slot, text.constData(), sqlite3_uint64(text.size()), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
            break;
        }
        }
        check_sqlite(db, rc);
    }
}

Statement prepare(sqlite3* db, const QString& sql, const QVariantList& params)
{
    const QByteArray utf8 = sql.toUtf8();
    sqlite3_stmt* raw = nullptr;
    check_sqlite(db, sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &raw, nullptr));
    Statement statement(raw);
    bind_all(db, raw, params);
    return statement;
}

QVariant column_value(sqlite3_stmt* statement, int column)
{
    switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER:
        return QVariant::fromValue(qint64(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT:
        return sqlite3_column_double(statement, column);
    case SQLITE_BLOB:
        return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                          sqlite3_column_bytes(statement, column));
    case SQLITE_NULL:
        return {};
    default:
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)),
                                 sqlite3_column_bytes(statement, column));
    }
}

std::vector<Row> collect(sqlite3* db, sqlite3_stmt* statement, bool first_only)
{
    const int count = sqlite3_column_count(statement);
    QStringList names;
    for (int i = 0; i < count; ++i)
        names.append(QString::fromUtf8(sqlite3_column_name(statement, i)));
    const auto shared_names = std::make_shared<const QStringList>(std::move(names));

    std::vector<Row> rows;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        QVariantList values;
        values.reserve(count);
        for (int i = 0; i < count; ++i)
            values.append(column_value(statement, i));
        rows.emplace_back(shared_names, std::move(values));
        if (first_only)
            return rows;
    }
    check_sqlite(db, rc);
    return rows;
}

// Rolls the transaction back unless it was committed, so that an error leaves no half batch. Inside
// a transaction already open on the connection it joins that one: the outer one commits or rolls back.
class Transaction final
{
public:
    explicit Transaction(sqlite3* db) : db(db), outermost(sqlite3_get_autocommit(db) != 0)
    {
        // IMMEDIATE takes the write lock up front: a deferred transaction that reads first can
        // fail with SQLITE_BUSY at its first write despite the busy time-out.
        if (outermost)
            check_sqlite(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    }
    ~Transaction()
    {
        if (outermost && !committed)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Q_DISABLE_COPY_MOVE(Transaction)

    void commit()
    {
        if (outermost)
            check_sqlite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
        committed = true;
    }

private:
    sqlite3* db;
    const bool outermost;
    bool committed = false;
};

} // namespace

DatabaseError::DatabaseError(const QString& message, int code)
    : Error(u"Ошибка базы данных: "_s + message), engine_code(code), engine_message(message)
{
}

int DatabaseError::code() const
{
    return engine_code;
}

const QString& DatabaseError::message() const
{
    return engine_message;
}

void check_sqlite(sqlite3* db, int rc)
{
    if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW)
        return;
    const char* message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw DatabaseError(QString::fromUtf8(message), db ? sqlite3_extended_errcode(db) : rc);
}

void SqliteClose::operator()(sqlite3* handle) const
{
    sqlite3_close_v2(handle);
}

Row::Row(std::shared_ptr<const QStringList> names, QVariantList values)
    : column_names(std::move(names)), values(std::move(values))
{
}

int Row::index_of(QStringView name) const
{
    const auto index = column_names->indexOf(name);
    if (index < 0)
        throw DatabaseError(u"no such column: "_s + name, SQLITE_ERROR);
    return int(index);
}

QVariant Row::value(int index) const
{
    return values.value(index);
}

QVariant Row::value(QStringView name) const
{
    return values.value(index_of(name));
}

QString Row::text(QStringView name) const
{
    return value(name).toString();
}

qint64 Row::integer(QStringView name) const
{
    return value(name).toLongLong();
}

bool Row::is_null(QStringView name) const
{
    return value(name).isNull();
}

int Row::size() const
{
    return int(values.size());
}

const QStringList& Row::names() const
{
    return *column_names;
}

Database::Database(const QString& path) : file_path(path)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder))
        throw DatabaseError(u"не удалось создать папку "_s + QDir::toNativeSeparators(folder), SQLITE_CANTOPEN);
    run_script(connection(), SCHEMA);
    add_missing_column(u"campaign_recipients"_s, u"extra"_s, u"TEXT NOT NULL DEFAULT '{}'"_s);
    // How the account logs in: "password", or "oauth" for a sign-in with its provider.
    add_missing_column(u"email_accounts"_s, u"auth"_s, u"TEXT NOT NULL DEFAULT 'password'"_s);
    // 1 once the user agreed that this account's login may go to its server unencrypted.
    add_missing_column(u"email_accounts"_s, u"plain_login_allowed"_s, u"INTEGER NOT NULL DEFAULT 0"_s);
    // The account a campaign is sent through; no foreign key, so that a deleted account leaves its
    // campaigns knowing they cannot be continued through another one.
    if (add_missing_column(u"campaigns"_s, u"account_id"_s, u"INTEGER"_s))
        execute(ACCOUNT_BY_SENDER);
    // The texts a template puts in for empty placeholders, as a JSON object; NULL in templates saved
    // before they kept any, which leave the composer's texts as they are.
    add_missing_column(u"templates"_s, u"fallbacks"_s, u"TEXT"_s);

    // The mailbox read back over IMAP. The account's IMAP server (an empty host: the one its provider
    // or its SMTP host implies) and whether accepted letters are copied to its "Sent" folder.
    add_missing_column(u"email_accounts"_s, u"imap_host"_s, u"TEXT NOT NULL DEFAULT ''"_s);
    add_missing_column(u"email_accounts"_s, u"imap_port"_s, u"INTEGER NOT NULL DEFAULT 993"_s);
    add_missing_column(u"email_accounts"_s, u"imap_security"_s, u"TEXT NOT NULL DEFAULT 'SSL'"_s);
    add_missing_column(u"email_accounts"_s, u"save_sent_copies"_s, u"INTEGER NOT NULL DEFAULT 1"_s);
    // Per recipient: the Message-ID of the letter sent, which answers refer to, and the last answer
    // read: its kind ("bounce", "delayed", "auto_reply", "unsubscribe", "reply"), its date and at
    // most 200 characters of its text; never the message itself.
    add_missing_column(u"campaign_recipients"_s, u"message_id"_s, u"TEXT NOT NULL DEFAULT ''"_s);
    add_missing_column(u"campaign_recipients"_s, u"answer_kind"_s, u"TEXT NOT NULL DEFAULT ''"_s);
    add_missing_column(u"campaign_recipients"_s, u"answer_at"_s, u"TEXT NOT NULL DEFAULT ''"_s);
    add_missing_column(u"campaign_recipients"_s, u"answer_text"_s, u"TEXT NOT NULL DEFAULT ''"_s);
    // When each campaign's last letter left, asked every quarter of an hour by the check of answers:
    // without it the question reads every recipient of every unfinished campaign.
    run_script(connection(),
               "CREATE INDEX IF NOT EXISTS idx_cr_campaign_sent ON campaign_recipients(campaign_id, sent_at);");

    // Sending limits and the ledger of accepted letters. Every limit column is empty on a file of an
    // earlier release, which is no limit: such an account sends exactly as before.
    // Letters per rolling 24 hours and per rolling hour; empty or 0: no limit.
    add_missing_column(u"email_accounts"_s, u"limit_per_day"_s, u"INTEGER"_s);
    add_missing_column(u"email_accounts"_s, u"limit_per_hour"_s, u"INTEGER"_s);
    // Minutes after which a campaign the server rate-limited continues by itself; empty: it stays paused.
    add_missing_column(u"email_accounts"_s, u"resume_after_minutes"_s, u"INTEGER"_s);
    // 1: the interval between letters varies by up to half of it.
    add_missing_column(u"email_accounts"_s, u"random_interval"_s, u"INTEGER NOT NULL DEFAULT 0"_s);
    // Test letters count against the account's limits as campaign letters do.
    // A run that waits for a limit records until when, so that a campaign the program left during
    // the wait is offered with that time at the next start.
    add_missing_column(u"campaigns"_s, u"wait_until"_s, u"TEXT"_s);
    add_missing_column(u"campaigns"_s, u"wait_reason"_s, u"TEXT"_s);
    run_script(connection(), "CREATE TABLE IF NOT EXISTS test_letters(id INTEGER PRIMARY KEY, "
                             "account_id INTEGER NOT NULL, sent_at TEXT NOT NULL);");

    // --- Stop list and campaign history ---
    run_script(connection(), STOP_LIST_SCHEMA);
    // 1 once the user closed the campaign: it stays in the history but is never offered to continue.
    add_missing_column(u"campaigns"_s, u"closed"_s, u"INTEGER NOT NULL DEFAULT 0"_s);
    // 1 when the campaign's letters offer to unsubscribe; the HTTPS address with {email}, or empty.
    add_missing_column(u"campaigns"_s, u"unsubscribe"_s, u"INTEGER NOT NULL DEFAULT 0"_s);
    add_missing_column(u"campaigns"_s, u"unsubscribe_url"_s, u"TEXT NOT NULL DEFAULT ''"_s);
    // --- end of the stop list and campaign history group ---

    // --- Sending window ---
    // The days (bit 0 Monday … bit 6 Sunday) and the minutes of local time the campaign sends between;
    // NULL: it sends at any time.
    add_missing_column(u"campaigns"_s, u"window_days"_s, u"INTEGER"_s);
    add_missing_column(u"campaigns"_s, u"window_start"_s, u"INTEGER"_s);
    add_missing_column(u"campaigns"_s, u"window_end"_s, u"INTEGER"_s);
    // --- end of the sending window group ---
}

Database::~Database()
{
    // Other threads' connections close when those threads end; this one closes now.
    if (connections.hasLocalData())
        connections.setLocalData(nullptr);
}

const QString& Database::path() const
{
    return file_path;
}

sqlite3* Database::connection()
{
    if (connections.hasLocalData() && connections.localData())
        return connections.localData()->handle.get();

    sqlite3* raw = nullptr;
    const QByteArray name = QDir::toNativeSeparators(file_path).toUtf8();
    const int rc = sqlite3_open_v2(name.constData(), &raw,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    SqliteHandle handle(raw);
    check_sqlite(raw, rc);
    check_sqlite(raw, sqlite3_busy_timeout(raw, 30'000));
    run_script(raw, "PRAGMA journal_mode=WAL;");
    auto* slot = new ThreadConnection{std::move(handle)};
    connections.setLocalData(slot);
    return slot->handle.get();
}

void Database::run_script(sqlite3* db, const char* script)
{
    if (!sqlite3_get_autocommit(db))
        check_sqlite(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr));
    char* message = nullptr;
    const int rc = sqlite3_exec(db, script, nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(message ? message : sqlite3_errstr(rc));
        sqlite3_free(message);
        throw DatabaseError(text, rc);
    }
}

// Files of earlier releases lack the columns added since; the names come from this file only.
bool Database::add_missing_column(const QString& table, const QString& column, const QString& definition)
{
    for (const Row& existing : fetch_all(u"PRAGMA table_info("_s + table + u')')) {
        if (existing.text(u"name") == column)
            return false;
    }
    execute(u"ALTER TABLE "_s + table + u" ADD COLUMN "_s + column + u' ' + definition);
    return true;
}

Cursor Database::execute(const QString& sql, const QVariantList& params)
{
    sqlite3* db = connection();
    Statement statement = prepare(db, sql, params);
    int rc = SQLITE_ROW;
    while (rc == SQLITE_ROW)
        rc = sqlite3_step(statement.get());
    check_sqlite(db, rc);
    return Cursor{sqlite3_last_insert_rowid(db), sqlite3_changes(db)};
}

void Database::execute_batch(const QString& sql, const std::vector<QVariantList>& rows)
{
    sqlite3* db = connection();
    Transaction transaction(db);
    Statement statement = prepare(db, sql, {});
    for (const QVariantList& params : rows) {
        sqlite3_reset(statement.get());
        bind_all(db, statement.get(), params);
        check_sqlite(db, sqlite3_step(statement.get()));
    }
    statement.reset();
    transaction.commit();
}

void Database::transaction(const std::function<void()>& work)
{
    Transaction transaction(connection());
    work();
    transaction.commit();
}

std::vector<Row> Database::fetch_all(const QString& sql, const QVariantList& params)
{
    sqlite3* db = connection();
    Statement statement = prepare(db, sql, params);
    return collect(db, statement.get(), false);
}

std::optional<Row> Database::fetch_one(const QString& sql, const QVariantList& params)
{
    sqlite3* db = connection();
    Statement statement = prepare(db, sql, params);
    std::vector<Row> rows = collect(db, statement.get(), true);
    if (rows.empty())
        return std::nullopt;
    return std::move(rows.front());
}

Json Database::setting(const QString& key, const Json& default_value)
{
    const std::optional<Row> row = fetch_one(u"SELECT value FROM settings WHERE key=?"_s, {key});
    if (!row)
        return default_value;
    return parse_json_text(row->text(u"value"));
}

int Database::setting_number(const QString& key, int fallback)
{
    const Json value = setting(key, fallback);
    if (!value.is_number())
        return fallback;
    const double number = value.get<double>();
    return int(qBound(double(std::numeric_limits<int>::min()), number, double(std::numeric_limits<int>::max())));
}

void Database::set_setting(const QString& key, const Json& value)
{
    execute(u"INSERT INTO settings(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value"_s,
            {key, to_json_text(value)});
}

} // namespace quillpost
