#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quillpost::test {

class TestCertificates;

/// A private Dovecot IMAP server on 127.0.0.1: its own configuration, run folder and Maildir in a
/// temporary folder, no system configuration, stopped with this object. One user, IMAP_USER with
/// IMAP_PASSWORD; the password is also the one bearer token an XOAUTH2 login is accepted with.
class DovecotServer final
{
public:
    /// Starts the server; with `certs`, TLS on both ports (STARTTLS on the plain one) with its server identity.
    /// The user logs in with `password`, or with it as a bearer token.
    explicit DovecotServer(const TestCertificates* certs = nullptr, const QString& password = IMAP_PASSWORD);
    ~DovecotServer();
    Q_DISABLE_COPY_MOVE(DovecotServer)

    static const QString IMAP_USER;
    static const QString IMAP_PASSWORD;

    /// Empty when the server runs; else why it does not.
    const QString& failure() const;
    /// The plain IMAP port (STARTTLS offered when TLS is on).
    quint16 port() const;
    /// The implicit-TLS port; 0 without certificates.
    quint16 tls_port() const;
    /// Puts a message into `folder` ("INBOX", "Junk", "Sent") as received at `received`, unread.
    void deliver(const QByteArray& message, const QString& folder = QStringLiteral("INBOX"),
                 const QDateTime& received = QDateTime::currentDateTime());
    /// The messages of `folder` as files hold them, oldest first, with their Maildir flags.
    struct Stored
    {
        QByteArray bytes;
        QString flags;
    };
    QList<Stored> stored(const QString& folder) const;
    /// Stops the server, dropping every open connection.
    void kill();

private:
    QString maildir(const QString& folder) const;
    void write_configuration(const TestCertificates* certs, const QString& password);
    void hand_over(const QString& path) const;

    QTemporaryDir dir;
    QProcess process;
    QString why_not;
    quint16 plain = 0;
    quint16 secure = 0;
    int delivered = 0;
};

} // namespace quillpost::test
