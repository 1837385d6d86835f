#include "core/mail/mime_service.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// A campaign letter of ordinary size: about 2 KB of HTML and a 1 MB attachment, which is read from
// disk and base64-encoded again for every letter.
void build_letter_with_attachment(benchmark::State& state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(u"Прайс-лист.pdf"_s);
    QFile file(path);
    QByteArray content(1024 * 1024, '\0');
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char((i * 131 + i / 7) % 256);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        state.SkipWithError("cannot write the attachment");
        return;
    }
    file.close();

    MessageRequest request;
    request.sender_email = u"sales@mail.example.ru"_s;
    request.sender_name = u"Отдел продаж"_s;
    request.recipient.email = u"anna@example.org"_s;
    request.recipient.name = u"Анна"_s;
    request.recipient.company = u"ООО «Ромашка»"_s;
    request.subject = u"Предложение для {company}, {name}"_s;
    QString body = u"<html><body><p>Здравствуйте, <b>{name}</b>!</p>\n"_s;
    while (body.toUtf8().size() < 2048)
        body += u"<p>Мы подготовили для компании {company} новое предложение на следующий квартал.</p>\n"_s;
    request.body = body + u"</body></html>"_s;
    request.is_html = true;
    request.attachments = {path};

    qint64 bytes = 0;
    for (auto _ : state) {
        const MailMessage message = build_message(request);
        bytes += message.bytes().size();
        benchmark::DoNotOptimize(message.bytes().constData());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(bytes);
}
BENCHMARK(build_letter_with_attachment)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
