#pragma once

#include <QByteArray>
#include <QString>
#include <QXmlStreamReader>

#include <exception>
#include <memory>
#include <vector>

struct zip;
struct zip_file;
struct XML_ParserStruct;

namespace quillpost {

struct ZipDiscard
{
    void operator()(zip* archive) const;
};
struct ZipFileClose
{
    void operator()(zip_file* file) const;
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
    /// Opens a part; a part that is missing, or declares more than the budget left, fails.
    std::unique_ptr<zip_file, ZipFileClose> open(const QString& part);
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

    std::unique_ptr<zip_file, ZipFileClose> file;
    QByteArray buffer;
};

/// What an ExpatPart reports while it parses. Names are local names (without namespace) in UTF-8, the text
/// of an element may come in several pieces; a handler may throw, the parse then ends with that error.
class XmlHandler
{
public:
    virtual ~XmlHandler() = default;
    virtual void start(const char* name, const char** attributes) = 0;
    virtual void end(const char* name) = 0;
    virtual void text(const char* utf8, int length) = 0;
};

/// The value of the attribute of this local name among Expat's name-value pairs, or null.
const char* xml_attribute(const char** attributes, const char* name);

/// A large XML part (a sheet, the shared strings) fed through Expat as it unpacks. A document type
/// declaration is refused, so no entity can expand; malformed XML or a failed read is a damaged file.
class ExpatPart final
{
public:
    ExpatPart(OoxmlPackage& package, const QString& part);
    ~ExpatPart();
    Q_DISABLE_COPY_MOVE(ExpatPart)

    void parse(XmlHandler& handler);

    OoxmlPackage& package;

private:
    static void on_start(void* user, const char* name, const char** attributes);
    static void on_end(void* user, const char* name);
    static void on_text(void* user, const char* text, int length);
    static void on_doctype(void* user, const char*, const char*, const char*, int);
    void stop(std::exception_ptr error);

    std::unique_ptr<zip_file, ZipFileClose> file;
    XML_ParserStruct* parser = nullptr;
    XmlHandler* handler = nullptr;
    std::exception_ptr failure;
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
