#include "support/dovecot_server.h"

#include "support/test_certificates.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {

const QString DovecotServer::IMAP_USER = u"reader@example.test"_s;
const QString DovecotServer::IMAP_PASSWORD = u"imap-secret-42"_s;

namespace {

const QString DOVECOT = u"/usr/sbin/dovecot"_s;
const QStringList FOLDERS{u"INBOX"_s, u"Junk"_s, u"Sent"_s};

quint16 free_port()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool answers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(200);
}

struct Identity
{
    QString login_user; // the unprivileged user of the login processes
    QString internal_user;
    QString internal_group;
    uid_t mail_uid = 0;
    gid_t mail_gid = 0;
};

// Dovecot runs no login or mail process as root. As root (a CI machine), those run as the users the
// Debian package creates; as anyone else, everything runs as that user, with no privilege at all.
Identity identity()
{
    if (geteuid() == 0) {
        const passwd* mail = getpwnam("dovecot");
        return {u"dovenull"_s, u"dovecot"_s, u"dovecot"_s, mail ? mail->pw_uid : 0, mail ? mail->pw_gid : 0};
    }
    const passwd* self = getpwuid(geteuid());
    const group* own = getgrgid(getegid());
    const QString name = self ? QString::fromLocal8Bit(self->pw_name) : QString();
    return {name, name, own ? QString::fromLocal8Bit(own->gr_name) : name, geteuid(), getegid()};
}

} // namespace

// Beside, not inside, the test session's private temporary folder: Dovecot's login and mail processes
// run as other users when the tests run as root, and must reach the run folder and the Maildir.
DovecotServer::DovecotServer(const TestCertificates* certs, const QString& password)
    : dir(u"/tmp/quillpost-dovecot-XXXXXX"_s)
{
    if (!QFileInfo(DOVECOT).isExecutable()) {
        why_not = u"Dovecot is not installed (the package dovecot-imapd of scripts/deps.sh --test)"_s;
        return;
    }
    QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::ExeGroup | QFile::ExeOther |
                                          QFile::ReadGroup | QFile::ReadOther);
    for (const QString& folder : FOLDERS)
        for (const char* part : {"new", "cur", "tmp"})
            QDir().mkpath(maildir(folder) + u'/' + QLatin1StringView(part));
    hand_over(dir.filePath(u"home"_s));
    plain = free_port();
    secure = certs ? free_port() : 0;
    write_configuration(certs, password);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(DOVECOT, {u"-F"_s, u"-c"_s, dir.filePath(u"dovecot.conf"_s)});
    for (int i = 0; i < 100 && process.state() != QProcess::NotRunning; ++i) {
        if (answers(plain) && (!secure || answers(secure)))
            return;
        QThread::msleep(50);
    }
    QFile log(dir.filePath(u"dovecot.log"_s));
    log.open(QIODevice::ReadOnly);
    why_not = u"Dovecot did not start: "_s + QString::fromUtf8(process.readAll() + log.readAll());
}

DovecotServer::~DovecotServer()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(2000);
}

void DovecotServer::write_configuration(const TestCertificates* certs, const QString& password)
{
    const Identity who = identity();
    const QString base = dir.path();
    QString text = uR"(base_dir = %1/run
state_dir = %1/state
log_path = %1/dovecot.log
protocols = imap
listen = 127.0.0.1
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2
auth_failure_delay = 0
default_login_user = %2
default_internal_user = %3
default_internal_group = %4
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:~/Maildir
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u %1/passwd
}
userdb {
  driver = static
  args = uid=%5 gid=%6 home=%1/home
}
namespace inbox {
  inbox = yes
  separator = /
  mailbox Junk {
    auto = subscribe
    special_use = \Junk
  }
  mailbox Sent {
    auto = subscribe
    special_use = \Sent
  }
}
service imap-login {
  chroot =
  inet_listener imap {
    address = 127.0.0.1
    port = %7
  }
  inet_listener imaps {
    address = 127.0.0.1
    port = %8
    ssl = yes
  }
}
service anvil {
  chroot =
}
)"_s.arg(base, who.login_user, who.internal_user, who.internal_group)
                       .arg(who.mail_uid)
                       .arg(who.mail_gid)
                       .arg(plain)
                       .arg(secure);
    if (certs)
        text +=
            u"ssl = yes\nssl_cert = <%1\nssl_key = <%2\n"_s.arg(certs->server().cert_file, certs->server().key_file);
    else
        text += u"ssl = no\n"_s;
    QFile config(dir.filePath(u"dovecot.conf"_s));
    config.open(QIODevice::WriteOnly);
    config.write(text.toUtf8());
    QFile passwd(dir.filePath(u"passwd"_s));
    passwd.open(QIODevice::WriteOnly);
    passwd.write((IMAP_USER + u":{PLAIN}"_s + password + u'\n').toUtf8());
}

const QString& DovecotServer::failure() const
{
    return why_not;
}

quint16 DovecotServer::port() const
{
    return plain;
}

quint16 DovecotServer::tls_port() const
{
    return secure;
}

QString DovecotServer::maildir(const QString& folder) const
{
    // Maildir++: the inbox is the Maildir itself, every other folder a dot-named one inside it.
    return dir.filePath(u"home/Maildir"_s) + (folder == u"INBOX"_s ? QString() : u"/."_s + folder);
}

void DovecotServer::hand_over(const QString& path) const
{
    if (geteuid() != 0)
        return;
    const Identity who = identity();
    if (chown(QFile::encodeName(path).constData(), who.mail_uid, who.mail_gid) != 0)
        return;
    if (QFileInfo(path).isDir())
        for (const QFileInfo& entry : QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            hand_over(entry.filePath());
}

void DovecotServer::deliver(const QByteArray& message, const QString& folder, const QDateTime& received)
{
    // The file's modification time is the message's internal date, which SEARCH SINCE compares.
    const QString name = u"%1.M%2P%3.test"_s.arg(received.toSecsSinceEpoch()).arg(++delivered).arg(getpid());
    const QString temporary = maildir(folder) + u"/tmp/"_s + name;
    const QString final_path = maildir(folder) + u"/new/"_s + name;
    QFile file(temporary);
    file.open(QIODevice::WriteOnly);
    file.write(message);
    file.flush();
    file.setFileTime(received, QFileDevice::FileModificationTime);
    file.close();
    hand_over(temporary);
    QFile::rename(temporary, final_path);
}

QList<DovecotServer::Stored> DovecotServer::stored(const QString& folder) const
{
    QList<Stored> found;
    for (const char* part : {"cur", "new"}) {
        const QDir where(maildir(folder) + u'/' + QLatin1StringView(part));
        for (const QFileInfo& entry : where.entryInfoList(QDir::Files, QDir::Time | QDir::Reversed)) {
            QFile file(entry.filePath());
            file.open(QIODevice::ReadOnly);
            const qsizetype colon = entry.fileName().indexOf(u":2,"_s);
            found.append({file.readAll(), colon < 0 ? QString() : entry.fileName().mid(colon + 3)});
        }
    }
    return found;
}

void DovecotServer::kill()
{
    // The master's children serve the open connections and outlive a master that is merely told to
    // stop for a while: they go first, at once, as on a crash.
    const qint64 master = process.processId();
    if (master <= 0)
        return;
    for (const QString& entry : QDir(u"/proc"_s).entryList(QDir::Dirs)) {
        QFile stat(u"/proc/"_s + entry + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid ...": the name may hold blanks, the last ")" ends it.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == master)
            ::kill(pid_t(entry.toLongLong()), SIGKILL);
    }
    ::kill(pid_t(master), SIGKILL);
    process.waitForFinished(5000);
}

} // namespace quillpost::test
