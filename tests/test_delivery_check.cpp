#include "core/sending/delivery_check.h"
#include "support/dovecot_server.h"
#include "support/manual_clock.h"
#include "support/recorded_dns.h"

#include <QTest>
#include <QThread>
#include <QTimeZone>

using namespace Qt::Literals::StringLiterals;
using quillpost::test::DovecotServer;
using quillpost::test::ManualClock;
using quillpost::test::RecordedDns;
using quillpost::test::txt_records;
using Mark = quillpost::VerdictLine::Mark;

namespace quillpost {

namespace {

const QString LETTER_ID = u"20261218.5a1c@quillpost.example"_s;
const QDateTime START(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc());

// A test letter as the receiving server stored it, with `authentication` headers on top.
QByteArray letter(const QString& id, const QByteArray& authentication = {})
{
    return authentication + "From: Ivan <ivan@example.org>\r\nTo: ivan@example.org\r\nSubject: Test\r\nMessage-ID: <" +
           id.toUtf8() + ">\r\n\r\nHello\r\n";
}

ImapConfig config_of(const DovecotServer& server)
{
    ImapConfig config;
    config.host = u"127.0.0.1"_s;
    config.port = server.port();
    config.security = u"none"_s;
    config.timeout = 10;
    return config;
}

SmtpLogin login()
{
    return {DovecotServer::IMAP_USER, DovecotServer::IMAP_PASSWORD, nullptr};
}

QStringList topics(const QList<VerdictLine>& lines)
{
    QStringList out;
    for (const VerdictLine& line : lines)
        out.append(line.topic);
    return out;
}

TxtAnswer failed_lookup()
{
    return {TxtAnswer::Status::failed, {}, u"DNS-сервер не смог ответить"_s};
}

} // namespace

class TestDeliveryCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void spf_record_data();
    void spf_record();
    void dmarc_record_data();
    void dmarc_record();
    void results_data();
    void results();
    void the_verdict_tells_results_only_of_a_letter_found();
    void finds_the_letter_in_the_inbox_and_reads_its_results();
    void finds_the_letter_in_junk_without_changing_it();
    void an_absent_letter_is_waited_for_sixty_seconds_by_the_clock();
    void a_letter_arriving_while_waited_for_is_found();
    void a_cancelled_wait_ends_at_once();
    void a_refused_login_is_told_in_russian();
};

void TestDeliveryCheck::spf_record_data()
{
    QTest::addColumn<TxtAnswer>("answer");
    QTest::addColumn<int>("mark");
    QTest::addColumn<QString>("words");
    QTest::newRow("one record among others")
        << txt_records({u"google-site-verification=abc"_s, u"v=spf1 include:_spf.yandex.net ~all"_s}) << int(Mark::good)
        << u"Запись SPF есть"_s;
    QTest::newRow("none at all") << txt_records({}) << int(Mark::bad) << u"v=spf1 include:… ~all"_s;
    QTest::newRow("a look-alike is no record")
        << txt_records({u"v=spf10 -all"_s, u"spf1 -all"_s}) << int(Mark::bad) << u"нет записи SPF"_s;
    QTest::newRow("several records are an error") << txt_records({u"v=spf1 include:a.example ~all"_s, u"V=SPF1 -all"_s})
                                                  << int(Mark::bad) << u"Объедините их в одну"_s;
    QTest::newRow("anyone may send") << txt_records({u"v=spf1 +all"_s}) << int(Mark::warning) << u"~all"_s;
    QTest::newRow("lookup failed") << failed_lookup() << int(Mark::unknown) << u"DNS-сервер не смог ответить"_s;
}

void TestDeliveryCheck::spf_record()
{
    QFETCH(TxtAnswer, answer);
    QFETCH(int, mark);
    QFETCH(QString, words);
    const VerdictLine line = spf_record_line(answer, u"example.org"_s);
    QCOMPARE(line.topic, u"Запись SPF"_s);
    QCOMPARE(int(line.mark), mark);
    QVERIFY2(line.meaning.contains(words), qPrintable(line.meaning));
}

void TestDeliveryCheck::dmarc_record_data()
{
    QTest::addColumn<TxtAnswer>("answer");
    QTest::addColumn<int>("mark");
    QTest::addColumn<QString>("words");
    QTest::newRow("none: the advice names the record to add")
        << txt_records({}) << int(Mark::warning)
        << u"«_dmarc.example.org» со значением «v=DMARC1; p=none; rua=mailto:…»"_s;
    QTest::newRow("something else at _dmarc")
        << txt_records({u"hello"_s}) << int(Mark::warning) << u"нет записи DMARC"_s;
    QTest::newRow("policy none") << txt_records({u"v=DMARC1; p=none; rua=mailto:d@example.org"_s}) << int(Mark::good)
                                 << u"p=none"_s;
    QTest::newRow("policy reject, spaced")
        << txt_records({u" v = DMARC1 ;p=Reject"_s}) << int(Mark::good) << u"отклоняются"_s;
    QTest::newRow("several") << txt_records({u"v=DMARC1; p=none"_s, u"v=DMARC1; p=reject"_s}) << int(Mark::bad)
                             << u"Оставьте"_s;
    QTest::newRow("lookup failed") << failed_lookup() << int(Mark::unknown) << u"Повторите"_s;
}

void TestDeliveryCheck::dmarc_record()
{
    QFETCH(TxtAnswer, answer);
    QFETCH(int, mark);
    QFETCH(QString, words);
    const VerdictLine line = dmarc_record_line(answer, u"example.org"_s);
    QCOMPARE(int(line.mark), mark);
    QVERIFY2(line.meaning.contains(words), qPrintable(line.meaning));
}

void TestDeliveryCheck::results_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("result");
    QTest::addColumn<int>("mark");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("words");
    QTest::newRow("spf pass") << u"spf"_s << u"pass"_s << int(Mark::good) << u"пройдена (pass)"_s << u"разрешён"_s;
    QTest::newRow("spf softfail") << u"spf"_s << u"softfail"_s << int(Mark::warning) << u"мягкий отказ (softfail)"_s
                                  << u"под подозрением"_s;
    QTest::newRow("spf none") << u"spf"_s << u"none"_s << int(Mark::bad) << u"нет (none)"_s << u"нет записи SPF"_s;
    QTest::newRow("dkim pass names the signer")
        << u"dkim"_s << u"pass"_s << int(Mark::good) << u"пройдена (pass)"_s << u"домена example.org верна"_s;
    QTest::newRow("dkim none") << u"dkim"_s << u"none"_s << int(Mark::warning) << u"нет (none)"_s << u"не подписано"_s;
    QTest::newRow("dmarc fail") << u"dmarc"_s << u"fail"_s << int(Mark::bad) << u"не пройдена (fail)"_s
                                << u"ни SPF, ни DKIM"_s;
    QTest::newRow("temperror of any method")
        << u"dmarc"_s << u"temperror"_s << int(Mark::unknown) << u"временная ошибка (temperror)"_s << u"позже"_s;
    QTest::newRow("policy") << u"dkim"_s << u"policy"_s << int(Mark::warning) << u"отклонено правилами (policy)"_s
                            << u"по своим правилам"_s;
    QTest::newRow("an unknown word") << u"spf"_s << u"hardfail"_s << int(Mark::unknown) << u"hardfail"_s
                                     << u"«hardfail»"_s;
}

void TestDeliveryCheck::results()
{
    QFETCH(QString, method);
    QFETCH(QString, result);
    QFETCH(int, mark);
    QFETCH(QString, value);
    QFETCH(QString, words);
    const VerdictLine line = result_line(method, AuthResult{method, result, {}, {u"header.d=example.org"_s}});
    QCOMPARE(line.topic, method.toUpper());
    QCOMPARE(int(line.mark), mark);
    QCOMPARE(line.value, value);
    QVERIFY2(line.meaning.contains(words), qPrintable(line.meaning));
    const VerdictLine untold = result_line(method, std::nullopt);
    QCOMPARE(int(untold.mark), int(Mark::unknown));
    QCOMPARE(untold.value, u"не сообщено"_s);
}

void TestDeliveryCheck::the_verdict_tells_results_only_of_a_letter_found()
{
    const DomainRecords records{u"example.org"_s, txt_records({u"v=spf1 ~all"_s}), txt_records({})};
    DeliveryPlace absent;
    absent.junk_known = true;
    absent.folder = u"Спам"_s;
    const QList<VerdictLine> none = delivery_verdict(absent, records);
    QCOMPARE(topics(none), (QStringList{u"Папка"_s, u"Запись SPF"_s, u"Запись DMARC"_s}));
    QVERIFY2(none.first().meaning.contains(u"За 60 с письмо не появилось ни во «Входящих», ни в папке «Спам»"_s),
             qPrintable(none.first().meaning));
    absent.junk_known = false;
    QVERIFY(
        delivery_verdict(absent, records).first().meaning.contains(u"папку нежелательной почты найти не удалось"_s));

    DeliveryPlace junk{DeliveryPlace::Where::junk, u"Спам"_s, true,
                       letter(LETTER_ID, "Authentication-Results: mx.example.net; spf=fail; dmarc=fail\r\n"), 1};
    const QList<VerdictLine> lines = delivery_verdict(junk, records);
    QCOMPARE(topics(lines),
             (QStringList{u"Папка"_s, u"SPF"_s, u"DKIM"_s, u"DMARC"_s, u"Запись SPF"_s, u"Запись DMARC"_s}));
    QCOMPARE(lines[0].value, u"Спам"_s);
    QCOMPARE(int(lines[0].mark), int(Mark::bad));
    QCOMPARE(lines[1].value, u"не пройдена (fail)"_s);
    QCOMPARE(lines[2].value, u"не сообщено"_s);
}

void TestDeliveryCheck::finds_the_letter_in_the_inbox_and_reads_its_results()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    // An older letter whose identifier merely contains ours, and another letter: neither is it.
    server.deliver(letter(u"x"_s + LETTER_ID));
    server.deliver(letter(u"other@quillpost.example"_s));
    server.deliver(letter(LETTER_ID, "Authentication-Results: mx.example.net;\r\n"
                                     "  spf=pass smtp.mailfrom=example.org; dkim=pass header.d=example.org;\r\n"
                                     "  dmarc=pass (p=none) header.from=example.org\r\n"));
    ManualClock clock(START);
    const std::atomic<bool> cancelled{false};
    RecordedDns dns({{u"example.org"_s, txt_records({u"v=spf1 include:_spf.example.net ~all"_s})}});
    DeliveryCheck check(clock, cancelled);
    const DeliveryReport report =
        check.run({LETTER_ID, 1, u"Ivan@Example.org"_s, START}, config_of(server), login(), dns);
    QCOMPARE(dns.asked, (QStringList{u"example.org"_s, u"_dmarc.example.org"_s}));
    QCOMPARE(int(report.place.where), int(DeliveryPlace::Where::inbox));
    QCOMPARE(report.place.searches, 1);
    QVERIFY(clock.waits_for().isEmpty());
    QStringList seen;
    for (const VerdictLine& line : report.lines)
        seen.append(line.topic + u": "_s + line.value);
    QCOMPARE(seen, (QStringList{u"Папка: Входящие"_s, u"SPF: пройдена (pass)"_s, u"DKIM: пройдена (pass)"_s,
                                u"DMARC: пройдена (pass)"_s, u"Запись SPF: v=spf1 include:_spf.example.net ~all"_s,
                                u"Запись DMARC: нет"_s}));
}

void TestDeliveryCheck::finds_the_letter_in_junk_without_changing_it()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    server.deliver(letter(LETTER_ID, "Authentication-Results: mx.example.net; spf=softfail\r\n"), u"Junk"_s);
    ManualClock clock(START);
    const std::atomic<bool> cancelled{false};
    const DeliveryPlace place = DeliveryCheck(clock, cancelled).find(LETTER_ID, config_of(server), login());
    QCOMPARE(int(place.where), int(DeliveryPlace::Where::junk));
    QCOMPARE(place.folder, u"Junk"_s);
    QVERIFY(place.header.contains("spf=softfail"));
    QVERIFY(!place.header.contains("Hello")); // the header alone was fetched
    const QList<DovecotServer::Stored> stored = server.stored(u"Junk"_s);
    QCOMPARE(stored.size(), 1);
    QVERIFY2(!stored.first().flags.contains(u'S'), "the check marked the letter as read");
}

void TestDeliveryCheck::an_absent_letter_is_waited_for_sixty_seconds_by_the_clock()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    server.deliver(letter(u"other@quillpost.example"_s));
    ManualClock clock(START);
    const std::atomic<bool> cancelled{false};
    const DeliveryPlace place = DeliveryCheck(clock, cancelled).find(LETTER_ID, config_of(server), login());
    QCOMPARE(int(place.where), int(DeliveryPlace::Where::not_found));
    QVERIFY(place.junk_known);
    QCOMPARE(place.folder, u"Junk"_s);
    // Searched at 0, 5, ... 60 s: every wait through the clock, none longer than the poll.
    QCOMPARE(place.searches, 13);
    QCOMPARE(clock.waits_for(), QList<qint64>(12, 5000));
    QCOMPARE(clock.now(), START.addSecs(60));
}

void TestDeliveryCheck::a_letter_arriving_while_waited_for_is_found()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    ManualClock clock(START);
    clock.hold_time = true;
    const std::atomic<bool> cancelled{false};
    DeliveryPlace place;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        place = DeliveryCheck(clock, cancelled).find(LETTER_ID, config_of(server), login());
    }));
    thread->start();
    QTRY_COMPARE(clock.waiting(), 1);
    server.deliver(letter(LETTER_ID));
    clock.set(START.addSecs(5));
    QVERIFY(thread->wait(20'000));
    QCOMPARE(int(place.where), int(DeliveryPlace::Where::inbox));
    QCOMPARE(place.searches, 2);
}

void TestDeliveryCheck::a_cancelled_wait_ends_at_once()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    ManualClock clock(START);
    clock.hold_time = true;
    std::atomic<bool> cancelled{false};
    DeliveryPlace place;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        place = DeliveryCheck(clock, cancelled).find(LETTER_ID, config_of(server), login());
    }));
    thread->start();
    QTRY_COMPARE(clock.waiting(), 1);
    cancelled = true;
    clock.wake();
    QVERIFY(thread->wait(20'000));
    QCOMPARE(int(place.where), int(DeliveryPlace::Where::cancelled));
    QCOMPARE(place.searches, 1);
}

void TestDeliveryCheck::a_refused_login_is_told_in_russian()
{
    DovecotServer server;
    QVERIFY2(server.failure().isEmpty(), qPrintable(server.failure()));
    ManualClock clock(START);
    const std::atomic<bool> cancelled{false};
    RecordedDns dns;
    try {
        DeliveryCheck(clock, cancelled)
            .run({LETTER_ID, 1, u"ivan@example.org"_s, START}, config_of(server),
                 {DovecotServer::IMAP_USER, u"wrong"_s, nullptr}, dns);
        QFAIL("the login was not refused");
    } catch (const ImapError& error) {
        QVERIFY(error.login_refused());
        QVERIFY2(error.text().contains(u"не принял вход"_s), qPrintable(error.text()));
        QVERIFY(!error.text().contains(u"wrong"_s));
    }
    QVERIFY(clock.waits_for().isEmpty());
}

} // namespace quillpost

QTEST_GUILESS_MAIN(quillpost::TestDeliveryCheck)
#include "test_delivery_check.moc"
