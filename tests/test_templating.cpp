#include "core/text/templating.h"

#include <QRandomGenerator>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// Alternating names and texts.
TextMap map_of(const QStringList& pairs)
{
    TextMap map;
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2) {
        map[pairs[i]] = pairs[i + 1];
    }
    return map;
}

const QString* lookup(const TextMap& map, const QString& name)
{
    const auto it = map.find(name);
    return it == map.end() || it->second.isEmpty() ? nullptr : &it->second;
}

// Rendering written with the product's regular expressions, to hold the hand-written passes to.
QString reference_render(const QString& text, const TextMap& values, const TextMap& fallbacks)
{
    QString out;
    qsizetype copied = 0;
    for (auto it = VARIABLE_RE.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += text.mid(copied, match.capturedStart() - copied);
        if (const QString* value = lookup(values, match.captured(1))) {
            out += *value;
        } else if (const QString* fallback = lookup(fallbacks, match.captured(1))) {
            out += *fallback;
        }
        copied = match.capturedEnd();
    }
    out += text.mid(copied);
    static const QRegularExpression blanks_before_punctuation(u"[ \\t]+([,!.?:;])"_s);
    // \s as Unicode white space: PCRE's own \s would miss U+0085 and, without UCP, all non-ASCII.
    static const QRegularExpression comma_before_stop(
        u"[,][\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
        u"\\x{3000}]*([!?.])"_s);
    static const QRegularExpression space_runs(u" {2,}"_s);
    return out.replace(blanks_before_punctuation, u"\\1"_s)
        .replace(comma_before_stop, u"\\1"_s)
        .replace(space_runs, u" "_s);
}

QString escaped(QStringView text)
{
    QString out;
    for (QChar c : text) {
        out += (c.unicode() >= 0x20 && c.unicode() < 0x7F) ? QString(c)
                                                           : u"\\u%1"_s.arg(int(c.unicode()), 4, 16, QChar(u'0'));
    }
    return out;
}

} // namespace

class TestTemplating final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void render_data();
    void render();
    void html_takes_values_as_text_data();
    void html_takes_values_as_text();
    void matches_the_regular_expressions();
    void names_in_any_letters_data();
    void names_in_any_letters();
    void placeholders_in_order_data();
    void placeholders_in_order();
};

void TestTemplating::render_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("fallbacks");
    QTest::addColumn<QString>("expected");

    const QStringList anna{u"name"_s, u"Анна"_s};
    const QStringList nameless{u"name"_s, QString(), u"first_name"_s, QString(), u"last_name"_s, QString()};

    QTest::newRow("greeting without a name")
        << u"Здравствуйте, {first_name} {last_name}!"_s << nameless << QStringList{} << u"Здравствуйте!"_s;
    QTest::newRow("fallback") << u"Здравствуйте, {name}!"_s << nameless << QStringList{u"name"_s, u"коллега"_s}
                              << u"Здравствуйте, коллега!"_s;
    QTest::newRow("empty fallback") << u"Здравствуйте, {name}!"_s << nameless << QStringList{u"name"_s, QString()}
                                    << u"Здравствуйте!"_s;
    QTest::newRow("value beats fallback") << u"{name}"_s << anna << QStringList{u"name"_s, u"коллега"_s} << u"Анна"_s;
    QTest::newRow("blank value is used") << u"[{name}]"_s << QStringList{u"name"_s, u"   "_s}
                                         << QStringList{u"name"_s, u"коллега"_s} << u"[ ]"_s;
    QTest::newRow("fallback for a missing extra field")
        << u"{city}"_s << anna << QStringList{u"city"_s, u"Москва"_s} << u"Москва"_s;
    QTest::newRow("extra field") << u"г. {city}"_s << QStringList{u"city"_s, u"Омск"_s} << QStringList{}
                                 << u"г. Омск"_s;
    QTest::newRow("unknown name vanishes") << u"[{city}]"_s << anna << QStringList{} << u"[]"_s;
    QTest::newRow("names are case-sensitive") << u"[{Name}]"_s << anna << QStringList{} << u"[]"_s;
    QTest::newRow("digits and underscores") << u"{_x1}"_s << QStringList{u"_x1"_s, u"ok"_s} << QStringList{} << u"ok"_s;
    QTest::newRow("double braces") << u"{{name}}"_s << anna << QStringList{} << u"Анна"_s;
    QTest::newRow("two opening braces") << u"{{name}"_s << anna << QStringList{} << u"Анна"_s;
    QTest::newRow("two closing braces") << u"{name}}"_s << anna << QStringList{} << u"Анна"_s;
    QTest::newRow("triple braces keep one pair") << u"{{{name}}}"_s << anna << QStringList{} << u"{Анна}"_s;
    QTest::newRow("quadruple braces keep two pairs") << u"{{{{name}}}}"_s << anna << QStringList{} << u"{{Анна}}"_s;
    QTest::newRow("adjacent placeholders")
        << u"{first_name}{last_name}"_s << QStringList{u"first_name"_s, u"Иван"_s, u"last_name"_s, u"Петров"_s}
        << QStringList{} << u"ИванПетров"_s;
    QTest::newRow("value that looks like a placeholder")
        << u"{name} {company}"_s << QStringList{u"name"_s, u"{company}"_s, u"company"_s, u"ООО"_s} << QStringList{}
        << u"{company} ООО"_s;
    for (const QString& text : {u"{ name }"_s, u"{имя}"_s, u"{first name}"_s, u"{}"_s, u"{name"_s, u"name}"_s,
                                u"{1name}"_s, u"{{ }}"_s, u"{na-me}"_s}) {
        QTest::addRow("not a placeholder: %s", qPrintable(text)) << text << anna << QStringList{} << text;
    }
    QTest::newRow("plain text takes markup characters as they are")
        << u"{name}: {company}"_s << QStringList{u"name"_s, u"Анна <Ltd> & Co"_s, u"company"_s, u"<b>\"O'Neil\"</b>"_s}
        << QStringList{} << u"Анна <Ltd> & Co: <b>\"O'Neil\"</b>"_s;
    QTest::newRow("blanks before punctuation")
        << u"Добрый день , коллеги !"_s << anna << QStringList{} << u"Добрый день, коллеги!"_s;
    QTest::newRow("no placeholders") << u"Цена : 100"_s << anna << QStringList{} << u"Цена: 100"_s;
    QTest::newRow("tabs before punctuation") << u"a\t \t;b"_s << anna << QStringList{} << u"a;b"_s;
    QTest::newRow("tabs between words stay") << u"a\t\tb"_s << anna << QStringList{} << u"a\t\tb"_s;
    QTest::newRow("a line break is not a blank") << u"Спасибо \n!"_s << anna << QStringList{} << u"Спасибо \n!"_s;
    QTest::newRow("comma before exclamation") << u"Спасибо, !"_s << anna << QStringList{} << u"Спасибо!"_s;
    QTest::newRow("comma before dots") << u"Итак, ..."_s << anna << QStringList{} << u"Итак..."_s;
    QTest::newRow("comma across lines") << u"Спасибо,\r\n\n?"_s << anna << QStringList{} << u"Спасибо?"_s;
    QTest::newRow("comma across Unicode white space")
        << u"Спасибо,\u00A0\u2028\u3000."_s << anna << QStringList{} << u"Спасибо."_s;
    QTest::newRow("comma before colon stays") << u"Итак, : да"_s << anna << QStringList{} << u"Итак,: да"_s;
    QTest::newRow("each pass runs once") << u"Итак , , !"_s << anna << QStringList{} << u"Итак,!"_s;
    QTest::newRow("comma at the start before a word")
        << u"{name}, добрый день!"_s << nameless << QStringList{} << u", добрый день!"_s;
    QTest::newRow("double space") << u"Уважаемый  Пётр"_s << anna << QStringList{} << u"Уважаемый Пётр"_s;
    QTest::newRow("indentation") << u"    Отступ\n    ещё"_s << anna << QStringList{} << u" Отступ\n ещё"_s;
    QTest::newRow("empty") << QString() << anna << QStringList{} << QString();
}

void TestTemplating::render()
{
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QFETCH(QStringList, fallbacks);
    QFETCH(QString, expected);
    QCOMPARE(render_template(text, map_of(values), map_of(fallbacks)), expected);
}

void TestTemplating::html_takes_values_as_text_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("fallbacks");
    QTest::addColumn<QString>("expected");

    QTest::newRow("name with markup characters")
        << u"<p>Здравствуйте, {name}!</p>"_s << QStringList{u"name"_s, u"Анна <Ltd> & Co"_s} << QStringList{}
        << u"<p>Здравствуйте, Анна &lt;Ltd&gt; &amp; Co!</p>"_s;
    QTest::newRow("remote image") << u"<p>{company}</p>"_s
                                  << QStringList{u"company"_s, u"<img src=\"https://tracker.example/p.png\">"_s}
                                  << QStringList{}
                                  << u"<p>&lt;img src=&quot;https://tracker.example/p.png&quot;&gt;</p>"_s;
    QTest::newRow("quotes inside an attribute")
        << u"<a title=\"{name}\" href='x'>{name}</a>"_s << QStringList{u"name"_s, u"O'Neil \"Jr\""_s} << QStringList{}
        << u"<a title=\"O&#39;Neil &quot;Jr&quot;\" href='x'>O&#39;Neil &quot;Jr&quot;</a>"_s;
    QTest::newRow("a reference in a value stays text")
        << u"{name}"_s << QStringList{u"name"_s, u"&amp;&#60;"_s} << QStringList{} << u"&amp;amp;&amp;#60;"_s;
    QTest::newRow("fallback too") << u"<p>{name}</p>"_s << QStringList{u"name"_s, QString()}
                                  << QStringList{u"name"_s, u"<b>коллега</b>"_s}
                                  << u"<p>&lt;b&gt;коллега&lt;/b&gt;</p>"_s;
    QTest::newRow("the template's own markup is tidied, not escaped")
        << u"<p style=\"margin:0px ; color:red\">Здравствуйте, {name}!</p>\n<td  align=\"left\">{company}</td>"_s
        << QStringList{u"name"_s, u"<b>Анна</b>"_s} << QStringList{}
        << u"<p style=\"margin:0px; color:red\">Здравствуйте, &lt;b&gt;Анна&lt;/b&gt;!</p>\n<td align=\"left\"></td>"_s;
}

void TestTemplating::html_takes_values_as_text()
{
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QFETCH(QStringList, fallbacks);
    QFETCH(QString, expected);
    QCOMPARE(render_template(text, map_of(values), map_of(fallbacks), TemplateFormat::html), expected);
}

void TestTemplating::matches_the_regular_expressions()
{
    const QString alphabet = u"   \t\n\u00A0\u2028\u3000\u0085,,!.?:;{{}}aan_1xя"_s;
    const QStringList texts{QString(), u" "_s, u"Анна"_s, u"{a}"_s, u", !"_s, u"  ,"_s, u"x}"_s, u"{{n"_s};
    QRandomGenerator random(20240602);
    auto any_text = [&] {
        return texts[random.bounded(texts.size())];
    };
    int changed = 0;
    for (int i = 0; i < 100000; ++i) {
        QString text;
        for (int length = random.bounded(80); length > 0; --length) {
            text += alphabet[random.bounded(alphabet.size())];
        }
        const TextMap values{{u"a"_s, any_text()}, {u"n"_s, any_text()}, {u"x"_s, any_text()}};
        const TextMap fallbacks{{u"n"_s, any_text()}, {u"an"_s, any_text()}};
        const QString expected = reference_render(text, values, fallbacks);
        const QString actual = render_template(text, values, fallbacks);
        if (actual != expected) {
            QFAIL(qPrintable(
                u"\"%1\" gave \"%2\", expected \"%3\""_s.arg(escaped(text), escaped(actual), escaped(expected))));
        }
        changed += expected != text;
    }
    QVERIFY2(changed > 50000, "the generated templates should mostly exercise some rule");
}

void TestTemplating::names_in_any_letters_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("fallbacks");
    QTest::addColumn<QString>("expected");

    const QStringList anna{u"name"_s, u"Анна"_s, u"имя"_s, u"Анна"_s};
    const QStringList empty_city{u"город"_s, QString()};

    QTest::newRow("letter case aside") << u"{Имя}, {ИМЯ}, {имя}"_s << anna << QStringList{} << u"Анна, Анна, Анна"_s;
    QTest::newRow("field written in capitals")
        << u"{имя}"_s << QStringList{u"Имя"_s, u"Анна"_s} << QStringList{} << u"Анна"_s;
    QTest::newRow("the exact key before a key alike")
        << u"{имя} {ИМЯ}"_s << QStringList{u"Имя"_s, u"А"_s, u"имя"_s, u"Б"_s} << QStringList{} << u"Б А"_s;
    QTest::newRow("double braces") << u"{{Имя}}"_s << anna << QStringList{} << u"Анна"_s;
    QTest::newRow("triple braces keep one pair") << u"{{{имя}}}"_s << anna << QStringList{} << u"{Анна}"_s;
    QTest::newRow("no field, no fallback: stays as written")
        << u"Город: [{Город}], [{{город}}]"_s << anna << QStringList{} << u"Город: [{Город}], [{{город}}]"_s;
    QTest::newRow("no field, empty fallback: stays as written")
        << u"[{город}]"_s << anna << QStringList{u"город"_s, QString()} << u"[{город}]"_s;
    QTest::newRow("no field, a fallback alike")
        << u"[{город}]"_s << anna << QStringList{u"Город"_s, u"Москва"_s} << u"[Москва]"_s;
    QTest::newRow("empty field vanishes") << u"[{Город}]"_s << empty_city << QStringList{} << u"[]"_s;
    QTest::newRow("empty field takes the fallback")
        << u"[{город}]"_s << empty_city << QStringList{u"город"_s, u"Москва"_s} << u"[Москва]"_s;
    QTest::newRow("empty field and empty fallback vanish")
        << u"[{город}]"_s << empty_city << QStringList{u"город"_s, QString()} << u"[]"_s;
    QTest::newRow("the clean-up follows an empty field")
        << u"Здравствуйте, {Имя} {Фамилия}!"_s << QStringList{u"имя"_s, QString(), u"фамилия"_s, QString()}
        << QStringList{} << u"Здравствуйте!"_s;
    QTest::newRow("mixed scripts") << u"{city_Город}"_s << QStringList{u"city_город"_s, u"Омск"_s} << QStringList{}
                                   << u"Омск"_s;
    // "nаme" with a Cyrillic "а" looks like the standard field but is another name.
    QTest::newRow("a look-alike of an ASCII name stays") << u"{nаme}"_s << anna << QStringList{} << u"{nаme}"_s;
    QTest::newRow("ASCII names keep their case") << u"[{NAME}]"_s << anna << QStringList{} << u"[]"_s;
    QTest::newRow("digits and underscores")
        << u"{_поле_2}"_s << QStringList{u"_поле_2"_s, u"да"_s} << QStringList{} << u"да"_s;
    QTest::newRow("digits of another script")
        << u"{x١} {x٢}"_s << QStringList{u"x١"_s, u"1"_s} << QStringList{} << u"1 {x٢}"_s;
    QTest::newRow("a letter beyond the BMP") << u"{𝐀𝐁}"_s << QStringList{u"𝐀𝐁"_s, u"AB"_s} << QStringList{} << u"AB"_s;
    QTest::newRow("a value that looks like a placeholder is not read again")
        << u"{имя} {company}"_s << QStringList{u"имя"_s, u"{company} {имя}"_s, u"company"_s, u"ООО"_s} << QStringList{}
        << u"{company} {имя} ООО"_s;
    for (const QString& text : {u"{ имя }"_s, u"{имя фамилия}"_s, u"{2поле}"_s, u"{имя-отчество}"_s, u"{«имя»}"_s,
                                u"{имя"_s, u"имя}"_s, u"{́имя}"_s, u"{𝐀"_s}) {
        QTest::addRow("not a placeholder: %s", qPrintable(text)) << text << anna << QStringList{} << text;
    }
}

void TestTemplating::names_in_any_letters()
{
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QFETCH(QStringList, fallbacks);
    QFETCH(QString, expected);
    QCOMPARE(render_template(text, map_of(values), map_of(fallbacks)), expected);
}

void TestTemplating::placeholders_in_order_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("none") << u"Цена: {}, { name }, {имя фамилия}"_s << QStringList{};
    QTest::newRow("first appearance, braces aside")
        << u"{{company}}, {name}! {company} {{{город}}}"_s << QStringList{u"company"_s, u"name"_s, u"город"_s};
    QTest::newRow("names outside ASCII alike are one, ASCII names are not")
        << u"{Имя} {имя} {ИМЯ} {name} {Name} {name}"_s << QStringList{u"Имя"_s, u"name"_s, u"Name"_s};
    QTest::newRow("repeats") << u"{{{{x}}}}{y}{x}"_s << QStringList{u"x"_s, u"y"_s};
}

void TestTemplating::placeholders_in_order()
{
    QFETCH(QString, text);
    QTEST(placeholders_in(text), "names");
}

QTEST_GUILESS_MAIN(TestTemplating)
#include "test_templating.moc"
