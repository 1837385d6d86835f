#include "core/store/stop_list.h"
#include "core/store/campaign_service.h"

#include "core/text/email_parser.h"

#include <QDateTime>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QString STOP_LIST_SKIP_TEXT = u"В стоп-листе"_s;
const QString DEAD_ADDRESSES_SETTING = u"stop_list_dead_addresses"_s;

bool dead_addresses_kept(Database& db)
{
    const Json kept = db.setting(DEAD_ADDRESSES_SETTING, true);
    return !kept.is_boolean() || kept.get<bool>();
}

namespace {

StopEntry entry_of(const Row& row)
{
    return {row.text(u"entry"), row.text(u"reason"), row.text(u"added_at")};
}

QString domain_of(QStringView address)
{
    const qsizetype at = address.lastIndexOf(u'@');
    return at < 0 ? QString() : address.sliced(at).toString();
}

} // namespace

std::optional<QString> stop_entry_of(QStringView text)
{
    const QString entry = text.trimmed().toString().toLower();
    // A domain is checked as the domain part of an address: the same rule, one place.
    const bool well_formed = entry.startsWith(u'@') ? is_valid_email(QString(u"x"_s + entry)) : is_valid_email(entry);
    if (!well_formed)
        return std::nullopt;
    return entry;
}

StopSet::StopSet(QSet<QString> entries) : entries(std::move(entries))
{
}

bool StopSet::contains(QStringView address) const
{
    if (entries.isEmpty())
        return false;
    const QString lowered = address.trimmed().toString().toLower();
    return entries.contains(lowered) || entries.contains(domain_of(lowered));
}

bool StopSet::empty() const
{
    return entries.isEmpty();
}

StopList::StopList(Database& db) : db(db)
{
}

StopAdd StopList::add(const QString& entry, const QString& reason)
{
    const std::optional<QString> stored = stop_entry_of(entry);
    if (!stored)
        return {false, u"«%1» — не адрес и не домен вида @example.ru"_s.arg(entry.trimmed())};
    const Cursor cursor = db.execute(u"INSERT OR IGNORE INTO stop_list(entry,reason,added_at) VALUES(?,?,?)"_s,
                                     {*stored, reason, local_iso_timestamp(QDateTime::currentDateTime())});
    if (cursor.rowcount == 0)
        return {false, u"«%1» уже в стоп-листе"_s.arg(*stored)};
    return {true, {}};
}

StopAddMany StopList::add_many(const QStringList& entries, const QString& reason)
{
    StopAddMany result;
    const QString now = local_iso_timestamp(QDateTime::currentDateTime());
    std::vector<QVariantList> rows;
    rows.reserve(size_t(entries.size()));
    QSet<QString> seen;
    for (const QString& text : entries) {
        if (text.trimmed().isEmpty())
            continue;
        std::optional<QString> entry = stop_entry_of(text);
        if (!entry) {
            result.malformed.append(text);
            continue;
        }
        if (seen.contains(*entry))
            continue;
        seen.insert(*entry);
        rows.push_back({*entry, reason, now});
    }
    const qint64 before = size();
    db.execute_batch(u"INSERT OR IGNORE INTO stop_list(entry,reason,added_at) VALUES(?,?,?)"_s, rows);
    result.added = size() - before;
    return result;
}

int StopList::remove(const QStringList& entries)
{
    int removed = 0;
    db.transaction([&] {
        for (const QString& text : entries)
            removed += db.execute(u"DELETE FROM stop_list WHERE entry=?"_s, {text.trimmed().toLower()}).rowcount;
    });
    return removed;
}

bool StopList::contains(const QString& address)
{
    const QString lowered = address.trimmed().toLower();
    return db.fetch_one(u"SELECT 1 FROM stop_list WHERE entry=? OR entry=?"_s, {lowered, domain_of(lowered)})
        .has_value();
}

std::vector<StopEntry> StopList::search(const QString& text)
{
    // Compared in Qt, not by LIKE: the engine folds the case of ASCII letters only.
    const QString wanted = text.trimmed();
    std::vector<StopEntry> found;
    for (const Row& row : db.fetch_all(u"SELECT entry,reason,added_at FROM stop_list ORDER BY entry"_s)) {
        StopEntry entry = entry_of(row);
        if (wanted.isEmpty() || entry.entry.contains(wanted, Qt::CaseInsensitive) ||
            entry.reason.contains(wanted, Qt::CaseInsensitive))
            found.push_back(std::move(entry));
    }
    return found;
}

std::vector<StopEntry> StopList::entries()
{
    return search({});
}

qint64 StopList::size()
{
    return db.fetch_one(u"SELECT COUNT(*) n FROM stop_list"_s)->integer(u"n");
}

StopSet StopList::snapshot()
{
    QSet<QString> entries;
    for (const Row& row : db.fetch_all(u"SELECT entry FROM stop_list"_s))
        entries.insert(row.text(u"entry"));
    return StopSet(std::move(entries));
}

} // namespace quillpost
