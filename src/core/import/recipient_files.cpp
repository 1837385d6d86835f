#include "core/import/recipient_files.h"

#include "core/import/import_error.h"
#include "core/text/json.h"
#include "core/text/templating.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QString FILES_FIELD = u"attachments"_s;

namespace {

const QString NOT_REGULAR = u"это не обычный файл"_s;

// "\\host\share", "//host/share", "\\?\…" and "\\.\…": on Windows merely looking at such a path opens a
// connection to the host, handing it the user's network credentials, so the text is judged before any
// file system call, on every system alike.
bool is_network_or_device(QStringView path)
{
    const auto separator = [](QChar c) {
        return c == u'/' || c == u'\\';
    };
    return path.size() >= 2 && separator(path[0]) && separator(path[1]);
}

// The path with the links of its existing part followed; empty when a link leads nowhere.
QString followed(const QString& path)
{
    QString existing = path;
    QString rest;
    for (;;) {
        const QFileInfo info(existing);
        if (info.exists()) {
            const QString real = info.canonicalFilePath();
            if (rest.isEmpty())
                return real;
            return real.endsWith(u'/') ? QString(real + rest) : QString(real + u'/' + rest);
        }
        if (info.isSymLink())
            return {};
        const QString parent = info.path();
        if (parent == existing || parent.isEmpty())
            return {};
        rest = rest.isEmpty() ? info.fileName() : QString(info.fileName() + u'/' + rest);
        existing = parent;
    }
}

bool within(const QString& path, const QString& folder)
{
    if (path == folder)
        return true;
    return path.startsWith(folder) && (folder.endsWith(u'/') || path.at(folder.size()) == u'/');
}

} // namespace

bool is_files_header(QStringView header)
{
    static const QStringList names = {u"attachment"_s, u"attachments"_s, u"вложение"_s, u"вложения"_s, u"файл"_s};
    return names.contains(header.trimmed().toString().toLower());
}

bool has_files_column(const QStringList& headers)
{
    return std::any_of(headers.cbegin(), headers.cend(), [](const QString& header) {
        return is_files_header(header);
    });
}

FilesResolver::FilesResolver(const QString& folder) : folder(QDir(folder).absolutePath())
{
}

const QString& FilesResolver::_base()
{
    if (base.isEmpty()) {
        base = QFileInfo(folder).canonicalFilePath();
        if (base.isEmpty() || !QFileInfo(base).isDir())
            throw ImportError(u"Папка личных вложений «%1» не найдена."_s.arg(QDir::toNativeSeparators(folder)));
    }
    return base;
}

QString FilesResolver::_refusal(const QString& path)
{
    const auto known = refusals.constFind(path);
    if (known != refusals.cend())
        return *known;
    QString refusal;
    const QString real = followed(path);
    const QFileInfo file(path);
    if (real.isEmpty())
        refusal = NOT_REGULAR;
    else if (!within(real, _base()))
        refusal =
            u"он лежит вне папки «%1», из которой берутся личные вложения"_s.arg(QDir::toNativeSeparators(folder));
    else if (file.exists() && !file.isFile())
        refusal = NOT_REGULAR;
    refusals.insert(path, refusal);
    return refusal;
}

QString FilesResolver::resolve(QStringView cells, const TextMap& values, qsizetype row, const QString& address)
{
    const QDir directory(folder);
    QStringList paths;
    for (const QStringView part : QStringTokenizer(cells, u';')) {
        const QString written = part.trimmed().toString();
        // Only the placeholders are filled: the clean-up of letter text would change a file name such as
        // "Акт , копия.pdf", and a fallback of the form has no meaning for a file. A value is filled into
        // its own part, so a ";" in it stays part of the name.
        const QString name = fill_placeholders(written, values).trimmed();
        if (name.isEmpty())
            continue;
        QString refusal;
        QString path;
        if (is_network_or_device(name)) {
            refusal = u"сетевые пути и пути к устройствам не допускаются"_s;
        } else {
            path = QDir::cleanPath(directory.absoluteFilePath(QDir::fromNativeSeparators(name)));
            refusal = _refusal(path);
        }
        if (!refusal.isEmpty()) {
            const QString from = name == written ? QString() : u" из «%1»"_s.arg(written);
            throw ImportError(
                u"Строка %1 (%2), файл «%3»%4: %5."_s.arg(QString::number(row), address, name, from, refusal));
        }
        paths.append(path);
    }
    return paths.isEmpty() ? QString() : text_list_to_json_text(paths);
}

QStringList recipient_files(const Recipient& recipient)
{
    const auto field = recipient.extra.find(FILES_FIELD);
    if (field == recipient.extra.end())
        return {};
    // No path of the earlier form, an absolute path, begins with "[".
    if (field->second.startsWith(u'[')) {
        try {
            return text_list_from_json_text(field->second);
        } catch (const JsonError&) {
        }
    }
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
    check.bytes.assign(recipients.size(), common_bytes);
    for (std::size_t i = 0; i < recipients.size(); ++i) {
        const Recipient& recipient = recipients[i];
        const QStringList files = recipient_files(recipient);
        if (files.isEmpty())
            continue;
        ++check.letters;
        qint64 bytes = 0;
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
        check.own_bytes += bytes;
        check.bytes[i] += bytes;
        if (missing)
            check.missing.append(recipient.email);
        if (common_bytes + bytes > check.largest) {
            check.largest = common_bytes + bytes;
            check.largest_address = recipient.email;
        }
    }
    return check;
}

} // namespace quillpost
