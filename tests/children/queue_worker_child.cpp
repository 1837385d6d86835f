// Sends one stored campaign in a process of its own, so that a test can kill it at any moment.
// Arguments: database path, SMTP port on 127.0.0.1, CA file, campaign id, and optionally the mode
// "exit-while-sending". The login comes from QUILLPOST_CHILD_USER and QUILLPOST_CHILD_PASSWORD,
// never from the command line.
//
// In the mode "exit-while-sending" the process ends as the program does when its window closes while
// a letter is in hand: stop, a wait that runs out, the worker left to the end of the process. A static
// object then reports (exit code 4) if static destructors run while the worker's thread is alive.
#include "core/store/campaign_service.h"
#include "core/sending/queue_worker.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

struct LiveThreadProbe
{
    const QueueWorker* worker = nullptr;
    ~LiveThreadProbe()
    {
        if (worker && worker->isRunning()) {
            std::fputs("static destructors run while the worker's thread is alive\n", stderr);
            std::_Exit(4);
        }
    }
};
LiveThreadProbe probe;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 5 && args.size() != 6)
        return 2;
    const bool exit_while_sending = args.size() == 6 && args[5] == u"exit-while-sending";
    // Left to the end of the process, as the window leaves a worker that did not stop in time.
    auto* db = new Database(args[1]);
    auto* campaigns = new CampaignService(*db);
    SmtpConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = args[2].toInt();
    config.ca_file = args[3];
    config.timeout = exit_while_sending ? 120 : 5;
    auto* worker = new QueueWorker(*campaigns, SmtpService(config), args[4].toLongLong(),
                                   qEnvironmentVariable("QUILLPOST_CHILD_USER"),
                                   qEnvironmentVariable("QUILLPOST_CHILD_PASSWORD"), 0, 2, 0);
    probe.worker = worker;
    QObject::connect(worker, &QueueWorker::completed, &app, [](const QString& status) {
        QCoreApplication::exit(status == u"completed" ? 0 : 3);
    });
    if (exit_while_sending) {
        QObject::connect(worker, &QueueWorker::recipient_changed, &app, [worker](qint64, const QString& status) {
            if (status != u"sending")
                return;
            // The letter is in hand on a server that never answers: the window's close gives up waiting.
            QTimer::singleShot(300, worker, [worker] {
                worker->stop();
                const bool ended = worker->wait(QDeadlineTimer(500));
                QCoreApplication::exit(ended ? 5 : 0);
            });
        });
    }
    worker->start();
    const int code = QCoreApplication::exec();
    end_process_if_running({worker}, code);
    if (!exit_while_sending)
        worker->wait();
    return code;
}
