#include "core/sending/delivery_check.h"

#include "core/mail/answer_classifier.h"
#include "core/sending/clock.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

using Mark = VerdictLine::Mark;

struct Meaning
{
    Mark mark;
    QString text;
};

// RFC 8601 section 2.7: the results each method may give; the words people see for them.
QString result_label(const QString& result)
{
    static const QHash<QString, QString> LABELS{{u"pass"_s, u"пройдена"_s},
                                                {u"fail"_s, u"не пройдена"_s},
                                                {u"softfail"_s, u"мягкий отказ"_s},
                                                {u"neutral"_s, u"без оценки"_s},
                                                {u"none"_s, u"нет"_s},
                                                {u"temperror"_s, u"временная ошибка"_s},
                                                {u"permerror"_s, u"ошибка записи"_s},
                                                {u"policy"_s, u"отклонено правилами"_s}};
    const QString label = LABELS.value(result);
    return label.isEmpty() ? result : label + u" ("_s + result + u')';
}

Meaning spf_meaning(const QString& result)
{
    if (result == u"pass"_s)
        return {Mark::good, u"Сервер, отправивший письмо, разрешён записью SPF домена."_s};
    if (result == u"fail"_s)
        return {Mark::bad, u"Запись SPF домена запрещает этот сервер: такие письма отклоняют или кладут в спам."_s};
    if (result == u"softfail"_s)
        return {Mark::warning, u"Этого сервера нет в записи SPF домена (~all): письмо принято, но под подозрением."_s};
    if (result == u"neutral"_s)
        return {Mark::warning, u"Запись SPF домена ничего не говорит об этом сервере."_s};
    if (result == u"none"_s)
        return {Mark::bad, u"У домена нет записи SPF: получатель не может проверить, чей это сервер."_s};
    if (result == u"permerror"_s)
        return {Mark::bad, u"Запись SPF домена составлена с ошибкой (их несколько или в ней слишком много "
                           u"include), проверка невозможна."_s};
    return {Mark::unknown, {}};
}

Meaning dkim_meaning(const AuthResult& result)
{
    const QString signer = result.property(u"header.d"_s);
    if (result.result == u"pass"_s)
        return {Mark::good, signer.isEmpty()
                                ? u"Подпись DKIM верна: письмо не изменено в пути."_s
                                : u"Подпись DKIM домена %1 верна: письмо не изменено в пути."_s.arg(signer)};
    if (result.result == u"fail"_s)
        return {Mark::bad, u"Подпись DKIM не сошлась: письмо изменено в пути или ключ в DNS не тот."_s};
    if (result.result == u"none"_s)
        return {Mark::warning, u"Письмо не подписано DKIM: включите подпись DKIM для домена у почтового провайдера."_s};
    if (result.result == u"neutral"_s)
        return {Mark::warning, u"Подпись DKIM есть, но проверить её не удалось."_s};
    if (result.result == u"permerror"_s)
        return {Mark::bad, u"Подпись DKIM нельзя проверить: ключа в DNS нет или он повреждён."_s};
    return {Mark::unknown, {}};
}

Meaning dmarc_meaning(const QString& result)
{
    if (result == u"pass"_s)
        return {Mark::good, u"Домен в поле «От» подтверждён подписью или SPF: требование DMARC выполнено."_s};
    if (result == u"fail"_s)
        return {Mark::bad, u"Домен в поле «От» не подтверждён ни SPF, ни DKIM: по политике домена письмо могут "
                           u"отклонить или положить в спам."_s};
    if (result == u"none"_s)
        return {Mark::warning, u"У домена нет политики DMARC."_s};
    if (result == u"permerror"_s)
        return {Mark::bad, u"Запись DMARC домена составлена с ошибкой."_s};
    return {Mark::unknown, {}};
}

Meaning common_meaning(const QString& result)
{
    if (result == u"temperror"_s)
        return {Mark::unknown, u"Временная ошибка проверки у получателя (обычно DNS): повторите проверку позже."_s};
    if (result == u"policy"_s)
        return {Mark::warning, u"Проверка выполнена, но сервер получателя не принял её итог по своим правилам."_s};
    if (result == u"softfail"_s || result == u"neutral"_s)
        return {Mark::warning, u"Проверка не дала ясного ответа."_s};
    if (result == u"fail"_s || result == u"permerror"_s)
        return {Mark::bad, u"Проверка не пройдена."_s};
    if (result == u"pass"_s)
        return {Mark::good, u"Проверка пройдена."_s};
    return {Mark::unknown, u"Сервер получателя сообщил непривычный итог «%1»."_s.arg(result)};
}

// RFC 7208 section 4.5: "v=spf1" followed by a space or nothing, in any case.
bool is_spf(const QString& record)
{
    static const QRegularExpression SPF(uR"(^v=spf1( |$))"_s, QRegularExpression::CaseInsensitiveOption);
    return SPF.match(record.trimmed()).hasMatch();
}

// RFC 7489 section 6.4: the first tag is "v=DMARC1".
bool is_dmarc(const QString& record)
{
    static const QRegularExpression DMARC(uR"(^v\s*=\s*DMARC1\s*(;|$))"_s);
    return DMARC.match(record.trimmed()).hasMatch();
}

QString tag_of(const QString& record, const QString& name)
{
    for (const QString& tag : record.split(u';')) {
        const QString key = tag.section(u'=', 0, 0).trimmed();
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return tag.section(u'=', 1).trimmed().toLower();
    }
    return {};
}

VerdictLine lookup_failed(const QString& topic, const TxtAnswer& answer)
{
    return {topic, u"неизвестно"_s, u"Не удалось узнать: %1. Повторите проверку позже."_s.arg(answer.error),
            Mark::unknown};
}

} // namespace

QString domain_of(const QString& address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    return at < 0 ? QString() : address.mid(at + 1).trimmed().toLower();
}

DomainRecords look_up_records(TxtResolver& dns, const QString& domain)
{
    DomainRecords records;
    records.domain = domain;
    records.spf = dns.txt(domain);
    records.dmarc = dns.txt(u"_dmarc."_s + domain);
    return records;
}

VerdictLine placement_line(const DeliveryPlace& place)
{
    const QString junk = place.junk_known ? place.folder : QString();
    switch (place.where) {
    case DeliveryPlace::Where::inbox:
        return {u"Папка"_s, u"Входящие"_s,
                u"Письмо дошло во «Входящие». Это ваш собственный ящик: у получателей других почтовых служб "
                u"итог может быть иным."_s,
                Mark::good};
    case DeliveryPlace::Where::junk:
        return {u"Папка"_s, place.folder,
                u"Письмо попало в папку нежелательной почты «%1». Ниже видно, какие проверки его туда "
                u"привели."_s.arg(place.folder),
                Mark::bad};
    case DeliveryPlace::Where::not_found:
    case DeliveryPlace::Where::cancelled:
        break;
    }
    const qint64 seconds = std::chrono::seconds(DeliveryCheck::WAIT).count();
    const QString where = junk.isEmpty() ? u"во «Входящих» (папку нежелательной почты найти не удалось)"_s
                                         : u"ни во «Входящих», ни в папке «%1»"_s.arg(junk);
    return {u"Папка"_s, u"не найдено"_s,
            u"За %1 с письмо не появилось %2. Оно могло задержаться или быть отклонено: загляните в ящик позже "
            u"и поищите уведомление о недоставке."_s.arg(seconds)
                .arg(where),
            Mark::bad};
}

VerdictLine result_line(const QString& method, const std::optional<AuthResult>& result)
{
    const QString topic = method.toUpper();
    if (!result)
        return {topic, u"не сообщено"_s, u"Сервер получателя не сообщил итог этой проверки."_s, Mark::unknown};
    Meaning meaning{Mark::unknown, {}};
    if (method == u"spf"_s)
        meaning = spf_meaning(result->result);
    else if (method == u"dkim"_s)
        meaning = dkim_meaning(*result);
    else if (method == u"dmarc"_s)
        meaning = dmarc_meaning(result->result);
    if (meaning.text.isEmpty())
        meaning = common_meaning(result->result);
    return {topic, result_label(result->result), meaning.text, meaning.mark};
}

VerdictLine spf_record_line(const TxtAnswer& answer, const QString& domain)
{
    const QString topic = u"Запись SPF"_s;
    if (answer.status == TxtAnswer::Status::failed)
        return lookup_failed(topic, answer);
    QStringList found;
    std::copy_if(answer.records.cbegin(), answer.records.cend(), std::back_inserter(found), is_spf);
    if (found.isEmpty())
        return {topic, u"нет"_s,
                u"У домена %1 нет записи SPF. Добавьте в его DNS TXT-запись «v=spf1 include:… ~all»: что вписать "
                u"после include:, сказано в справке вашего почтового провайдера."_s.arg(domain),
                Mark::bad};
    if (found.size() > 1)
        return {topic, u"несколько (%1)"_s.arg(found.size()),
                u"Записей SPF несколько, а это ошибка: получатели не примут ни одну. Объедините их в одну запись "
                u"v=spf1 со всеми include."_s,
                Mark::bad};
    if (found.first().simplified().endsWith(u"+all"_s, Qt::CaseInsensitive))
        return {topic, found.first(),
                u"Запись разрешает писать от имени домена любому серверу (+all): замените в конце +all на ~all."_s,
                Mark::warning};
    return {topic, found.first(), u"Запись SPF есть."_s, Mark::good};
}

VerdictLine dmarc_record_line(const TxtAnswer& answer, const QString& domain)
{
    const QString topic = u"Запись DMARC"_s;
    if (answer.status == TxtAnswer::Status::failed)
        return lookup_failed(topic, answer);
    QStringList found;
    std::copy_if(answer.records.cbegin(), answer.records.cend(), std::back_inserter(found), is_dmarc);
    if (found.isEmpty())
        return {topic, u"нет"_s,
                u"У домена %1 нет записи DMARC. Добавьте TXT-запись «_dmarc.%1» со значением «v=DMARC1; p=none; "
                u"rua=mailto:…» (после mailto: — адрес для отчётов): крупные почтовые службы ждут её от тех, кто "
                u"пишет многим."_s.arg(domain),
                Mark::warning};
    if (found.size() > 1)
        return {topic, u"несколько (%1)"_s.arg(found.size()),
                u"Записей DMARC несколько: получатели не применят ни одну. Оставьте у «_dmarc.%1» одну."_s.arg(domain),
                Mark::bad};
    const QString policy = tag_of(found.first(), u"p"_s);
    const QString meaning = policy == u"reject"_s ? u"Запись DMARC есть: письма, не прошедшие проверку, отклоняются."_s
                            : policy == u"quarantine"_s
                                ? u"Запись DMARC есть: письма, не прошедшие проверку, идут в спам."_s
                                : u"Запись DMARC есть (p=none: получатели только наблюдают)."_s;
    return {topic, found.first(), meaning, Mark::good};
}

QList<VerdictLine> delivery_verdict(const DeliveryPlace& place, const DomainRecords& records)
{
    QList<VerdictLine> lines{placement_line(place)};
    if (place.where == DeliveryPlace::Where::inbox || place.where == DeliveryPlace::Where::junk) {
        const QList<AuthResult> results = trusted_results(authentication_results_of(place.header));
        for (const QString& method : {u"spf"_s, u"dkim"_s, u"dmarc"_s})
            lines.append(result_line(method, result_of(results, method)));
    }
    lines.append(spf_record_line(records.spf, records.domain));
    lines.append(dmarc_record_line(records.dmarc, records.domain));
    return lines;
}

DeliveryCheck::DeliveryCheck(Clock& clock, const std::atomic<bool>& cancelled) : clock(clock), cancelled(cancelled)
{
}

DeliveryReport DeliveryCheck::run(const SentTestLetter& letter, const ImapConfig& config, const SmtpLogin& login,
                                  TxtResolver& dns)
{
    DeliveryReport report;
    report.records = look_up_records(dns, domain_of(letter.sender_email));
    report.place = find(letter.message_id, config, login);
    report.lines = delivery_verdict(report.place, report.records);
    return report;
}

DeliveryPlace DeliveryCheck::find(const QString& message_id, const ImapConfig& config, const SmtpLogin& login)
{
    ImapSession session(config, login);
    const std::optional<ImapFolder> junk = special_folder(session.folders(), SpecialFolder::junk);
    DeliveryPlace place;
    place.junk_known = junk.has_value();
    place.folder = junk ? junk->name : QString();
    QList<std::pair<QByteArray, DeliveryPlace::Where>> folders{{"INBOX", DeliveryPlace::Where::inbox}};
    if (junk)
        folders.append({junk->wire_name, DeliveryPlace::Where::junk});
    const QDateTime deadline = clock.now().addSecs(std::chrono::seconds(WAIT).count());
    const auto stop = [this] {
        return cancelled.load();
    };
    for (;;) {
        ++place.searches;
        for (const auto& [wire_name, where] : folders) {
            // EXAMINE again on every round: a folder's view is taken when it is opened.
            session.examine(wire_name);
            const QList<quint32> uids = session.search_header("Message-ID", u'<' + message_id + u'>');
            if (uids.isEmpty())
                continue;
            // HEADER matches a substring: the whole identifier must be the letter's own.
            for (const FetchedMessage& message : session.fetch_headers(uids))
                if (message_id_of(message.header) == message_id) {
                    place.where = where;
                    place.folder = where == DeliveryPlace::Where::inbox ? u"Входящие"_s : place.folder;
                    place.header = message.header;
                    return place;
                }
        }
        const qint64 left = remaining_ms(clock.now(), deadline);
        if (stop() || left == 0)
            break;
        clock.sleep_for(std::min<qint64>(left, std::chrono::milliseconds(POLL).count()), stop);
        if (stop())
            break;
    }
    place.where = stop() ? DeliveryPlace::Where::cancelled : DeliveryPlace::Where::not_found;
    return place;
}

} // namespace quillpost
