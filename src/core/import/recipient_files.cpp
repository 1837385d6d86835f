#include "core/import/recipient_files.h"

#include "core/text/templating.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QString FILES_FIELD = u"attachments"_s;

bool is_files_header(QStringView header)
{
    static const QStringList names = {u"attachment"_s, u"attachments"_s, u"вложение"_s, u"вложения"_s, u"файл"_s};
    return names.contains(header.trimmed().toString().toLower());
}

QString resolve_files(QStringView cell, const QString& folder, const TextMap& values)
{
    const QDir base(folder);
    QStringList paths;
    // Only the placeholders are filled: the clean-up of letter text would change a file name such as
    // "Акт , копия.pdf", and a fallback of the form has no meaning for a file.
    const QString filled = fill_placeholders(cell, values);
    for (const QStringView part : QStringTokenizer(filled, u';')) {
        const QString path = QDir::fromNativeSeparators(part.trimmed().toString());
        if (!path.isEmpty())
            paths.append(QDir::cleanPath(base.absoluteFilePath(path)));
    }
    return paths.join(u';');
}

QStringList recipient_files(const Recipient& recipient)
{
    const auto field = recipient.extra.find(FILES_FIELD);
    if (field == recipient.extra.end())
        return {};
    return field->second.split(u';', Qt::SkipEmptyParts);
}

FilesCheck check_files(const std::vector<Recipient>& recipients, const QStringList& common)
{
    qint64 common_bytes = 0;
    for (const QString& path : common)
        common_bytes += QFileInfo(path).size();
    FilesCheck check;
    // A list often names one file for many people; it is looked at once.
    QHash<QString, qint64> sizes; // -1: missing or unreadable
    for (const Recipient& recipient : recipients) {
        const QStringList files = recipient_files(recipient);
        if (files.isEmpty())
            continue;
        check.any = true;
        qint64 bytes = common_bytes;
        bool missing = false;
        for (const QString& path : files) {
            auto size = sizes.find(path);
            if (size == sizes.end()) {
                const QFileInfo file(path);
                size = sizes.insert(path, file.isFile() && file.isReadable() ? file.size() : -1);
            }
            missing = missing || *size < 0;
            bytes += std::max<qint64>(*size, 0);
        }
        if (missing)
            check.missing.append(recipient.email);
        if (bytes > check.largest) {
            check.largest = bytes;
            check.largest_address = recipient.email;
        }
    }
    return check;
}

} // namespace quillpost
