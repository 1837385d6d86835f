#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

namespace quillpost {

/// One running copy of the program per data folder. Two copies would both continue the same
/// interrupted campaign and send its letters twice; a later copy asks the running one to show its
/// window instead, and ends.
class InstanceLock final : public QObject
{
    Q_OBJECT

public:
    /// A lock on the data folder `folder`, not yet taken.
    explicit InstanceLock(const QString& folder, QObject* parent = nullptr);
    ~InstanceLock() override;
    Q_DISABLE_COPY_MOVE(InstanceLock)

    /// Takes the lock and listens for later copies; false while another running copy holds it.
    /// The lock of a copy that crashed is taken over.
    bool acquire();
    /// Asks the copy that holds the lock to show its window; false when it cannot be reached.
    bool notify_running() const;

Q_SIGNALS:
    /// A later copy asked for the window.
    void activation_requested();

private:
    void _accept();

    QString server_name;
    std::unique_ptr<QLockFile> lock;
    QLocalServer* server = nullptr;
};

} // namespace quillpost
