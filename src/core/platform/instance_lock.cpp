#include "core/platform/instance_lock.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QByteArray SHOW_REQUEST = "show\n";
constexpr int CONNECT_TIMEOUT_MS = 2000;

// Local socket names are one namespace per machine (a named pipe on Windows), so the folder's
// path goes into the name, hashed to stay within the length such names allow.
QString name_for(const QString& folder)
{
    const QString canonical = QFileInfo(folder).absoluteFilePath();
    const QByteArray digest = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex();
    return u"quillpost-"_s + QString::fromLatin1(digest.left(24));
}

} // namespace

InstanceLock::InstanceLock(const QString& folder, QObject* parent)
    : QObject(parent), server_name(name_for(folder)),
      lock(std::make_unique<QLockFile>(QDir(folder).filePath(u"quillpost.lock"_s)))
{
    // The program holds its lock for days; only a holder that no longer runs makes it stale.
    lock->setStaleLockTime(0);
}

InstanceLock::~InstanceLock() = default;

bool InstanceLock::acquire()
{
    if (lock->isLocked())
        return true;
    if (!lock->tryLock(0))
        return false;
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    // A crashed holder can leave its socket file behind; the lock says it is no one's now.
    QLocalServer::removeServer(server_name);
    // Without the server a later copy still finds the lock and ends; it only cannot raise the window.
    if (server->listen(server_name))
        connect(server, &QLocalServer::newConnection, this, &InstanceLock::_accept);
    return true;
}

bool InstanceLock::notify_running() const
{
    QLocalSocket socket;
    socket.connectToServer(server_name);
    if (!socket.waitForConnected(CONNECT_TIMEOUT_MS))
        return false;
    socket.write(SHOW_REQUEST);
    const bool written = socket.waitForBytesWritten(CONNECT_TIMEOUT_MS);
    socket.disconnectFromServer();
    return written;
}

void InstanceLock::_accept()
{
    while (QLocalSocket* socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const auto read = [this, socket] {
            if (socket->readAll().contains(SHOW_REQUEST.trimmed())) {
                socket->disconnectFromServer();
                Q_EMIT activation_requested();
            }
        };
        connect(socket, &QLocalSocket::readyRead, this, read);
        if (socket->bytesAvailable() > 0)
            read();
    }
}

} // namespace quillpost
