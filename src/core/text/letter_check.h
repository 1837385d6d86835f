#pragma once

#include "core/text/recipient.h"
#include "core/text/templating.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <span>
#include <vector>

namespace quillpost {

/// The largest letter that common mail servers take, in bytes.
inline constexpr qint64 LETTER_SIZE_LIMIT = 20 * 1024 * 1024;

/// How many addresses a finding names before it only counts them.
inline constexpr qsizetype LETTER_CHECK_ADDRESSES = 5;

/// A letter as the composer holds it: the templates and the texts that stand in for empty values.
struct LetterTemplates
{
    QString subject{};
    QString body{};
    TemplateFormat format = TemplateFormat::plain;
    TextMap fallbacks{};
};

/// A placeholder that some or all letters would render without a value.
struct PlaceholderGap
{
    QString name{};               ///< as written in the template, without braces
    qsizetype count = 0;          ///< letters that would lack the value
    QStringList addresses{};      ///< the first of those letters' recipients, in list order
    bool kept_as_written = false; ///< the letters show the placeholder itself rather than nothing
};

/// What rendering every letter found before anything is sent.
struct LetterCheck
{
    QList<PlaceholderGap> unfilled;  ///< filled for no recipient and covered by no fallback
    QList<PlaceholderGap> sometimes; ///< empty for some recipients and covered by no fallback
    qsizetype empty_subjects = 0;
    QStringList empty_subject_addresses{}; ///< the first of them, in list order
    qint64 largest = 0;                    ///< bytes of the heaviest letter: its rendered text and its files
    QString largest_address{};             ///< the recipient of that letter

    /// Whether anything above deserves the user's look; a letter within the limit does not.
    bool found() const;
};

/// Renders the subject and body for every recipient with the sender's own renderer and reports what
/// the letters would lack. `files` holds, per recipient in list order, the bytes of the files its
/// letter carries; empty when there are none to count.
LetterCheck check_letters(const std::vector<Recipient>& recipients, const LetterTemplates& letter,
                          std::span<const qint64> files = {});

} // namespace quillpost
