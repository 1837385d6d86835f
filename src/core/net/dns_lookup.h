#pragma once

#include <QString>
#include <QStringList>

namespace quillpost {

/// What the DNS answered for the TXT records of one name.
struct TxtAnswer
{
    enum class Status { found, none, failed };
    Status status = Status::none; // none: the name or its TXT records do not exist
    QStringList records;          // each record's strings joined (RFC 7208 section 3.3)
    QString error;                // why the lookup failed, in Russian
};

/// Looks up TXT records. The real one asks the system's resolver; tests answer from a recording.
class TxtResolver
{
public:
    TxtResolver() = default;
    virtual ~TxtResolver();
    TxtResolver(const TxtResolver&) = delete;
    TxtResolver& operator=(const TxtResolver&) = delete;

    /// The TXT records of `name`. Never throws: a failure is an answer of its own.
    virtual TxtAnswer txt(const QString& name) = 0;
};

/// TXT lookups through QDnsLookup, each waited for in a local event loop of the calling thread.
class DnsTxtResolver final : public TxtResolver
{
public:
    explicit DnsTxtResolver(int timeout_seconds = 10);
    TxtAnswer txt(const QString& name) override;

private:
    int timeout_seconds = 10;
};

} // namespace quillpost
