#pragma once

#include "core/mail/host_name.h"
#include "core/text/error.h"
#include "core/text/recipient.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <stdexcept>

namespace quillpost {

/// A letter that cannot be built (a subject that would break its header, an unreadable attachment).
class MessageError final : public Error
{
public:
    explicit MessageError(const QString& message);
};

/// One finished letter: built once, then sent unchanged at every attempt.
class MailMessage final
{
public:
    MailMessage() = default;
    MailMessage(QByteArray bytes, QString from_address, QString to_address);

    /// The whole letter, headers and body, every line ending in CR LF.
    const QByteArray& bytes() const;
    /// The bare address of the "From" header: the envelope sender.
    const QString& from_address() const;
    /// The bare address of the "To" header: the one envelope recipient.
    const QString& to_address() const;

private:
    QByteArray data;
    QString from;
    QString to;
};

/// Whether and how a letter offers to unsubscribe: a reply to the sender (RFC 2369) and, when `url` is
/// given, that HTTPS address first with a one-click POST (RFC 8058). `{email}` in `url` stands for the
/// recipient's address, URL-encoded.
struct Unsubscribe
{
    bool enabled = false;
    QString url;
};

/// Why `url` cannot serve as an unsubscribe address, in Russian; empty when it can (an empty one can: the
/// letters then offer a reply only).
QString unsubscribe_url_problem(const QString& url);
/// The `{unsubscribe}` line of a letter to `email`: the link, or the request to reply.
QString unsubscribe_line(const Unsubscribe& unsubscribe, const QString& email);

/// What one letter is made of; the named arguments of build_message.
struct MessageRequest
{
    QString sender_email;
    QString sender_name;
    Recipient recipient;
    QString subject;
    QString body;
    bool is_html = false;
    QStringList attachments; ///< the campaign's files, in every letter
    QStringList own_files;   ///< this recipient's own files, after the common ones
    TextMap fallbacks;
    Unsubscribe unsubscribe;
};

/// Renders and composes one letter for one recipient, its own files after the common ones; throws MessageError.
/// Safe on any thread.
MailMessage build_message(const MessageRequest& request);

} // namespace quillpost
