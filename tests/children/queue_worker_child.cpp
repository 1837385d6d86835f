// Sends one stored campaign in a process of its own, so that a test can kill it at any moment.
// Arguments: database path, SMTP port on 127.0.0.1, CA file, campaign id. The login comes from
// QUILLPOST_CHILD_USER and QUILLPOST_CHILD_PASSWORD, never from the command line.
#include "services/campaign_service.h"
#include "services/queue_worker.h"

#include <QCoreApplication>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 5)
        return 2;
    Database db(args[1]);
    CampaignService campaigns(db);
    SmtpConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = args[2].toInt();
    config.ca_file = args[3];
    config.timeout = 5;
    QueueWorker worker(campaigns, SmtpService(config), args[4].toLongLong(),
                       qEnvironmentVariable("QUILLPOST_CHILD_USER"), qEnvironmentVariable("QUILLPOST_CHILD_PASSWORD"),
                       0, 2, 0);
    QObject::connect(&worker, &QueueWorker::completed, &app, [](const QString& status) {
        QCoreApplication::exit(status == u"completed" ? 0 : 3);
    });
    worker.start();
    const int code = QCoreApplication::exec();
    worker.wait();
    return code;
}
