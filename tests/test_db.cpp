#include "core/store/db.h"
#include "core/store/sending_limits.h"
#include "core/store/template_service.h"
#include "support/temp_data.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sqlite3.h>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

// Json converts implicitly to too many types for QCOMPARE; compare and show the dump.
#define QCOMPARE_JSON(actual, expected) QVERIFY2(Json(actual) == Json(expected), Json(actual).dump().c_str())

namespace {

QStringList columns(Database& db, const QString& table)
{
    QStringList names;
    for (const Row& row : db.fetch_all(u"PRAGMA table_info(%1)"_s.arg(table)))
        names.append(row.text(u"name"));
    return names;
}

} // namespace

class TestDb : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void new_file_gets_the_schema()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(u"sub/folder/quillpost.sqlite3"_s);
        Database db(path);
        QCOMPARE(db.path(), path);

        QStringList tables;
        for (const Row& row : db.fetch_all(u"SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"_s))
            tables.append(row.text(u"name"));
        QCOMPARE(tables, QStringList({u"campaign_recipients"_s, u"campaigns"_s, u"email_accounts"_s, u"settings"_s,
                                      u"stop_list"_s, u"templates"_s, u"test_letters"_s}));
        QCOMPARE(columns(db, u"campaign_recipients"_s),
                 QStringList({u"id"_s, u"campaign_id"_s, u"email"_s, u"name"_s, u"first_name"_s, u"last_name"_s,
                              u"company"_s, u"extra"_s, u"status"_s, u"attempts"_s, u"sent_at"_s, u"error"_s,
                              u"message_id"_s, u"answer_kind"_s, u"answer_at"_s, u"answer_text"_s}));
        QCOMPARE(
            columns(db, u"email_accounts"_s),
            QStringList({u"id"_s, u"label"_s, u"provider"_s, u"email"_s, u"sender_name"_s, u"username"_s, u"host"_s,
                         u"port"_s, u"security"_s, u"enabled"_s, u"created_at"_s, u"auth"_s, u"plain_login_allowed"_s,
                         u"imap_host"_s, u"imap_port"_s, u"imap_security"_s, u"save_sent_copies"_s,
                         u"limit_per_day"_s, u"limit_per_hour"_s, u"resume_after_minutes"_s, u"random_interval"_s}));
        QCOMPARE(columns(db, u"templates"_s), QStringList({u"id"_s, u"name"_s, u"subject"_s, u"body"_s, u"is_html"_s,
                                                           u"attachments"_s, u"updated_at"_s, u"fallbacks"_s}));
        QCOMPARE(columns(db, u"campaigns"_s),
                 QStringList({u"id"_s, u"subject"_s, u"body"_s, u"is_html"_s, u"sender_email"_s, u"sender_name"_s,
                              u"attachments"_s, u"fallbacks"_s, u"status"_s, u"created_at"_s, u"started_at"_s,
                              u"finished_at"_s, u"account_id"_s, u"wait_until"_s, u"wait_reason"_s,
                              u"closed"_s, u"unsubscribe"_s, u"unsubscribe_url"_s,
                              u"window_days"_s, u"window_start"_s, u"window_end"_s}));
        QCOMPARE(columns(db, u"stop_list"_s), QStringList({u"id"_s, u"entry"_s, u"reason"_s, u"added_at"_s}));

        const auto index = db.fetch_one(u"SELECT sql FROM sqlite_master WHERE name='idx_cr_campaign_status'"_s);
        QVERIFY(index);
        QVERIFY(index->text(u"sql").contains(u"campaign_recipients(campaign_id, status)"_s));
        QCOMPARE(db.fetch_one(u"PRAGMA journal_mode"_s)->value(0).toString(), u"wal"_s);
        QCOMPARE(db.fetch_one(u"PRAGMA foreign_keys"_s)->value(0).toInt(), 1);
    }

    void defaults_and_constraints()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        const Cursor account =
            db.execute(u"INSERT INTO email_accounts(label, email, username, host, port) VALUES(?,?,?,?,?)"_s,
                       {u"Работа"_s, u"me@example.com"_s, u"me"_s, u"smtp.example.com"_s, 465});
        QCOMPARE(account.lastrowid, 1);
        const auto row = db.fetch_one(u"SELECT * FROM email_accounts WHERE id=?"_s, {account.lastrowid});
        QCOMPARE(row->text(u"provider"), u"Mail.ru"_s);
        QCOMPARE(row->text(u"security"), u"SSL"_s);
        QCOMPARE(row->integer(u"enabled"), 1);
        QCOMPARE(row->text(u"label"), u"Работа"_s);
        QCOMPARE(row->value(1).toString(), u"Работа"_s); // by position too
        QVERIFY(QRegularExpression(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$"_s)
                    .match(row->text(u"created_at"))
                    .hasMatch());

        const qint64 campaign = db.execute(u"INSERT INTO campaigns(subject, body, is_html, sender_email) "
                                           u"VALUES('s', 'b', 0, 'me@example.com')"_s)
                                    .lastrowid;
        db.execute(u"INSERT INTO campaign_recipients(campaign_id, email) VALUES(?, ?)"_s, {campaign, u"a@x.ru"_s});
        // Byte-wise uniqueness: another letter case is another address.
        db.execute(u"INSERT INTO campaign_recipients(campaign_id, email) VALUES(?, ?)"_s, {campaign, u"A@x.ru"_s});
        try {
            db.execute(u"INSERT INTO campaign_recipients(campaign_id, email) VALUES(?, ?)"_s, {campaign, u"a@x.ru"_s});
            QFAIL("a duplicate address was accepted");
        } catch (const DatabaseError& error) {
            QCOMPARE(error.code(), SQLITE_CONSTRAINT_UNIQUE);
            QVERIFY2(error.message().startsWith(u"UNIQUE constraint failed"_s), qPrintable(error.message()));
            // A box shows a Russian sentence first; the engine's English only after it.
            QCOMPARE(error.text(), u"Ошибка базы данных: "_s + error.message());
        }
        const auto recipient =
            db.fetch_one(u"SELECT extra, status, attempts, sent_at, error FROM campaign_recipients"_s);
        QCOMPARE(recipient->text(u"extra"), u"{}"_s);
        QCOMPARE(recipient->text(u"status"), u"pending"_s);
        QVERIFY(recipient->is_null(u"sent_at"));
        QVERIFY(!db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {999}));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, (void)recipient->text(u"no_such_column"));
    }

    void old_file_gets_the_new_columns()
    {
        QTemporaryDir dir;
        // A file of the earlier release: its recipients table has no `extra` column.
        const QString path = dir.filePath(u"old.sqlite3"_s);
        QVERIFY(QFile::copy(test::test_data(u"legacy_without_extra.sqlite3"_s), path));
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        {
            // And accounts as the release before sign-in kept them, without `auth`.
            sqlite3* old = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(path).constData(), &old), SQLITE_OK);
            const int added = sqlite3_exec(
                old,
                "CREATE TABLE email_accounts(id INTEGER PRIMARY KEY, label TEXT NOT NULL, provider TEXT NOT NULL "
                "DEFAULT 'Mail.ru', email TEXT NOT NULL, sender_name TEXT NOT NULL DEFAULT '', username TEXT NOT NULL, "
                "host TEXT NOT NULL, port INTEGER NOT NULL, security TEXT NOT NULL DEFAULT 'SSL', enabled INTEGER NOT "
                "NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                "INSERT INTO email_accounts(label, email, username, host, port) VALUES('a','a@x','a@x','h',1);"
                // Campaigns that recorded no account: one sender address has one account, one has two.
                "INSERT INTO email_accounts(label, email, username, host, port) VALUES('b','b@x','b@x','h',1);"
                "INSERT INTO email_accounts(label, email, username, host, port) VALUES('c','b@x','c@x','h',2);"
                "INSERT INTO campaigns(id, subject, body, is_html, sender_email) VALUES(2, 's', 'b', 0, 'a@x');"
                "INSERT INTO campaigns(id, subject, body, is_html, sender_email) VALUES(3, 's', 'b', 0, 'b@x');"
                // And templates as they were before they kept fallbacks.
                "CREATE TABLE templates(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL, subject TEXT NOT NULL "
                "DEFAULT '', body TEXT NOT NULL DEFAULT '', is_html INTEGER NOT NULL DEFAULT 0, attachments TEXT NOT "
                "NULL DEFAULT '[]', updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
                "INSERT INTO templates(name, subject) VALUES('Осень', 'Привет, {name}');",
                nullptr, nullptr, nullptr);
            sqlite3_close(old);
            QCOMPARE(added, SQLITE_OK);
        }
        {
            Database db(path);
            const QStringList names = columns(db, u"campaign_recipients"_s);
            QCOMPARE(names.mid(11),
                     QStringList({u"extra"_s, u"message_id"_s, u"answer_kind"_s, u"answer_at"_s, u"answer_text"_s}));
            const auto rows = db.fetch_all(u"SELECT email, status, extra FROM campaign_recipients ORDER BY id"_s);
            QCOMPARE(rows.size(), size_t(2));
            QCOMPARE(rows[0].text(u"status"), u"sent"_s);
            QCOMPARE(rows[0].text(u"extra"), u"{}"_s);
            QCOMPARE(rows[1].text(u"extra"), u"{}"_s);
            QCOMPARE_JSON(db.setting(u"interval"_s, 25), Json(10));
            QCOMPARE(
                db.fetch_one(u"SELECT count(*) FROM sqlite_master WHERE name='email_accounts'"_s)->value(0).toInt(), 1);
            // Its accounts logged in with passwords, which is what the added column says of them.
            QCOMPARE(columns(db, u"email_accounts"_s).mid(11),
                     QStringList({u"auth"_s, u"plain_login_allowed"_s, u"imap_host"_s, u"imap_port"_s,
                                  u"imap_security"_s, u"save_sent_copies"_s, u"limit_per_day"_s,
                                  u"limit_per_hour"_s, u"resume_after_minutes"_s, u"random_interval"_s}));
            // No limits: such an account sends as it did before.
            for (const QString& limit : {u"limit_per_day"_s, u"limit_per_hour"_s, u"resume_after_minutes"_s})
                QVERIFY(db.fetch_one(u"SELECT %1 FROM email_accounts"_s.arg(limit))->is_null(limit));
            QCOMPARE(limits_of(*db.fetch_one(u"SELECT * FROM email_accounts"_s)), SendingLimits{});
            QCOMPARE(db.fetch_one(u"SELECT auth FROM email_accounts"_s)->text(u"auth"), u"password"_s);
            // No one was asked to let a login go unencrypted to another machine.
            QCOMPARE(db.fetch_one(u"SELECT plain_login_allowed FROM email_accounts"_s)->integer(u"plain_login_allowed"),
                     0);
            // Each campaign knows its account where exactly one account has its sender address.
            QCOMPARE(columns(db, u"campaigns"_s).mid(12),
                     QStringList({u"account_id"_s, u"wait_until"_s, u"wait_reason"_s, u"closed"_s, u"unsubscribe"_s,
                                  u"unsubscribe_url"_s, u"window_days"_s, u"window_start"_s, u"window_end"_s}));
            // Its campaigns are all open, and its stop list is there and empty.
            QCOMPARE(db.fetch_one(u"SELECT SUM(closed) n FROM campaigns"_s)->integer(u"n"), 0);
            QCOMPARE(db.fetch_one(u"SELECT COUNT(*) n FROM stop_list"_s)->integer(u"n"), 0);
            QStringList accounts;
            for (const Row& row : db.fetch_all(u"SELECT id, account_id FROM campaigns ORDER BY id"_s))
                accounts.append(row.text(u"id") + u'=' +
                                (row.is_null(u"account_id") ? u"?"_s : row.text(u"account_id")));
            QCOMPARE(accounts, QStringList({u"1=?"_s, u"2=1"_s, u"3=?"_s}));
            // Its templates kept no fallbacks, which is told apart from a template that kept none.
            QCOMPARE(columns(db, u"templates"_s).last(), u"fallbacks"_s);
            const std::optional<LetterTemplate> autumn = TemplateService(db).find(u"Осень"_s);
            QVERIFY(autumn);
            QCOMPARE(autumn->subject, u"Привет, {name}"_s);
            QVERIFY(!autumn->fallbacks);
        }
        Database again(path); // a second opening changes nothing
        QCOMPARE(columns(again, u"campaign_recipients"_s).count(u"extra"_s), 1);
        QCOMPARE(columns(again, u"email_accounts"_s).count(u"auth"_s), 1);
        QCOMPARE(columns(again, u"email_accounts"_s).count(u"plain_login_allowed"_s), 1);
        QCOMPARE(columns(again, u"campaigns"_s).count(u"account_id"_s), 1);
        QCOMPARE(columns(again, u"templates"_s).count(u"fallbacks"_s), 1);
        QCOMPARE(columns(again, u"campaigns"_s).count(u"closed"_s), 1);
    }

    void settings_round_trip()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        QCOMPARE_JSON(db.setting(u"interval"_s, 25), Json(25));
        QCOMPARE_JSON(db.setting(u"active_account_id"_s), Json(nullptr));

        db.set_setting(u"campaign_legal_basis_confirmed"_s, false);
        db.set_setting(u"retries"_s, 0);
        db.set_setting(u"email"_s, "");
        QCOMPARE_JSON(db.setting(u"campaign_legal_basis_confirmed"_s, true), Json(false));
        QCOMPARE_JSON(db.setting(u"retries"_s, 2), Json(0));
        QCOMPARE_JSON(db.setting(u"email"_s, "x"), Json(""));

        db.set_setting(u"retries"_s, 5);
        QCOMPARE_JSON(db.setting(u"retries"_s, 2), Json(5));
        QCOMPARE(db.fetch_one(u"SELECT count(*) FROM settings WHERE key='retries'"_s)->value(0).toInt(), 1);

        Json record = Json::object();
        record["version"] = "2026-09-06";
        record["locale"] = "ru";
        record["document_ids"] = {"a", "b"};
        record["note"] = "Привет \"мир\"\n";
        db.set_setting(u"legal_acceptance"_s, record);
        QCOMPARE(
            db.fetch_one(u"SELECT value FROM settings WHERE key='legal_acceptance'"_s)->text(u"value"),
            u"{\"version\": \"2026-09-06\", \"locale\": \"ru\", \"document_ids\": [\"a\", \"b\"], \"note\": \"Привет \\\"мир\\\"\\n\"}"_s);
        QCOMPARE_JSON(db.setting(u"legal_acceptance"_s), record);
        QCOMPARE(db.setting(u"legal_acceptance"_s).begin().key(), std::string("version")); // order kept

        db.execute(u"INSERT INTO settings(key, value) VALUES('broken', '{not json')"_s);
        try {
            db.setting(u"broken"_s);
            QFAIL("a damaged setting was read");
        } catch (const JsonError& error) {
            QVERIFY2(error.text().startsWith(u"Не удалось прочитать JSON: [json.exception.parse_error"_s),
                     qPrintable(error.text()));
        }
    }

    void foreign_error_gets_a_russian_sentence_first()
    {
        QCOMPARE(error_text(std::runtime_error("basic_string::_M_create")),
                 u"Непредвиденная ошибка: basic_string::_M_create"_s);
        QCOMPARE(error_text(DatabaseError(u"disk I/O error"_s, SQLITE_IOERR)), u"Ошибка базы данных: disk I/O error"_s);
    }

    // Stored JSON that is damaged, or of another kind than its reader needs, is a product error with a
    // Russian text, never a library's exception.
    void damaged_json_text_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("as_list");
        QTest::addColumn<QString>("start");
        QTest::newRow("cut off object") << u"{\"a\": \"б"_s << false << u"Не удалось прочитать JSON: [json."_s;
        QTest::newRow("list for an object")
            << u"[\"a\"]"_s << false << u"Не удалось прочитать JSON: ожидался объект, а записано [\"a\"]"_s;
        QTest::newRow("cut off list") << u"[\"C:\\\\"_s << true << u"Не удалось прочитать JSON: [json."_s;
        QTest::newRow("object for a list")
            << u"{}"_s << true << u"Не удалось прочитать JSON: ожидался список, а записано {}"_s;
        QTest::newRow("number in a list")
            << u"[\"a.pdf\", 5]"_s << true << u"Не удалось прочитать JSON: в списке текстов записано 5"_s;
    }
    void damaged_json_text()
    {
        QFETCH(QString, text);
        QFETCH(bool, as_list);
        QFETCH(QString, start);
        try {
            if (as_list)
                text_list_from_json_text(text);
            else
                text_map_from_json_text(text);
            QFAIL("damaged JSON was read");
        } catch (const JsonError& error) {
            QVERIFY2(error.text().startsWith(start), qPrintable(error.text()));
        }
    }

    void json_text_form_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty object") << u"{}"_s << u"{}"_s;
        QTest::newRow("empty array") << u"[]"_s << u"[]"_s;
        QTest::newRow("nested") << u"{\"b\":[1,2.5,true,null],\"a\":{\"x\":\"y\"}}"_s
                                << u"{\"b\": [1, 2.5, true, null], \"a\": {\"x\": \"y\"}}"_s;
        QTest::newRow("paths") << u"[\"C:\\\\Документы\\\\файл.pdf\"]"_s << u"[\"C:\\\\Документы\\\\файл.pdf\"]"_s;
        QTest::newRow("control") << u"\"tab\\tbell\\u0007\""_s << u"\"tab\\tbell\\u0007\""_s;
    }
    void json_text_form()
    {
        QFETCH(QString, json);
        QFETCH(QString, text);
        QCOMPARE(to_json_text(parse_json_text(json)), text);
    }

    void value_written_on_one_thread_is_read_on_another()
    {
        QTemporaryDir dir;
        Database db(dir.filePath(u"q.sqlite3"_s));
        sqlite3* gui_connection = db.connection();
        sqlite3* worker_connection = nullptr;
        int worker_foreign_keys = -1;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            worker_connection = db.connection();
            db.set_setting(u"from_worker"_s, "Кириллица");
            worker_foreign_keys = db.fetch_one(u"PRAGMA foreign_keys"_s)->value(0).toInt();
        }));
        worker->start();
        QVERIFY(worker->wait(10'000));
        QVERIFY(worker_connection != nullptr);
        QVERIFY(worker_connection != gui_connection);
        QCOMPARE(db.connection(), gui_connection);
        QCOMPARE(worker_foreign_keys, 0); // only the opening connection enforces foreign keys
        QCOMPARE_JSON(db.setting(u"from_worker"_s), Json("Кириллица"));
        QCOMPARE(db.fetch_one(u"SELECT value FROM settings WHERE key='from_worker'"_s)->text(u"value"),
                 u"\"Кириллица\""_s);
    }
};

QTEST_GUILESS_MAIN(TestDb)
#include "test_db.moc"
