#pragma once

#include "core/text/recipient.h"
#include "core/text/error.h"
#include "core/mail/host_name.h"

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
};

/// Renders and composes one letter for one recipient, its own files after the common ones; throws MessageError.
/// Safe on any thread.
MailMessage build_message(const MessageRequest& request);

} // namespace quillpost
