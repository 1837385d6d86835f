#include "core/text/letter_check.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// Seven people: a name for every other one, a first name for the first only, no company for anyone,
// and a city for everyone under an extra field.
std::vector<Recipient> seven()
{
    std::vector<Recipient> list;
    for (int i = 0; i < 7; ++i) {
        Recipient recipient{.email = u"a%1@example.ru"_s.arg(i)};
        recipient.name = i % 2 == 0 ? u"Анна %1"_s.arg(i) : QString();
        recipient.first_name = i == 0 ? u"Анна"_s : QString();
        recipient.extra[u"city"_s] = u"Москва"_s;
        list.push_back(recipient);
    }
    return list;
}

// "name count first-addresses how", the addresses by their number.
QStringList described(const QList<PlaceholderGap>& gaps)
{
    QStringList out;
    for (const PlaceholderGap& gap : gaps) {
        QString numbers;
        for (const QString& address : gap.addresses)
            numbers += address.sliced(1, address.indexOf(u'@') - 1);
        out.append(
            u"%1 %2 %3 %4"_s.arg(gap.name).arg(gap.count).arg(numbers, gap.kept_as_written ? u"kept"_s : u"gone"_s));
    }
    return out;
}

} // namespace

class TestLetterCheck final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void placeholders_data();
    void placeholders();
    void largest_letter_counts_text_and_files();
};

void TestLetterCheck::placeholders_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("fallback"); // for {name}
    QTest::addColumn<QStringList>("unfilled");
    QTest::addColumn<QStringList>("sometimes");
    QTest::addColumn<QString>("empty_subjects"); // the numbers of the first five
    QTest::addColumn<int>("empty_count");

    QTest::newRow("every value there") << u"Письмо для {email}"_s << u"Город: {city}"_s << QString() << QStringList()
                                       << QStringList() << QString() << 0;
    QTest::newRow("a column no one has") << u"Тема"_s << u"Привет из {company}!"_s << QString()
                                         << QStringList{u"company 7 01234 gone"_s} << QStringList() << QString() << 0;
    QTest::newRow("empty for some, five named")
        << u"Тема"_s << u"{first_name}, {name}"_s << QString() << QStringList()
        << QStringList{u"first_name 6 12345 gone"_s, u"name 3 135 gone"_s} << QString() << 0;
    QTest::newRow("a fallback covers") << u"Тема"_s << u"Здравствуйте, {name}!"_s << u"клиент"_s << QStringList()
                                       << QStringList() << QString() << 0;
    QTest::newRow("an empty fallback covers nothing") << u"Тема"_s << u"{{name}}"_s << QString() << QStringList()
                                                      << QStringList{u"name 3 135 gone"_s} << QString() << 0;
    QTest::newRow("one name in both brace forms and both templates")
        << u"{company}"_s << u"{{company}} {company}"_s << QString() << QStringList{u"company 7 01234 gone"_s}
        << QStringList() << u"01234"_s << 7;
    QTest::newRow("a subject that renders empty") << u"{first_name}"_s << u"Текст"_s << QString() << QStringList()
                                                  << QStringList{u"first_name 6 12345 gone"_s} << u"12345"_s << 6;
    QTest::newRow("a subject of blanks is empty")
        << u" {name} "_s << u"Текст"_s << u""_s << QStringList() << QStringList{u"name 3 135 gone"_s} << u"135"_s << 3;
    QTest::newRow("a name no list has in another script stays as written")
        << u"Тема"_s << u"Из города {Город_2}"_s << QString() << QStringList{u"Город_2 7 01234 kept"_s} << QStringList()
        << QString() << 0;
    QTest::newRow("braces that name nothing")
        << u"Тема"_s << u"{ name } {1a} {} {{}}"_s << QString() << QStringList() << QStringList() << QString() << 0;
}

void TestLetterCheck::placeholders()
{
    QFETCH(QString, subject);
    QFETCH(QString, body);
    QFETCH(QString, fallback);
    QFETCH(QStringList, unfilled);
    QFETCH(QStringList, sometimes);
    QFETCH(QString, empty_subjects);
    QFETCH(int, empty_count);

    for (const TemplateFormat format : {TemplateFormat::plain, TemplateFormat::html}) {
        const LetterCheck check = check_letters(
            seven(), {.subject = subject, .body = body, .format = format, .fallbacks = TextMap{{u"name"_s, fallback}}});
        QCOMPARE(described(check.unfilled), unfilled);
        QCOMPARE(described(check.sometimes), sometimes);
        QString numbers;
        for (const QString& address : check.empty_subject_addresses)
            numbers += address.sliced(1, address.indexOf(u'@') - 1);
        QCOMPARE(numbers, empty_subjects);
        QCOMPARE(check.empty_subjects, qsizetype(empty_count));
        QCOMPARE(check.found(), !(unfilled.isEmpty() && sometimes.isEmpty() && empty_subjects.isEmpty()));
    }
}

void TestLetterCheck::largest_letter_counts_text_and_files()
{
    const std::vector<Recipient> list = seven();
    const LetterTemplates letter{
        .subject = u"Тема"_s, .body = u"Привет, {name}"_s, .fallbacks = TextMap{{u"name"_s, u"клиент"_s}}};

    // Text alone: the longest rendered letter in UTF-8 bytes, "Тема" 8 and "Привет, " 14, then
    // "Анна 0" 10 or the fallback's 12.
    LetterCheck check = check_letters(list, letter);
    QCOMPARE(check.largest, qint64(8 + 14 + 12));
    QCOMPARE(check.largest_address, u"a1@example.ru"_s);
    QVERIFY(!check.found());

    // The files of a letter with a shorter text can make it the heaviest, and the limit is passed only
    // by what text and files weigh together.
    std::vector<qint64> files(list.size(), 0);
    files[2] = LETTER_SIZE_LIMIT - (8 + 14 + 10) + 1;
    check = check_letters(list, letter, files);
    QCOMPARE(check.largest, LETTER_SIZE_LIMIT + 1);
    QCOMPARE(check.largest_address, u"a2@example.ru"_s);
    QVERIFY(check.found());
    files[2] -= 1;
    QVERIFY(!check_letters(list, letter, files).found());
}

QTEST_APPLESS_MAIN(TestLetterCheck)
#include "test_letter_check.moc"
