#include "core/text/letter_check.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

// Stands in for a value when a placeholder is probed: a noncharacter, which no list's text carries.
const QString ABSENT = QString(QChar(0xFFFF));

// Which names to probe come from the renderer's own list; what each becomes is asked of the renderer too.
QList<QString> placeholder_tokens(const QStringList& templates)
{
    QList<QString> tokens;
    QSet<QString> seen;
    for (const QString& text : templates) {
        for (const QString& name : placeholders_in(text)) {
            if (!seen.contains(name)) {
                seen.insert(name);
                tokens.append(u'{' + name + u'}');
            }
        }
    }
    return tokens;
}

qint64 utf8_size(QStringView text)
{
    qint64 bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // A surrogate pair takes four bytes, two for each half.
        bytes += u < 0x80 ? 1 : u < 0x800 || c.isSurrogate() ? 2 : 3;
    }
    return bytes;
}

struct Probe
{
    QString token;
    TextMap absent; // the name's only fallback: ABSENT
    bool covered = false;
    PlaceholderGap gap;
};

std::vector<Probe> probes_of(const LetterTemplates& letter)
{
    std::vector<Probe> probes;
    for (const QString& token : placeholder_tokens({letter.subject, letter.body})) {
        Probe probe;
        probe.token = token;
        probe.gap.name = token.sliced(1, token.size() - 2);
        probe.absent[probe.gap.name] = ABSENT;
        const QString with_fallback = fill_placeholders(token, {}, letter.fallbacks);
        probe.covered = !with_fallback.isEmpty() && with_fallback != token;
        probes.push_back(std::move(probe));
    }
    return probes;
}

void note(PlaceholderGap& gap, const QString& address)
{
    if (gap.count++ < LETTER_CHECK_ADDRESSES)
        gap.addresses.append(address);
}

} // namespace

bool LetterCheck::found() const
{
    return !unfilled.isEmpty() || !sometimes.isEmpty() || empty_subjects > 0 || largest > LETTER_SIZE_LIMIT;
}

LetterCheck check_letters(const std::vector<Recipient>& recipients, const LetterTemplates& letter,
                          std::span<const qint64> files)
{
    std::vector<Probe> probes = probes_of(letter);
    LetterCheck check;
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const Recipient& recipient = recipients[i];
        const TextMap values = recipient.values();
        const QString subject = render_template(letter.subject, values, letter.fallbacks);
        const QString body = render_template(letter.body, values, letter.fallbacks, letter.format);
        if (subject.trimmed().isEmpty() && check.empty_subjects++ < LETTER_CHECK_ADDRESSES)
            check.empty_subject_addresses.append(recipient.email);
        const qint64 bytes = utf8_size(subject) + utf8_size(body) + (i < files.size() ? files[i] : 0);
        if (bytes > check.largest) {
            check.largest = bytes;
            check.largest_address = recipient.email;
        }
        for (Probe& probe : probes) {
            if (probe.covered)
                continue;
            // The renderer says what this letter shows: the value, the stand-in, or the name as written.
            const QString shown = fill_placeholders(probe.token, values, probe.absent);
            if (shown == ABSENT || shown == probe.token) {
                // Without the stand-in: a name in letters beyond ASCII stays as written where nothing
                // fills it, an ASCII one vanishes.
                probe.gap.kept_as_written = fill_placeholders(probe.token, values) == probe.token;
                note(probe.gap, recipient.email);
            }
        }
    }
    for (Probe& probe : probes) {
        if (probe.gap.count == 0)
            continue;
        const bool everywhere = probe.gap.count == static_cast<qsizetype>(recipients.size());
        (everywhere ? check.unfilled : check.sometimes).append(std::move(probe.gap));
    }
    return check;
}

} // namespace quillpost
