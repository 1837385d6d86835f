#include "core/platform/instance_lock.h"
#include "core/platform/paths.h"
#include "support/temp_data.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// A process that holds the lock of the data folder under `base`, as a running copy would.
class LockHolder final
{
public:
    explicit LockHolder(const QString& base)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"LOCALAPPDATA"_s, base);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(INSTANCE_LOCK_CHILD), {});
    }
    ~LockHolder()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(10'000);
        }
    }
    Q_DISABLE_COPY_MOVE(LockHolder)

    // Waits until the child has printed `line`; everything it printed so far is kept.
    bool said(const QByteArray& line, int timeout_ms = 10'000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!output.split('\n').contains(line)) {
            if (clock.elapsed() > timeout_ms || (process.state() == QProcess::NotRunning && !process.bytesAvailable()))
                return false;
            process.waitForReadyRead(100);
            output += process.readAllStandardOutput();
        }
        return true;
    }

    QProcess process;
    QByteArray output;
};

} // namespace

class TestInstanceLock : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void second_copy_of_the_program_shows_the_first_and_ends()
    {
        test::TempDataDir base;
        LockHolder first(base.base());
        QVERIFY2(first.said("locked"), first.output.constData());

        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"LOCALAPPDATA"_s, base.base());
        environment.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        second.setProcessEnvironment(environment);
        second.start(QStringLiteral(QUILLPOST_PROGRAM), {});
        const bool ended = second.waitForFinished(20'000);
        if (!ended)
            second.kill();
        QVERIFY2(ended, "the second copy kept running beside the first");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(first.said("activated"), first.output.constData());
        // It ended before opening the database or the log of the folder.
        QVERIFY(!QFile::exists(base.file(u"Quillpost/quillpost.sqlite3"_s)));
    }

    void lock_in_one_process()
    {
        test::TempDataDir base;
        const QString folder = data_dir();
        {
            InstanceLock first(folder);
            QVERIFY(first.acquire());
            QVERIFY(first.acquire()); // taking it again is no failure
            InstanceLock second(folder);
            QVERIFY(!second.acquire());

            QSignalSpy shown(&first, &InstanceLock::activation_requested);
            QVERIFY(second.notify_running());
            QVERIFY(shown.wait(5000));

            QVERIFY(QDir().mkpath(base.file(u"other"_s)));
            InstanceLock elsewhere(base.file(u"other"_s));
            QVERIFY(elsewhere.acquire()); // another data folder is another program
        }
        InstanceLock after(folder);
        QVERIFY(after.acquire()); // released at the end
        InstanceLock nobody(base.file(u"nobody"_s));
        QVERIFY(!nobody.notify_running());
    }

    void crashed_copy_leaves_no_stuck_lock()
    {
        test::TempDataDir base;
        {
            LockHolder crashed(base.base());
            QVERIFY2(crashed.said("locked"), crashed.output.constData());
            LockHolder beside(base.base());
            QVERIFY2(beside.said("busy"), beside.output.constData());
            crashed.process.kill(); // SIGKILL: the lock file stays behind
            QVERIFY(crashed.process.waitForFinished(10'000));
        }
        QVERIFY(QFile::exists(base.file(u"Quillpost/quillpost.lock"_s)));
        LockHolder next(base.base());
        QVERIFY2(next.said("locked"), next.output.constData());
    }
};

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "test_instance_lock.moc"
