#pragma once

#include "core/text/recipient.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <vector>

namespace quillpost {

/// The address pattern, case-insensitive for ASCII letters only, matched against the whole trimmed text.
extern const QRegularExpression EMAIL_RE;

/// The one address test: trimmed, at most 254 characters, matching EMAIL_RE.
bool is_valid_email(QStringView text);

/// The unique valid recipients of a pasted text and its rejected pieces, both in first-seen order.
struct ParsedList
{
    std::vector<Recipient> valid;
    QStringList invalid;
};
/// Splits pasted text at commas, semicolons and white space; repeats (by full case folding) go before validation.
ParsedList parse_email_list(QStringView text);

/// Full Unicode case folding (ß and ss compare equal), for finding duplicates.
QString fold_case(QStringView text);

} // namespace quillpost
