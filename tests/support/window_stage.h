#pragma once

#include "core/auth/credential_service.h"
#include "core/store/account_service.h"
#include "core/store/db.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace quillpost::test {

/// What a window under test works with: a data folder, an in-memory keyring, scripted boxes, and one
/// account that sends through a scripted server on this machine, its password in the keyring.
struct WindowStage
{
    WindowStage(const QString& sender, const QString& password, SmtpScript script = {},
                const QString& sender_name = QStringLiteral("Отдел"))
        : server(server_options(sender, password), std::move(script)),
          db(std::make_unique<Database>(dir.filePath(QStringLiteral("quillpost.sqlite3"))))
    {
        account_id = AccountService(*db).save({QStringLiteral("Рабочий"), QStringLiteral("Другой"), sender,
                                               sender_name, sender, QStringLiteral("127.0.0.1"), server.port(),
                                               QStringLiteral("Без шифрования"), true});
        CredentialService().save_account(account_id, password);
    }

    static ScriptedSmtpServer::Options server_options(const QString& sender, const QString& password)
    {
        ScriptedSmtpServer::Options options;
        options.tls = SmtpServerTls::plain;
        options.user = sender.toUtf8();
        options.password = password.toUtf8();
        return options;
    }

    /// Letters go out one after another, without pauses or retries.
    void without_pauses() const
    {
        for (const char* key : {"interval", "retries", "retry_delay"})
            db->set_setting(QString::fromLatin1(key), 0);
    }

    /// The status of the campaign `id`.
    QString status(qint64 id) const
    {
        return db->fetch_one(QStringLiteral("SELECT status FROM campaigns WHERE id=?"), {id})
            ->text(QStringLiteral("status"));
    }

    /// Every address that reached the server, in order.
    QStringList delivered() const
    {
        QStringList result;
        for (const ReceivedLetter& letter : server.letters())
            for (const QByteArray& address : letter.recipients)
                result.append(QString::fromUtf8(address));
        return result;
    }

    /// Every box shown so far, as "kind | title".
    QStringList boxes() const
    {
        QStringList result;
        for (const ShownBox& box : dialogs->shown)
            result.append(box.kind + QStringLiteral(" | ") + box.title);
        return result;
    }

    QTemporaryDir dir;
    MemoryCredentialScope store;
    ScriptedDialogsScope dialogs;
    ScriptedSmtpServer server;
    std::unique_ptr<Database> db;
    qint64 account_id = 0;
};

} // namespace quillpost::test
