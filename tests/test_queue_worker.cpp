#include "core/mail/answer_classifier.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "support/dovecot_server.h"
#include "support/fake_token_source.h"
#include "support/manual_clock.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_fixture.h"
#include "support/test_certificates.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <map>
#include <thread>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

const QByteArray USER = "sender@example.test";
const QByteArray PASSWORD = "worker-secret-1";
const QString SIGN_IN_GONE = u"Google больше не принимает вход этой учётной записи. Войдите снова."_s;

// What the server answers to each letter of an address, attempt after attempt; once the list is
// used up, letters are accepted.
using Replies = std::map<QByteArray, QList<QByteArray>>;

class Fixture final
{
public:
    explicit Fixture(Replies replies = {}, int body_delay_ms = 0, QByteArray login_user = USER,
                     QByteArray login_password = PASSWORD)
        : replies(std::move(replies)), body_delay_ms(body_delay_ms), user(std::move(login_user)),
          password(std::move(login_password)), server(server_options(),
                                                                            [this](const SmtpStep& step) {
                                                                                return script(step);
                                                                            }),
          db(dir.filePath(u"q.sqlite3"_s)), campaigns(db)
    {
    }

    qint64 campaign(const QStringList& addresses, const QStringList& attachments = {})
    {
        CampaignDraft draft;
        draft.subject = u"Здравствуйте, {name}!"_s;
        draft.body = u"Текст для {email}"_s;
        draft.sender_email = QString::fromLatin1(USER);
        draft.attachments = attachments;
        for (const QString& address : addresses) {
            Recipient r;
            r.email = address;
            draft.recipients.push_back(r);
        }
        return campaigns.create(draft);
    }

    // A worker that sends to `port` when it is given, else to this fixture's server.
    std::unique_ptr<QueueWorker> worker(qint64 id, int interval, int retries, int retry_delay, quint16 port = 0)
    {
        SmtpConfig settings = config();
        if (port != 0)
            settings.port = port;
        return std::make_unique<QueueWorker>(campaigns, SmtpService(settings), id, QString::fromLatin1(user),
                                             QString::fromLatin1(password), interval, retries, retry_delay);
    }

    // A worker for the account signed in with its provider, which hands out `tokens`.
    std::unique_ptr<QueueWorker> signed_in_worker(qint64 id, int interval, int retries, int retry_delay)
    {
        return std::make_unique<QueueWorker>(campaigns, SmtpService(config()), id,
                                             SmtpLogin{QString::fromLatin1(USER), {}, tokens}, interval, retries,
                                             retry_delay);
    }

    // An account with `limits` through which the campaign `id` is sent.
    qint64 bind_account(qint64 id, const SendingLimits& limits)
    {
        AccountData data;
        data.label = data.email = data.username = QString::fromLatin1(USER);
        data.provider = u"Яндекс"_s;
        data.host = u"127.0.0.1"_s;
        const qint64 account = AccountService(db).save(data);
        save_limits(db, account, limits);
        db.execute(u"UPDATE campaigns SET account_id=? WHERE id=?"_s, {account, id});
        return account;
    }

    // A run of a@x.test and b@x.test under a limit of one letter a day, on `clock` held at its time:
    // started, it sends the first and waits for the day to pass.
    std::unique_ptr<QueueWorker> limited_run(qint64 id, const std::shared_ptr<ManualClock>& clock)
    {
        SendingLimits limits;
        limits.per_day = 1;
        const qint64 account = bind_account(id, limits);
        clock->hold_time = true;
        auto run = worker(id, 0, 0, 0);
        run->set_clock(clock);
        run->set_limits(account, limits);
        return run;
    }

    // Every address that reached the server, in order.
    QStringList delivered() const
    {
        QStringList addresses;
        for (const ReceivedLetter& letter : server.letters())
            addresses.append(QString::fromLatin1(letter.recipients.first()));
        return addresses;
    }

    QString status_of(qint64 id)
    {
        return db.fetch_one(u"SELECT status FROM campaigns WHERE id=?"_s, {id})->text(u"status");
    }

    QStringList recipient_states(qint64 id)
    {
        QStringList states;
        for (const Row& row : campaigns.recipients(id))
            states.append(row.text(u"email") + u'=' + row.text(u"status"));
        return states;
    }

    // Make every "sent" write fail `count` times before it goes through, as a failing disk would.
    void fail_sent_writes(int count)
    {
        db.execute(u"CREATE TABLE failures(n INTEGER)"_s);
        db.execute(u"INSERT INTO failures VALUES(?)"_s, {count});
        db.execute(u"CREATE TRIGGER fail_sent BEFORE UPDATE OF status ON campaign_recipients "
                   u"WHEN NEW.status='sent' AND (SELECT n FROM failures)>0 "
                   u"BEGIN UPDATE failures SET n=n-1; SELECT RAISE(FAIL, 'disk I/O error'); END"_s);
    }

    TestCertificates certificates;
    Replies replies;
    std::atomic<bool> silent{false}; // accept connections, then never say a word
    SmtpScript at_step;              // decides a step before the replies above
    int body_delay_ms = 0;
    const QByteArray user;     // the login the server takes
    const QByteArray password;
    std::mutex guard;
    // The provider: the server takes only the token it hands out now.
    std::shared_ptr<FakeTokenSource> tokens = std::make_shared<FakeTokenSource>();
    std::function<void(const QByteArray& recipient)> on_letter; // once a letter has arrived, before the reply
    ScriptedSmtpServer server;
    QTemporaryDir dir;
    Database db;
    CampaignService campaigns;

private:
    ScriptedSmtpServer::Options server_options() const
    {
        ScriptedSmtpServer::Options options{SmtpServerTls::implicit, certificates.server(), "AUTH PLAIN LOGIN XOAUTH2",
                                            user, password};
        options.bearer_valid = [source = tokens](const QByteArray& token) {
            return QString::fromUtf8(token) == source->current();
        };
        return options;
    }

    SmtpConfig config() const
    {
        SmtpConfig config;
        config.host = u"127.0.0.1"_s;
        config.port = server.port();
        config.timeout = 5;
        config.ca_file = certificates.ca_file();
        return config;
    }

    std::optional<SmtpAction> script(const SmtpStep& step)
    {
        if (silent && step.verb == "ACCEPT")
            return SmtpAction::hang();
        if (at_step) {
            if (std::optional<SmtpAction> action = at_step(step))
                return action;
        }
        if (step.verb != "BODY" || step.recipients.isEmpty())
            return std::nullopt;
        if (on_letter)
            on_letter(step.recipients.first());
        const std::lock_guard lock(guard);
        QList<QByteArray>& queue = replies[step.recipients.first()];
        if (queue.isEmpty())
            return body_delay_ms > 0 ? std::optional(SmtpAction::pause(body_delay_ms)) : std::nullopt;
        return SmtpAction::send(queue.takeFirst());
    }
};

// Every signal of a worker in the order the window receives them.
class Recorder final : public QObject
{
public:
    explicit Recorder(QueueWorker& worker) : completed(&worker, &QueueWorker::completed)
    {
        connect(&worker, &QueueWorker::recipient_changed, this,
                [this](qint64, const QString& status, const QString& error) {
                    events.append(u"changed:"_s + status + (error.isEmpty() ? QString() : u":error"_s));
                });
        connect(&worker, &QueueWorker::progress, this, [this](const Stats& stats) {
            events.append(u"progress:sent=%1"_s.arg(stats.at(u"sent"_s)));
        });
        connect(&worker, &QueueWorker::notice, this, [this](const QString& text) {
            events.append(u"notice:"_s + text);
        });
        connect(&worker, &QueueWorker::completed, this, [this](const QString& status) {
            events.append(u"completed:"_s + status);
        });
        connect(&worker, &QueueWorker::waiting, this, [this](const QString& reason, const QDateTime& until) {
            events.append(u"waiting:"_s + reason + u':' + (until.isValid() ? until.toString(u"dd HH:mm"_s) : u"end"_s));
            if (until.isValid())
                waits.append(until);
        });
    }

    // Waits for `completed` as the window receives it: queued, after every signal before it.
    bool wait_done(int ms = 20'000)
    {
        return QTest::qWaitFor(
            [this] {
                return !events.isEmpty() && events.last().startsWith(u"completed:"_s);
            },
            ms);
    }

    QSignalSpy completed;
    QStringList events;
    QList<QDateTime> waits;
};

// A Monday morning, local time: no test depends on the machine's date.
const QDateTime MONDAY = QDateTime(QDate(2026, 3, 2), QTime(10, 0));

QProcessEnvironment child_environment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"QUILLPOST_CHILD_USER"_s, QString::fromLatin1(USER));
    environment.insert(u"QUILLPOST_CHILD_PASSWORD"_s, QString::fromLatin1(PASSWORD));
    return environment;
}

} // namespace

class TestQueueWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcomes_of_one_recipient_data()
    {
        QTest::addColumn<QList<QByteArray>>("replies");
        QTest::addColumn<int>("retries");
        QTest::addColumn<QString>("final_state");
        QTest::addColumn<int>("connections");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("sent at once") << QList<QByteArray>{} << 2 << u"a@x.test=sent"_s << 1
                                      << QStringList{u"changed:sending"_s, u"changed:sent"_s, u"progress:sent=1"_s,
                                                     u"completed:completed"_s};
        QTest::newRow("temporary, then sent")
            << QList<QByteArray>{"454 4.3.0 Try again later"} << 2 << u"a@x.test=sent"_s << 2
            << QStringList{u"changed:sending"_s, u"changed:sent"_s, u"progress:sent=1"_s, u"completed:completed"_s};
        QTest::newRow("retries 0: temporary is final")
            << QList<QByteArray>{"454 4.3.0 Try again later"} << 0 << u"a@x.test=error"_s << 1
            << QStringList{u"changed:sending"_s, u"changed:error:error"_s, u"progress:sent=0"_s,
                           u"completed:completed"_s};
        QTest::newRow("attempts used up")
            << QList<QByteArray>{"454 one", "454 two", "454 three"} << 2 << u"a@x.test=error"_s << 3
            << QStringList{u"changed:sending"_s, u"changed:error:error"_s, u"progress:sent=0"_s,
                           u"completed:completed"_s};
        QTest::newRow("permanent: no retry")
            << QList<QByteArray>{"554 5.6.0 Message refused"} << 2 << u"a@x.test=error"_s << 1
            << QStringList{u"changed:sending"_s, u"changed:error:error"_s, u"progress:sent=0"_s,
                           u"completed:completed"_s};
        QTest::newRow("rate limited: pause the campaign")
            << QList<QByteArray>{"421 4.7.0 Slow down"} << 2 << u"a@x.test=pending"_s << 1
            << QStringList{u"changed:sending"_s, u"changed:pending:error"_s,
                           u"notice:Сервер ограничил частоту отправки. Рассылка приостановлена; продолжите позже."_s,
                           u"completed:paused"_s};
    }
    void outcomes_of_one_recipient()
    {
        QFETCH(QList<QByteArray>, replies);
        QFETCH(int, retries);
        QFETCH(QString, final_state);
        QFETCH(int, connections);
        QFETCH(QStringList, events);
        Fixture fixture(Replies{{"a@x.test", replies}});
        const qint64 id = fixture.campaign({u"a@x.test"_s});
        // A long interval proves that a single recipient is not followed by a wait.
        auto worker = fixture.worker(id, 600, retries, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(recorder.events, events);
        QCOMPARE(fixture.recipient_states(id), QStringList{final_state});
        QCOMPARE(fixture.server.connection_count(), connections);
        const QString campaign_status = recorder.completed.first().first().toString();
        QCOMPARE(fixture.status_of(id), campaign_status);
        const auto row = fixture.campaigns.recipients(id)[0];
        QCOMPARE(row.integer(u"attempts"), 2); // one write before, one after, whatever the attempts
        QCOMPARE(row.text(u"error").isEmpty(), final_state.endsWith(u"=sent"_s));
        if (final_state.endsWith(u"=sent"_s)) {
            QVERIFY(!row.is_null(u"sent_at"));
            // Answers are tied to the letter by the Message-ID it went out with.
            const QByteArray letter = fixture.server.letters().constLast().content;
            QVERIFY(!row.text(u"message_id").isEmpty());
            QVERIFY(letter.contains(QByteArray("Message-ID: <" + row.text(u"message_id").toUtf8() + ">\r\n")));
        } else {
            QVERIFY(row.text(u"message_id").isEmpty());
        }
    }

    // The wait before another attempt is told a second at a time, with the stored status left as it was.
    void wait_before_a_retry_is_reported()
    {
        Fixture fixture(Replies{{"a@x.test", {"454 4.3.0 Try again later"}}});
        const qint64 id = fixture.campaign({u"a@x.test"_s});
        auto worker = fixture.worker(id, 0, 1, 2);
        Recorder recorder(*worker);
        QStringList stored_while_waiting;
        connect(worker.get(), &QueueWorker::retry_waiting, &recorder,
                [&](qint64 recipient, int seconds, const QString& reason) {
                    QCOMPARE(recipient, fixture.campaigns.recipients(id)[0].integer(u"id"));
                    QVERIFY2(reason.contains(u"454"_s), qPrintable(reason));
                    recorder.events.append(u"retry:%1"_s.arg(seconds));
                    stored_while_waiting += fixture.recipient_states(id);
                });
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(recorder.events, QStringList({u"changed:sending"_s, u"retry:2"_s, u"retry:1"_s, u"changed:sending"_s,
                                               u"changed:sent"_s, u"progress:sent=1"_s, u"completed:completed"_s}));
        QCOMPARE(stored_while_waiting, QStringList({u"a@x.test=sending"_s, u"a@x.test=sending"_s}));
        QCOMPARE(fixture.recipient_states(id), QStringList{u"a@x.test=sent"_s});
    }

    void unreachable_server_pauses_the_campaign_data()
    {
        QTest::addColumn<bool>("closed");          // sent to a closed port instead of the scripted server
        QTest::addColumn<int>("resets");           // connections reset in the TLS handshake before one goes through
        QTest::addColumn<QByteArray>("closed_at"); // the verb at which the server closes, once it has replied
        QTest::addColumn<int>("connections");
        QTest::addColumn<QString>("reason"); // of the notice; empty when the run goes on
        QTest::addColumn<QStringList>("states");
        // Retries 1: one more attempt for the recipient, then the campaign waits for the connection.
        QTest::newRow("refused port") << true << 0 << QByteArray() << 0 << u"не удалось подключиться к серверу"_s
                                      << QStringList{u"a@x.test=pending"_s, u"b@x.test=pending"_s};
        QTest::newRow("TLS never set up") << false << 1000 << QByteArray() << 2 << u"соединение прервано"_s
                                          << QStringList{u"a@x.test=pending"_s, u"b@x.test=pending"_s};
        QTest::newRow("reset once, then through")
            << false << 1 << QByteArray() << 3 << QString() << QStringList{u"a@x.test=sent"_s, u"b@x.test=sent"_s};
        // The server replied before it closed: about this letter, so the others still go out.
        QTest::newRow("closed after replies") << false << 0 << QByteArray("MAIL") << 2 << QString()
                                              << QStringList{u"a@x.test=error"_s, u"b@x.test=sent"_s};
    }
    void unreachable_server_pauses_the_campaign()
    {
        QFETCH(bool, closed);
        QFETCH(int, resets);
        QFETCH(QByteArray, closed_at);
        QFETCH(int, connections);
        QFETCH(QString, reason);
        QFETCH(QStringList, states);
        Fixture fixture;
        fixture.at_step = [resets, closed_at](const SmtpStep& step) -> std::optional<SmtpAction> {
            if (step.verb == "ACCEPT" && step.connection <= resets)
                return SmtpAction::reset();
            if (step.verb == closed_at && step.connection == 1)
                return SmtpAction::close();
            return std::nullopt;
        };
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto worker = fixture.worker(id, 0, 1, 0, closed ? closed_port() : 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(fixture.recipient_states(id), states);
        QCOMPARE(fixture.server.connection_count(), connections);
        if (reason.isEmpty()) {
            QCOMPARE(recorder.events.last(), u"completed:completed"_s);
            QCOMPARE(fixture.status_of(id), u"completed"_s);
            return;
        }
        const QString prefix = u"Ошибка соединения: "_s;
        const QString error = fixture.campaigns.recipients(id)[0].text(u"error");
        QVERIFY2(error.startsWith(prefix + reason), qPrintable(error));
        const QString notice = u"Нет связи с почтовым сервером: "_s + error.mid(prefix.size()) +
                               u". Рассылка приостановлена; продолжите, когда связь появится."_s;
        QCOMPARE(recorder.events, QStringList({u"changed:sending"_s, u"changed:pending:error"_s, u"notice:"_s + notice,
                                               u"completed:paused"_s}));
        QVERIFY(is_no_connection_notice(notice));
        QVERIFY(!is_no_connection_notice(RATE_LIMIT_NOTICE));
        QCOMPARE(fixture.status_of(id), u"paused"_s);
    }

    void all_sent_campaign_completes_without_sending()
    {
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        const auto rows = fixture.campaigns.recipients(id);
        fixture.campaigns.mark(rows[0].integer(u"id"), u"sent"_s);
        fixture.db.execute(u"UPDATE campaign_recipients SET status='skipped' WHERE id=?"_s, {rows[1].integer(u"id")});
        auto worker = fixture.worker(id, 600, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(recorder.events, QStringList{u"completed:completed"_s});
        QCOMPARE(fixture.server.connection_count(), 0);
        QCOMPARE(fixture.status_of(id), u"completed"_s);
        QVERIFY(!fixture.db.fetch_one(u"SELECT started_at FROM campaigns"_s)->is_null(u"started_at"));
    }

    void unsent_rows_are_taken_up_again_in_order()
    {
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s, u"d@x.test"_s});
        const auto rows = fixture.campaigns.recipients(id);
        fixture.campaigns.mark(rows[0].integer(u"id"), u"sent"_s);
        fixture.campaigns.mark(rows[1].integer(u"id"), u"sending"_s); // the program ended mid-send
        fixture.campaigns.mark(rows[2].integer(u"id"), u"error"_s, u"old"_s);
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(fixture.recipient_states(id),
                 QStringList({u"a@x.test=sent"_s, u"b@x.test=sent"_s, u"c@x.test=sent"_s, u"d@x.test=sent"_s}));
        QList<QByteArray> order;
        for (const ReceivedLetter& letter : fixture.server.letters())
            order.append(letter.recipients.first());
        QCOMPARE(order, QList<QByteArray>({"b@x.test", "c@x.test", "d@x.test"}));
        QCOMPARE(fixture.campaigns.recipients(id)[2].text(u"error"), QString());
    }

    void letter_that_cannot_be_built_fails_only_its_recipient()
    {
        Fixture fixture;
        QTemporaryDir files;
        const QString vanished = files.filePath(u"прайс.pdf"_s);
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s}, {vanished});
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(recorder.events.count(u"changed:error:error"_s), 2);
        QCOMPARE(recorder.events.last(), u"completed:completed"_s);
        const auto rows = fixture.campaigns.recipients(id);
        QVERIFY2(rows[0].text(u"error").startsWith(u"Не удалось подготовить письмо: "_s),
                 qPrintable(rows[0].text(u"error")));
        QVERIFY(rows[0].text(u"error").contains(u"прайс.pdf"_s));
        QCOMPARE(fixture.server.connection_count(), 0);
    }

    void own_file_gone_during_sending_fails_only_its_recipient_data()
    {
        QTest::addColumn<bool>("fifo");
        QTest::newRow("moved away") << false;
        QTest::newRow("a FIFO in its place") << true;
    }

    void own_file_gone_during_sending_fails_only_its_recipient()
    {
        QFETCH(bool, fifo);
        Fixture fixture;
        QTemporaryDir files;
        const QString kept = files.filePath(u"счёт-a.pdf"_s);
        const QString gone = files.filePath(u"счёт-b.pdf"_s);
        for (const QString& path : {kept, gone}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write("invoice") == 7);
        }
        CampaignDraft draft;
        draft.subject = u"Счёт"_s;
        draft.body = u"Во вложении"_s;
        draft.sender_email = QString::fromLatin1(USER);
        for (const auto& [address, path] :
             {std::pair{u"a@x.test"_s, kept}, std::pair{u"b@x.test"_s, gone}, std::pair{u"c@x.test"_s, QString()}}) {
            Recipient r;
            r.email = address;
            if (!path.isEmpty())
                r.extra[u"attachments"_s] = path;
            draft.recipients.push_back(r);
        }
        const qint64 id = fixture.campaigns.create(draft);
        QVERIFY(QFile::remove(gone)); // moved away after the check before sending
        // A FIFO that nothing ever writes to would hold a reader that opens it as a file for ever.
        if (fifo)
            QCOMPARE(::mkfifo(QFile::encodeName(gone).constData(), 0600), 0);
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        if (!recorder.wait_done(10'000)) {
            // A writer lets a worker held in opening the FIFO go on, so that the test can end.
            if (fifo)
                ::close(::open(QFile::encodeName(gone).constData(), O_WRONLY | O_NONBLOCK));
            QVERIFY(worker->wait(QDeadlineTimer(20'000)));
            QFAIL("the worker was held by the recipient's file");
        }
        QCOMPARE(recorder.events.last(), u"completed:completed"_s);
        QCOMPARE(fixture.recipient_states(id),
                 (QStringList{u"a@x.test=sent"_s, u"b@x.test=error"_s, u"c@x.test=sent"_s}));
        const QString error = fixture.campaigns.recipients(id)[1].text(u"error");
        QVERIFY2(error.startsWith(u"Не удалось подготовить письмо: "_s) && error.contains(u"счёт-b.pdf"_s),
                 qPrintable(error));
        const QList<ReceivedLetter> letters = fixture.server.letters();
        QCOMPARE(letters.size(), 2);
        QCOMPARE(letters[0].recipients, QList<QByteArray>{"a@x.test"});
        QVERIFY(letters[0].content.contains("Content-Disposition: attachment"));
        QCOMPARE(letters[1].recipients, QList<QByteArray>{"c@x.test"});
        QVERIFY(!letters[1].content.contains("Content-Disposition: attachment"));
    }

    void store_failure_ends_the_run_with_a_word_data()
    {
        QTest::addColumn<bool>("drop_table");
        QTest::addColumn<QString>("notice");
        QTest::newRow("engine error")
            << true << u"notice:Рассылка прервана из-за ошибки базы данных: no such table: campaign_recipients"_s;
        QTest::newRow("no such campaign")
            << false << u"notice:Рассылка прервана. Рассылка №999 не найдена в базе данных."_s;
    }
    void store_failure_ends_the_run_with_a_word()
    {
        QFETCH(bool, drop_table);
        QFETCH(QString, notice);
        Fixture fixture;
        qint64 id = fixture.campaign({u"a@x.test"_s});
        if (drop_table)
            fixture.db.execute(u"DROP TABLE campaign_recipients"_s);
        else
            id = 999;
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(recorder.events, QStringList({notice, u"completed:stopped"_s}));
    }

    void damaged_recipient_row_fails_only_its_recipient_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::newRow("cut off") << u"{\"city\": \"Моск"_s;
        QTest::newRow("not an object") << u"[\"Москва\"]"_s;
    }
    void damaged_recipient_row_fails_only_its_recipient()
    {
        QFETCH(QString, extra);
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        fixture.db.execute(u"UPDATE campaign_recipients SET extra=? WHERE email='a@x.test'"_s, {extra});
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(recorder.events, QStringList({u"changed:sending"_s, u"changed:error:error"_s, u"progress:sent=0"_s,
                                               u"changed:sending"_s, u"changed:sent"_s, u"progress:sent=1"_s,
                                               u"completed:completed"_s}));
        QCOMPARE(fixture.recipient_states(id), QStringList({u"a@x.test=error"_s, u"b@x.test=sent"_s}));
        const QString error = fixture.campaigns.recipients(id)[0].text(u"error");
        QVERIFY2(error.startsWith(u"Данные получателя в базе данных повреждены. Не удалось прочитать JSON: "_s),
                 qPrintable(error));
        QCOMPARE(fixture.status_of(id), u"completed"_s);
    }

    void damaged_campaign_row_ends_the_run_data()
    {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QString>("value");
        QTest::newRow("attachments cut off") << u"attachments"_s << u"[\"C:\\\\прайс"_s;
        QTest::newRow("attachments not texts") << u"attachments"_s << u"[1, 2]"_s;
        QTest::newRow("fallbacks not an object") << u"fallbacks"_s << u"\"коллега\""_s;
    }
    void damaged_campaign_row_ends_the_run()
    {
        QFETCH(QString, column);
        QFETCH(QString, value);
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        fixture.db.execute(u"UPDATE campaigns SET "_s + column + u"=? WHERE id=?"_s, {value, id});
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(recorder.events.size(), 2);
        QVERIFY2(
            recorder.events[0].startsWith(u"notice:Рассылка прервана: вложения или подстановки по умолчанию "
                                          u"этой рассылки в базе данных повреждены. Не удалось прочитать JSON: "_s),
            qPrintable(recorder.events[0]));
        QCOMPARE(recorder.events[1], u"completed:stopped"_s);
        QCOMPARE(fixture.status_of(id), u"stopped"_s);
        QCOMPARE(fixture.recipient_states(id), QStringList({u"a@x.test=pending"_s, u"b@x.test=pending"_s}));
        QCOMPARE(fixture.server.connection_count(), 0);
    }

    void failed_sent_write_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("letters");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QStringList>("events");
        QTest::newRow("passing failure: written on a later try")
            << 2 << 2 << QStringList({u"a@x.test=sent"_s, u"b@x.test=sent"_s})
            << QStringList({u"changed:sending"_s, u"changed:sent"_s, u"progress:sent=1"_s, u"changed:sending"_s,
                            u"changed:sent"_s, u"progress:sent=2"_s, u"completed:completed"_s});
        QTest::newRow("lasting failure: the run stops with a word")
            << 1000 << 1 << QStringList({u"a@x.test=sending"_s, u"b@x.test=pending"_s})
            << QStringList({u"changed:sending"_s,
                            u"notice:Письмо для a@x.test принято сервером, но отметку об отправке не удалось "
                            u"записать в базу данных. Рассылка остановлена; при продолжении этот адрес получит "
                            u"письмо ещё раз."_s,
                            u"completed:stopped"_s});
    }
    void failed_sent_write()
    {
        QFETCH(int, failures);
        QFETCH(int, letters);
        QFETCH(QStringList, states);
        QFETCH(QStringList, events);
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        fixture.fail_sent_writes(failures);
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(recorder.events, events);
        QCOMPARE(fixture.recipient_states(id), states);
        QCOMPARE(fixture.server.letters().size(), letters); // the accepted letter is never sent twice in a run
        QCOMPARE(fixture.status_of(id), recorder.completed.first().first().toString());
    }

    // The window's pause or resume can land just after the worker stored its final status, while
    // its thread still runs, or after it ended: the finished campaign must stay finished.
    void pause_or_resume_at_the_end_keeps_the_final_status()
    {
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s});
        auto worker = fixture.worker(id, 0, 2, 0);
        QueueWorker* raw = worker.get();
        bool running_at_pause = false;
        connect(
            raw, &QueueWorker::completed, raw,
            [raw, &running_at_pause] {
                running_at_pause = raw->isRunning();
                raw->pause();
            },
            Qt::DirectConnection);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QVERIFY(running_at_pause);
        QCOMPARE(fixture.status_of(id), u"completed"_s);
        worker->pause();
        QCOMPARE(fixture.status_of(id), u"completed"_s);
        worker->resume();
        QCOMPARE(fixture.status_of(id), u"completed"_s);
    }

    // A pause pressed right after the start, before the worker marked the campaign "running", finds no
    // running campaign to record as paused; the worker's later write must not hide it.
    void pause_before_the_run_is_marked_holds_and_is_stored()
    {
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s});
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->pause();
        QCOMPARE(fixture.status_of(id), u"draft"_s);
        worker->start();
        const auto end_held_run = qScopeGuard([&worker] { // a failed check leaves the worker held
            worker->stop();
            worker->wait();
        });
        QTRY_COMPARE(fixture.status_of(id), u"paused"_s);
        QTest::qWait(500);
        QCOMPARE(fixture.status_of(id), u"paused"_s);
        QCOMPARE(fixture.server.connection_count(), 0);
        QVERIFY(recorder.events.isEmpty());
        worker->resume();
        QCOMPARE(fixture.status_of(id), u"running"_s);
        QVERIFY(recorder.wait_done());
        QCOMPARE(recorder.events.last(), u"completed:completed"_s);
        QCOMPARE(fixture.recipient_states(id), QStringList{u"a@x.test=sent"_s});
    }

    // The window gives up waiting for a worker with a letter in hand when it closes; the process
    // must still end cleanly, the letter's recipient left to be sent again.
    void exit_while_a_letter_is_in_hand()
    {
        Fixture fixture;
        fixture.silent = true;
        const qint64 id = fixture.campaign({u"a@x.test"_s});
        QProcess child;
        child.setProcessEnvironment(child_environment());
        child.start(QStringLiteral(QUEUE_WORKER_CHILD),
                    {fixture.db.path(), QString::number(fixture.server.port()), fixture.certificates.ca_file(),
                     QString::number(id), u"exit-while-sending"_s});
        // Well within the letter's two-minute time-out: the process does not wait for the worker.
        QVERIFY(child.waitForFinished(30'000));
        const QByteArray errors = child.readAllStandardError();
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, errors.constData());
        QCOMPARE(fixture.recipient_states(id), QStringList{u"a@x.test=sending"_s});
        QCOMPARE(fixture.status_of(id), u"running"_s);
    }

    void stop_during_back_off()
    {
        Fixture fixture(Replies{{"a@x.test", {"454 busy"}}});
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto worker = fixture.worker(id, 600, 2, 600);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(fixture.server.wait_until(
            [&] {
                return fixture.server.finished_sessions() >= 1;
            },
            10'000));
        worker->stop();
        QVERIFY(recorder.wait_done(5000)); // neither the back-off nor the interval is waited out
        QCOMPARE(recorder.events, QStringList({u"changed:sending"_s, u"changed:error:error"_s, u"progress:sent=0"_s,
                                               u"completed:stopped"_s}));
        QCOMPARE(fixture.recipient_states(id), QStringList({u"a@x.test=error"_s, u"b@x.test=pending"_s}));
        QCOMPARE(fixture.campaigns.recipients(id)[0].text(u"error"), u"Сервер не принял письмо. SMTP 454: busy"_s);
        QCOMPARE(fixture.status_of(id), u"stopped"_s);
    }

    void pause_holds_the_run_data()
    {
        QTest::addColumn<bool>("resume");
        QTest::addColumn<QString>("final_status");
        QTest::addColumn<QString>("second");
        // Paused in the interval after the first letter: a stop ends the run before the next
        // recipient; a resume waits out the rest of the interval and goes on.
        QTest::newRow("then stop") << false << u"stopped"_s << u"b@x.test=pending"_s;
        QTest::newRow("then resume") << true << u"completed"_s << u"b@x.test=sent"_s;
    }
    void pause_holds_the_run()
    {
        QFETCH(bool, resume);
        QFETCH(QString, final_status);
        QFETCH(QString, second);
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto worker = fixture.worker(id, 1, 2, 0);
        Recorder recorder(*worker);
        QSignalSpy progress(worker.get(), &QueueWorker::progress);
        worker->start();
        QVERIFY(progress.wait(10'000));
        worker->pause();
        QCOMPARE(fixture.status_of(id), u"paused"_s);
        QTest::qWait(1500); // longer than the interval: a paused worker must not go on
        QCOMPARE(fixture.server.connection_count(), 1);
        if (resume) {
            worker->resume();
            QCOMPARE(fixture.status_of(id), u"running"_s);
        } else {
            worker->stop();
        }
        QVERIFY(recorder.wait_done(10'000));
        QCOMPARE(recorder.events.last(), u"completed:"_s + final_status);
        QCOMPARE(fixture.recipient_states(id), QStringList({u"a@x.test=sent"_s, second}));
        QCOMPARE(fixture.status_of(id), final_status);
    }

    // The promise of the product: a campaign survives the end of the program at any moment.
    void survives_being_killed_at_random_moments()
    {
        Fixture fixture({}, 60); // slow letters, so that kills land in every phase of a send
        QStringList addresses;
        for (int i = 0; i < 50; ++i)
            addresses.append(u"r%1@x.test"_s.arg(i, 2, 10, QChar(u'0')));
        const qint64 id = fixture.campaign(addresses);
        const quint32 seed = QRandomGenerator::global()->generate();
        QRandomGenerator random(seed);
        const QString context = u"seed %1"_s.arg(seed);

        const QProcessEnvironment environment = child_environment();
        const QStringList args{fixture.db.path(), QString::number(fixture.server.port()),
                               fixture.certificates.ca_file(), QString::number(id)};
        QSet<QString> sending_at_kill;
        int kills = 0;
        QElapsedTimer clock;
        clock.start();
        bool finished = false;
        while (!finished && kills < 40 && clock.elapsed() < 60'000) {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.start(QStringLiteral(QUEUE_WORKER_CHILD), args);
            QVERIFY2(child.waitForStarted(10'000), qPrintable(context));
            finished = child.waitForFinished(int(random.bounded(40, 300)));
            if (finished) {
                QCOMPARE(child.exitCode(), 0);
                break;
            }
            child.kill(); // SIGKILL: no clean-up of any kind
            QVERIFY(child.waitForFinished(10'000));
            ++kills;
            for (const Row& row : fixture.campaigns.recipients(id)) {
                if (row.text(u"status") == u"sending")
                    sending_at_kill.insert(row.text(u"email"));
            }
        }
        QVERIFY2(kills >= 20, qPrintable(context + u", kills %1"_s.arg(kills)));
        if (!finished) {
            QProcess child;
            child.setProcessEnvironment(environment);
            child.start(QStringLiteral(QUEUE_WORKER_CHILD), args);
            QVERIFY(child.waitForFinished(60'000));
            QCOMPARE(child.exitCode(), 0);
        }

        QCOMPARE(fixture.db.fetch_one(u"PRAGMA integrity_check"_s)->value(0).toString(), u"ok"_s);
        QCOMPARE(fixture.status_of(id), u"completed"_s);
        const auto rows = fixture.campaigns.recipients(id);
        QCOMPARE(rows.size(), size_t(50));
        int letters = 0;
        for (const Row& row : rows) {
            const QString email = row.text(u"email");
            const int accepted = fixture.server.accepted_for(email.toLatin1());
            letters += accepted;
            QVERIFY2(row.text(u"status") == u"sent", qPrintable(context + u' ' + email));
            QVERIFY2(accepted >= 1, qPrintable(context + u' ' + email + u" never arrived"_s));
            QVERIFY2(accepted == 1 || sending_at_kill.contains(email),
                     qPrintable(context + u' ' + email + u" arrived twice without a kill mid-send"_s));
        }
        QCOMPARE(fixture.server.letters().size(), letters); // nothing arrived for anybody else
    }

    void wait_answers_false_on_stop()
    {
        Fixture fixture;
        auto worker = fixture.worker(1, 0, 0, 0);
        QVERIFY(worker->_wait(0));
        QVERIFY(worker->_wait(-5));
        QVERIFY(worker->_wait(0.2));
        worker->stop();
        QVERIFY(!worker->_wait(100)); // answers at once, not after 100 seconds
        QVERIFY(!worker->_wait(0));
    }

    // A letter too large for the server fails only its recipient; a daily sending limit still pauses.
    void size_refusal_fails_only_its_recipient()
    {
        Fixture fixture(Replies{{"a@x.test", {"552 5.3.4 Message size exceeds fixed limit"}},
                                {"c@x.test", {"550 5.4.5 Daily sending limit exceeded"}}});
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        auto worker = fixture.worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(fixture.recipient_states(id),
                 (QStringList{u"a@x.test=error"_s, u"b@x.test=sent"_s, u"c@x.test=pending"_s}));
        QCOMPARE(fixture.server.connection_count(), 3); // no second try of the letter that is too large
        QCOMPARE(recorder.events.last(), u"completed:paused"_s);
        QCOMPARE(fixture.status_of(id), u"paused"_s);
    }

    // The provider refreshes the token during a long campaign: the next letters carry the new one.
    void refreshed_token_goes_with_the_next_letters()
    {
        Fixture fixture;
        fixture.on_letter = [&fixture](const QByteArray& recipient) {
            if (recipient == "a@x.test")
                fixture.tokens->rotate();
        };
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        auto worker = fixture.signed_in_worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QCOMPARE(fixture.recipient_states(id),
                 (QStringList{u"a@x.test=sent"_s, u"b@x.test=sent"_s, u"c@x.test=sent"_s}));
        QCOMPARE(fixture.server.connection_count(), 3); // no letter needed a second login
        QList<QByteArray> used;
        for (int connection = 1; connection <= 3; ++connection)
            used.append(bearer_in(fixture.server.commands(connection)));
        const QByteArray first = FakeTokenSource::token(1).toUtf8();
        const QByteArray second = FakeTokenSource::token(2).toUtf8();
        QCOMPARE(used, (QList<QByteArray>{first, second, second}));
        QVERIFY(fixture.tokens->invalidated().isEmpty());
    }

    void token_failure_during_a_campaign_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("times");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<QString>("campaign_status");
        QTest::addColumn<QString>("stored_error"); // b's
        QTest::addColumn<int>("connections");
        const QString error = u"Ошибка соединения: "_s + SIGN_IN_GONE;
        // Every further letter would fail alike: the campaign waits, and no recipient is failed for it.
        QTest::newRow("sign-in revoked: the campaign waits")
            << int(TokenError::Kind::revoked) << 1000
            << QStringList{u"a@x.test=sent"_s, u"b@x.test=pending"_s, u"c@x.test=pending"_s}
            << QStringList{u"changed:sending"_s,       u"changed:sent"_s,
                           u"progress:sent=1"_s,       u"changed:sending"_s,
                           u"changed:pending:error"_s, u"notice:Рассылка приостановлена. "_s + error,
                           u"completed:paused"_s}
            << u"paused"_s << error << 2;
        QTest::newRow("provider unreachable once: tried again")
            << int(TokenError::Kind::network) << 1
            << QStringList{u"a@x.test=sent"_s, u"b@x.test=sent"_s, u"c@x.test=sent"_s}
            << QStringList{u"changed:sending"_s, u"changed:sent"_s,       u"progress:sent=1"_s, u"changed:sending"_s,
                           u"changed:sent"_s,    u"progress:sent=2"_s,    u"changed:sending"_s, u"changed:sent"_s,
                           u"progress:sent=3"_s, u"completed:completed"_s}
            << u"completed"_s << QString() << 4;
    }
    void token_failure_during_a_campaign()
    {
        QFETCH(int, kind);
        QFETCH(int, times);
        QFETCH(QStringList, states);
        QFETCH(QStringList, events);
        QFETCH(QString, campaign_status);
        QFETCH(QString, stored_error);
        QFETCH(int, connections);
        Fixture fixture;
        const TokenError failure(SIGN_IN_GONE, TokenError::Kind(kind));
        fixture.on_letter = [&](const QByteArray& recipient) {
            if (recipient == "a@x.test")
                fixture.tokens->fail_next(failure, times);
        };
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s});
        auto worker = fixture.signed_in_worker(id, 0, 2, 0);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(recorder.events, events);
        QCOMPARE(fixture.recipient_states(id), states);
        QCOMPARE(fixture.status_of(id), campaign_status);
        QCOMPARE(fixture.campaigns.recipients(id)[1].text(u"error"), stored_error);
        QCOMPARE(fixture.server.connection_count(), connections);
    }
    // The mailbox allows 3 letters a day: 3 go out, the run waits for the first of them to leave the
    // 24 hours, and then the other 2 follow, each address once.
    void daily_limit_waits_for_the_window_data()
    {
        QTest::addColumn<int>("per_day");
        QTest::addColumn<int>("per_hour");
        QTest::addColumn<int>("earlier");     // letters of another campaign of the account, an hour before
        QTest::addColumn<QStringList>("waits"); // "day HH:mm" of each wait, from the Monday at 10:00
        QTest::newRow("3 a day") << 3 << 0 << 0 << QStringList{u"03 10:00"_s};
        QTest::newRow("another campaign counts") << 3 << 0 << 1 << QStringList{u"03 09:00"_s, u"03 10:00"_s};
        QTest::newRow("2 an hour") << 0 << 2 << 0 << QStringList{u"02 11:00"_s, u"02 12:00"_s};
        QTest::newRow("0 is no limit") << 0 << 0 << 0 << QStringList{};
    }
    void daily_limit_waits_for_the_window()
    {
        QFETCH(int, per_day);
        QFETCH(int, per_hour);
        QFETCH(int, earlier);
        QFETCH(QStringList, waits);
        Fixture fixture;
        const QStringList addresses{u"a@x.test"_s, u"b@x.test"_s, u"c@x.test"_s, u"d@x.test"_s, u"e@x.test"_s};
        const qint64 id = fixture.campaign(addresses);
        // Zeros are written as they are, as an edited file may hold them; they mean no limit.
        const qint64 account = fixture.bind_account(id, {});
        fixture.db.execute(u"UPDATE email_accounts SET limit_per_day=?,limit_per_hour=? WHERE id=?"_s,
                           {per_day, per_hour, account});
        if (earlier > 0) {
            const qint64 other = fixture.campaign({u"old@x.test"_s});
            fixture.db.execute(u"UPDATE campaigns SET account_id=? WHERE id=?"_s, {account, other});
            fixture.campaigns.mark_sent(fixture.campaigns.recipients(other)[0].integer(u"id"), MONDAY.addSecs(-3600));
        }
        auto clock = std::make_shared<ManualClock>(MONDAY);
        auto worker = fixture.worker(id, 0, 0, 0);
        worker->set_clock(clock);
        worker->set_limits(account, limits_of(*fixture.db.fetch_one(u"SELECT * FROM email_accounts"_s)));
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QStringList seen;
        for (const QDateTime& until : recorder.waits)
            seen.append(until.toString(u"dd HH:mm"_s));
        QCOMPARE(seen, waits);
        QCOMPARE(fixture.delivered(), addresses);
        QCOMPARE(recorder.events.last(), u"completed:completed"_s);
        // Each wait is followed by its end before the next letter.
        QCOMPARE(recorder.events.count(u"waiting:Лимит ящика:end"_s), waits.size());
        // The letters after a wait carry the time the clock had then.
        const std::vector<Row> rows = fixture.campaigns.recipients(id);
        const QDateTime last_sent = QDateTime::fromString(rows.back().text(u"sent_at"), Qt::ISODate);
        QCOMPARE(last_sent, waits.isEmpty() ? MONDAY : recorder.waits.last());
    }

    // Outside the campaign's sending window the run waits for it to open, as for a limit, and then sends
    // each letter once.
    void waits_for_the_sending_window()
    {
        Fixture fixture;
        const QStringList addresses{u"a@x.test"_s, u"b@x.test"_s};
        const qint64 id = fixture.campaign(addresses);
        // Monday to Friday, 11:00 to 12:00: an hour after the run starts.
        fixture.db.execute(u"UPDATE campaigns SET window_days=?,window_start=?,window_end=? WHERE id=?"_s,
                           {0x1f, 11 * 60, 12 * 60, id});
        auto clock = std::make_shared<ManualClock>(MONDAY);
        clock->hold_time = true;
        auto worker = fixture.worker(id, 0, 0, 0);
        worker->set_clock(clock);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting() == 1; }, 10'000));
        const QDateTime opens = MONDAY.addSecs(3600);
        QCOMPARE(recorder.waits, QList<QDateTime>{opens});
        QCOMPARE(recorder.events.first(), u"waiting:Вне окна отправки:02 11:00"_s);
        QCOMPARE(recorded_wait(*fixture.db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id}))->until, opens);
        QCOMPARE(waiting_text(OUTSIDE_WINDOW_REASON, opens, MONDAY), u"Вне окна отправки: продолжение в 11:00"_s);
        QTest::qWait(200);
        QVERIFY(fixture.delivered().isEmpty());
        clock->set(opens);
        QVERIFY(recorder.wait_done(10'000));
        QVERIFY(worker->wait(5000));
        QCOMPARE(fixture.delivered(), addresses);
        QCOMPARE(recorder.events.count(u"waiting:Вне окна отправки:end"_s), 1);
        QCOMPARE(recorder.events.last(), u"completed:completed"_s);
    }

    // During a limit's wait the run pauses, resumes and stops as during the interval; a clock set back
    // lengthens the wait instead of ending it.
    void limit_wait_obeys_pause_stop_and_a_clock_set_back_data()
    {
        QTest::addColumn<bool>("resume");
        QTest::newRow("paused, time passes, resumed") << true;
        QTest::newRow("stopped") << false;
    }
    void limit_wait_obeys_pause_stop_and_a_clock_set_back()
    {
        QFETCH(bool, resume);
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto clock = std::make_shared<ManualClock>(MONDAY);
        auto worker = fixture.limited_run(id, clock);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting() == 1; }, 10'000));
        const QDateTime frees = MONDAY.addDays(1);
        QCOMPARE(recorder.waits, QList<QDateTime>{frees});
        // Set back by an hour: the window is measured from the letters' own times and still frees then.
        clock->set(MONDAY.addSecs(-3600));
        QTest::qWait(200);
        QCOMPARE(clock->waiting(), 1);
        QCOMPARE(clock->waits_until().last(), frees);
        QCOMPARE(fixture.delivered().size(), 1);
        worker->pause();
        QCOMPARE(fixture.status_of(id), u"paused"_s);
        clock->set(frees.addSecs(60)); // the window frees while paused: nothing goes out
        QTest::qWait(300);
        QCOMPARE(fixture.delivered().size(), 1);
        if (resume)
            worker->resume();
        else
            worker->stop();
        QVERIFY(recorder.wait_done(10'000));
        QVERIFY(worker->wait(5000));
        QCOMPARE(fixture.delivered(), resume ? QStringList({u"a@x.test"_s, u"b@x.test"_s}) : QStringList{u"a@x.test"_s});
        QCOMPARE(fixture.status_of(id), resume ? u"completed"_s : u"stopped"_s);
    }

    // A run asked to give way ends at its wait: no letter more, the campaign neither stopped nor through,
    // its wait kept for the next run. A paused run stays the user's until resumed.
    void a_waiting_run_gives_way_data()
    {
        QTest::addColumn<bool>("paused");
        QTest::newRow("waiting") << false;
        QTest::newRow("paused while waiting") << true;
    }
    void a_waiting_run_gives_way()
    {
        QFETCH(bool, paused);
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto clock = std::make_shared<ManualClock>(MONDAY);
        auto worker = fixture.limited_run(id, clock);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting() == 1; }, 10'000));
        if (paused)
            worker->pause();
        worker->give_way();
        if (paused) {
            QTest::qWait(300);
            QVERIFY(worker->isRunning());
            worker->resume();
        }
        QVERIFY(recorder.wait_done(10'000));
        QVERIFY(worker->wait(5000));
        QCOMPARE(recorder.events.last(), u"completed:"_s + GAVE_WAY);
        QCOMPARE(fixture.delivered(), QStringList{u"a@x.test"_s});
        QCOMPARE(fixture.status_of(id), u"running"_s);
        const std::optional<RecordedWait> kept =
            recorded_wait(*fixture.db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id}));
        QVERIFY(kept);
        QCOMPARE(kept->until, MONDAY.addDays(1));
        QCOMPARE(kept->reason, MAILBOX_LIMIT_REASON);
    }

    // Giving way is asked of a run that waits. Asked of one that goes on to send, it must not end that
    // run at a wait hours later.
    void a_request_to_give_way_does_not_outlive_the_letter_sent_after_it()
    {
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto clock = std::make_shared<ManualClock>(MONDAY);
        auto worker = fixture.limited_run(id, clock);
        Recorder recorder(*worker);
        worker->give_way(); // before the first letter, which goes out at once
        worker->start();
        QVERIFY(QTest::qWaitFor([&] { return clock->waiting() == 1; }, 10'000));
        QTest::qWait(200);
        QVERIFY(worker->isRunning()); // waits for the limit instead of giving way there
        QCOMPARE(fixture.delivered(), QStringList{u"a@x.test"_s});
        worker->stop();
        QVERIFY(recorder.wait_done(10'000));
        QVERIFY(worker->wait(5000));
        QCOMPARE(fixture.status_of(id), u"stopped"_s);
    }

    // With the account's option on, a rate limit is waited out by itself, twice as long each time in a
    // row; the third in a row leaves the campaign paused. A daily quota waits for the ledger's window.
    void rate_limit_continues_by_itself_data()
    {
        QTest::addColumn<QList<QByteArray>>("replies"); // to a@x.test
        QTest::addColumn<int>("resume_after");
        QTest::addColumn<QStringList>("waits");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("last_event");
        const QByteArray slow = "451 4.7.1 Too many messages, slow down";
        QTest::newRow("option off: paused as before")
            << QList<QByteArray>{slow} << 0 << QStringList{} << QStringList{u"b@x.test=sent"_s, u"a@x.test=pending"_s}
            << u"completed:paused"_s;
        QTest::newRow("twice, then through")
            << QList<QByteArray>{slow, slow} << 10 << QStringList{u"02 10:10"_s, u"02 10:30"_s}
            << QStringList{u"b@x.test=sent"_s, u"a@x.test=sent"_s} << u"completed:completed"_s;
        QTest::newRow("third in a row: given up")
            << QList<QByteArray>{slow, slow, slow} << 10 << QStringList{u"02 10:10"_s, u"02 10:30"_s}
            << QStringList{u"b@x.test=sent"_s, u"a@x.test=pending"_s} << u"completed:paused"_s;
        // b@x.test went out at 10:00: the quota frees 24 hours later.
        QTest::newRow("daily quota") << QList<QByteArray>{"550 5.4.5 Daily user sending quota exceeded"} << 10
                                     << QStringList{u"03 10:00"_s} << QStringList{u"b@x.test=sent"_s, u"a@x.test=sent"_s}
                                     << u"completed:completed"_s;
    }
    void rate_limit_continues_by_itself()
    {
        QFETCH(QList<QByteArray>, replies);
        QFETCH(int, resume_after);
        QFETCH(QStringList, waits);
        QFETCH(QStringList, states);
        QFETCH(QString, last_event);
        Fixture fixture(Replies{{"a@x.test", replies}});
        const qint64 id = fixture.campaign({u"b@x.test"_s, u"a@x.test"_s});
        SendingLimits limits;
        if (resume_after > 0)
            limits.resume_after_minutes = resume_after;
        const qint64 account = fixture.bind_account(id, limits);
        auto clock = std::make_shared<ManualClock>(MONDAY);
        auto worker = fixture.worker(id, 0, 2, 0);
        worker->set_clock(clock);
        worker->set_limits(account, limits);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QStringList seen;
        for (const QDateTime& until : recorder.waits)
            seen.append(until.toString(u"dd HH:mm"_s));
        QCOMPARE(seen, waits);
        QCOMPARE(fixture.recipient_states(id), states);
        QCOMPARE(recorder.events.last(), last_event);
        QCOMPARE(fixture.status_of(id), last_event.mid(10));
        const QStringList notices = recorder.events.filter(u"notice:"_s);
        if (last_event.endsWith(u"paused"_s))
            QCOMPARE(notices, QStringList{u"notice:"_s + (waits.isEmpty() ? RATE_LIMIT_NOTICE : RATE_LIMIT_GIVEN_UP_NOTICE)});
        else
            QVERIFY(notices.isEmpty());
    }

    // A letter that goes through ends the run of rate limits: two more later are waited out again.
    void rate_limits_count_only_in_a_row()
    {
        const QByteArray slow = "451 4.7.1 Too many messages, slow down";
        Fixture fixture(Replies{{"a@x.test", {slow, slow}}, {"b@x.test", {slow, slow}}});
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        SendingLimits limits;
        limits.resume_after_minutes = 5;
        const qint64 account = fixture.bind_account(id, limits);
        auto worker = fixture.worker(id, 0, 0, 0);
        auto clock = std::make_shared<ManualClock>(MONDAY);
        worker->set_clock(clock);
        worker->set_limits(account, limits);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(fixture.recipient_states(id), QStringList({u"a@x.test=sent"_s, u"b@x.test=sent"_s}));
        QCOMPARE(recorder.waits.size(), 4);
        QCOMPARE(recorder.waits[2].secsTo(recorder.waits[3]), 10 * 60); // doubled again from 5 minutes
    }

    // A wait the program was left during: the run started again waits out the rest of it first, keeps
    // the recorded time when stopped during it, and clears it once waited out.
    void recorded_wait_is_waited_out_after_a_restart()
    {
        Fixture fixture;
        const qint64 id = fixture.campaign({u"a@x.test"_s});
        record_wait(fixture.db, id, SERVER_LIMIT_REASON, MONDAY.addSecs(7200));
        auto clock = std::make_shared<ManualClock>(MONDAY);
        clock->hold_time = true;
        const auto run = [&] {
            auto worker = fixture.worker(id, 0, 0, 0);
            worker->set_clock(clock);
            return worker;
        };
        {
            auto worker = run();
            Recorder recorder(*worker);
            worker->start();
            QVERIFY(QTest::qWaitFor([&] { return clock->waiting() == 1; }, 10'000));
            worker->stop();
            QVERIFY(recorder.wait_done());
            QVERIFY(worker->wait(5000));
            QCOMPARE(recorder.waits, QList<QDateTime>{MONDAY.addSecs(7200)});
            QCOMPARE(fixture.delivered(), QStringList());
            QCOMPARE(fixture.status_of(id), u"stopped"_s);
        }
        const auto stored = [&] {
            return recorded_wait(*fixture.db.fetch_one(u"SELECT * FROM campaigns WHERE id=?"_s, {id}));
        };
        QCOMPARE(stored()->until, MONDAY.addSecs(7200));
        QCOMPARE(stored()->reason, SERVER_LIMIT_REASON);
        clock->hold_time = false;
        auto worker = run();
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        QCOMPARE(recorder.events.first(), u"waiting:Ограничение сервера:02 12:00"_s);
        QCOMPARE(fixture.delivered(), QStringList{u"a@x.test"_s});
        QCOMPARE(stored(), std::nullopt);
    }

    // A randomised interval stays within half and one and a half times the interval.
    void randomised_interval_stays_within_half()
    {
        Fixture fixture;
        QStringList addresses;
        for (int n = 0; n < 12; ++n)
            addresses.append(u"r%1@x.test"_s.arg(n));
        const qint64 id = fixture.campaign(addresses);
        SendingLimits limits;
        limits.random_interval = true;
        const qint64 account = fixture.bind_account(id, limits);
        auto clock = std::make_shared<ManualClock>(MONDAY);
        auto worker = fixture.worker(id, 60, 0, 0);
        worker->set_clock(clock);
        worker->set_limits(account, limits);
        Recorder recorder(*worker);
        worker->start();
        QVERIFY(recorder.wait_done());
        QVERIFY(worker->wait(5000));
        const QList<qint64> intervals = clock->waits_for();
        QCOMPARE(intervals.size(), addresses.size() - 1);
        QSet<qint64> distinct;
        for (qint64 ms : intervals) {
            QVERIFY2(ms >= 30'000 && ms <= 90'000, qPrintable(QString::number(ms)));
            distinct.insert(ms);
        }
        QVERIFY(distinct.size() > 1);
    }

    // The real clock: a deadline in the past is no wait, and a wake ends a long wait at once.
    void real_clock_wakes_at_once()
    {
        Clock clock;
        QElapsedTimer timer;
        timer.start();
        clock.sleep_until(clock.now().addSecs(-3600), [] { return false; });
        QCOMPARE(clock.sleep_for(-5, [] { return false; }), 0);
        std::atomic<bool> done{false};
        std::thread waker([&] {
            QThread::msleep(100);
            done = true;
            clock.wake();
        });
        const qint64 left = clock.sleep_for(60'000, [&] { return done.load(); });
        done = false;
        waker.join();
        std::thread again([&] {
            QThread::msleep(100);
            done = true;
            clock.wake();
        });
        clock.sleep_until(clock.now().addSecs(3600), [&] { return done.load(); });
        again.join();
        QVERIFY(left > 50'000);
        QVERIFY(timer.elapsed() < 30'000);
    }

    void accepted_letters_are_copied_to_sent_data()
    {
        QTest::addColumn<bool>("copies");
        QTest::addColumn<bool>("imap_down");
        QTest::newRow("copies kept") << true << false;
        QTest::newRow("no copies") << false << false;
        QTest::newRow("IMAP server down") << true << true;
    }

    void accepted_letters_are_copied_to_sent()
    {
        QFETCH(bool, copies);
        QFETCH(bool, imap_down);
        // The mailbox is read with the same login the letters are sent with.
        Fixture fixture({}, 0, DovecotServer::IMAP_USER.toLatin1(), DovecotServer::IMAP_PASSWORD.toLatin1());
        DovecotServer imap;
        QVERIFY2(imap.failure().isEmpty(), qPrintable(imap.failure()));
        const quint16 imap_port = imap.port();
        if (imap_down)
            imap.kill();
        const qint64 id = fixture.campaign({u"a@x.test"_s, u"b@x.test"_s});
        auto worker = fixture.worker(id, 0, 0, 0);
        if (copies) {
            ImapConfig config;
            config.host = u"127.0.0.1"_s;
            config.port = imap_port;
            config.security = u"none"_s;
            config.timeout = 5;
            worker->set_sent_copies(config);
        }
        Recorder recorder(*worker);
        QStringList failures;
        connect(worker.get(), &QueueWorker::sent_copies_failed, &recorder,
                [&failures](const QString& text) { failures.append(text); });
        worker->start();
        QVERIFY(recorder.wait_done());

        QCOMPARE(fixture.recipient_states(id), QStringList({u"a@x.test=sent"_s, u"b@x.test=sent"_s}));
        QVERIFY(recorder.events.filter(u"notice:"_s).isEmpty());
        QCOMPARE(recorder.events.last(), u"completed:completed"_s);
        if (imap_down) {
            QCOMPARE(failures.size(), 1);
            QVERIFY2(failures[0].startsWith(u"Копии писем не сохраняются в «Отправленные»: "_s),
                     qPrintable(failures[0]));
            return;
        }
        QVERIFY(failures.isEmpty());
        QStringList sent_ids;
        for (const Row& row : fixture.campaigns.recipients(id)) {
            QVERIFY(!row.text(u"message_id").isEmpty());
            sent_ids.append(row.text(u"message_id"));
        }
        QStringList copied_ids;
        for (const DovecotServer::Stored& stored : imap.stored(u"Sent"_s)) {
            QVERIFY2(stored.flags.contains(u'S'), "a copy is not marked as read");
            copied_ids.append(message_id_of(stored.bytes));
        }
        QCOMPARE(copied_ids, copies ? sent_ids : QStringList());
        if (copies) {
            // The very bytes the server took, not a letter built anew.
            QCOMPARE(imap.stored(u"Sent"_s).first().bytes.replace("\r\n", "\n"),
                     fixture.server.letters().first().content.replace("\r\n", "\n"));
        }
        QVERIFY(imap.stored(u"INBOX"_s).isEmpty());
    }

    void waiting_text_names_the_time()
    {
        QCOMPARE(waiting_text(MAILBOX_LIMIT_REASON, MONDAY.addSecs(3600 + 14 * 60), MONDAY),
                 u"Лимит ящика: продолжение в 11:14"_s);
        QCOMPARE(waiting_text(MAILBOX_LIMIT_REASON, MONDAY.addSecs(23 * 3600 + 14 * 60), MONDAY),
                 u"Лимит ящика: продолжение 03.03 в 09:14"_s);
    }
};

QTEST_GUILESS_MAIN(TestQueueWorker)
#include "test_queue_worker.moc"
