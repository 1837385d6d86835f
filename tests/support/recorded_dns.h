#pragma once

#include "core/net/dns_lookup.h"

#include <QHash>

namespace quillpost::test {

/// Answers TXT lookups from a recording; a name not recorded has no records. Keeps the names asked.
class RecordedDns final : public TxtResolver
{
public:
    RecordedDns() = default;
    explicit RecordedDns(QHash<QString, TxtAnswer> answers) : answers(std::move(answers))
    {
    }

    TxtAnswer txt(const QString& name) override
    {
        asked.append(name);
        return answers.value(name);
    }

    QHash<QString, TxtAnswer> answers;
    QStringList asked;
};

/// A recorded answer of `records`; none when empty.
inline TxtAnswer txt_records(const QStringList& records)
{
    return {records.isEmpty() ? TxtAnswer::Status::none : TxtAnswer::Status::found, records, {}};
}

} // namespace quillpost::test
