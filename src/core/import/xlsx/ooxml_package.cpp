#include "core/import/xlsx/ooxml_package.h"

#include "core/import/import_error.h"

#include <QUrl>

#include <zip.h>

#include <algorithm>
#include <cstring>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

constexpr qsizetype CHUNK_SIZE = 64 * 1024;

// A relationship target as a part name: relative to the source part's folder, or absolute from the package root.
QString resolve(const QString& folder, QStringView target)
{
    QString path = QUrl::fromPercentEncoding(target.toUtf8());
    path.replace(u'\\', u'/');
    path = path.startsWith(u'/') ? path.mid(1) : folder + path;
    QStringList segments;
    for (const QString& segment : path.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u"..") {
            if (!segments.isEmpty())
                segments.removeLast();
        } else if (segment != u".") {
            segments.append(segment);
        }
    }
    return segments.join(u'/');
}

} // namespace

void ZipDiscard::operator()(zip* archive) const
{
    zip_discard(archive);
}

void ZipFileClose::operator()(zip_file* file) const
{
    zip_fclose(file);
}

PartReader::PartReader(OoxmlPackage& package, std::unique_ptr<zip_file, ZipFileClose> file, qint64 unpack_limit)
    : package(package), file(std::move(file)), unpack_left(unpack_limit)
{
}

qsizetype PartReader::read(char* buffer, qsizetype size)
{
    const zip_int64_t read_now = zip_fread(file.get(), buffer, zip_uint64_t(size));
    if (read_now < 0)
        package.damaged();
    unpack_left -= read_now;
    if (unpack_left < 0)
        package.damaged();
    package.charge_xml(read_now);
    return qsizetype(read_now);
}

OoxmlPackage::OoxmlPackage(QByteArrayView data, const QString& file_name, qint64 xml_limit)
    : file_name(file_name), archive_size(data.size()), xml_left(xml_limit)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data.constData(), zip_uint64_t(data.size()), 0, &error);
    if (source)
        archive.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        fail(u"Файл «%1» повреждён или не является книгой Excel (XLSX)."_s);
    }
}

bool OoxmlPackage::contains(const QString& part) const
{
    return locate(part) >= 0;
}

PartReader OoxmlPackage::open(const QString& part)
{
    const qint64 index = locate(part);
    if (index < 0)
        damaged();
    zip_stat_t stat;
    zip_stat_init(&stat);
    const bool known = zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) == 0;
    if (known && (stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(xml_left))
        too_large();
    // A packed size that lies can at most claim the whole file.
    const qint64 packed = known && (stat.valid & ZIP_STAT_COMP_SIZE)
                              ? qint64(std::min<zip_uint64_t>(stat.comp_size, zip_uint64_t(archive_size)))
                              : archive_size;
    const qint64 unpack_limit = std::max(packed * MAX_UNPACK_RATIO, MIN_UNPACK_LIMIT);
    if (known && (stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(unpack_limit))
        damaged();
    std::unique_ptr<zip_file, ZipFileClose> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
    if (!file)
        damaged();
    return PartReader(*this, std::move(file), unpack_limit);
}

qint64 OoxmlPackage::declared_size(const QString& part) const
{
    const qint64 index = locate(part);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (index < 0 || zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return 0;
    return qint64(std::min<zip_uint64_t>(stat.size, zip_uint64_t(std::max<qint64>(xml_left, 0))));
}

void OoxmlPackage::charge_xml(qint64 bytes)
{
    xml_left -= bytes;
    if (xml_left < 0)
        too_large();
}

void OoxmlPackage::damaged() const
{
    fail(u"Файл «%1» повреждён: книгу Excel (XLSX) не удаётся прочитать."_s);
}

void OoxmlPackage::not_workbook() const
{
    fail(u"Файл «%1» не является книгой Excel (XLSX)."_s);
}

void OoxmlPackage::too_large() const
{
    fail(u"Файл «%1» слишком велик после распаковки: книга не будет прочитана, чтобы не исчерпать память."_s);
}

qint64 OoxmlPackage::locate(const QString& part) const
{
    return zip_name_locate(archive.get(), part.toUtf8().constData(), ZIP_FL_NOCASE);
}

void OoxmlPackage::fail(const QString& message) const
{
    throw ImportError(message.arg(file_name));
}

XmlPart::XmlPart(OoxmlPackage& package, const QString& part) : package(package), file(package.open(part))
{
}

QXmlStreamReader::TokenType XmlPart::next()
{
    for (;;) {
        const QXmlStreamReader::TokenType token = xml.readNext();
        // Qt's reader, like Expat, keeps every open element.
        if (token == QXmlStreamReader::StartElement && ++depth > XML_MAX_DEPTH)
            package.damaged();
        if (token == QXmlStreamReader::EndElement)
            --depth;
        if (token != QXmlStreamReader::Invalid)
            return token;
        if (xml.error() != QXmlStreamReader::PrematureEndOfDocumentError || !feed())
            package.damaged();
    }
}

QXmlStreamReader::TokenType XmlPart::next_inside()
{
    const QXmlStreamReader::TokenType token = next();
    if (token == QXmlStreamReader::EndDocument)
        package.damaged();
    return token;
}

bool XmlPart::feed()
{
    buffer.resize(CHUNK_SIZE);
    const qsizetype read = file.read(buffer.data(), buffer.size());
    if (read == 0)
        return false;
    xml.addData(QByteArray::fromRawData(buffer.constData(), read));
    return true;
}

LargePart::LargePart(OoxmlPackage& package, const QString& part) : package(package), file(package.open(part))
{
}

void LargePart::parse(XmlHandler& handler, bool fast)
{
    const XmlRead read = [this](char* buffer, qsizetype size) {
        return file.read(buffer, size);
    };
    if (!fast) {
        if (!parse_xml_with_expat(read, handler))
            package.damaged();
    } else if (scan_xml(read, handler) == ScanResult::Declined) {
        throw XmlDeclined();
    }
}

std::vector<Relationship> read_relationships(OoxmlPackage& package, const QString& part)
{
    const qsizetype slash = part.lastIndexOf(u'/') + 1;
    const QString folder = part.first(slash);
    const QString rels = folder + u"_rels/"_s + part.sliced(slash) + u".rels"_s;
    std::vector<Relationship> relationships;
    if (!package.contains(rels))
        return relationships;
    XmlPart xml(package, rels);
    for (auto token = xml.next(); token != QXmlStreamReader::EndDocument; token = xml.next()) {
        if (token != QXmlStreamReader::StartElement || xml.xml.name() != u"Relationship")
            continue;
        const QXmlStreamAttributes attributes = xml.xml.attributes();
        if (attributes.value("TargetMode"_L1) == u"External")
            continue;
        relationships.push_back({attributes.value("Id"_L1).toString(), attributes.value("Type"_L1).toString(),
                                 resolve(folder, attributes.value("Target"_L1))});
    }
    return relationships;
}

QString target_by_type(const std::vector<Relationship>& relationships, QStringView type_suffix)
{
    for (const Relationship& relationship : relationships)
        if (relationship.type.endsWith(type_suffix))
            return relationship.target;
    return {};
}

QString target_by_id(const std::vector<Relationship>& relationships, const QString& id)
{
    for (const Relationship& relationship : relationships)
        if (relationship.id == id)
            return relationship.target;
    return {};
}

} // namespace quillpost
