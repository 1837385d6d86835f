#include "core/text/recipient_list.h"

#include <QRandomGenerator>
#include <QTest>

#include <map>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// "address|name|company|extra", with the extra values joined by ",".
QString described(const Recipient& recipient)
{
    QStringList extra;
    for (const auto& [key, value] : recipient.extra)
        extra.append(key + u'=' + value);
    return recipient.email + u'|' + recipient.name + u'|' + recipient.company + u'|' + extra.join(u',');
}

QStringList described(const std::vector<Recipient>& list)
{
    QStringList lines;
    for (const Recipient& recipient : list)
        lines.append(described(recipient));
    return lines;
}

// The reverse of `described`.
std::vector<Recipient> records(const QStringList& lines)
{
    std::vector<Recipient> list;
    for (const QString& line : lines) {
        const QStringList parts = line.split(u'|');
        Recipient recipient{parts[0], parts.value(1), {}, {}, parts.value(2)};
        for (const QString& pair : parts.value(3).split(u',', Qt::SkipEmptyParts))
            recipient.extra[pair.section(u'=', 0, 0)] = pair.section(u'=', 1);
        list.push_back(recipient);
    }
    return list;
}

} // namespace

class TestRecipientList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void merge_data()
    {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QStringList>("imported");
        QTest::addColumn<QStringList>("merged");
        QTest::newRow("into nothing") << QStringList{} << QStringList{u"b@x.test|Б||"_s, u"a@x.test|||"_s}
                                      << QStringList{u"b@x.test|Б||"_s, u"a@x.test|||"_s};
        QTest::newRow("new ones after, in file order")
            << QStringList{u"c@x.test|||"_s} << QStringList{u"b@x.test|Б||"_s, u"a@x.test|||"_s}
            << QStringList{u"c@x.test|||"_s, u"b@x.test|Б||"_s, u"a@x.test|||"_s};
        QTest::newRow("a typed address takes the file's fields")
            << QStringList{u"Ann@X.test|||"_s} << QStringList{u"ann@x.TEST|Анна|Acme|city=Омск"_s}
            << QStringList{u"Ann@X.test|Анна|Acme|city=Омск"_s};
        QTest::newRow("a record with fields keeps its own")
            << QStringList{u"ann@x.test|Анна||"_s, u"bob@x.test|||city="_s}
            << QStringList{u"ANN@x.test|Другая|Beta|"_s, u"bob@x.test|Боб|Beta|city=Тверь"_s}
            << QStringList{u"ann@x.test|Анна||"_s, u"bob@x.test|||city="_s};
    }

    void merge()
    {
        QFETCH(QStringList, list);
        QFETCH(QStringList, imported);
        QFETCH(QStringList, merged);
        QCOMPARE(described(merge_recipients(records(list), records(imported))), merged);
    }

    // Edits of every kind at random places, each parse compared with one rule: an address carries the
    // fields it was last given for as long as the test runs, and an address never given any carries none.
    void keep_fields_against_a_plain_rule()
    {
        QRandomGenerator random(24);
        std::map<QString, QString> fields; // by lower-cased address; ASCII addresses fold so
        const auto address = [&](int i) {
            QString text = u"user%1@x.test"_s.arg(i);
            return random.bounded(4) == 0 ? text.toUpper() : text;
        };
        std::vector<Recipient> before;
        for (int i = 0; i < 40; ++i) {
            before.push_back({address(i)});
            if (i % 3 != 0) {
                before.back().name = u"Имя %1"_s.arg(i);
                before.back().extra[u"n"_s] = QString::number(i);
                fields[before.back().email.toLower()] = described(before.back()).section(u'|', 1);
            }
        }
        SetAside aside;
        for (int round = 0; round < 400; ++round) {
            QStringList text;
            for (const Recipient& recipient : before)
                text.append(recipient.email);
            const auto at = qsizetype(random.bounded(int(text.size()) + 1));
            switch (random.bounded(5)) {
            case 0: // one typed in, known before or not
                text.insert(at, address(random.bounded(60)));
                break;
            case 1: { // a run deleted
                const qsizetype from = std::min(at, text.size());
                text.remove(from, std::min<qsizetype>(random.bounded(4), text.size() - from));
                break;
            }
            case 2: // typing inside an address makes it another one for a moment
                if (at < text.size())
                    text[at].insert(random.bounded(int(text[at].size())), u'q');
                break;
            case 3: // another letter case
                if (at < text.size())
                    text[at] = text[at].isLower() ? text[at].toUpper() : text[at].toLower();
                break;
            default: // moved
                if (at < text.size())
                    text.move(at, random.bounded(int(text.size())));
            }
            text.removeDuplicates();
            std::vector<Recipient> parsed;
            for (const QString& email : std::as_const(text))
                if (std::none_of(parsed.cbegin(), parsed.cend(), [&](const Recipient& r) {
                        return r.email.toLower() == email.toLower();
                    }))
                    parsed.push_back({email});
            keep_fields(parsed, before, aside);
            for (const Recipient& recipient : parsed) {
                const auto known = fields.find(recipient.email.toLower());
                QCOMPARE(described(recipient).section(u'|', 1), known == fields.end() ? u"||"_s : known->second);
            }
            before = std::move(parsed);
        }
    }
};

QTEST_MAIN(TestRecipientList)
#include "test_recipient_list.moc"
