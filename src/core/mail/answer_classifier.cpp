#include "core/mail/answer_classifier.h"
#include "core/mail/gmime_init.h"

#include "core/mail/gobject_ptr.h"
#include "core/mail/plain_alternative.h"

#include <QRegularExpression>

#include <gmime/gmime.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// What the walk over the parts gathers.
struct MessagePieces
{
    QByteArray delivery_status; // the message/delivery-status part, decoded
    QString text;               // the first text/plain part
    QString html;               // the first text/html part, for a message without plain text
    QString returned;           // headers of the returned letter (text/rfc822-headers or message/rfc822)
};

QByteArray decoded_content(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, stream.get());
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.get()));
    return QByteArray(reinterpret_cast<const char*>(bytes->data), qsizetype(bytes->len));
}

QString header_text(GMimeObject* object)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(object);
    char* text = headers ? g_mime_header_list_to_string(headers, nullptr) : nullptr;
    const QString result = QString::fromUtf8(text);
    g_free(text);
    return result;
}

void collect(GMimeObject*, GMimeObject* part, gpointer data)
{
    auto* parts = static_cast<MessagePieces*>(data);
    GMimeContentType* type = g_mime_object_get_content_type(part);
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* returned = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (returned && parts->returned.isEmpty())
            parts->returned = header_text(GMIME_OBJECT(returned));
        return;
    }
    if (!GMIME_IS_PART(part) || !type)
        return;
    const char* subtype = g_mime_content_type_get_media_subtype(type);
    const bool message = g_mime_content_type_is_type(type, "message", "*");
    if (message && (g_ascii_strcasecmp(subtype, "delivery-status") == 0 ||
                    g_ascii_strcasecmp(subtype, "global-delivery-status") == 0)) {
        if (parts->delivery_status.isEmpty())
            parts->delivery_status = decoded_content(GMIME_PART(part));
    } else if (g_mime_content_type_is_type(type, "text", "rfc822-headers") ||
               (message && g_ascii_strcasecmp(subtype, "rfc822") == 0)) {
        if (parts->returned.isEmpty())
            parts->returned = QString::fromUtf8(decoded_content(GMIME_PART(part)));
    } else if (GMIME_IS_TEXT_PART(part) && !g_mime_part_is_attachment(GMIME_PART(part))) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
        QString& target = g_mime_content_type_is_type(type, "text", "html") ? parts->html : parts->text;
        if (target.isEmpty())
            target = QString::fromUtf8(text);
        g_free(text);
    }
}

QStringList message_ids_in(const QString& text)
{
    static const QRegularExpression ID(uR"(<([^<>\s]+@[^<>\s]+)>)"_s);
    QStringList ids;
    for (const QRegularExpressionMatch& m : ID.globalMatch(text))
        if (!ids.contains(m.captured(1)))
            ids.append(m.captured(1));
    return ids;
}

QString one_line(QString text)
{
    text = text.simplified();
    return text.size() > ANSWER_TEXT_LIMIT ? text.left(ANSWER_TEXT_LIMIT - 1) + u'…' : text;
}

QString bare_address(QString value)
{
    // "rfc822; user@example.org" (RFC 3464 section 2.3.2), or an address in angle brackets.
    const qsizetype semicolon = value.indexOf(u';');
    if (semicolon >= 0)
        value = value.mid(semicolon + 1);
    value = value.trimmed();
    if (value.startsWith(u'<') && value.endsWith(u'>'))
        value = value.mid(1, value.size() - 2);
    return value.toLower();
}

// RFC 3464 section 2: a block of message fields, then one block per recipient, folded as headers are.
QList<QMap<QString, QString>> dsn_blocks(const QByteArray& report)
{
    QList<QMap<QString, QString>> blocks{{}};
    QString last;
    for (QString line : QString::fromUtf8(report).split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        if (line.trimmed().isEmpty()) {
            if (!blocks.constLast().isEmpty())
                blocks.append(QMap<QString, QString>());
            continue;
        }
        if ((line[0] == u' ' || line[0] == u'\t') && !last.isEmpty()) {
            blocks.last()[last] += u' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        if (colon <= 0)
            continue;
        last = line.left(colon).trimmed().toLower();
        blocks.last()[last] = line.mid(colon + 1).trimmed();
    }
    return blocks;
}

// The first recipient block that failed for good, else the first delayed one.
bool read_dsn(const QByteArray& report, Answer& answer)
{
    const QList<QMap<QString, QString>> blocks = dsn_blocks(report);
    const QMap<QString, QString>* delayed = nullptr;
    for (const QMap<QString, QString>& block : blocks) {
        if (!block.contains(u"final-recipient"_s) && !block.contains(u"original-recipient"_s))
            continue;
        const QString status = block.value(u"status"_s).section(u' ', 0, 0);
        const QString action = block.value(u"action"_s).toLower();
        const auto fill = [&](AnswerKind kind) {
            answer.kind = kind;
            answer.status = status;
            answer.recipient = bare_address(block.value(u"original-recipient"_s, block.value(u"final-recipient"_s)));
            const QString diagnostic = block.value(u"diagnostic-code"_s);
            answer.text = one_line(diagnostic.isEmpty() ? status : diagnostic.section(u';', 1).trimmed());
        };
        if (status.startsWith(u'5') || action == u"failed"_s) {
            fill(AnswerKind::bounce);
            return true;
        }
        if (!delayed && (status.startsWith(u'4') || action == u"delayed"_s))
            delayed = &block;
    }
    if (!delayed)
        return false;
    answer.status = delayed->value(u"status"_s).section(u' ', 0, 0);
    answer.recipient = bare_address(delayed->value(u"original-recipient"_s, delayed->value(u"final-recipient"_s)));
    answer.text = one_line(delayed->value(u"diagnostic-code"_s).section(u';', 1).trimmed());
    answer.kind = AnswerKind::delayed;
    return true;
}

// The subjects and senders of the bounces that Yandex, Mail.ru, Gmail, Exchange, Exim and Postfix
// write in their own words, in Russian and in English.
bool looks_like_bounce(const QString& from, const QString& subject)
{
    static const QRegularExpression SENDER(uR"(^(mailer-daemon|postmaster|mail-daemon)@)"_s,
                                           QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression SUBJECT(
        uR"(undeliver|delivery status notification \((failure|delay)\)|mail delivery (failed|failure|subsystem)|)"
        uR"(returned mail|failure notice|delivery has failed|не доставлено|недоставленное|недоставлено|)"
        uR"(не удалось доставить|ошибка доставки|mail failure)"_s,
        QRegularExpression::CaseInsensitiveOption);
    return SENDER.match(from).hasMatch() || SUBJECT.match(subject).hasMatch();
}

void read_text_bounce(const QString& text, const QString& returned, Answer& answer)
{
    answer.kind = AnswerKind::bounce;
    static const QRegularExpression STATUS(uR"(\b([245])\.(\d{1,3})\.(\d{1,3})\b)"_s);
    static const QRegularExpression CODE(uR"(\b[45]\d\d[ -])"_s);
    static const QRegularExpression TEMPORARY(uR"(delay|will (be )?retr|задерж|будет повтор|temporar)"_s,
                                              QRegularExpression::CaseInsensitiveOption);
    QString diagnostic;
    for (const QString& line : text.split(u'\n')) {
        const QRegularExpressionMatch status = STATUS.match(line);
        if (status.hasMatch() || CODE.match(line).hasMatch()) {
            diagnostic = line.trimmed();
            answer.status = status.captured(0);
            break;
        }
    }
    if ((answer.status.startsWith(u'4') || answer.status.isEmpty()) && TEMPORARY.match(text).hasMatch())
        answer.kind = AnswerKind::delayed;
    answer.text = one_line(diagnostic.isEmpty() ? text : diagnostic);
    // The failed address: the "To" of the returned letter, else the first address the text names.
    static const QRegularExpression TO(uR"((?:^|\n)To:[^\n]*?([^\s<>"]+@[^\s<>"]+))"_s,
                                       QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression ADDRESS(uR"(([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}))"_s);
    const QRegularExpressionMatch to = TO.match(returned);
    const QRegularExpressionMatch named = ADDRESS.match(text);
    answer.recipient = (to.hasMatch() ? to.captured(1) : named.captured(1)).toLower();
}

bool is_auto_reply(GMimeObject* message, const QString& subject)
{
    // RFC 3834 section 5: Auto-Submitted other than "no"; the others are the marks of common servers.
    const char* submitted = g_mime_object_get_header(message, "Auto-Submitted");
    if (submitted && QByteArray(submitted).trimmed().toLower() != "no")
        return true;
    if (g_mime_object_get_header(message, "X-Autoreply") || g_mime_object_get_header(message, "X-Autorespond"))
        return true;
    const char* precedence = g_mime_object_get_header(message, "Precedence");
    if (precedence && QByteArray(precedence).trimmed().toLower() == "auto_reply")
        return true;
    static const QRegularExpression SUBJECT(
        uR"(^\s*(автоответ|out of office|automatic reply|auto(matic)?[- ]?reply|autoreply|auto:))"_s,
        QRegularExpression::CaseInsensitiveOption);
    return SUBJECT.match(subject).hasMatch();
}

QString first_lines(const QString& text)
{
    // The reply's own words: not the quoted letter, not the "wrote:" line that introduces it.
    QStringList own;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(u'>'))
            break;
        if (!trimmed.isEmpty())
            own.append(trimmed);
        if (own.join(u' ').size() > ANSWER_TEXT_LIMIT)
            break;
    }
    return one_line(own.join(u' '));
}

bool asks_to_unsubscribe(const QString& subject, const QString& text)
{
    static const QRegularExpression WORDS(uR"(unsubscribe|отписат|отпишите)"_s,
                                          QRegularExpression::CaseInsensitiveOption);
    QString first;
    for (const QString& line : text.split(u'\n'))
        if (!(first = line.trimmed()).isEmpty())
            break;
    return WORDS.match(subject).hasMatch() || WORDS.match(first).hasMatch();
}

} // namespace

QString answer_kind_name(AnswerKind kind)
{
    switch (kind) {
    case AnswerKind::bounce:
        return u"bounce"_s;
    case AnswerKind::delayed:
        return u"delayed"_s;
    case AnswerKind::auto_reply:
        return u"auto_reply"_s;
    case AnswerKind::unsubscribe:
        return u"unsubscribe"_s;
    case AnswerKind::reply:
        break;
    }
    return u"reply"_s;
}

Answer classify_answer(const QByteArray& header, const QByteArray& body)
{
    ensure_gmime();
    QByteArray whole = header;
    if (!whole.endsWith("\n\n") && !whole.endsWith("\r\n\r\n"))
        whole += "\r\n";
    whole += body;
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(whole.constData(), size_t(whole.size())));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    Answer answer;
    if (!message)
        return answer;
    GMimeObject* object = GMIME_OBJECT(message.get());
    const QString subject = QString::fromUtf8(g_mime_message_get_subject(message.get()));
    InternetAddressList* from = g_mime_message_get_from(message.get());
    if (from && internet_address_list_length(from) > 0) {
        InternetAddress* first = internet_address_list_get_address(from, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(first))
            answer.from =
                QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first))).toLower();
    }
    if (GDateTime* date = g_mime_message_get_date(message.get()))
        answer.date = QDateTime::fromSecsSinceEpoch(g_date_time_to_unix(date));
    answer.references = message_ids_in(QString::fromUtf8(g_mime_object_get_header(object, "In-Reply-To")) + u' ' +
                                       QString::fromUtf8(g_mime_object_get_header(object, "References")));
    MessagePieces parts;
    g_mime_message_foreach(message.get(), collect, &parts);
    const QString text = parts.text.isEmpty() ? plain_alternative(parts.html) : parts.text;

    if (!parts.delivery_status.isEmpty() && read_dsn(parts.delivery_status, answer)) {
        answer.references += message_ids_in(parts.returned);
        return answer;
    }
    if (looks_like_bounce(answer.from, subject)) {
        read_text_bounce(text, parts.returned.isEmpty() ? text : parts.returned, answer);
        // The returned letter's own Message-ID ties the bounce to the letter, wherever it is quoted.
        static const QRegularExpression QUOTED_ID(uR"(Message-ID:\s*<([^<>\s]+)>)"_s,
                                                  QRegularExpression::CaseInsensitiveOption);
        for (const QString& where : {parts.returned, text})
            for (const QRegularExpressionMatch& m : QUOTED_ID.globalMatch(where))
                answer.references.append(m.captured(1));
        return answer;
    }
    if (is_auto_reply(object, subject))
        answer.kind = AnswerKind::auto_reply;
    else if (asks_to_unsubscribe(subject, text))
        answer.kind = AnswerKind::unsubscribe;
    const QString own = first_lines(text);
    answer.text = own.isEmpty() ? one_line(subject) : own;
    return answer;
}

QString message_id_of(const QByteArray& letter)
{
    static const QRegularExpression ID(uR"((?:^|\n)Message-ID:\s*<([^<>\s]+)>)"_s,
                                       QRegularExpression::CaseInsensitiveOption);
    const qsizetype end = letter.indexOf("\r\n\r\n");
    return ID.match(QString::fromUtf8(end < 0 ? letter : letter.left(end))).captured(1);
}

} // namespace quillpost
