#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quillpost {

/// One result of an Authentication-Results header (RFC 8601 section 2.2): "dkim=pass header.d=example.org".
struct AuthResult
{
    QString method;         // lower case, without its version: "spf", "dkim", "dmarc"...
    QString result;         // lower case: "pass", "fail", "softfail", "neutral", "none", "temperror"...
    QString reason;         // the "reason=" value, if given
    QStringList properties; // "ptype.property=value", as given, values unquoted: "header.d=example.org"

    /// The value of the property `name` ("header.d"); empty when not given.
    QString property(const QString& name) const;
};

/// One Authentication-Results header: who checked (the authserv-id) and what it found.
struct AuthenticationResults
{
    QString authserv_id;
    QList<AuthResult> results; // empty for "; none"
};

/// One header's value (unfolded or not, comments and all) as results; none when it names no
/// authserv-id or a segment cannot be read as a result.
std::optional<AuthenticationResults> parse_authentication_results(const QString& value);

/// Every readable Authentication-Results header of a letter's header, topmost first.
QList<AuthenticationResults> authentication_results_of(const QByteArray& header);

/// The results a reader may believe: those of the topmost header with a host-like authserv-id and of
/// the other headers of the same authserv-id, one per method, the topmost first. A header further down
/// with another authserv-id was there before the receiving server: the sender may have written it.
QList<AuthResult> trusted_results(const QList<AuthenticationResults>& headers);

/// The first of `results` of `method`, if any.
std::optional<AuthResult> result_of(const QList<AuthResult>& results, const QString& method);

} // namespace quillpost
