#include "core/auth/keychain_backend.h"
#include "core/auth/keychain_target.h"

#include <QEventLoop>
#include <QScopeGuard>

#include <qt6keychain/keychain.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// The Credential Manager names an entry by its target alone, and QtKeychain makes the key the
// target; the service goes into the key there so that the two services' entries stay apart.
QString entry_key(const QString& service, const QString& user)
{
    return keychain_names_by_target() ? service + u'/' + user : user;
}

// Set while this thread waits for the store; the waiting loop delivers other events too.
thread_local bool waiting = false;

// QtKeychain reports through a signal, and some of its stores finish inside start() already. The
// loop ends early when the application quits; false then.
bool wait_for(QKeychain::Job& job, const QString& service, const QString& user)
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
    waiting = true;
    const auto done = qScopeGuard([] {
        waiting = false;
    });
    job.start();
    if (!finished)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return finished;
}

template <typename Job>
void run(std::unique_ptr<Job>& job, const QString& service, const QString& user)
{
    // A timer or a queued call delivered while a store call waits must not start a second one: the
    // store's answers would cross, and the outer call would return inside the inner one's wait.
    if (waiting)
        throw CredentialError(
            u"Хранилище паролей занято другой операцией. Повторите действие, когда она завершится."_s);
    if (!wait_for(*job, service, user)) {
        // The job may still answer later: it then deletes itself instead of reporting to a dead caller.
        job.release()->setAutoDelete(true);
        throw CredentialError(u"Хранилище паролей не ответило: ожидание прервано завершением программы."_s);
    }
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
    auto job = std::make_unique<QKeychain::WritePasswordJob>(service);
    job->setTextData(password);
    run(job, service, user);
    if (job->error() != QKeychain::NoError)
        fail(*job);
}

std::optional<QString> KeychainBackend::get(const QString& service, const QString& user)
{
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(service);
    run(job, service, user);
    if (job->error() == QKeychain::EntryNotFound)
        return std::nullopt;
    if (job->error() != QKeychain::NoError)
        fail(*job);
    return job->textData();
}

void KeychainBackend::remove(const QString& service, const QString& user)
{
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(service);
    run(job, service, user);
    if (job->error() != QKeychain::NoError)
        fail(*job);
}

} // namespace quillpost
