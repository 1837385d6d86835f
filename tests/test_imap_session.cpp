#include "core/mail/imap_session.h"
#include "support/dovecot_server.h"
#include "support/fake_token_source.h"
#include "support/test_certificates.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using quillpost::test::DovecotServer;

namespace quillpost {

namespace {

ImapConfig plain_config(const DovecotServer& server)
{
    ImapConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = server.port();
    config.security = u"none"_s; // loopback: the login may go unencrypted
    config.timeout = 5;
    return config;
}

SmtpLogin password_login(const QString& password = DovecotServer::IMAP_PASSWORD)
{
    return SmtpLogin{DovecotServer::IMAP_USER, password, nullptr};
}

QByteArray letter(const QByteArray& subject, qsizetype body_size = 0)
{
    QByteArray text = "From: someone@example.org\r\nTo: reader@example.test\r\nSubject: " + subject +
                      "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\n";
    text += body_size > 0 ? QByteArray(body_size, 'x') : QByteArray("short body\r\n");
    return text;
}

ImapFolder folder(const QByteArray& name, QByteArrayList attributes = {})
{
    return {name, decode_mailbox_name(name), attributes};
}

} // namespace

class TestImapSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void reads_only_what_arrived_since_a_day_and_leaves_messages_unread();
    void finds_the_junk_and_sent_folders_and_appends_as_read();
    void refused_login_and_dropped_connection_are_told_in_russian();
    void signs_in_with_a_fresh_token_when_the_first_is_refused();
    void logs_in_over_tls_and_starttls();
    void folder_names_data();
    void folder_names();
    void special_folders_by_usual_names();
};

void TestImapSession::reads_only_what_arrived_since_a_day_and_leaves_messages_unread()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    const QDateTime now = QDateTime::currentDateTime();
    server.deliver(letter("old"), u"INBOX"_s, now.addDays(-3));
    server.deliver(letter("new"), u"INBOX"_s, now);
    // Thirty megabytes: only the header and the first part of the body may cross the wire.
    server.deliver(letter("huge", 30 * 1024 * 1024), u"INBOX"_s, now);

    ImapSession session(plain_config(server), password_login());
    session.examine("INBOX");
    const QList<quint32> uids = session.search_since(now.date().addDays(-1));
    QCOMPARE(uids.size(), 2);
    const QList<FetchedMessage> messages = session.fetch(uids);
    QCOMPARE(messages.size(), 2);
    QVERIFY(messages[0].header.contains("Subject: new"));
    QCOMPARE(messages[0].body, QByteArray("short body\r\n"));
    QCOMPARE(messages[0].received.date(), now.date());
    QVERIFY(messages[1].header.contains("Subject: huge"));
    QCOMPARE(messages[1].body.size(), ImapSession::BODY_LIMIT);
    for (const DovecotServer::Stored& stored : server.stored(u"INBOX"_s))
        QVERIFY2(!stored.flags.contains(u'S'), "a message was marked as read");
}

void TestImapSession::finds_the_junk_and_sent_folders_and_appends_as_read()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    server.deliver(letter("spam"), u"Junk"_s);
    ImapSession session(plain_config(server), password_login());
    const QList<ImapFolder> folders = session.folders();
    const std::optional<ImapFolder> junk = special_folder(folders, SpecialFolder::junk);
    const std::optional<ImapFolder> sent = special_folder(folders, SpecialFolder::sent);
    QVERIFY(junk && sent);
    QCOMPARE(junk->name, u"Junk"_s);
    QVERIFY(junk->attributes.contains("\\Junk"));
    session.examine(junk->wire_name);
    QCOMPARE(session.fetch(session.search_since(QDate::currentDate())).size(), 1);

    session.append(sent->wire_name, letter("copy"));
    const QList<DovecotServer::Stored> copies = server.stored(u"Sent"_s);
    QCOMPARE(copies.size(), 1);
    QCOMPARE(copies[0].bytes, letter("copy").replace("\r\n", "\n")); // Maildir keeps lines as the system does
    QVERIFY(copies[0].flags.contains(u'S'));
}

void TestImapSession::refused_login_and_dropped_connection_are_told_in_russian()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    try {
        ImapSession session(plain_config(server), password_login(u"wrong"_s));
        QFAIL("a wrong password was accepted");
    } catch (const ImapError& error) {
        QVERIFY(error.login_refused());
        QVERIFY2(error.text().contains(u"не принял вход"_s), qPrintable(error.text()));
        QVERIFY(!error.text().contains(u"wrong"_s));
    }

    ImapSession session(plain_config(server), password_login());
    session.examine("INBOX");
    server.kill();
    try {
        session.search_since(QDate::currentDate());
        QFAIL("a search on a dropped connection succeeded");
    } catch (const ImapError& error) {
        QCOMPARE(error.kind(), ImapError::Kind::connection);
        QVERIFY2(error.text().contains(u"прервано"_s), qPrintable(error.text()));
    }
    try {
        ImapSession again(plain_config(server), password_login());
        QFAIL("a stopped server took a login");
    } catch (const ImapError& error) {
        QCOMPARE(error.kind(), ImapError::Kind::connection);
        QVERIFY2(error.text().contains(u"сервер"_s), qPrintable(error.text()));
    }
}

void TestImapSession::signs_in_with_a_fresh_token_when_the_first_is_refused()
{
    DovecotServer server(nullptr, test::FakeTokenSource::token(2));
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    auto tokens = std::make_shared<test::FakeTokenSource>();
    ImapSession session(plain_config(server), SmtpLogin{DovecotServer::IMAP_USER, {}, tokens});
    QCOMPARE(tokens->invalidated(), QStringList{test::FakeTokenSource::token(1)});
    session.examine("INBOX");
}

void TestImapSession::logs_in_over_tls_and_starttls()
{
    const test::TestCertificates certs;
    DovecotServer server(&certs);
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    ImapConfig config = plain_config(server);
    config.ca_file = certs.ca_file();
    config.security = u"STARTTLS"_s;
    ImapSession(config, password_login()).examine("INBOX");
    config.security = u"SSL"_s;
    config.port = server.tls_port();
    ImapSession(config, password_login()).examine("INBOX");
    config.ca_file.clear(); // the system store does not know the test authority
    QVERIFY_THROWS_EXCEPTION(ImapError, ImapSession(config, password_login()));
}

void TestImapSession::folder_names_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("name");
    QTest::newRow("ascii") << QByteArray("Junk") << u"Junk"_s;
    QTest::newRow("ampersand") << QByteArray("Q&-A") << u"Q&A"_s;
    QTest::newRow("russian") << QByteArray("&BCEEPwQwBDw-") << u"Спам"_s;
    QTest::newRow("nested") << QByteArray("INBOX/&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-") << u"INBOX/Отправленные"_s;
}

void TestImapSession::folder_names()
{
    QFETCH(QByteArray, wire);
    QFETCH(QString, name);
    QCOMPARE(decode_mailbox_name(wire), name);
    const std::optional<ImapFolder> listed =
        parse_list_response({"* LIST (\\HasNoChildren) \"/\" \"" + wire + '"', {}});
    QVERIFY(listed);
    QCOMPARE(listed->wire_name, wire);
}

void TestImapSession::special_folders_by_usual_names()
{
    // Servers without SPECIAL-USE: the usual names, in Russian too; a folder that cannot be opened is no answer.
    const QList<ImapFolder> folders{folder("INBOX"), folder("Spam", {"\\Noselect"}), folder("&BCEEPwQwBDw-"),
                                    folder("INBOX/&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-")};
    QCOMPARE(special_folder(folders, SpecialFolder::junk)->name, u"Спам"_s);
    QCOMPARE(special_folder(folders, SpecialFolder::sent)->name, u"INBOX/Отправленные"_s);
    QVERIFY(!special_folder({folder("INBOX"), folder("Archive")}, SpecialFolder::junk));
    // The attribute wins over a name.
    const QList<ImapFolder> marked{folder("Junk"), folder("Bulk", {"\\Junk"})};
    QCOMPARE(special_folder(marked, SpecialFolder::junk)->name, u"Bulk"_s);
}

} // namespace quillpost

QTEST_GUILESS_MAIN(quillpost::TestImapSession)
#include "test_imap_session.moc"
