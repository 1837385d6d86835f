#include "core/mail/answer_classifier.h"
#include "support/temp_data.h"

#include <QFile>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString SENT_ID = u"20261217093000.4f2a@quillpost.example"_s;

Answer classify_file(const QString& name, qsizetype body_limit = -1)
{
    QFile file(test::test_data(u"answers/"_s + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture");
    const QByteArray bytes = file.readAll();
    const qsizetype split = bytes.indexOf("\r\n\r\n") + 4;
    return classify_answer(bytes.left(split), body_limit < 0 ? bytes.mid(split) : bytes.mid(split, body_limit));
}

} // namespace

class TestAnswerClassifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void sorts_each_kind_of_answer_data();
    void sorts_each_kind_of_answer();
    void a_report_cut_short_still_tells_the_failure();
    void damaged_input_is_a_reply_not_a_crash();
    void finds_the_message_id_of_a_letter();
};

void TestAnswerClassifier::sorts_each_kind_of_answer_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("references_letter");
    QTest::addColumn<QString>("text");
    const QString ivan = u"ivan@example.org"_s;
    QTest::newRow("postfix DSN") << u"dsn_postfix.eml"_s << u"bounce"_s << ivan << u"5.1.1"_s << true
                                 << u"Recipient address rejected: User unknown"_s;
    QTest::newRow("delayed DSN") << u"dsn_delayed.eml"_s << u"delayed"_s << ivan << u"4.4.1"_s << true
                                 << u"Connection timed out"_s;
    QTest::newRow("gmail DSN") << u"dsn_gmail.eml"_s << u"bounce"_s << ivan << u"5.1.1"_s << true
                               << u"does not exist"_s;
    QTest::newRow("exim text") << u"bounce_exim.eml"_s << u"bounce"_s << ivan << u"5.1.1"_s << true
                               << u"No such user here"_s;
    QTest::newRow("yandex russian") << u"bounce_yandex.eml"_s << u"bounce"_s << ivan << u"5.7.1"_s << true
                                    << u"Mailbox is disabled"_s;
    QTest::newRow("exchange damaged DSN") << u"bounce_exchange_malformed_dsn.eml"_s << u"bounce"_s << ivan
                                          << u"5.1.10"_s << true << u"RecipientNotFound"_s;
    QTest::newRow("auto-submitted") << u"autoreply_yandex.eml"_s << u"auto_reply"_s << QString() << QString() << true
                                    << u"Я в отпуске до 10 января"_s;
    QTest::newRow("x-autoreply") << u"autoreply_mailru.eml"_s << u"auto_reply"_s << QString() << QString() << true
                                 << u"I am away"_s;
    QTest::newRow("out of office subject")
        << u"autoreply_outlook.eml"_s << u"auto_reply"_s << QString() << QString() << false << u"out of the office"_s;
    QTest::newRow("unsubscribe first line")
        << u"unsubscribe_ru.eml"_s << u"unsubscribe"_s << QString() << QString() << true << u"Отпишите меня"_s;
    QTest::newRow("unsubscribe subject") << u"unsubscribe_subject.eml"_s << u"unsubscribe"_s << QString() << QString()
                                         << false << u"unsubscribe"_s;
    // The quoted letter's own unsubscribe line is not the recipient's request.
    QTest::newRow("reply") << u"reply.eml"_s << u"reply"_s << QString() << QString() << true
                           << u"Спасибо, приду. Можно взять с собой коллегу?"_s;
}

void TestAnswerClassifier::sorts_each_kind_of_answer()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(QString, recipient);
    QFETCH(QString, status);
    QFETCH(bool, references_letter);
    QFETCH(QString, text);
    const Answer answer = classify_file(file);
    QCOMPARE(answer_kind_name(answer.kind), kind);
    QCOMPARE(answer.recipient, recipient);
    QCOMPARE(answer.status, status);
    QCOMPARE(answer.references.contains(SENT_ID), references_letter);
    QVERIFY2(answer.text.contains(text), qPrintable(answer.text));
    QVERIFY(answer.text.size() <= ANSWER_TEXT_LIMIT);
    QVERIFY(answer.date.isValid());
    QVERIFY(!answer.from.isEmpty() && answer.from == answer.from.toLower());
}

void TestAnswerClassifier::a_report_cut_short_still_tells_the_failure()
{
    // The fetch reads only the beginning of a body: the returned letter after the report may be cut anywhere.
    QFile file(test::test_data(u"answers/dsn_postfix.eml"_s));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    const qsizetype report_end = bytes.indexOf("Content-Description: Undelivered Message Headers");
    const qsizetype split = bytes.indexOf("\r\n\r\n") + 4;
    const Answer answer = classify_answer(bytes.left(split), bytes.mid(split, report_end - split + 20));
    QCOMPARE(answer.kind, AnswerKind::bounce);
    QCOMPARE(answer.recipient, u"ivan@example.org"_s);
}

void TestAnswerClassifier::damaged_input_is_a_reply_not_a_crash()
{
    QCOMPARE(classify_answer({}, {}).kind, AnswerKind::reply);
    QCOMPARE(classify_answer("Content-Type: multipart/report; boundary=\"x\"\r\n\r\n", "--x\r\n--").kind,
             AnswerKind::reply);
    const Answer long_reply = classify_answer("From: a@example.org\r\nSubject: Re\r\n\r\n", QByteArray(5000, 'z'));
    QCOMPARE(long_reply.text.size(), ANSWER_TEXT_LIMIT);
}

void TestAnswerClassifier::finds_the_message_id_of_a_letter()
{
    QCOMPARE(message_id_of("From: a@b\r\nMessage-ID: <x.1@host>\r\n\r\nMessage-ID: <body@host>\r\n"), u"x.1@host"_s);
    QCOMPARE(message_id_of("From: a@b\r\n\r\nMessage-ID: <body@host>\r\n"), QString());
}

} // namespace quillpost

QTEST_GUILESS_MAIN(quillpost::TestAnswerClassifier)
#include "test_answer_classifier.moc"
