#pragma once

#include "core/auth/access_token.h"

#include <QString>
#include <QStringList>

#include <limits>
#include <mutex>
#include <optional>

namespace quillpost::test {

/// A provider's token source in memory: hands out numbered tokens, the next one after the current is
/// invalidated or rotated, and throws a scripted TokenError when told to. Safe from any thread.
class FakeTokenSource final : public AccessTokenSource
{
public:
    QString access_token() override;
    void invalidate(const QString& token) override;
    bool xoauth2_unannounced() const override;

    /// The token numbered `number` (from 1), marked as a test secret so that a scan of files finds it, and
    /// padded to `length` characters.
    static QString token(int number, qsizetype length = 0);
    /// Makes the tokens handed out `length` characters long, as a provider's long tokens are.
    void set_length(qsizetype length);
    /// The provider refreshed on its own: the next token is handed out from now on.
    void rotate();
    /// The next `times` requests throw `error` instead of handing out a token.
    void fail_next(const TokenError& error, int times = std::numeric_limits<int>::max());
    /// The token handed out now (what a provider would accept).
    QString current() const;
    /// The tokens invalidated so far, in order.
    QStringList invalidated() const;
    /// How many times a token was asked for.
    int requests() const;
    /// Stands for a provider whose servers take XOAUTH2 without announcing it.
    void set_xoauth2_unannounced(bool unannounced);

private:
    mutable std::mutex mutex;
    int number = 1;
    qsizetype length = 0;
    int asked = 0;
    QStringList refused;
    std::optional<TokenError> failure;
    int failures_left = 0;
    bool unannounced = false;
};

} // namespace quillpost::test
