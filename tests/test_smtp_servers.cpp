#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "core/text/json.h"
#include "support/smtp_fixture.h"
#include "support/temp_data.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

Q_DECLARE_METATYPE(quillpost::test::SmtpAction)

namespace {

// Peers for the connection failures that have no scripted server.
enum Peer { scripted_peer, closed_peer, blackhole_peer };

QString python_with_aiosmtpd()
{
    // Debian's own interpreter first: the packaged aiosmtpd belongs to it.
    const QStringList candidates{QStandardPaths::findExecutable(u"python3"_s, {u"/usr/bin"_s}),
                                 QStandardPaths::findExecutable(u"python3"_s)};
    for (const QString& python : candidates) {
        if (!python.isEmpty() && QProcess::execute(python, {u"-c"_s, u"import aiosmtpd"_s}) == 0)
            return python;
    }
    return {};
}

Json read_letter(const QString& python, const QString& path)
{
    QProcess reader;
    reader.start(python, {test_data(u"smtp_sink.py"_s), u"read"_s, path});
    if (!reader.waitForFinished(20000) || reader.exitCode() != 0)
        return {};
    return parse_json_text(QString::fromUtf8(reader.readAllStandardOutput()));
}

QString text_at(const Json& value, const char* key)
{
    return value.contains(key) ? json_to_qstring(value.at(key)) : QString();
}

} // namespace

// The transport against servers that refuse, fail or misbehave, and against a real one.
class TestSmtpServers final : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<SmtpFixture> fixture;

    static SmtpServerTls server_tls_for(const QString& security)
    {
        const QString mode = security.toUpper();
        return mode == u"SSL"_s ? SmtpServerTls::implicit
                                : (mode == u"STARTTLS"_s ? SmtpServerTls::starttls : SmtpServerTls::plain);
    }

private Q_SLOTS:
    void initTestCase()
    {
        fixture = std::make_unique<SmtpFixture>();
    }

    void refused_replies_data();
    void refused_replies();
    void refused_recipient_with_a_rate_word_in_its_address();
    void size_is_declared_when_announced();
    void letter_too_large_is_refused_before_its_bytes_go_out();
    void endless_reply_is_cut_off_data();
    void endless_reply_is_cut_off();
    void connection_failures_data();
    void connection_failures();
    void real_server_receives_letters_as_built();
};

void TestSmtpServers::refused_replies_data()
{
    QTest::addColumn<QByteArray>("verbs");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("temporary");
    QTest::addColumn<bool>("rate_limited");
    QTest::addColumn<bool>("quits");

    const QString ssl = u"SSL"_s;
    const QString opening = u"Сервер отказал в соединении. "_s;
    const QString login = u"Сервер не принял вход. "_s;
    const QString letter = u"Сервер не принял письмо. "_s;
    QTest::newRow("greeting 421") << QByteArray("GREETING") << QByteArray("421 4.3.2 Service not available") << ssl
                                  << opening + u"SMTP 421: 4.3.2 Service not available"_s << true << true << false;
    QTest::newRow("greeting 554") << QByteArray("GREETING") << QByteArray("554 5.3.2 No service") << ssl
                                  << opening + u"SMTP 554: 5.3.2 No service"_s << false << false << false;
    QTest::newRow("greeting 250, not 220") << QByteArray("GREETING") << QByteArray("250 mx hello") << ssl
                                           << opening + u"SMTP 250: mx hello"_s << false << false << false;
    QTest::newRow("EHLO and HELO 502") << QByteArray("EHLO HELO") << QByteArray("502 5.5.1 Not implemented") << ssl
                                       << opening + u"SMTP 502: 5.5.1 Not implemented"_s << false << false << false;
    QTest::newRow("EHLO and HELO 421") << QByteArray("EHLO HELO") << QByteArray("421 4.7.0 Closing") << ssl
                                       << opening + u"SMTP 421: 4.7.0 Closing"_s << true << true << false;
    QTest::newRow("STARTTLS 454") << QByteArray("STARTTLS") << QByteArray("454 4.7.0 TLS not available")
                                  << u"STARTTLS"_s << opening + u"SMTP 454: 4.7.0 TLS not available"_s << true << false
                                  << false;
    // A refused login still ends with QUIT.
    QTest::newRow("AUTH 535") << QByteArray("AUTH") << QByteArray("535 5.7.8 Authentication credentials invalid") << ssl
                              << login + u"SMTP 535: 5.7.8 Authentication credentials invalid"_s << false << false
                              << true;
    QTest::newRow("AUTH 534 Gmail wants an app password")
        << QByteArray("AUTH")
        << QByteArray("534-5.7.9 Application-specific password required. Learn more at\r\n"
                      "534 5.7.9  https://support.google.com/mail/?p=InvalidSecondFactor")
        << ssl
        << login +
               u"SMTP 534: 5.7.9 Application-specific password required. Learn more at 5.7.9  "
               u"https://support.google.com/mail/?p=InvalidSecondFactor — Google не принимает пароль от аккаунта: "
               u"войдите через Google в настройках учётной записи или укажите пароль приложения, созданный в аккаунте "
               u"Google."_s
        << false << false << true;
    QTest::newRow("AUTH 454") << QByteArray("AUTH") << QByteArray("454 4.7.0 Temporary authentication failure") << ssl
                              << login + u"SMTP 454: 4.7.0 Temporary authentication failure"_s << true << false << true;
    QTest::newRow("MAIL 452") << QByteArray("MAIL") << QByteArray("452 4.3.1 Insufficient system storage") << ssl
                              << letter + u"SMTP 452: 4.3.1 Insufficient system storage"_s << true << true << true;
    QTest::newRow("MAIL 550 rate") << QByteArray("MAIL") << QByteArray("550 5.7.1 Sending rate exceeded") << ssl
                                   << letter + u"SMTP 550: 5.7.1 Sending rate exceeded"_s << false << true << true;
    QTest::newRow("RCPT 550") << QByteArray("RCPT") << QByteArray("550 5.1.1 No such user") << ssl
                              << u"Ошибка соединения: сервер отклонил получателя reader@example.test: "
                                 u"550 5.1.1 No such user"_s
                              << false << false << true;
    QTest::newRow("RCPT 450 is not temporary") << QByteArray("RCPT") << QByteArray("450 4.2.1 Mailbox busy") << ssl
                                               << u"Ошибка соединения: сервер отклонил получателя "
                                                  u"reader@example.test: 450 4.2.1 Mailbox busy"_s
                                               << false << false << true;
    QTest::newRow("RCPT 452 too many") << QByteArray("RCPT") << QByteArray("452 4.5.3 Too many recipients") << ssl
                                       << u"Ошибка соединения: сервер отклонил получателя reader@example.test: "
                                          u"452 4.5.3 Too many recipients"_s
                                       << false << true << true;
    QTest::newRow("DATA 554") << QByteArray("DATA") << QByteArray("554 5.5.1 No valid recipients") << ssl
                              << letter + u"SMTP 554: 5.5.1 No valid recipients"_s << false << false << true;
    QTest::newRow("DATA 451") << QByteArray("DATA") << QByteArray("451 4.3.0 Try again") << ssl
                              << letter + u"SMTP 451: 4.3.0 Try again"_s << true << true << true;
    QTest::newRow("letter 554 generated")
        << QByteArray("BODY") << QByteArray("554 5.7.1 Message generated automatically is refused") << ssl
        << letter + u"SMTP 554: 5.7.1 Message generated automatically is refused"_s << false << true << true;
    QTest::newRow("letter 450 of two lines")
        << QByteArray("BODY") << QByteArray("450-4.2.0 first line\r\n450 4.2.0 second line") << ssl
        << letter + u"SMTP 450: 4.2.0 first line 4.2.0 second line"_s << true << true << true;
    QTest::newRow("letter 550 limit") << QByteArray("BODY") << QByteArray("550 5.7.0 Daily limitexceeded") << ssl
                                      << letter + u"SMTP 550: 5.7.0 Daily limitexceeded"_s << false << true << true;
    QTest::newRow("letter 550 daily sending limit")
        << QByteArray("BODY") << QByteArray("550 5.4.5 Daily sending limit exceeded") << ssl
        << letter + u"SMTP 550: 5.4.5 Daily sending limit exceeded"_s << false << true << true;
    // A letter too large for the server fails alike at every try, whatever the words of the reply.
    const QString too_large = u"Письмо слишком велико для этого сервера. "_s;
    QTest::newRow("letter 552 size limit")
        << QByteArray("BODY") << QByteArray("552 5.3.4 Message size exceeds fixed limit") << ssl
        << too_large + u"SMTP 552: 5.3.4 Message size exceeds fixed limit"_s << false << false << true;
    QTest::newRow("letter 552-5.2.3 of two lines")
        << QByteArray("BODY")
        << QByteArray("552-5.2.3 Your message exceeded the message size limits.\r\n552 5.2.3 See the help page") << ssl
        << too_large + u"SMTP 552: 5.2.3 Your message exceeded the message size limits. 5.2.3 See the help page"_s
        << false << false << true;
    QTest::newRow("letter 554 5.3.4") << QByteArray("BODY") << QByteArray("554 5.3.4 Message too big for the limit")
                                      << ssl << too_large + u"SMTP 554: 5.3.4 Message too big for the limit"_s << false
                                      << false << true;
    QTest::newRow("MAIL 552 size limit") << QByteArray("MAIL")
                                         << QByteArray("552 5.3.4 Message size exceeds fixed limit") << ssl
                                         << too_large + u"SMTP 552: 5.3.4 Message size exceeds fixed limit"_s << false
                                         << false << true;
}

void TestSmtpServers::refused_replies()
{
    QFETCH(QByteArray, verbs);
    QFETCH(QByteArray, reply);
    QFETCH(QString, security);
    QFETCH(QString, message);
    QFETCH(bool, temporary);
    QFETCH(bool, rate_limited);
    QFETCH(bool, quits);

    ScriptedSmtpServer server(fixture->server_options(server_tls_for(security)),
                              act_at(verbs.split(' '), SmtpAction::send(reply)));
    const std::optional<SmtpError> error = failure_of([&] {
        SmtpService(fixture->config_for(server.port(), security))
            .send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), plain_letter());
    });
    QVERIFY(error);
    QCOMPARE(error->text(), message);
    QCOMPARE(error->temporary(), temporary);
    QCOMPARE(error->rate_limited(), rate_limited);
    QVERIFY(server.letters().isEmpty());
    QVERIFY(server.wait_until([&] {
        return server.finished_sessions() == 1;
    }));
    QCOMPARE(server.commands(1).contains("QUIT"), quits);
}

void TestSmtpServers::refused_recipient_with_a_rate_word_in_its_address()
{
    ScriptedSmtpServer server(fixture->server_options(SmtpServerTls::implicit),
                              act_at({"RCPT"}, SmtpAction::send("550 5.1.1 User unknown")));
    const SmtpService smtp(fixture->config_for(server.port()));
    for (const QByteArray& address : {QByteArray("corporate@example.test"), QByteArray("separate@limited.example")}) {
        const std::optional<SmtpError> error = failure_of([&] {
            smtp.send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), plain_letter(address));
        });
        QVERIFY(error);
        QVERIFY2(error->text().contains(QString::fromUtf8(address)), qPrintable(error->text()));
        QVERIFY2(!error->rate_limited(), qPrintable(error->text()));
        QVERIFY(!error->temporary());
    }
}

void TestSmtpServers::size_is_declared_when_announced()
{
    for (const bool announced : {true, false}) {
        ScriptedSmtpServer::Options options = fixture->server_options(SmtpServerTls::implicit);
        if (!announced)
            options.size_line.clear();
        ScriptedSmtpServer server(options);
        const MailMessage letter = plain_letter();
        SmtpService(fixture->config_for(server.port()))
            .send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), letter);
        QCOMPARE(server.letters().size(), 1);
        const QList<QByteArray> commands = server.commands(1);
        const auto mail = std::find_if(commands.begin(), commands.end(), [](const QByteArray& line) {
            return line.startsWith("MAIL FROM:");
        });
        QVERIFY(mail != commands.end());
        // RFC 1870: the letter's octets as sent, CR LF included, without the doubled dots and the final dot.
        const QByteArray expected = "MAIL FROM:<" + SMTP_USER + '>' +
                                    (announced ? " SIZE=" + QByteArray::number(letter.bytes().size()) : QByteArray());
        QCOMPARE(*mail, expected);
        QCOMPARE(server.letters().first().content.size(), letter.bytes().size());
    }
}

void TestSmtpServers::letter_too_large_is_refused_before_its_bytes_go_out()
{
    ScriptedSmtpServer::Options options = fixture->server_options(SmtpServerTls::implicit);
    options.size_line = "SIZE 1000";
    ScriptedSmtpServer server(options, [](const SmtpStep& step) -> std::optional<SmtpAction> {
        const qsizetype at = step.line.indexOf(" SIZE=");
        if (step.verb == "MAIL" && at >= 0 && step.line.mid(at + 6).toLongLong() > 1000)
            return SmtpAction::send("552 5.3.4 Message size exceeds fixed limit");
        return std::nullopt;
    });
    QByteArray bytes = plain_letter().bytes();
    bytes += QByteArray(2000, 'x') + "\r\n";
    const std::optional<SmtpError> error = failure_of([&] {
        SmtpService(fixture->config_for(server.port()))
            .send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD),
                  MailMessage(bytes, QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_RECIPIENT)));
    });
    QVERIFY(error);
    QCOMPARE(error->text(),
             u"Письмо слишком велико для этого сервера. SMTP 552: 5.3.4 Message size exceeds fixed limit"_s);
    QVERIFY(!error->temporary());
    QVERIFY(!error->rate_limited());
    QVERIFY(server.wait_until([&] {
        return server.finished_sessions() == 1;
    }));
    QVERIFY(!has_command(server.commands(1), "DATA"));
    QCOMPARE(server.commands(1).last(), "QUIT");
}

void TestSmtpServers::endless_reply_is_cut_off_data()
{
    QTest::addColumn<QByteArray>("verb");
    // While libcurl opens the connection, and in the mail transaction that is our own.
    QTest::newRow("EHLO") << QByteArray("EHLO");
    QTest::newRow("MAIL") << QByteArray("MAIL");
}

void TestSmtpServers::endless_reply_is_cut_off()
{
    QFETCH(QByteArray, verb);
    // More than 64 KB of continuation lines, then nothing: the reply never ends.
    QByteArray lines;
    while (lines.size() < 70 * 1024)
        lines += "250-" + QByteArray(70, 'x') + "\r\n";
    lines.chop(2);
    ScriptedSmtpServer server(fixture->server_options(SmtpServerTls::implicit),
                              act_at({verb}, SmtpAction::send(lines).followed_by(SmtpAction::Kind::hang)));
    QElapsedTimer timer;
    timer.start();
    const std::optional<SmtpError> error = failure_of([&] {
        SmtpService(fixture->config_for(server.port(), u"SSL"_s, 3))
            .send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), plain_letter());
    });
    QVERIFY(error);
    QCOMPARE(error->text(), u"Ошибка соединения: ответ сервера длиннее 64 КБ, соединение прервано"_s);
    QVERIFY(!error->temporary());
    QCOMPARE_LT(timer.elapsed(), 3000); // cut off at once, not by the time-out
}

void TestSmtpServers::connection_failures_data()
{
    QTest::addColumn<int>("peer");
    QTest::addColumn<int>("server_tls");
    QTest::addColumn<int>("identity");
    QTest::addColumn<QByteArray>("auth_line");
    QTest::addColumn<QByteArray>("verb");
    QTest::addColumn<SmtpAction>("action");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("begins");
    QTest::addColumn<bool>("temporary");
    QTest::addColumn<bool>("auth_sent");
    QTest::addColumn<bool>("mail_sent");
    QTest::addColumn<bool>("unreached"); // no word of the server, or no TLS: nothing said of the letter

    const int implicit = int(SmtpServerTls::implicit);
    const int starttls = int(SmtpServerTls::starttls);
    const int plain = int(SmtpServerTls::plain);
    const QByteArray auth = "AUTH PLAIN LOGIN";
    const QString ssl = u"SSL"_s;
    const QString upgrade = u"STARTTLS"_s;
    const SmtpAction none = SmtpAction::pause(0);
    const SmtpAction hang = SmtpAction::hang();
    const SmtpAction close = SmtpAction::close();
    const SmtpAction reset = SmtpAction::reset();
    const QString timed_out = u"Ошибка соединения: истекло время ожидания подключения"_s;
    const QString no_reply = u"Ошибка соединения: сервер не ответил за 1 с"_s;
    const QString closed = u"Ошибка соединения: сервер закрыл соединение"_s;
    const QString bad_certificate = u"Ошибка соединения: сертификат сервера не прошёл проверку"_s;
    const int good = int(CertificateKind::good);

    // While the connection is being opened (TLS handshakes included): temporary.
    QTest::newRow("refused") << int(closed_peer) << 0 << good << auth << QByteArray() << none << ssl
                             << u"Ошибка соединения: не удалось подключиться к серверу"_s << true << false << false
                             << true;
    QTest::newRow("connect time-out") << int(blackhole_peer) << 0 << good << auth << QByteArray() << none << ssl
                                      << timed_out << true << false << false << true;
    QTest::newRow("TLS handshake time-out") << int(scripted_peer) << plain << good << auth << QByteArray("ACCEPT")
                                            << hang << ssl << timed_out << true << false << false << true;
    QTest::newRow("STARTTLS handshake time-out")
        << int(scripted_peer) << starttls << good << auth << QByteArray("STARTTLS")
        << SmtpAction::send("220 2.0.0 Ready").followed_by(SmtpAction::Kind::hang) << upgrade << timed_out << true
        << false << false << true;
    QTest::newRow("reset during TLS handshake")
        << int(scripted_peer) << implicit << good << auth << QByteArray("ACCEPT") << reset << ssl
        << u"Ошибка соединения: "_s << true << false << false << true;
    // Once the connection is open (the greeting included): not temporary.
    QTest::newRow("no greeting over TLS") << int(scripted_peer) << implicit << good << auth << QByteArray("GREETING")
                                          << hang << ssl << no_reply << false << false << false << true;
    QTest::newRow("no greeting, plain") << int(scripted_peer) << plain << good << auth << QByteArray("GREETING") << hang
                                        << u"Без шифрования"_s << no_reply << false << false << false << true;
    QTest::newRow("no reply to EHLO") << int(scripted_peer) << implicit << good << auth << QByteArray("EHLO") << hang
                                      << ssl << no_reply << false << false << false << false;
    QTest::newRow("no reply to MAIL") << int(scripted_peer) << implicit << good << auth << QByteArray("MAIL") << hang
                                      << ssl << no_reply << false << true << true << false;
    QTest::newRow("closed at AUTH") << int(scripted_peer) << implicit << good << auth << QByteArray("AUTH") << close
                                    << ssl << closed << false << true << false << false;
    QTest::newRow("closed at RCPT") << int(scripted_peer) << implicit << good << auth << QByteArray("RCPT") << close
                                    << ssl << closed << false << true << true << false;
    QTest::newRow("reset at DATA") << int(scripted_peer) << starttls << good << auth << QByteArray("DATA") << reset
                                   << upgrade << closed << false << true << true << false;
    // A server that is not the one asked for never hears of the login.
    QTest::newRow("certificate of another authority")
        << int(scripted_peer) << implicit << int(CertificateKind::untrusted) << auth << QByteArray() << none << ssl
        << bad_certificate << false << false << false << true;
    QTest::newRow("certificate for another host")
        << int(scripted_peer) << implicit << int(CertificateKind::wrong_host) << auth << QByteArray() << none << ssl
        << bad_certificate << false << false << false << true;
    QTest::newRow("STARTTLS, certificate of another authority")
        << int(scripted_peer) << starttls << int(CertificateKind::untrusted) << auth << QByteArray() << none << upgrade
        << bad_certificate << false << false << false << true;
    QTest::newRow("no STARTTLS") << int(scripted_peer) << plain << good << auth << QByteArray() << none << upgrade
                                 << u"Ошибка соединения: сервер не поддерживает STARTTLS"_s << false << false << false
                                 << false;
    QTest::newRow("no AUTH") << int(scripted_peer) << implicit << good << QByteArray() << QByteArray() << none << ssl
                             << u"Ошибка соединения: сервер не поддерживает вход по паролю"_s << false << false << false
                             << false;
    QTest::newRow("no supported mechanism")
        << int(scripted_peer) << implicit << good << QByteArray("AUTH XFOO-BAR XOAUTH2") << QByteArray() << none << ssl
        << u"Ошибка соединения: сервер не предлагает поддерживаемого способа входа (AUTH XFOO-BAR XOAUTH2)"_s << false
        << false << false << false;
}

void TestSmtpServers::connection_failures()
{
    QFETCH(int, peer);
    QFETCH(int, server_tls);
    QFETCH(int, identity);
    QFETCH(QByteArray, auth_line);
    QFETCH(QByteArray, verb);
    QFETCH(SmtpAction, action);
    QFETCH(QString, security);
    QFETCH(QString, begins);
    QFETCH(bool, temporary);
    QFETCH(bool, auth_sent);
    QFETCH(bool, mail_sent);
    QFETCH(bool, unreached);

    std::unique_ptr<ScriptedSmtpServer> server;
    std::unique_ptr<BlackholePort> blackhole;
    quint16 port = 0;
    if (peer == scripted_peer) {
        ScriptedSmtpServer::Options options =
            fixture->server_options(SmtpServerTls(server_tls), CertificateKind(identity));
        options.auth_line = auth_line;
        server = std::make_unique<ScriptedSmtpServer>(options, act_at({verb}, action));
        port = server->port();
    } else if (peer == blackhole_peer) {
        blackhole = std::make_unique<BlackholePort>();
        port = blackhole->port();
    } else {
        port = closed_port();
    }

    QElapsedTimer timer;
    timer.start();
    const std::optional<SmtpError> error = failure_of([&] {
        SmtpService(fixture->config_for(port, security, 1))
            .send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), plain_letter());
    });
    QVERIFY(error);
    QVERIFY2(error->text().startsWith(begins), qPrintable(error->text()));
    QCOMPARE(error->temporary(), temporary);
    QVERIFY(!error->rate_limited());
    QCOMPARE(error->no_server_reply(), unreached);
    // The reason is the message without its prefix, to follow another sentence's colon.
    QCOMPARE(error->no_reply_reason(), unreached ? error->text().mid(u"Ошибка соединения: "_s.size()) : QString());
    // Russian throughout: libcurl's English ("Couldn't connect to server") adds nothing to these, and
    // only a refused certificate keeps OpenSSL's reason after the Russian sentence.
    static const QRegularExpression english(u"\\b(?!STARTTLS|AUTH|XFOO|BAR|XOAUTH2)[A-Za-z]{3,}"_s);
    if (!error->text().contains(u"сертификат"_s))
        QVERIFY2(!english.match(error->text()).hasMatch(), qPrintable(error->text()));
    QCOMPARE_LT(timer.elapsed(), 10000); // the time-out of 1 s holds, not libcurl's own defaults
    if (server) {
        QVERIFY(server->letters().isEmpty());
        const QList<QByteArray> commands = server->all_commands();
        QCOMPARE(has_command(commands, "AUTH"), auth_sent);
        QCOMPARE(has_command(commands, "MAIL"), mail_sent);
    }
}

void TestSmtpServers::real_server_receives_letters_as_built()
{
    const QString python = python_with_aiosmtpd();
    QVERIFY2(!python.isEmpty(), "python3 with aiosmtpd is needed (scripts/deps.sh --test installs it)");
    QTemporaryDir folder;
    QProcess sink;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"SINK_USER"_s, QString::fromUtf8(SMTP_USER));
    environment.insert(u"SINK_PASSWORD"_s, QString::fromUtf8(SMTP_PASSWORD));
    sink.setProcessEnvironment(environment);
    sink.start(python, {test_data(u"smtp_sink.py"_s), u"serve"_s, folder.path(),
                        fixture->certificates().server().cert_file, fixture->certificates().server().key_file});
    QVERIFY(sink.waitForReadyRead(20000));
    const quint16 port = sink.readLine().trimmed().toUShort();
    QVERIFY(port != 0);

    const QString attachment = QDir(folder.path()).filePath(u"Отчёт за март.pdf"_s);
    const QByteArray pdf("%PDF-1.4\n\x00\x01\xfe\xff binary\r\n.\r\n", 30);
    QFile file(attachment);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(pdf) == pdf.size());
    file.close();

    MessageRequest plain;
    plain.sender_email = QString::fromUtf8(SMTP_USER);
    plain.recipient.email = QString::fromUtf8(SMTP_RECIPIENT);
    plain.recipient.name = u"Anna"_s;
    plain.subject = u"Hello {name}"_s;
    plain.body = u"Dear {name}\n.\n..a line after a dot\n"_s;
    MessageRequest html = plain;
    html.sender_name = u"Иван Петров"_s;
    html.recipient.name = u"Анна"_s;
    html.subject = u"Привет, {name}! Отчёт за март"_s;
    html.body = u"<p>Здравствуйте, <b>{name}</b>!</p>"_s;
    html.is_html = true;
    html.attachments = QStringList{attachment};

    const SmtpService smtp(fixture->config_for(port));
    smtp.send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), build_message(plain));
    smtp.send(QString::fromUtf8(SMTP_USER), QString::fromUtf8(SMTP_PASSWORD), build_message(html));
    const QString first = QDir(folder.path()).filePath(u"001.eml"_s);
    const QString second = QDir(folder.path()).filePath(u"002.eml"_s);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(second), 10000);

    const Json letter = read_letter(python, first);
    QCOMPARE(text_at(letter, "mail_from"), QString::fromUtf8(SMTP_USER));
    QCOMPARE(text_at(letter, "rcpt_to"), QString::fromUtf8(SMTP_RECIPIENT));
    QCOMPARE(text_at(letter, "from"), QString::fromUtf8(SMTP_USER));
    QCOMPARE(text_at(letter, "to"), QString::fromUtf8(SMTP_RECIPIENT));
    QCOMPARE(text_at(letter, "subject"), u"Hello Anna"_s);
    QCOMPARE(letter.value("defects", -1), 0);
    QCOMPARE(letter.at("parts").size(), size_t(1));
    QCOMPARE(text_at(letter.at("parts").at(0), "type"), u"text/plain"_s);
    QCOMPARE(text_at(letter.at("parts").at(0), "content"), u"Dear Anna\n.\n..a line after a dot\n"_s);

    const Json rich = read_letter(python, second);
    QCOMPARE(text_at(rich, "from"), u"Иван Петров <sender@example.test>"_s);
    QCOMPARE(text_at(rich, "to"), QString::fromUtf8(SMTP_RECIPIENT));
    QCOMPARE(text_at(rich, "subject"), u"Привет, Анна! Отчёт за март"_s);
    QCOMPARE(rich.value("defects", -1), 0);
    const Json& parts = rich.at("parts");
    QCOMPARE(parts.size(), size_t(5));
    QCOMPARE(text_at(parts.at(0), "type"), u"multipart/mixed"_s);
    QCOMPARE(text_at(parts.at(1), "type"), u"multipart/alternative"_s);
    QCOMPARE(text_at(parts.at(2), "type"), u"text/plain"_s);
    QCOMPARE(text_at(parts.at(2), "content"), u"Здравствуйте, Анна!\n"_s);
    QCOMPARE(text_at(parts.at(3), "type"), u"text/html"_s);
    QCOMPARE(text_at(parts.at(3), "content"), u"<p>Здравствуйте, <b>Анна</b>!</p>"_s);
    QCOMPARE(text_at(parts.at(4), "type"), u"application/pdf"_s);
    QCOMPARE(text_at(parts.at(4), "filename"), u"Отчёт за март.pdf"_s);
    QCOMPARE(text_at(parts.at(4), "content"), QString::fromLatin1(pdf.toHex()));

    sink.closeWriteChannel();
    QVERIFY(sink.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestSmtpServers)
#include "test_smtp_servers.moc"
