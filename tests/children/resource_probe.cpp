// Copied beside an installed Quillpost and run there: checks that resource_path, seen from the
// installed program's folder, finds the icon and every legal document, and that the documents
// viewer shows their texts rather than a message about a missing file.
// Argument: the resources folder that the installed layout must resolve to.
#include "core/platform/paths.h"
#include "ui/legal_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextStream>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        err << "usage: resource_probe EXPECTED_RESOURCES_FOLDER\n";
        return 2;
    }
    int failures = 0;
    const auto fail = [&](const QString& text) {
        err << text << '\n';
        ++failures;
    };
    const QString expected = QFileInfo(args[1]).canonicalFilePath();
    const QString icon_path = resource_path(u"quillpost.ico"_s);
    if (QFileInfo(icon_path).canonicalPath() != expected)
        fail(u"the icon is looked for in "_s + icon_path + u", not in "_s + expected);
    const QIcon icon(icon_path);
    const QList<QSize> sizes = icon.availableSizes();
    for (int side : {16, 32, 48, 256})
        if (!sizes.contains(QSize(side, side)))
            fail(u"the icon has no %1 px image"_s.arg(side));

    LegalDocumentsDialog dialog;
    for (int index = 0; index < int(DOCUMENTS.size()); ++index) {
        const QString file = DOCUMENTS[std::size_t(index)].file.toString();
        QString text;
        try {
            text = legal_text(file);
        } catch (const std::exception& error) {
            fail(file + u": "_s + QString::fromUtf8(error.what()));
            continue;
        }
        if (text.trimmed().isEmpty())
            fail(file + u" is empty"_s);
        const auto* view = qobject_cast<QTextBrowser*>(dialog.tabs->widget(index));
        if (!view || view->toPlainText() != text)
            fail(u"the viewer's tab does not show "_s + file);
    }
    return failures == 0 ? 0 : 1;
}
