#include "core/text/email_parser.h"

#include <benchmark/benchmark.h>

#include <QRandomGenerator>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

const QStringList FIRST = {u"ivan"_s, u"anna"_s, u"petr"_s, u"olga"_s, u"sergey"_s, u"maria"_s, u"dmitry"_s};
const QStringList LAST = {u"petrov"_s, u"ivanova"_s, u"smirnov"_s, u"kuznetsova"_s, u"popov"_s, u"sokolova"_s};
const QStringList DOMAINS = {u"example.com"_s, u"mail.example.ru"_s, u"corp-mail.example.org"_s, u"example.co.uk"_s};

QString address(QRandomGenerator& random, int serial)
{
    return FIRST[random.bounded(FIRST.size())] + u'.' + LAST[random.bounded(LAST.size())] + QString::number(serial) +
           u'@' + DOMAINS[random.bounded(DOMAINS.size())];
}

// What a user pastes: addresses, now and then wrong ones, repeats in other letter case.
QStringList pasted_addresses(int count)
{
    QRandomGenerator random(7);
    QStringList list;
    list.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int roll = random.bounded(100);
        if (roll < 5) {
            list.append(FIRST[random.bounded(FIRST.size())] + QString::number(i) + u"@example"_s);
        } else if (roll < 15 && !list.isEmpty()) {
            list.append(list[random.bounded(list.size())].toUpper());
        } else {
            list.append(address(random, i));
        }
    }
    return list;
}

QString pasted_text(int count)
{
    static const QStringList separators = {u", "_s, u"; "_s, u"\n"_s, u" "_s, u"\r\n"_s, u",\t"_s};
    QRandomGenerator random(11);
    QString text;
    for (const QString& item : pasted_addresses(count)) {
        const int roll = random.bounded(10);
        text += roll == 0 ? u'<' + item + u'>' : item;
        text += separators[random.bounded(separators.size())];
    }
    return text;
}

void is_valid_email_mixed(benchmark::State& state)
{
    const QStringList addresses = pasted_addresses(4096);
    qsizetype valid = 0;
    for (auto _ : state) {
        for (const QString& text : addresses) {
            valid += is_valid_email(text);
        }
    }
    benchmark::DoNotOptimize(valid);
    state.SetItemsProcessed(state.iterations() * addresses.size());
}
BENCHMARK(is_valid_email_mixed);

void parse_email_list_pasted(benchmark::State& state)
{
    const QString text = pasted_text(int(state.range(0)));
    for (auto _ : state) {
        ParsedList parsed = parse_email_list(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * text.size() * qsizetype(sizeof(QChar)));
}
BENCHMARK(parse_email_list_pasted)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void fold_case_ascii(benchmark::State& state)
{
    const QStringList addresses = pasted_addresses(4096);
    for (auto _ : state) {
        for (const QString& text : addresses) {
            benchmark::DoNotOptimize(quillpost::fold_case(text));
        }
    }
    state.SetItemsProcessed(state.iterations() * addresses.size());
}
BENCHMARK(fold_case_ascii);

} // namespace

BENCHMARK_MAIN();
