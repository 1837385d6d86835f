#include "core/store/db.h"
#include "ui/guide_dialog.h"
#include "ui/main_window.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QFile>
#include <QImage>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QToolBar>

#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

QString guide_html()
{
    QFile file(u":/quillpost/guide/guide.html"_s);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList captures(const QString& text, const QString& pattern)
{
    QStringList found;
    for (const QRegularExpressionMatch& match : QRegularExpression(pattern).globalMatch(text))
        found.append(match.captured(1));
    return found;
}

} // namespace

class TestGuideDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    std::unique_ptr<Database> db;

private Q_SLOTS:
    void init()
    {
        db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
    }

    void tool_bar_opens_the_guide_and_finds_it_again()
    {
        MainWindow window(*db);
        window.show();
        QAction* action = nullptr;
        for (QAction* candidate : window.tool_bar->actions())
            if (candidate->text() == u"Справка"_s)
                action = candidate;
        QVERIFY(action);
        QCOMPARE(action->shortcut(), QKeySequence(QKeySequence::HelpContents));

        action->trigger();
        auto* guide = window.findChild<GuideDialog*>();
        QVERIFY(guide);
        QVERIFY(guide->isVisible());
        QVERIFY(!guide->isModal());
        QCOMPARE(guide->windowTitle(), u"Справка Quillpost"_s);
        const QString shown = guide->view->toPlainText();
        for (const QString& section :
             {u"Список получателей"_s, u"Переменные в письме и «Если пусто»"_s, u"Проверка перед отправкой"_s,
              u"Интервал, повторы и лимиты"_s, u"Пауза, продолжение и остановка"_s, u"Стоп-лист и отписка"_s,
              u"Ответы на письма"_s, u"Где хранятся данные"_s})
            QVERIFY2(shown.count(section) >= 2, qPrintable(section)); // in the contents and as a heading
        const QSize room = guide->screen()->availableGeometry().size();
        QVERIFY(guide->width() <= room.width() && guide->height() <= room.height());

        guide->buttons->button(QDialogButtonBox::Close)->click();
        QVERIFY(!guide->isVisible());
        action->trigger();
        QCOMPARE(window.findChildren<GuideDialog*>().size(), 1);
        QVERIFY(guide->isVisible());
    }

    void every_link_and_picture_of_the_guide_resolves()
    {
        const QString html = guide_html();
        QVERIFY(!html.isEmpty());
        const QStringList targets = captures(html, u"href=\"#([^\"]+)\""_s);
        QVERIFY(!targets.isEmpty());
        const QStringList anchors = captures(html, u"id=\"([^\"]+)\""_s);
        for (const QString& target : targets)
            QVERIFY2(anchors.contains(target), qPrintable(target));

        const QStringList pictures = captures(html, u"<img src=\"([^\"]+)\""_s);
        QVERIFY(!pictures.isEmpty());
        for (const QString& picture : pictures)
            QVERIFY2(!QImage(u":/quillpost/guide/"_s + picture).isNull(), qPrintable(picture));
    }
};

QTEST_MAIN(TestGuideDialog)
#include "test_guide_dialog.moc"
