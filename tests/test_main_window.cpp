#include "database/db.h"
#include "support/scripted_dialogs.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QToolBar>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir dir;
    std::unique_ptr<Database> db;

    static QStringList texts(const QList<QPushButton*>& buttons)
    {
        QStringList result;
        for (const QPushButton* button : buttons)
            result.append(button->text());
        return result;
    }

private Q_SLOTS:
    void init()
    {
        db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
    }

    void frame_and_tool_bar()
    {
        MainWindow window(*db);
        QCOMPARE(window.windowTitle(), u"Quillpost — индивидуальная рассылка"_s);
        QCOMPARE(window.size(), QSize(1240, 850));
        QCOMPARE(window.minimumSize(), QSize(980, 700));
        QVERIFY(window.parent() == nullptr);
        QCOMPARE(window.statusBar()->currentMessage(), u"Готово"_s);
        QVERIFY(window.styleSheet().startsWith(u"QMainWindow, QWidget { background: #f7f9fc;"_s));
        QVERIFY(window.styleSheet().contains(u"QPushButton#primary { background: #1769e0;"_s));

        QCOMPARE(window.tool_bar->windowTitle(), u"Шаблоны"_s);
        QVERIFY(!window.tool_bar->isMovable());
        QCOMPARE(window.toolBarArea(window.tool_bar), Qt::TopToolBarArea);
        QStringList actions;
        for (const QAction* action : window.tool_bar->actions())
            actions.append(action->text());
        QCOMPARE(actions, QStringList({u"Сохранить шаблон"_s, u"Открыть шаблон"_s, u"Переименовать шаблон"_s,
                                       u"Удалить шаблон"_s, u"Правовые документы"_s, u"Проверить обновления"_s,
                                       u"Журнал"_s, u"Экспорт результата"_s}));
        QCOMPARE(window.tool_bar->toolButtonStyle(), Qt::ToolButtonTextOnly);
    }

    void initial_state()
    {
        MainWindow window(*db);
        QCOMPARE(window.sender->text(), QString());
        QCOMPARE(window.smtp_state->text(), u"● Не проверено"_s);
        QCOMPARE(window.smtp_state->styleSheet(), u"color:#7b8794"_s);
        QCOMPARE(window.invalid_label->styleSheet(), u"color:#b42318"_s);
        QCOMPARE(window.rec_count->text(), u"0 корректных"_s);
        QCOMPARE(window.att_size->text(), u"0 Б"_s);
        QVERIFY(window.format_bar->isHidden());
        QVERIFY(!window.html_mode->isChecked());
        QCOMPARE(window.subject->placeholderText(), u"Введите тему"_s);
        QVERIFY(window.recipient_input->placeholderText().endsWith(u" — по одному на строку или через запятую"_s));
        QCOMPARE(window.fallback_name->placeholderText(), u"например, коллега"_s);
        QCOMPARE(window.att_list->maximumHeight(), 80);
        for (const auto& [label, text] :
             {std::pair{window.total, u"Всего: 0"_s}, {window.pending, u"Ожидает: 0"_s},
              {window.sent, u"Отправлено: 0"_s}, {window.errors, u"Ошибок: 0"_s}, {window.started, u"Начало: —"_s},
              {window.last_sent, u"Последняя отправка: —"_s}})
            QCOMPARE(label->text(), text);
        QCOMPARE(window.progress->format(), u"%p% — %v из %m"_s);

        QCOMPARE(window.table->rowCount(), 0);
        QCOMPARE(window.table->columnCount(), 5);
        QStringList headers;
        for (int column = 0; column < 5; ++column)
            headers.append(window.table->horizontalHeaderItem(column)->text());
        QCOMPARE(headers, QStringList({u"Email"_s, u"Имя"_s, u"Статус"_s, u"Время"_s, u"Ошибка"_s}));
        QCOMPARE(window.table->horizontalHeader()->sectionResizeMode(0), QHeaderView::Stretch);
        QCOMPARE(window.table->horizontalHeader()->sectionResizeMode(4), QHeaderView::Stretch);
        QVERIFY(window.table->horizontalHeader()->sectionResizeMode(2) != QHeaderView::Stretch);
        QCOMPARE(window.table->editTriggers(), QAbstractItemView::NoEditTriggers);

        QCOMPARE(window.start_btn->objectName(), u"primary"_s);
        QCOMPARE(texts({window.test_btn, window.start_btn, window.pause_btn, window.resume_btn, window.stop_btn}),
                 QStringList({u"Отправить тестовое письмо себе"_s, u"Начать рассылку"_s, u"Пауза"_s,
                              u"Продолжить"_s, u"Остановить"_s}));
        QStringList format_buttons = texts(window.format_bar->findChildren<QPushButton*>());
        QCOMPARE(format_buttons, QStringList({u"Жирный"_s, u"Курсив"_s, u"Ссылка"_s, u"Список"_s}));
        for (QWidget* widget : window.findChildren<QWidget*>())
            QVERIFY2(widget->isEnabled(), widget->metaObject()->className());
    }

    void layout_geometry()
    {
        MainWindow window(*db);
        const auto* root = window.centralWidget()->layout();
        QCOMPARE(root->contentsMargins(), QMargins(18, 14, 18, 14));
        QCOMPARE(root->spacing(), 12);
        const auto groups = window.findChildren<QGroupBox*>();
        QStringList titles;
        for (const QGroupBox* group : groups)
            titles.append(group->title());
        QVERIFY(titles.contains(u"Отправитель"_s));
        QVERIFY(titles.contains(u"Очередь и статистика"_s));

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto splitters = window.findChildren<QSplitter*>();
        QCOMPARE(splitters.size(), 2);
        for (const QSplitter* splitter : splitters) {
            const QList<int> sizes = splitter->sizes();
            QCOMPARE(sizes.size(), 2);
            // Both panes got room, and the sizes keep the built proportion.
            if (splitter->orientation() == Qt::Horizontal)
                QVERIFY2(qAbs(sizes[0] * 650 - sizes[1] * 510) <= 650 * 8, qPrintable(QString::number(sizes[0])));
            else
                QVERIFY(sizes[0] > sizes[1]);
        }
    }

    void status_labels()
    {
        QCOMPARE(status_label(u"pending"_s), u"Ожидает"_s);
        QCOMPARE(status_label(u"sending"_s), u"Отправляется"_s);
        QCOMPARE(status_label(u"sent"_s), u"Отправлено"_s);
        QCOMPARE(status_label(u"error"_s), u"Ошибка"_s);
        QCOMPARE(status_label(u"skipped"_s), u"Пропущено"_s);
        QCOMPARE(status_label(u"bounced"_s), u"bounced"_s);
    }

    void close_without_worker_asks_nothing()
    {
        test::ScriptedDialogsScope dialogs;
        MainWindow window(*db);
        window.show();
        QVERIFY(window.close());
        QVERIFY(dialogs->shown.isEmpty());
        QVERIFY(!window.isVisible());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
