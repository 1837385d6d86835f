#include "support/fake_token_source.h"

#include "support/memory_credential_backend.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {

QString FakeTokenSource::token(int number, qsizetype length)
{
    const QString base = test_password(u"access-%1-"_s.arg(number));
    return base.size() >= length ? base : base + QString(length - base.size(), u'x');
}

QString FakeTokenSource::access_token()
{
    const std::lock_guard lock(mutex);
    ++asked;
    if (failure && failures_left > 0) {
        --failures_left;
        throw *failure;
    }
    return token(number, length);
}

void FakeTokenSource::invalidate(const QString& refused_token)
{
    const std::lock_guard lock(mutex);
    refused.append(refused_token);
    if (refused_token == token(number, length))
        ++number;
}

void FakeTokenSource::set_length(qsizetype characters)
{
    const std::lock_guard lock(mutex);
    length = characters;
}

void FakeTokenSource::rotate()
{
    const std::lock_guard lock(mutex);
    ++number;
}

void FakeTokenSource::fail_next(const TokenError& error, int times)
{
    const std::lock_guard lock(mutex);
    failure = error;
    failures_left = times;
}

QString FakeTokenSource::current() const
{
    const std::lock_guard lock(mutex);
    return token(number, length);
}

QStringList FakeTokenSource::invalidated() const
{
    const std::lock_guard lock(mutex);
    return refused;
}

int FakeTokenSource::requests() const
{
    const std::lock_guard lock(mutex);
    return asked;
}

bool FakeTokenSource::xoauth2_unannounced() const
{
    const std::lock_guard lock(mutex);
    return unannounced;
}

void FakeTokenSource::set_xoauth2_unannounced(bool value)
{
    const std::lock_guard lock(mutex);
    unannounced = value;
}

} // namespace quillpost::test
