#include "services/keychain_backend.h"

#include <QEventLoop>

#include <qt6keychain/keychain.h>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// The Credential Manager names an entry by its target alone, and QtKeychain makes the key the
// target; the service goes into the key there so that the two services' entries stay apart.
QString entry_key(const QString& service, const QString& user)
{
#ifdef Q_OS_WIN
    return service + u'/' + user;
#else
    Q_UNUSED(service)
    return user;
#endif
}

// QtKeychain reports through a signal, and some of its stores finish inside start() already.
void run(QKeychain::Job& job, const QString& service, const QString& user)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(entry_key(service, user));
    bool finished = false;
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&finished, &loop] {
        finished = true;
        loop.quit();
    });
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}

[[noreturn]] void fail(const QKeychain::Job& job)
{
    const QString reason = job.errorString();
    switch (job.error()) {
    case QKeychain::EntryNotFound:
        throw CredentialError(u"Запись в хранилище паролей не найдена."_s, true);
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        throw CredentialError(u"Хранилище паролей системы недоступно: "_s + reason);
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        throw CredentialError(u"Хранилище паролей отказало в доступе: "_s + reason);
    default:
        throw CredentialError(u"Ошибка хранилища паролей: "_s + reason);
    }
}

} // namespace

void KeychainBackend::set(const QString& service, const QString& user, const QString& password)
{
    QKeychain::WritePasswordJob job(service);
    job.setTextData(password);
    run(job, service, user);
    if (job.error() != QKeychain::NoError)
        fail(job);
}

std::optional<QString> KeychainBackend::get(const QString& service, const QString& user)
{
    QKeychain::ReadPasswordJob job(service);
    run(job, service, user);
    if (job.error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (job.error() != QKeychain::NoError)
        fail(job);
    return job.textData();
}

void KeychainBackend::remove(const QString& service, const QString& user)
{
    QKeychain::DeletePasswordJob job(service);
    run(job, service, user);
    if (job.error() != QKeychain::NoError)
        fail(job);
}

} // namespace quillpost
