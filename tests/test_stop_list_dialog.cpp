#include "core/store/db.h"
#include "core/store/stop_list.h"
#include "support/scripted_dialogs.h"
#include "ui/stop_list_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

QStringList shown(const StopListDialog& dialog)
{
    QStringList result;
    for (int row = 0; row < dialog.model->rowCount(); ++row)
        result.append(dialog.model->index(row, 0).data().toString());
    return result;
}

void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

} // namespace

class TestStopListDialog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        db = std::make_unique<Database>(dir->filePath(u"q.sqlite3"_s));
    }

    void typed_and_pasted_entries_malformed_listed_not_stored()
    {
        ScriptedDialogsScope dialogs;
        StopListDialog dialog(*db);
        QCOMPARE(dialog.count->text(), u"Записей: 0"_s);
        dialog.input->setPlainText(u"Ivan@Example.ru, @spam.ru; нет-адреса\nuser@\n\n"_s);
        dialog.add_typed();
        QCOMPARE(shown(dialog), QStringList({u"@spam.ru"_s, u"ivan@example.ru"_s}));
        QCOMPARE(dialog.model->index(0, 1).data().toString(), u"Добавлен вручную"_s);
        QVERIFY(!dialog.malformed->isHidden());
        QCOMPARE(dialog.malformed->toPlainText(), u"нет-адреса\nuser@"_s);
        QCOMPARE(dialog.malformed_label->text(), u"Не добавлены — не адрес и не домен вида @example.ru: 2"_s);
        QCOMPARE(dialog.input->toPlainText(), u"нет-адреса\nuser@"_s); // left to be corrected
        QCOMPARE(dialog.count->text(), u"Записей: 2"_s);

        QApplication::clipboard()->setText(u"b@x.ru\tc@x.ru"_s);
        dialog.paste();
        QCOMPARE(shown(dialog).size(), 4);
        QVERIFY(dialog.malformed->isHidden());
        QVERIFY(dialogs->shown.isEmpty());

        dialog.search->setText(u"X.RU"_s);
        QCOMPARE(shown(dialog), QStringList({u"b@x.ru"_s, u"c@x.ru"_s}));
        dialog.table->selectRow(0);
        dialog.remove_selected();
        QCOMPARE(shown(dialog), QStringList({u"c@x.ru"_s}));
        QCOMPARE(dialog.count->text(), u"Записей: 3"_s);
        QVERIFY(!StopList(*db).contains(u"b@x.ru"_s));
    }

    void import_reads_the_address_column_or_a_plain_list_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QString>("malformed");
        QTest::newRow("txt") << u"list.txt"_s << QByteArray("a@x.ru\r\n\r\n@spam.ru\nплохой\n")
                             << QStringList{u"@spam.ru"_s, u"a@x.ru"_s} << u"плохой"_s;
        QTest::newRow("csv with an email column")
            << u"list.csv"_s << QByteArray("name;E-mail\nИван;A@X.ru\nПётр;\nОльга;b@\n") << QStringList{u"a@x.ru"_s}
            << u"b@"_s;
        QTest::newRow("csv without a header") << u"list.csv"_s << QByteArray("a@x.ru;first\nb@x.ru;second\n")
                                              << QStringList{u"a@x.ru"_s, u"b@x.ru"_s} << QString();
    }

    void import_reads_the_address_column_or_a_plain_list()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QStringList, stored);
        QFETCH(QString, malformed);
        const QString path = dir->filePath(name);
        write(path, bytes);
        ScriptedDialogsScope dialogs;
        dialogs->files = {{path}};
        StopListDialog dialog(*db);
        dialog.import_file();
        QVERIFY2(dialogs->shown.size() == 1, qPrintable(dialogs->shown.last().text));
        QCOMPARE(shown(dialog), stored);
        QCOMPARE(dialog.malformed->toPlainText(), malformed);
        QCOMPARE(dialog.model->index(0, 1).data().toString(), u"Импорт из файла "_s + name);
    }

    void import_failure_is_a_box()
    {
        ScriptedDialogsScope dialogs;
        dialogs->files = {{dir->filePath(u"list.pdf"_s)}};
        StopListDialog dialog(*db);
        dialog.import_file();
        QCOMPARE(dialogs->shown.last().kind + u" | "_s + dialogs->shown.last().title, u"critical | Ошибка импорта"_s);
        QVERIFY(dialog.isEnabled());
    }

    void export_writes_what_import_reads_back()
    {
        StopList(*db).add(u"a@x.ru"_s, u"причина, с запятой"_s);
        StopList(*db).add(u"@spam.ru"_s, u"домен"_s);
        ScriptedDialogsScope dialogs;
        const QString csv = dir->filePath(u"out.csv"_s);
        const QString txt = dir->filePath(u"out.txt"_s);
        dialogs->files = {{csv}, {txt}};
        StopListDialog dialog(*db);
        dialog.export_file();
        dialog.export_file();
        QFile csv_file(csv);
        QVERIFY(csv_file.open(QIODevice::ReadOnly));
        const QByteArray csv_bytes = csv_file.readAll();
        QVERIFY(csv_bytes.startsWith("\xEF\xBB\xBF")); // spreadsheet programs take it for UTF-8
        const QString csv_text = QString::fromUtf8(csv_bytes.mid(3));
        QVERIFY2(csv_text.startsWith(u"email,reason,added_at\r\n@spam.ru,домен,"_s), qPrintable(csv_text));
        QVERIFY(csv_text.contains(u"\r\na@x.ru,\"причина, с запятой\","_s));
        QFile txt_file(txt);
        QVERIFY(txt_file.open(QIODevice::ReadOnly));
        QCOMPARE(txt_file.readAll(), QByteArray("@spam.ru\r\na@x.ru\r\n"));

        Database other(dir->filePath(u"other.sqlite3"_s));
        dialogs->files = {{csv}};
        StopListDialog reader(other);
        reader.import_file();
        QCOMPARE(shown(reader), QStringList({u"@spam.ru"_s, u"a@x.ru"_s}));
        QCOMPARE(reader.malformed->toPlainText(), QString());
    }

    void dead_address_option_is_stored()
    {
        StopListDialog dialog(*db);
        QVERIFY(dialog.dead_addresses->isChecked()); // on unless turned off
        dialog.dead_addresses->setChecked(false);
        QVERIFY(db->setting(DEAD_ADDRESSES_SETTING, true) == Json(false));
        StopListDialog again(*db);
        QVERIFY(!again.dead_addresses->isChecked());
    }

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Database> db;
};

QTEST_MAIN(TestStopListDialog)
#include "test_stop_list_dialog.moc"
