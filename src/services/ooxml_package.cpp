#include "services/ooxml_package.h"

#include "services/import_service.h"

#include <QUrl>

#include <expat.h>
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

OoxmlPackage::OoxmlPackage(QByteArrayView data, const QString& file_name, qint64 xml_limit)
    : file_name(file_name), xml_left(xml_limit)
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

std::unique_ptr<zip_file, ZipFileClose> OoxmlPackage::open(const QString& part)
{
    const qint64 index = locate(part);
    if (index < 0)
        damaged();
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
        stat.size > zip_uint64_t(xml_left))
        too_large();
    std::unique_ptr<zip_file, ZipFileClose> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
    if (!file)
        damaged();
    return file;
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
    const zip_int64_t read = zip_fread(file.get(), buffer.data(), zip_uint64_t(buffer.size()));
    if (read < 0)
        package.damaged();
    if (read == 0)
        return false;
    package.charge_xml(read);
    xml.addData(QByteArray::fromRawData(buffer.constData(), qsizetype(read)));
    return true;
}

namespace {

// Names are compared without their prefix, whatever namespace it stands for: resolving namespaces would
// cost Expat a third of its time on a large sheet, and no part of a workbook uses one name twice.
const char* local_name(const char* name)
{
    const char* colon = std::strchr(name, ':');
    return colon ? colon + 1 : name;
}

} // namespace

const char* xml_attribute(const char** attributes, const char* name)
{
    for (const char** attribute = attributes; *attribute; attribute += 2)
        if (std::strcmp(local_name(*attribute), name) == 0)
            return attribute[1];
    return nullptr;
}

ExpatPart::ExpatPart(OoxmlPackage& package, const QString& part)
    : package(package), file(package.open(part)), parser(XML_ParserCreate(nullptr))
{
    if (!parser)
        throw std::bad_alloc();
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    XML_SetStartDoctypeDeclHandler(parser, on_doctype);
}

ExpatPart::~ExpatPart()
{
    XML_ParserFree(parser);
}

void ExpatPart::parse(XmlHandler& reader)
{
    handler = &reader;
    for (bool last = false; !last;) {
        void* buffer = XML_GetBuffer(parser, int(CHUNK_SIZE));
        if (!buffer)
            throw std::bad_alloc();
        const zip_int64_t read = zip_fread(file.get(), buffer, zip_uint64_t(CHUNK_SIZE));
        if (read < 0)
            package.damaged();
        package.charge_xml(read);
        last = read == 0;
        const XML_Status status = XML_ParseBuffer(parser, int(read), last);
        if (failure)
            std::rethrow_exception(failure);
        if (status != XML_STATUS_OK)
            package.damaged();
    }
}

// Expat is C: an exception must not unwind through it, so it is kept until the parse has returned.
void ExpatPart::stop(std::exception_ptr error)
{
    if (!failure)
        failure = std::move(error);
    XML_StopParser(parser, XML_FALSE);
}

void ExpatPart::on_start(void* user, const char* name, const char** attributes)
{
    auto* self = static_cast<ExpatPart*>(user);
    try {
        self->handler->start(local_name(name), attributes);
    } catch (...) {
        self->stop(std::current_exception());
    }
}

void ExpatPart::on_end(void* user, const char* name)
{
    auto* self = static_cast<ExpatPart*>(user);
    try {
        self->handler->end(local_name(name));
    } catch (...) {
        self->stop(std::current_exception());
    }
}

void ExpatPart::on_text(void* user, const char* text, int length)
{
    auto* self = static_cast<ExpatPart*>(user);
    try {
        self->handler->text(text, length);
    } catch (...) {
        self->stop(std::current_exception());
    }
}

// Workbooks have no use for a document type; refusing it leaves no entity that could expand.
void ExpatPart::on_doctype(void* user, const char*, const char*, const char*, int)
{
    auto* self = static_cast<ExpatPart*>(user);
    try {
        self->package.damaged();
    } catch (...) {
        self->stop(std::current_exception());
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
