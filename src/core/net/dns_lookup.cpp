#include "core/net/dns_lookup.h"

#include <QDnsLookup>
#include <QEventLoop>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

QString failure_text(QDnsLookup::Error error)
{
    switch (error) {
    case QDnsLookup::ServerFailureError:
        return u"DNS-сервер не смог ответить"_s;
    case QDnsLookup::ServerRefusedError:
        return u"DNS-сервер отказался отвечать"_s;
    case QDnsLookup::InvalidReplyError:
        return u"DNS-сервер прислал неверный ответ"_s;
    case QDnsLookup::InvalidRequestError:
        return u"имя домена не годится для запроса"_s;
    default:
        return u"запрос к DNS не удался"_s;
    }
}

} // namespace

TxtResolver::~TxtResolver() = default;

DnsTxtResolver::DnsTxtResolver(int timeout_seconds) : timeout_seconds(timeout_seconds)
{
}

TxtAnswer DnsTxtResolver::txt(const QString& name)
{
    QDnsLookup lookup(QDnsLookup::TXT, name);
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&lookup, &QDnsLookup::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(timeout_seconds * 1000);
    lookup.lookup();
    if (!lookup.isFinished())
        loop.exec();
    TxtAnswer answer;
    if (!lookup.isFinished()) {
        lookup.abort();
        answer.status = TxtAnswer::Status::failed;
        answer.error = u"DNS не ответил за %1 с"_s.arg(timeout_seconds);
        return answer;
    }
    if (lookup.error() == QDnsLookup::NotFoundError)
        return answer;
    if (lookup.error() != QDnsLookup::NoError) {
        answer.status = TxtAnswer::Status::failed;
        answer.error = failure_text(lookup.error());
        return answer;
    }
    for (const QDnsTextRecord& record : lookup.textRecords()) {
        QByteArray joined;
        for (const QByteArray& piece : record.values())
            joined += piece;
        answer.records.append(QString::fromUtf8(joined));
    }
    answer.status = answer.records.isEmpty() ? TxtAnswer::Status::none : TxtAnswer::Status::found;
    return answer;
}

} // namespace quillpost
