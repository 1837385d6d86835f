#pragma once

#include <QString>

#include <array>

namespace quillpost {

/// A campaign's status, stored and passed as these lower-case words.
struct CampaignStatus final
{
    static inline const QString draft = QStringLiteral("draft");
    static inline const QString running = QStringLiteral("running");
    static inline const QString paused = QStringLiteral("paused");
    static inline const QString stopped = QStringLiteral("stopped");
    static inline const QString completed = QStringLiteral("completed");
};

/// A recipient's status, stored and passed as these lower-case words.
struct RecipientStatus final
{
    static inline const QString pending = QStringLiteral("pending");
    static inline const QString sending = QStringLiteral("sending");
    static inline const QString sent = QStringLiteral("sent");
    static inline const QString error = QStringLiteral("error");
    static inline const QString skipped = QStringLiteral("skipped");

    /// Every status a campaign's statistics always count, in the order the window lists them.
    static inline const std::array<QString, 5> all = {pending, sending, sent, error, skipped};
};

} // namespace quillpost
