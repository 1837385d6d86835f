#include "core/text/email_parser.h"

#include <QRandomGenerator>
#include <QSet>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// The address pattern exactly as the product defines it, before our restriction to ASCII.
const QRegularExpression PLAIN_PATTERN(
    u"^[A-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?(?:\\.[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?)+$"_s,
    QRegularExpression::CaseInsensitiveOption);

const QString LOCAL_CHARS = u"abzAZ09.!#$%&'*+/=?^_`{|}~-"_s;
const QString LABEL_CHARS = u"amzAMZ059-"_s;
// Characters a matcher could get wrong: look-alikes of the classes' edges, the four letters that
// Unicode case rules tie to ASCII, white space of every kind, brackets, quotes, and the halves of
// a surrogate pair (picked one at a time, so also texts that are not valid UTF-16).
const QString NOISE_CHARS =
    u"@.-_ \t\n\"()[]<>\\,;:`{}/\u0130\u0131\u017F\u212A\u00E9\u0430\u00A0\u2028\u3000\U0001F600"_s;

QString escaped(QStringView text)
{
    QString out;
    for (QChar c : text) {
        out += (c.unicode() >= 0x20 && c.unicode() < 0x7F) ? QString(c)
                                                           : u"\\u%1"_s.arg(int(c.unicode()), 4, 16, QChar(u'0'));
    }
    return out;
}

QString repeat(QChar c, qsizetype count)
{
    return QString(count, c);
}

// An address of exactly `length` characters with a domain that is certainly valid.
QString address_of_length(qsizetype length)
{
    const QString domain = u"@example.com"_s;
    return repeat(u'a', length - domain.size()) + domain;
}

bool is_ascii(QStringView text)
{
    for (QChar c : text) {
        if (c.unicode() >= 128) {
            return false;
        }
    }
    return true;
}

bool reference_valid(QStringView text)
{
    const QStringView trimmed = text.trimmed();
    return is_ascii(trimmed) && trimmed.size() <= 254 && PLAIN_PATTERN.match(trimmed).hasMatch();
}

QChar pick(QRandomGenerator& random, const QString& chars)
{
    return chars[random.bounded(chars.size())];
}

QString random_label(QRandomGenerator& random)
{
    static const int lengths[] = {0, 1, 1, 2, 3, 3, 8, 8, 61, 62, 63, 63, 64, 65};
    const int length = lengths[random.bounded(int(std::size(lengths)))];
    QString label;
    for (int i = 0; i < length; ++i) {
        const bool edge = i == 0 || i == length - 1;
        label += random.bounded(edge ? 16 : 6) == 0 ? QChar(u'-') : pick(random, LABEL_CHARS);
    }
    return label;
}

// Mostly near-valid addresses, then bent by a few random edits and padded with white space.
QString random_address(QRandomGenerator& random)
{
    QString text;
    const int local_length = random.bounded(4) == 0 ? random.bounded(180) : random.bounded(6);
    for (int i = 0; i < local_length; ++i) {
        text += pick(random, LOCAL_CHARS);
    }
    text += u'@';
    const int labels = random.bounded(8) ? random.bounded(2, 5) : 1;
    for (int i = 0; i < labels; ++i) {
        text += (i ? u"."_s : QString()) + random_label(random);
    }
    const QString all = LOCAL_CHARS + LABEL_CHARS + NOISE_CHARS;
    for (int edits = random.bounded(2) ? 0 : random.bounded(1, 3); edits > 0; --edits) {
        const qsizetype at = random.bounded(text.size() + 1);
        switch (random.bounded(3)) {
        case 0:
            text.insert(at, pick(random, all));
            break;
        case 1:
            text.remove(at, 1);
            break;
        default:
            text.replace(at, 1, pick(random, all));
        }
    }
    if (random.bounded(4) == 0) {
        text = pick(random, u" \t\u00A0\u3000"_s) + text + pick(random, u" \n\u2028"_s);
    }
    return text;
}

// The parse written plainly: split with a regular expression, a set of folded keys.
ParsedList reference_parse(const QString& text, qsizetype& skipped)
{
    static const QRegularExpression separators(u"[,;\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}"
                                               u"\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]+"_s);
    static const QRegularExpression wrappers(u"^[<>\"']+|[<>\"']+$"_s);
    ParsedList result;
    QSet<QString> seen;
    for (const QString& piece : text.split(separators)) {
        if (piece.trimmed().isEmpty()) {
            continue;
        }
        const QString token = piece.trimmed().remove(wrappers);
        const QString key = quillpost::fold_case(token);
        if (seen.contains(key)) {
            ++skipped;
            continue;
        }
        seen.insert(key);
        if (is_valid_email(token)) {
            result.valid.push_back(Recipient{token});
        } else {
            result.invalid.append(token);
        }
    }
    return result;
}

QStringList emails(const std::vector<Recipient>& recipients)
{
    QStringList list;
    for (const Recipient& recipient : recipients) {
        list.append(recipient.email);
    }
    return list;
}

} // namespace

class TestEmailParser final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void address_rules_data();
    void address_rules();
    void length_limit_applies_after_trimming();
    void matcher_accepts_the_language_of_the_pattern();
    void parse_data();
    void parse();
    void parse_keeps_the_first_form_of_each_address();
    void parse_matches_a_plain_implementation();
    void parse_many_distinct_pieces();
    void fold_case_data();
    void fold_case();
    void values_put_standard_keys_first();
    void values_let_extra_replace_a_standard_key();
    void records_can_be_reassigned();
};

void TestEmailParser::address_rules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");

    QTest::newRow("plain") << u"ivan.petrov@example.com"_s << true;
    QTest::newRow("capitals and blanks around") << u" \t Ivan@Example.COM \n"_s << true;
    QTest::newRow("Unicode blanks around") << u"\u00A0ivan@example.com\u3000\u2028"_s << true;
    QTest::newRow("one-letter labels") << u"a@b.c"_s << true;
    QTest::newRow("every special in the local part") << u"!#$%&'*+/=?^_`{|}~-.@example.com"_s << true;
    QTest::newRow("dots at both ends and doubled") << u".ivan..petrov.@example.com"_s << true;
    QTest::newRow("two hyphens inside a label") << u"ivan@ex--ample.com"_s << true;
    QTest::newRow("digits-only last label") << u"ivan@example.123"_s << true;
    QTest::newRow("ASCII form of an IDN") << u"ivan@xn--e1afmkfd.xn--p1ai"_s << true;
    QTest::newRow("label of 63") << (u"ivan@"_s + repeat(u'a', 63) + u".com"_s) << true;
    QTest::newRow("label of 64") << (u"ivan@"_s + repeat(u'a', 64) + u".com"_s) << false;
    QTest::newRow("last label of 64") << (u"ivan@example."_s + repeat(u'a', 64)) << false;
    QTest::newRow("254 characters") << address_of_length(254) << true;
    QTest::newRow("255 characters") << address_of_length(255) << false;
    QTest::newRow("no dot in the domain") << u"ivan@localhost"_s << false;
    QTest::newRow("trailing dot") << u"ivan@example.com."_s << false;
    QTest::newRow("leading dot in the domain") << u"ivan@.example.com"_s << false;
    QTest::newRow("empty label") << u"ivan@example..com"_s << false;
    QTest::newRow("address literal") << u"ivan@[192.168.0.1]"_s << false;
    QTest::newRow("label starts with a hyphen") << u"ivan@-example.com"_s << false;
    QTest::newRow("label ends with a hyphen") << u"ivan@example-.com"_s << false;
    QTest::newRow("last label ends with a hyphen") << u"ivan@example.com-"_s << false;
    QTest::newRow("underscore in the domain") << u"ivan@ex_ample.com"_s << false;
    QTest::newRow("no local part") << u"@example.com"_s << false;
    QTest::newRow("no domain") << u"ivan@"_s << false;
    QTest::newRow("no at sign") << u"ivan.example.com"_s << false;
    QTest::newRow("second at sign") << u"ivan@petrov@example.com"_s << false;
    QTest::newRow("quoted local part") << u"\"ivan petrov\"@example.com"_s << false;
    QTest::newRow("blank inside") << u"ivan @example.com"_s << false;
    QTest::newRow("angle brackets") << u"<ivan@example.com>"_s << false;
    QTest::newRow("Cyrillic domain") << u"ivan@\u043F\u0440\u0438\u043C\u0435\u0440.\u0440\u0444"_s << false;
    QTest::newRow("accented local part") << u"ren\u00E9@example.com"_s << false;
    // Unicode case rules would tie these four to i, s and k; the address test keeps to ASCII.
    QTest::newRow("capital I with dot above") << u"\u0130van@example.com"_s << false;
    QTest::newRow("dotless i") << u"\u0131van@example.com"_s << false;
    QTest::newRow("long s") << u"ivan@\u017Fample.com"_s << false;
    QTest::newRow("Kelvin sign") << u"ivan@example.\u212Az"_s << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("blanks only") << u" \t\u00A0 "_s << false;
}

void TestEmailParser::address_rules()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(is_valid_email(text), valid);
    QCOMPARE(EMAIL_RE.match(text.trimmed()).hasMatch() && text.trimmed().size() <= 254, valid);
}

void TestEmailParser::length_limit_applies_after_trimming()
{
    const QString longest = address_of_length(254);
    QVERIFY(is_valid_email(QString(u"   "_s + longest + u"\t\t"_s)));
    const QString too_long = address_of_length(255);
    QVERIFY2(EMAIL_RE.match(too_long).hasMatch(), "the pattern itself sets no limit");
    QVERIFY(!is_valid_email(too_long));
}

void TestEmailParser::matcher_accepts_the_language_of_the_pattern()
{
    QStringList inputs;
    // Every text of up to five characters over a small alphabet, to cover short structures fully.
    const QString small = u"aZ-.@\u017F "_s;
    QStringList level{QString()};
    for (int length = 1; length <= 5; ++length) {
        QStringList next;
        for (const QString& prefix : std::as_const(level)) {
            for (QChar c : small) {
                next.append(prefix + c);
            }
        }
        inputs += next;
        level = next;
    }
    QRandomGenerator random(20240601);
    const QString all = LOCAL_CHARS + LABEL_CHARS + NOISE_CHARS;
    for (int i = 0; i < 100000; ++i) {
        inputs.append(random_address(random));
    }
    for (int i = 0; i < 30000; ++i) {
        QString text;
        for (int length = random.bounded(30); length > 0; --length) {
            text += pick(random, all);
        }
        inputs.append(text);
    }
    int accepted = 0;
    for (const QString& text : std::as_const(inputs)) {
        const bool expected = reference_valid(text);
        if (is_valid_email(text) != expected ||
            (EMAIL_RE.match(text.trimmed()).hasMatch() && text.trimmed().size() <= 254) != expected) {
            QFAIL(qPrintable(u"disagreement on \"%1\": pattern says %2"_s.arg(escaped(text)).arg(expected)));
        }
        accepted += expected;
    }
    // Both answers must be well represented, or the comparison proves little.
    QVERIFY2(accepted > inputs.size() / 20, qPrintable(QString::number(accepted)));
    QVERIFY2(accepted < inputs.size() / 2, qPrintable(QString::number(accepted)));
}

void TestEmailParser::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("valid");
    QTest::addColumn<QStringList>("invalid");

    QTest::newRow("mixed separators, wrappers and a duplicate in capitals")
        << u"first@example.com; FIRST@EXAMPLE.COM,\n<second@example.com>\n'third@example.com'"_s
        << QStringList{u"first@example.com"_s, u"second@example.com"_s, u"third@example.com"_s} << QStringList{};
    QTest::newRow("one per line with CR LF") << u"a@example.com\r\nb@example.com\r\n"_s
                                             << QStringList{u"a@example.com"_s, u"b@example.com"_s} << QStringList{};
    QTest::newRow("wrong word reported once")
        << u"nobody, NOBODY, nobody"_s << QStringList{} << QStringList{u"nobody"_s};
    QTest::newRow("empty text") << QString() << QStringList{} << QStringList{};
    QTest::newRow("separators only") << u" ,;\n\t\u00A0;; "_s << QStringList{} << QStringList{};
    QTest::newRow("empty angle brackets") << u"<>"_s << QStringList{} << QStringList{u""_s};
    QTest::newRow("every empty wrapper is the same empty entry")
        << u"<> \"\" '' <<>>"_s << QStringList{} << QStringList{u""_s};
    QTest::newRow("nested and mixed wrappers") << u"\"<'a@example.com'>\" <<b@example.com>>"_s
                                               << QStringList{u"a@example.com"_s, u"b@example.com"_s} << QStringList{};
    QTest::newRow("inner quote is kept") << u"a\"b@example.com"_s << QStringList{}
                                         << QStringList{u"a\"b@example.com"_s};
    QTest::newRow("mail header form") << u"Ivan Petrov <ivan@example.com>, \"Anna\" <anna@example.com>"_s
                                      << QStringList{u"ivan@example.com"_s, u"anna@example.com"_s}
                                      << QStringList{u"Ivan"_s, u"Petrov"_s, u"Anna"_s};
    QTest::newRow("Unicode separators")
        << u"a@example.com\u00A0b@example.com\u2028c@example.com\u2029d@example.com\u3000e@example.com"
           u"\u1680f@example.com\u205Fg@example.com\u2009h@example.com\u0085i@example.com\u202Fj@example.com"_s
        << QStringList{u"a@example.com"_s, u"b@example.com"_s, u"c@example.com"_s, u"d@example.com"_s,
                       u"e@example.com"_s, u"f@example.com"_s, u"g@example.com"_s, u"h@example.com"_s,
                       u"i@example.com"_s, u"j@example.com"_s}
        << QStringList{};
    QTest::newRow("zero-width space is not a separator")
        << u"a@example.com\u200Bb@example.com"_s << QStringList{} << QStringList{u"a@example.com\u200Bb@example.com"_s};
    QTest::newRow("invalid and valid keep their own order")
        << u"bad@, a@example.com, worse, BAD@, b@example.com"_s << QStringList{u"a@example.com"_s, u"b@example.com"_s}
        << QStringList{u"bad@"_s, u"worse"_s};
    // Full folding: the sharp s matches ss, the ligature matches fi; simple folding would not.
    QTest::newRow("sharp s folds to ss") << u"Stra\u00DFe, STRASSE, strasse"_s << QStringList{}
                                         << QStringList{u"Stra\u00DFe"_s};
    QTest::newRow("capital sharp s folds to ss")
        << u"STRA\u1E9EE@x, strasse@X"_s << QStringList{} << QStringList{u"STRA\u1E9EE@x"_s};
    QTest::newRow("ligature folds to fi") << u"\uFB01le, FILE"_s << QStringList{} << QStringList{u"\uFB01le"_s};
    // Duplicates are dropped before validation, so a look-alike that came first hides the address.
    QTest::newRow("invalid look-alike first") << u"stra\u00DFe@example.com STRASSE@example.com"_s << QStringList{}
                                              << QStringList{u"stra\u00DFe@example.com"_s};
    QTest::newRow("valid form first") << u"STRASSE@example.com stra\u00DFe@example.com"_s
                                      << QStringList{u"STRASSE@example.com"_s} << QStringList{};
}

void TestEmailParser::parse()
{
    QFETCH(QString, text);
    QFETCH(QStringList, valid);
    QFETCH(QStringList, invalid);
    const ParsedList parsed = parse_email_list(text);
    QCOMPARE(emails(parsed.valid), valid);
    QCOMPARE(parsed.invalid, invalid);
}

void TestEmailParser::parse_keeps_the_first_form_of_each_address()
{
    const ParsedList parsed = parse_email_list(u"  Ivan@Example.COM ;ivan@example.com"_s);
    QCOMPARE(parsed.valid.size(), size_t(1));
    const Recipient& recipient = parsed.valid.front();
    QCOMPARE(recipient.email, u"Ivan@Example.COM"_s);
    QVERIFY(recipient.name.isEmpty() && recipient.first_name.isEmpty() && recipient.last_name.isEmpty());
    QVERIFY(recipient.company.isEmpty() && recipient.extra.empty());
}

void TestEmailParser::parse_matches_a_plain_implementation()
{
    const QStringList fragments{u"ivan@example.com"_s,
                                u"IVAN@Example.COM"_s,
                                u"stra\u00DFe@example.de"_s,
                                u"STRASSE@EXAMPLE.DE"_s,
                                u"\u212Aate@example.com"_s,
                                u"kate@example.com"_s,
                                u"ab"_s,
                                u"AB"_s,
                                u"\u0430\u0431"_s,
                                u"\u0410\u0411"_s,
                                u"\uFB01"_s,
                                u"FI"_s,
                                u"x@y.z"_s,
                                u"a.b-c@d-e.f"_s,
                                u"\U0001F600"_s};
    // No surrogates here: a lone one would make the regular expression refuse the whole text.
    const QString singles = u"aZ@.-<>\"',; \t\r\n\u00A0\u2028\u3000\u0085\u200B\u00DF\u00E9\u017F"_s;
    const QString separators = u",; \t\r\n\u00A0\u2028\u3000\u0085"_s;
    QRandomGenerator random(20240603);
    qsizetype skipped = 0;
    for (int i = 0; i < 20000; ++i) {
        QString text;
        for (int parts = random.bounded(40); parts > 0; --parts) {
            text += random.bounded(2) ? fragments[random.bounded(fragments.size())] : QString(pick(random, singles));
            if (random.bounded(2)) {
                text += pick(random, separators);
            }
        }
        const ParsedList expected = reference_parse(text, skipped);
        const ParsedList actual = parse_email_list(text);
        if (emails(actual.valid) != emails(expected.valid) || actual.invalid != expected.invalid) {
            QFAIL(qPrintable(u"disagreement on \"%1\""_s.arg(escaped(text))));
        }
    }
    QVERIFY2(skipped > 20000, qPrintable(u"only %1 repeats skipped"_s.arg(skipped)));
}

void TestEmailParser::parse_many_distinct_pieces()
{
    // Far more pieces than "@" signs, so the set of seen keys has to grow during the parse.
    QStringList words;
    for (int i = 0; i < 3000; ++i) {
        words.append(u"w%1"_s.arg(i));
    }
    const QString text = words.join(u' ') + u'\n' + words.join(u',').toUpper() + u" a@example.com A@EXAMPLE.COM"_s;
    const ParsedList parsed = parse_email_list(text);
    QCOMPARE(parsed.invalid, words);
    QCOMPARE(emails(parsed.valid), QStringList{u"a@example.com"_s});
}

void TestEmailParser::fold_case_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("folded");

    QTest::newRow("ASCII") << u"Ivan.PETROV@Example.com"_s << u"ivan.petrov@example.com"_s;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("Cyrillic") << u"\u0418\u0412\u0410\u041D"_s << u"\u0438\u0432\u0430\u043D"_s;
    QTest::newRow("sharp s") << u"Stra\u00DFe"_s << u"strasse"_s;
    QTest::newRow("capital sharp s") << u"\u1E9E"_s << u"ss"_s;
    QTest::newRow("ligature") << u"\uFB01"_s << u"fi"_s;
    QTest::newRow("final sigma") << u"\u039F\u03A3 \u03BF\u03C2"_s << u"\u03BF\u03C3 \u03BF\u03C3"_s;
    QTest::newRow("capital I with dot above") << u"\u0130"_s << u"i\u0307"_s;
    QTest::newRow("Kelvin sign") << u"\u212A"_s << u"k"_s;
    QTest::newRow("long s") << u"\u017F"_s << u"s"_s;
    QTest::newRow("outside the BMP") << u"\U00010400x\U0001F600"_s << u"\U00010428x\U0001F600"_s;
    QTest::newRow("one letter to three") << (u"\u0390"_s + repeat(u'A', 40))
                                         << (u"\u03B9\u0308\u0301"_s + repeat(u'a', 40));
}

void TestEmailParser::fold_case()
{
    QFETCH(QString, text);
    QFETCH(QString, folded);
    QCOMPARE(quillpost::fold_case(text), folded);
}

void TestEmailParser::values_put_standard_keys_first()
{
    const Recipient recipient{.email = u"ivan@example.com"_s,
                              .name = u"Иван Петров"_s,
                              .first_name = u"Иван"_s,
                              .last_name = u"Петров"_s,
                              .company = u"ООО Ромашка"_s,
                              .extra = TextMap{{u"zeta"_s, u"1"_s}, {u"city"_s, u"Омск"_s}}};
    const TextMap values = recipient.values();
    QStringList keys;
    QStringList texts;
    for (const auto& [key, value] : values) {
        keys.append(key);
        texts.append(value);
    }
    QCOMPARE(keys,
             (QStringList{u"email"_s, u"name"_s, u"first_name"_s, u"last_name"_s, u"company"_s, u"zeta"_s, u"city"_s}));
    QCOMPARE(texts, (QStringList{u"ivan@example.com"_s, u"Иван Петров"_s, u"Иван"_s, u"Петров"_s, u"ООО Ромашка"_s,
                                 u"1"_s, u"Омск"_s}));
}

void TestEmailParser::values_let_extra_replace_a_standard_key()
{
    const Recipient recipient{
        .email = u"ivan@example.com"_s, .company = u"ООО Ромашка"_s, .extra = TextMap{{u"company"_s, u"АО Василёк"_s}}};
    const TextMap values = recipient.values();
    QCOMPARE(values.size(), size_t(5));
    QCOMPARE(values.at(u"company"_s), u"АО Василёк"_s);
    QCOMPARE(std::next(values.begin(), 4)->first, u"company"_s);
    QCOMPARE(recipient.company, u"ООО Ромашка"_s);
}

void TestEmailParser::records_can_be_reassigned()
{
    const Recipient first{.email = u"a@example.com"_s, .extra = TextMap{{u"город"_s, u"Омск"_s}, {u"a"_s, u"1"_s}}};
    QList<Recipient> list{Recipient{.email = u"b@example.com"_s}};
    list[0] = first; // a list edited in place, as the composer does
    QCOMPARE(list[0].email, u"a@example.com"_s);
    QCOMPARE(list[0].extra.begin()->first, u"город"_s);
    QCOMPARE(list[0].extra.at(u"a"_s), u"1"_s);
    Recipient moved;
    moved = std::move(list[0]);
    QCOMPARE(moved.extra.size(), size_t(2));
    QCOMPARE(first.extra.size(), size_t(2)); // the source of a copy is untouched
}

QTEST_GUILESS_MAIN(TestEmailParser)
#include "test_email_parser.moc"
