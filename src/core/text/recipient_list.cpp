#include "core/text/recipient_list.h"

#include "core/text/email_parser.h"

#include <QHash>

#include <algorithm>

namespace quillpost {

namespace {

void take_fields(Recipient& to, Recipient& from)
{
    to.name = std::move(from.name);
    to.first_name = std::move(from.first_name);
    to.last_name = std::move(from.last_name);
    to.company = std::move(from.company);
    to.extra = std::move(from.extra);
}

} // namespace

bool has_fields(const Recipient& recipient)
{
    return !recipient.name.isEmpty() || !recipient.first_name.isEmpty() || !recipient.last_name.isEmpty() ||
           !recipient.company.isEmpty() || !recipient.extra.empty();
}

std::vector<Recipient> merge_recipients(const std::vector<Recipient>& list, std::vector<Recipient> imported)
{
    if (list.empty())
        return imported;
    // The imported records are unique among themselves already: only the list before is looked up.
    QHash<QString, std::size_t> before;
    before.reserve(qsizetype(list.size()));
    for (std::size_t i = 0; i < list.size(); ++i)
        before.insert(fold_case(list[i].email), i);
    std::vector<Recipient> result;
    result.reserve(list.size() + imported.size());
    result.insert(result.end(), list.begin(), list.end());
    for (Recipient& recipient : imported) {
        const auto found = before.constFind(fold_case(recipient.email));
        if (found == before.cend())
            result.push_back(std::move(recipient));
        else if (Recipient& known = result[*found]; !has_fields(known))
            take_fields(known, recipient); // typed or pasted: the file says who it is
    }
    return result;
}

void keep_fields(std::vector<Recipient>& parsed, std::vector<Recipient>& before, SetAside& aside)
{
    if (aside.isEmpty() && std::none_of(before.cbegin(), before.cend(), has_fields))
        return; // typed or pasted only: nothing to keep
    // An edit changes one place of a long list: the records before and after it are still paired by
    // position and spelling, and only those in between are looked up. Each list holds an address
    // once, so a pair found by position is the only one there is.
    const std::size_t common = std::min(parsed.size(), before.size());
    std::size_t head = 0;
    while (head < common && parsed[head].email == before[head].email) {
        take_fields(parsed[head], before[head]);
        ++head;
    }
    std::size_t tail = 0;
    while (head + tail < common && parsed[parsed.size() - 1 - tail].email == before[before.size() - 1 - tail].email) {
        take_fields(parsed[parsed.size() - 1 - tail], before[before.size() - 1 - tail]);
        ++tail;
    }
    QHash<QString, Recipient*> named;
    for (std::size_t i = head; i < before.size() - tail; ++i)
        if (has_fields(before[i]))
            named.insert(fold_case(before[i].email), &before[i]);
    if (named.isEmpty() && aside.isEmpty())
        return;
    // Typing inside an address, or taking a deletion back, takes it out of the list for a moment; it
    // must not come back bare.
    for (std::size_t i = head; i < parsed.size() - tail; ++i) {
        const QString key = fold_case(parsed[i].email);
        if (const auto found = named.constFind(key); found != named.cend()) {
            take_fields(parsed[i], **found);
        } else if (const auto kept = aside.find(key); kept != aside.end()) {
            take_fields(parsed[i], *kept);
            aside.erase(kept);
        }
    }
    for (auto it = named.cbegin(); it != named.cend(); ++it)
        if (has_fields(**it))
            aside.insert(it.key(), std::move(**it));
}

} // namespace quillpost
