#include "core/text/templating.h"

#include <benchmark/benchmark.h>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// A letter body as the rich-text editor exports it: a style sheet, styled paragraphs, six
// placeholders, a little over 2 KB even counted in characters.
QString html_body()
{
    QString html = uR"(<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.0//EN" "http://www.w3.org/TR/REC-html40/strict.dtd">
<html><head><meta name="qrichtext" content="1" /><meta charset="utf-8" /><style type="text/css">
p, li { white-space: pre-wrap; }
hr { height: 1px; border-width: 0; }
</style></head><body style=" font-family:'Sans Serif'; font-size:9pt; font-weight:400; font-style:normal;">
<p style=" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;">Здравствуйте, {first_name} {last_name}!</p>
<p style=" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;">Пишу вам от имени нашей команды по поводу сотрудничества с компанией {company}. Мы подготовили предложение, которое может быть вам интересно.</p>
<p style=" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;">Если удобно, ответьте на адрес {email} или позвоните нам в любой рабочий день: мы будем рады обсудить детали, ответить на вопросы и подготовить для вас индивидуальный расчёт с учётом объёмов и сроков.</p>
<p style=" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;">Для вашего города ({city}) действуют особые условия доставки.</p>
<p style=" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;">Мы работаем с 2009 года, отгружаем заказы со своего склада и сопровождаем каждую поставку: от расчёта стоимости до доставки в ваш офис. Подробности — в приложенном файле, а ответы на частые вопросы — на нашем сайте в разделе «Партнёрам и дилерам».</p>
<p style="-qt-paragraph-type:empty; margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;"><br /></p>
<p style=" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; text-indent:0px;">С уважением, {{name}}<br />отдел оптовых продаж<br />тел. +7 (495) 000-00-00, доб. 123</p></body></html>)"_s;
    return html;
}

void render_html_body(benchmark::State& state)
{
    const QString body = html_body();
    const Recipient recipient{u"ivan.petrov@example.com"_s,   QString(), u"Иван"_s, u"Петров"_s, u"ООО «Ромашка»"_s,
                              TextMap{{u"city"_s, u"Омск"_s}}};
    const TextMap values = recipient.values();
    const TextMap fallbacks{{u"name"_s, u"коллега"_s}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(render_template(body, values, fallbacks));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * body.size() * qsizetype(sizeof(QChar)));
    state.counters["chars"] = double(body.size());
}
BENCHMARK(render_html_body);

void render_subject(benchmark::State& state)
{
    const QString subject = u"{name}, предложение для {company}"_s;
    const TextMap values = Recipient{u"anna@example.com"_s, u"Анна"_s, {}, {}, u"ООО «Ромашка»"_s}.values();
    for (auto _ : state) {
        benchmark::DoNotOptimize(render_template(subject, values));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(render_subject);

} // namespace

BENCHMARK_MAIN();
