// The check of every letter as the composer runs it before the preview and before a campaign starts:
// the files of each letter, then every subject and body rendered, for a list of 100,000 people.
// "cold" is the first run in a fresh process, as the user's first click is; the others repeat it.
#include "core/import/recipient_files.h"
#include "core/text/letter_check.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

constexpr int PEOPLE = 100'000;

const QStringList CITIES = {u"Москва"_s, u"Омск"_s, u"Казань"_s, u"Пермь"_s, u"Тверь"_s};

// A list as an import leaves it: standard fields, a city as an extra field, some values left empty.
std::vector<Recipient> people()
{
    std::vector<Recipient> list;
    list.reserve(PEOPLE);
    for (int i = 0; i < PEOPLE; ++i) {
        Recipient recipient{.email = u"user%1.name@example%2.ru"_s.arg(i).arg(i % 100)};
        recipient.name = i % 10 == 3 ? QString() : u"Имя%1 Фамилия%2"_s.arg(i % 500).arg(i % 700);
        recipient.company = i % 7 == 1 ? QString() : u"ООО «Компания %1»"_s.arg(i % 1000);
        recipient.extra[u"город"_s] = CITIES[i % CITIES.size()];
        recipient.extra[u"city"_s] = i % 13 == 0 ? QString() : CITIES[i % CITIES.size()];
        list.push_back(std::move(recipient));
    }
    return list;
}

LetterTemplates letter()
{
    QString body = u"Здравствуйте, {name}!\n\nПишем вам в {company} из города {city}. "_s;
    for (int i = 0; i < 12; ++i)
        body += u"Это обычный абзац письма о нашем предложении, в нём нет подстановок, только текст. "_s;
    body += u"\n\nС уважением, {sender}\n{first_name}"_s;
    return {.subject = u"Предложение для {company}, {name}"_s,
            .body = body,
            .fallbacks = TextMap{{u"name"_s, u"коллега"_s}}};
}

void run(benchmark::State& state)
{
    const std::vector<Recipient> list = people();
    const LetterTemplates templates = letter();
    for (auto _ : state) {
        const LetterCheck check = check_letters(list, templates, check_files(list, {}).bytes);
        benchmark::DoNotOptimize(check.largest);
    }
    state.counters["letters"] = PEOPLE;
}

} // namespace

BENCHMARK(run)->Name("check_letters/100000/cold")->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(run)->Name("check_letters/100000")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
