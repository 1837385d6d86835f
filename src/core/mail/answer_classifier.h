#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

namespace quillpost {

/// What a message in the sender's mailbox says about a letter sent.
enum class AnswerKind {
    bounce,      // the letter could not be delivered, for good (a permanent failure)
    delayed,     // delivery is delayed; the server tries on (a temporary failure, only noted)
    auto_reply,  // an automatic answer: out of office, vacation, a robot's receipt
    unsubscribe, // the recipient asks to be sent no more
    reply        // anything else a person wrote back
};

/// The store's name of each kind ("bounce", "delayed", "auto_reply", "unsubscribe", "reply").
QString answer_kind_name(AnswerKind kind);

/// One message read and sorted; what ties it to a letter is in `references`, `recipient` and `from`.
struct Answer
{
    AnswerKind kind = AnswerKind::reply;
    QStringList references; // Message-IDs it answers or returns, without angle brackets
    QString recipient;      // for a bounce: the address that failed, as the report names it
    QString from;           // the bare address of "From", in lower case
    QDateTime date;         // its "Date" header; invalid when it has none
    QString status;         // for a bounce: the enhanced status code ("5.1.1"), if given
    QString text;           // at most TEXT_LIMIT characters: the diagnostic, or the start of the reply
};

inline constexpr qsizetype ANSWER_TEXT_LIMIT = 200;

/// Sorts a message given as its header and the beginning of its body (RFC 3464 delivery status
/// notifications, bounces in the words of common servers, RFC 3834 automatic replies, unsubscribe
/// requests, other replies). Never throws: a damaged message is a reply, or a bounce where its
/// words say so.
Answer classify_answer(const QByteArray& header, const QByteArray& body);

/// The Message-ID of a whole letter (its header), without angle brackets; empty when it has none.
QString message_id_of(const QByteArray& letter);

} // namespace quillpost
