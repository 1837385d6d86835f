#pragma once

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include "core/import/xlsx/xml_scan.h"

#include <exception>
#include <memory>
#include <vector>

struct zip;
struct zip_file;

namespace quillpost {

struct ZipDiscard
{
    void operator()(zip* archive) const;
};
struct ZipFileClose
{
    void operator()(zip_file* file) const;
};

/// How many times its packed size a part may unpack to. The XML of real workbooks packs some 2 to 30 times, a
/// million formatted empty rows included; only text repeated verbatim, which a list of addresses never is, comes
/// near, up to the thousand times that deflate allows.
inline constexpr qint64 MAX_UNPACK_RATIO = 100;
/// What any part may unpack to whatever its packed size: a cell of one character repeated packs a thousand times
/// as well, and this little XML costs nothing to read.
inline constexpr qint64 MIN_UNPACK_LIMIT = 1024 * 1024;

class OoxmlPackage;

/// One part as it unpacks, every byte counted against the package's budget and against the part's packed size.
class PartReader final
{
public:
    PartReader(OoxmlPackage& package, std::unique_ptr<zip_file, ZipFileClose> file, qint64 unpack_limit);

    /// Up to `size` bytes into `buffer`; 0 at the end. A failed read, or more bytes than the part's packed size
    /// allows, is a damaged file; more than the budget left is a file too large.
    qsizetype read(char* buffer, qsizetype size);

private:
    OoxmlPackage& package;
    std::unique_ptr<zip_file, ZipFileClose> file;
    qint64 unpack_left = 0;
};

/// The zip package of an XLSX workbook, read from memory, with a budget on how much XML its parts may unpack to.
/// Every failure is an ImportError that names the file.
class OoxmlPackage final
{
public:
    OoxmlPackage(QByteArrayView data, const QString& file_name, qint64 xml_limit);
    Q_DISABLE_COPY_MOVE(OoxmlPackage)

    /// Whether the package holds a part of this name (compared without regard to letter case).
    bool contains(const QString& part) const;
    /// Opens a part; a part that is missing, declares more than the budget left or declares a size out of
    /// proportion to its packed size fails.
    PartReader open(const QString& part);
    /// The size a part declares it unpacks to, at most the budget left; 0 when it is missing or declares none.
    qint64 declared_size(const QString& part) const;
    /// Counts unpacked bytes against the budget: declared sizes can lie.
    void charge_xml(qint64 bytes);

    [[noreturn]] void damaged() const;
    [[noreturn]] void not_workbook() const;
    [[noreturn]] void too_large() const;

private:
    qint64 locate(const QString& part) const;
    [[noreturn]] void fail(const QString& message) const;

    QString file_name;
    qint64 archive_size = 0;
    std::unique_ptr<zip, ZipDiscard> archive;
    qint64 xml_left = 0;
};

/// One XML part of a package, parsed as it unpacks, so that a large sheet never sits in memory as a whole.
class XmlPart final
{
public:
    XmlPart(OoxmlPackage& package, const QString& part);
    Q_DISABLE_COPY_MOVE(XmlPart)

    /// The next token; malformed XML or a failed read is a damaged file.
    QXmlStreamReader::TokenType next();
    /// The next token inside an element that is still open: the document must not end here.
    QXmlStreamReader::TokenType next_inside();

    QXmlStreamReader xml;
    OoxmlPackage& package;

private:
    bool feed();

    PartReader file;
    QByteArray buffer;
    size_t depth = 0;
};

/// Thrown when the fast scanner leaves a part to Expat, so that the reading starts over with Expat alone.
struct XmlDeclined
{
};

/// A large XML part (a sheet, the shared strings) parsed as it unpacks, so that it never sits in memory as
/// a whole. Malformed XML, a document type declaration or a failed read is a damaged file.
class LargePart final
{
public:
    LargePart(OoxmlPackage& package, const QString& part);
    Q_DISABLE_COPY_MOVE(LargePart)

    /// Parses with scan_xml, throwing XmlDeclined when it declines, or with Expat.
    void parse(XmlHandler& handler, bool fast);

    OoxmlPackage& package;

private:
    PartReader file;
};

/// One relationship of a part, its target resolved to a part name.
struct Relationship
{
    QString id;
    QString type;
    QString target;
};

/// The internal relationships of a part, from "_rels/<name>.rels" beside it; the package's own for an empty name.
std::vector<Relationship> read_relationships(OoxmlPackage& package, const QString& part);

/// The target of the first relationship whose type ends with `type_suffix` ("/worksheet"), or an empty text.
QString target_by_type(const std::vector<Relationship>& relationships, QStringView type_suffix);

/// The target of the relationship with this id, or an empty text.
QString target_by_id(const std::vector<Relationship>& relationships, const QString& id);

} // namespace quillpost
