#pragma once

#include "core/store/db.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace quillpost {

/// The text a recipient skipped for the stop list carries in place of an error.
extern const QString STOP_LIST_SKIP_TEXT;
/// The setting that sends addresses a server says do not exist to the stop list (on unless set false).
extern const QString DEAD_ADDRESSES_SETTING;
/// Whether dead addresses go to the stop list: read once here, so that every reader agrees on the default.
bool dead_addresses_kept(Database& db);

/// An entry as it is stored: a lower-cased address, or "@" and a lower-cased domain; nothing for a text
/// that is neither.
std::optional<QString> stop_entry_of(QStringView text);

/// The stop list held in memory, for checking many addresses at once.
class StopSet final
{
public:
    StopSet() = default;
    explicit StopSet(QSet<QString> entries);
    /// Whether the address or its whole domain is listed.
    bool contains(QStringView address) const;
    bool empty() const;

private:
    QSet<QString> entries;
};

/// One stored entry of the stop list.
struct StopEntry
{
    QString entry;
    QString reason;
    QString added_at;
};

/// What became of one entry given to StopList::add.
struct StopAdd
{
    bool stored = false;
    QString refusal; // why it was not stored, in Russian; empty when it was
    explicit operator bool() const
    {
        return stored;
    }
};

/// What became of many entries given at once.
struct StopAddMany
{
    qsizetype added = 0;        // new entries stored
    QStringList malformed = {}; // texts that are neither an address nor "@domain", as given
};

/// Addresses and whole domains that never get a letter, every change committed at once.
class StopList final
{
public:
    explicit StopList(Database& db);

    /// Stores an address or "@domain" with why it was listed; an entry listed already keeps its reason.
    StopAdd add(const QString& entry, const QString& reason);
    /// Stores every well-formed entry as one transaction; blank texts are passed over, repeats stored once.
    StopAddMany add_many(const QStringList& entries, const QString& reason);
    /// Removes the entries (as stored or as typed); returns how many were there.
    int remove(const QStringList& entries);
    /// Whether the address or its domain is listed.
    bool contains(const QString& address);
    /// The entries whose text or reason holds `text` (any letter case), in entry order; all for an empty text.
    std::vector<StopEntry> search(const QString& text);
    std::vector<StopEntry> entries();
    qint64 size();
    StopSet snapshot();

    Database& db;
};

} // namespace quillpost
