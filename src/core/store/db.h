#pragma once

#include "core/text/error.h"
#include "core/text/json.h"

#include <QString>
#include <QStringList>
#include <QThreadStorage>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

struct sqlite3;

namespace quillpost {

/// The script that creates whatever is missing in a database file; runs on every opening.
extern const char* const SCHEMA;

/// A failure reported by the database engine: its text is a Russian sentence followed by the engine's
/// own message.
class DatabaseError final : public Error
{
public:
    DatabaseError(const QString& message, int code);
    int code() const;
    /// The engine's own message, in English.
    const QString& message() const;

private:
    int engine_code = 0;
    QString engine_message;
};

/// One result row, read by column name or by position.
class Row final
{
public:
    Row(std::shared_ptr<const QStringList> names, QVariantList values);

    QVariant value(int index) const;
    QVariant value(QStringView name) const;
    QString text(QStringView name) const;
    qint64 integer(QStringView name) const;
    bool is_null(QStringView name) const;
    int size() const;
    const QStringList& names() const;

private:
    int index_of(QStringView name) const;

    std::shared_ptr<const QStringList> column_names;
    QVariantList values;
};

/// What a committed statement left behind.
struct Cursor
{
    qint64 lastrowid = 0;
    int rowcount = 0;
};

struct SqliteClose
{
    void operator()(sqlite3* handle) const;
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteClose>;

/// The one door to the database file. Each thread gets its own connection.
class Database final
{
public:
    explicit Database(const QString& path);
    ~Database();
    Q_DISABLE_COPY_MOVE(Database)

    const QString& path() const;
    /// The calling thread's connection, opened at its first use.
    sqlite3* connection();
    /// Runs one statement with positional parameters; it is committed when this returns, or with the
    /// `transaction` it runs in.
    Cursor execute(const QString& sql, const QVariantList& params = {});
    /// Runs one statement for every parameter list as one transaction with one commit; on any
    /// failure nothing of the batch stays and the error reaches the caller.
    void execute_batch(const QString& sql, const std::vector<QVariantList>& rows);
    /// Runs `work` as one transaction of the calling thread's connection, its writes and batches
    /// included: committed when it returns, rolled back when it throws.
    void transaction(const std::function<void()>& work);
    std::vector<Row> fetch_all(const QString& sql, const QVariantList& params = {});
    std::optional<Row> fetch_one(const QString& sql, const QVariantList& params = {});
    /// The stored value of `key`, or `default_value` when it was never written.
    Json setting(const QString& key, const Json& default_value = nullptr);
    void set_setting(const QString& key, const Json& value);
    /// A stored number cut to the range of int, or `fallback` for a key never written or holding no number.
    int setting_number(const QString& key, int fallback);

private:
    struct ThreadConnection
    {
        SqliteHandle handle;
    };

    void run_script(sqlite3* db, const char* script);
    /// True when the column was missing and has been added.
    bool add_missing_column(const QString& table, const QString& column, const QString& definition);

    QString file_path;
    QThreadStorage<ThreadConnection*> connections;
};

/// Throws DatabaseError with the engine's message for `db` when `rc` is not a success code.
void check_sqlite(sqlite3* db, int rc);

} // namespace quillpost
