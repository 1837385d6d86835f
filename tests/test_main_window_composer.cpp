/*
 * Drives a main window over a fresh per-test database and checks its composer: the recipient box
 * and its counters, importing lists from text, CSV and XLSX files, attachments and their size
 * figure, validation, the pre-send report, the letters preview, fallback values, the field line
 * and the rich-text commands. Each test builds a MainWindow on the database made in init, and
 * every dialog the window would show is answered from the queues of a ScriptedDialogs object,
 * which also records each box shown (kind, title, text, items) for the test to compare.
 * import_file and the files queue feed file and folder answers, while texts and answers feed text
 * prompts and yes/no questions. Dialogs the window runs modally are inspected by run_modal, which
 * queues a zero timer that finds the active modal widget once its event loop runs, and then closes
 * it. ComposerState snapshots what the box, the lists and the labels show, so a test can prove
 * that a cancelled or failed command changed nothing.
 */
#include "core/export/report_service.h"
#include "core/import/import_service.h"
#include "core/import/recipient_files.h"
#include "core/store/account_service.h"
#include "core/store/db.h"
#include "support/scripted_dialogs.h"
#include "ui/fallback_table.h"
#include "ui/field_line.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

// One link found in a document: its target and the text of the fragment carrying it, which the
// link tests compare against the URL entered and the selection.
struct Anchor
{
    QString href;
    QString text;
};

// The anchors of a document with their texts, fragment by fragment.
QList<Anchor> anchors(const QTextDocument* document)
{
    QList<Anchor> found;
    // Walks every block and every fragment inside it. A fragment is a run of one character format,
    // so a link whose text mixed formats would appear as several entries, and the link tests
    // demand exactly one.
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().isAnchor())
                found.append({it.fragment().charFormat().anchorHref(), it.fragment().text()});
    return found;
}

// What the window showed of its recipients, to compare a state before and after a command.
struct ComposerState
{
    QString box;
    QStringList emails;
    QStringList invalid;
    QString count;
    QString invalid_text;

    // Snapshots the plain text of the box, the invalid entries and both labels, then, in the body,
    // the address of each parsed recipient in order.
    explicit ComposerState(const MainWindow& window)
        : box(window.recipient_input->toPlainText()), invalid(window.invalid), count(window.rec_count->text()),
          invalid_text(window.invalid_label->text())
    {
        for (const Recipient& recipient : window.recipients)
            emails.append(recipient.email);
    }
    // The defaulted comparison checks all five members, so equality means the box, both lists and
    // both labels read exactly as before.
    bool operator==(const ComposerState&) const = default;
};

// Each recipient as "address|name|company|city", the fields a letter of the tests below is made of.
QStringList described(const MainWindow& window)
{
    QStringList lines;
    for (const Recipient& recipient : window.recipients) {
        const auto city = recipient.extra.find(u"city"_s);
        lines.append(recipient.email + u'|' + recipient.name + u'|' + recipient.company + u'|' +
                     (city == recipient.extra.end() ? QString() : city->second));
    }
    return lines;
}

} // namespace

// Each test slot gets a fresh database and a fresh dialog script from init and loses them in
// cleanup. The temporary directory lives for the whole object, so files written by one test stay
// on disk for the later ones.
class TestMainWindowComposer : public QObject
{
    Q_OBJECT

private:
    // Shared by every test. write_file truncates, so a name reused in it always holds the new
    // contents.
    QTemporaryDir dir;
    // Recreated in init over the same file path, and destroyed with its file removed in cleanup.
    std::unique_ptr<Database> db;
    // While this scope exists the window's dialogs are answered from its script. script points
    // into it and is meant for use only between init and cleanup.
    std::unique_ptr<test::ScriptedDialogsScope> dialogs;
    test::ScriptedDialogs* script = nullptr;

    QString write_file(const QString& name, const QByteArray& bytes)
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        // Truncate makes a reused name start empty. A short write counts as failure, and qFatal
        // stops the whole run rather than letting a test read half a file.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
            qFatal("cannot write a test file");
        return path;
    }

    QString sized_file(const QString& name, qint64 size)
    {
        // Creates the file empty, then resize extends it to exactly size bytes, so attachment
        // figures are known in advance: 700 * 1024 bytes makes part of the 1.1 МБ below.
        const QString path = write_file(name, {});
        QFile file(path);
        if (!file.resize(size))
            qFatal("cannot size a test file");
        return path;
    }

    void add_account()
    {
        // Saves one account through AccountService. Without it, validation starts its list with
        // the account line, so the preview tests add it first to see only the letter's own
        // problems.
        AccountData data;
        data.label = u"Работа"_s;
        data.provider = u"Mail.ru"_s;
        data.email = u"me@example.test"_s;
        data.host = u"smtp.example.test"_s;
        AccountService(*db).save(data);
    }

    // `folder`: the answer to the question where a list's personal files come from, when it asks one.
    void import_file(MainWindow& window, const QString& path, const QString& folder = {})
    {
        // The first file answer is the list itself. The folder answer is queued only when one is
        // given, so a list without a files column uses up exactly one answer.
        script->files.push_back({path});
        if (!folder.isEmpty())
            script->files.push_back({folder});
        window.import_recipients();
    }

    // Runs `open`, which shows a modal dialog, lets `inspect` look at the dialog and closes it; false when none showed.
    bool run_modal(const std::function<void()>& open, const std::function<void(QDialog*)>& inspect)
    {
        // Set from inside the timer, so it tells whether a modal dialog was up while open() ran.
        bool seen = false;
        // A zero timer fires only when an event loop runs. The modal dialog's own exec provides
        // one, so the lambda runs while the dialog is showing and before open() returns.
        QTimer::singleShot(0, this, [&] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = true;
            inspect(dialog);
            // Clicking Close ends the dialog's exec so that open() can return. The dialog must
            // have a button box holding a Close button.
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Close)->click();
        });
        open();
        return seen;
    }

private Q_SLOTS:
    void init()
    {
        // Each test opens its database at the same path inside the shared directory.
        db = std::make_unique<Database>(dir.filePath(u"q.sqlite3"_s));
        dialogs = std::make_unique<test::ScriptedDialogsScope>();
        // Points at the script of the scope just made, so each test starts with empty queues and
        // no recorded boxes.
        script = &dialogs->get();
    }

    void cleanup()
    {
        // The scope is dropped first and then the database, after which the database file is
        // removed so the next init starts with no saved account.
        dialogs.reset();
        db.reset();
        QFile::remove(dir.filePath(u"q.sqlite3"_s));
    }

    void counters_follow_typing_and_clearing()
    {
        MainWindow window(*db);
        // Commas, semicolons and angle brackets all separate or wrap addresses. The second
        // spelling of Ann differs only in case, so two unique addresses remain.
        QTest::keyClicks(window.recipient_input, u"Ann@x.test, ann@X.TEST; <bob@x.test>"_s);
        QTest::keyClick(window.recipient_input, Qt::Key_Return);
        // Typed on a new line after Return, the non-address goes to the invalid list, and the
        // label counts it as 1.
        QTest::keyClicks(window.recipient_input, u"not-an-address"_s);
        QCOMPARE(window.rec_count->text(), u"2 корректных уникальных"_s);
        QCOMPARE(window.invalid_label->text(), u"Некорректных: 1"_s);
        QCOMPARE(window.recipients.size(), 2u);
        QCOMPARE(window.recipients[0].email, u"Ann@x.test"_s); // the first spelling wins
        QCOMPARE(window.recipients[1].email, u"bob@x.test"_s);
        QCOMPARE(window.invalid, QStringList{u"not-an-address"_s});

        // Clearing the box re-parses it. The count reads 0, and the invalid label becomes empty
        // rather than showing a zero.
        window.recipient_input->clear();
        QCOMPARE(window.rec_count->text(), u"0 корректных уникальных"_s);
        QCOMPARE(window.invalid_label->text(), QString());
        QVERIFY(window.recipients.empty());
        QVERIFY(window.invalid.isEmpty());
    }

    void normalize_keeps_valid_addresses_one_per_line()
    {
        MainWindow window(*db);
        window.recipient_input->setPlainText(u"b@x.test wrong, 'a@x.test';B@X.TEST\n\n<c@x.test>"_s);
        QCOMPARE(window.invalid_label->text(), u"Некорректных: 1"_s);
        // normalize rewrites the box as the unique valid addresses, one per line in first-seen
        // order, and drops the invalid entries together with their count.
        window.normalize();
        QCOMPARE(window.recipient_input->toPlainText(), u"b@x.test\na@x.test\nc@x.test"_s);
        QCOMPARE(window.rec_count->text(), u"3 корректных уникальных"_s);
        QCOMPARE(window.invalid_label->text(), QString());
        QVERIFY(window.invalid.isEmpty());
    }

    void import_with_email_header_merges_after_the_list()
    {
        MainWindow window(*db);
        window.recipient_input->setPlainText(u"Old@x.test\ntyped-wrong"_s);
        const QFont font = window.recipient_input->document()->defaultFont();
        // The header names an Email column, so no column is asked for. The rows hold a case
        // variant of the typed address, a new address, an invalid one, one with empty fields, and
        // a case-variant repeat of the new one whose name Повтор must not win.
        const QString path = write_file(u"list.csv"_s, "Email;Name;City\n"
                                                       "old@X.TEST;Дубль;Тверь\n"
                                                       "new@x.test;Нина;Омск\n"
                                                       "bad-address;Плохой;Сочи\n"
                                                       "Second@x.test;;\n"
                                                       "NEW@x.test;Повтор;Омск\n"_ba);
        import_file(window, path);

        QCOMPARE(script->shown.size(), 1); // the file dialog only: "email" is found without asking
        QCOMPARE(script->shown[0].title, u"Импорт получателей"_s);
        QCOMPARE(ComposerState(window).emails, QStringList({u"Old@x.test"_s, u"new@x.test"_s, u"Second@x.test"_s}));
        // The typed record keeps its spelling and takes the file's fields; the file's repeats change nothing.
        QCOMPARE(window.recipients[0].name, u"Дубль"_s);
        QCOMPARE(window.recipients[0].extra.at(u"city"_s), u"Тверь"_s);
        QCOMPARE(window.recipients[1].name, u"Нина"_s);
        QCOMPARE(window.recipients[1].extra.at(u"city"_s), u"Омск"_s);
        // The typed wrong entry leaves the box but is still counted until the box is edited.
        QCOMPARE(window.recipient_input->toPlainText(), u"Old@x.test\nnew@x.test\nSecond@x.test"_s);
        QCOMPARE(window.recipient_input->document()->defaultFont(), font); // the box looks as before
        // Invalid entries collect in order: the one typed before the import, then the file's,
        // which gives the count of 2.
        QCOMPARE(window.invalid, QStringList({u"typed-wrong"_s, u"bad-address"_s}));
        QCOMPARE(window.rec_count->text(), u"3 корректных уникальных"_s);
        QCOMPARE(window.invalid_label->text(), u"Некорректных: 2"_s);

        // Ctrl+End then Return edits the box, which is then re-parsed from its text alone. Neither
        // invalid entry is in that text any more, so the label empties.
        QTest::keyClick(window.recipient_input, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(window.recipient_input, Qt::Key_Return);
        QCOMPARE(window.invalid_label->text(), QString());
    }

    void import_type_one_character_the_names_survive()
    {
        // preview validates first, so the window needs an account to get as far as the letters.
        add_account();
        MainWindow window(*db);
        // The placeholders span a subject field, a body field, a column the file has and a
        // fallback for name.
        window.subject->setText(u"Для {company}"_s);
        window.body->setPlainText(u"Здравствуйте, {name}! Город: {city}"_s);
        window.fallback_name->setText(u"коллега"_s);
        window.recipient_input->setPlainText(u"Typed@x.test"_s);
        import_file(window, write_file(u"named.csv"_s, "Email;Name;Company;City\n"
                                                       "anna@x.test;Анна;Acme;Омск\n"
                                                       "typed@X.test;Тим;Beta;Тверь\n"
                                                       "boris@x.test;Борис;Gamma;Пермь\n"_ba));
        // The typed address stays first and keeps its capital T while taking Тим's fields from the
        // matching row. The file's other rows follow in file order.
        const QStringList imported{u"Typed@x.test|Тим|Beta|Тверь"_s, u"anna@x.test|Анна|Acme|Омск"_s,
                                   u"boris@x.test|Борис|Gamma|Пермь"_s};
        QCOMPARE(described(window), imported);

        // Return and then an address typed one key at a time re-parse the box on every key. The
        // imported fields stay attached to their addresses throughout.
        window.recipient_input->setFocus();
        QTest::keyClick(window.recipient_input, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(window.recipient_input, Qt::Key_Return);
        QCOMPARE(described(window), imported);
        QTest::keyClicks(window.recipient_input, u"new@x.test"_s);
        QCOMPARE(described(window), imported + QStringList{u"new@x.test|||"_s});

        // Another order, another letter case, one address gone: the rest are found by address.
        window.recipient_input->setPlainText(u"ANNA@X.TEST, new@x.test\nTyped@x.test wrong"_s);
        QCOMPARE(described(window),
                 (QStringList{u"ANNA@X.TEST|Анна|Acme|Омск"_s, u"new@x.test|||"_s, u"Typed@x.test|Тим|Beta|Тверь"_s}));
        // Typed in again at the top, through states in which it and the first address run together: both
        // come back with what the file said of them.
        QTest::keyClick(window.recipient_input, Qt::Key_Home, Qt::ControlModifier);
        QTest::keyClicks(window.recipient_input, u"boris@x.test"_s);
        QTest::keyClick(window.recipient_input, Qt::Key_Return);
        // normalize also drops the "wrong" still on the last line, which leaves four clean lines.
        window.normalize();
        QCOMPARE(window.recipient_input->toPlainText(), u"boris@x.test\nANNA@X.TEST\nnew@x.test\nTyped@x.test"_s);
        const QStringList edited{u"boris@x.test|Борис|Gamma|Пермь"_s, u"ANNA@X.TEST|Анна|Acme|Омск"_s,
                                 u"new@x.test|||"_s, u"Typed@x.test|Тим|Beta|Тверь"_s};
        QCOMPARE(described(window), edited);
        // Emptied and taken back: the whole list returns as it was.
        window.recipient_input->selectAll();
        QTest::keyClick(window.recipient_input, Qt::Key_Delete);
        QVERIFY(window.recipients.empty());
        QTest::keyClick(window.recipient_input, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(described(window), edited);

        QStringList pages;
        script->answers = {true}; // the typed address has no company and no city, which the check tells first
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            [&](QDialog* dialog) {
                auto* tabs = dialog->findChild<QTabWidget*>();
                for (int i = 0; i < tabs->count(); ++i)
                    pages.append(qobject_cast<QTextBrowser*>(tabs->widget(i))->toPlainText());
            }));
        QCOMPARE(script->shown.last().title, u"Проверка писем"_s);
        // One page per recipient, in box order: boris, ANNA, new, Typed.
        QCOMPARE(pages.size(), 4);
        QCOMPARE(pages[1], u"Кому: ANNA@X.TEST\nИмя: Анна\nТема: Для Acme\n"
                           "{email}\nANNA@X.TEST\n{name}\nАнна\n{company}\nAcme\n{city}\nОмск\n\n\n"
                           "Здравствуйте, Анна! Город: Омск\n\nВложения: нет"_s);
        // Empty fields show as "пусто" in the field table and as nothing after Имя and Тема, while
        // the body's {name} takes the fallback коллега. {city} has no fallback and so drops to
        // nothing.
        QCOMPARE(pages[2], u"Кому: new@x.test\nИмя: \nТема: Для \n"
                           "{email}\nnew@x.test\n{name}\nпусто\n{company}\nпусто\n{city}\nпусто\n\n\n"
                           "Здравствуйте, коллега! Город: \n\nВложения: нет"_s);
        QVERIFY(pages[0].contains(u"Здравствуйте, Борис! Город: Пермь"_s));
        QVERIFY(pages[3].contains(u"Здравствуйте, Тим! Город: Тверь"_s));
    }

    // A box of one line is measured as soon as it gets its document, so a document laid out anywhere but
    // in the window's thread would be measured with fonts of a thread that is gone.
    void one_row_list_imports_data()
    {
        // Each row gives the file name, which picks the format, and the header and single data row
        // written into it.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QStringList>("header");
        QTest::addColumn<QStringList>("row");
        // A CSV file needs a delimiter to be read as one.
        QTest::newRow("csv") << u"one.csv"_s << QStringList{u"email"_s, u"name"_s} << QStringList{u"solo@x.test"_s, {}};
        QTest::newRow("csv with columns") << u"one.csv"_s << QStringList{u"Email"_s, u"Name"_s, u"Город"_s}
                                          << QStringList{u"solo@x.test"_s, u"Инна"_s, u"Омск"_s};
        // A workbook row with one cell has no second value. row.value(1) then returns an empty
        // string, so the expected name is empty.
        QTest::newRow("xlsx") << u"one.xlsx"_s << QStringList{u"Email"_s} << QStringList{u"solo@x.test"_s};
        QTest::newRow("xlsx with columns") << u"one.xlsx"_s << QStringList{u"Email"_s, u"Name"_s, u"Город"_s}
                                           << QStringList{u"solo@x.test"_s, u"Инна"_s, u"Омск"_s};
    }

    void one_row_list_imports()
    {
        QFETCH(QString, name);
        QFETCH(QStringList, header);
        QFETCH(QStringList, row);
        // For the CSV rows write_file returns this same path, so both branches leave the list at
        // path.
        const QString path = dir.filePath(name);
        if (name.endsWith(u".csv"_s))
            write_file(name, csv_bytes({header, row}));
        else
            write_xlsx(path, {header, row});
        MainWindow window(*db);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        import_file(window, path);
        // The last box shown must be the file dialog, so the import asked nothing more and
        // reported no error.
        QCOMPARE(script->shown.last().kind, u"open"_s);
        QCOMPARE(window.recipient_input->toPlainText(), u"solo@x.test"_s);
        QCOMPARE(window.rec_count->text(), u"1 корректных уникальных"_s);
        QCOMPARE(window.recipients.size(), 1u);
        QCOMPARE(window.recipients[0].name, row.value(1));
        window.recipient_input->viewport()->repaint(); // the box draws its line with the window's fonts
    }

    void import_asks_for_the_column_without_email_header()
    {
        MainWindow window(*db);
        // A valid and an invalid entry, so ComposerState has something to prove unchanged.
        window.recipient_input->setPlainText(u"first@x.test, wrong"_s);
        // "Mail" is not taken as the address header, so the window must ask. The empty second
        // header makes a nameless column.
        const QString path = write_file(u"people.csv"_s, "Mail,,Name\n"
                                                         "anna@x.test,7,Анна\n"
                                                         "boris@x.test,8,Борис\n"_ba);
        const ComposerState before(window);
        // An empty optional answers the item dialog as cancelled.
        script->texts.push_back(std::nullopt);
        import_file(window, path);
        QCOMPARE(script->shown.size(), 2);
        const test::ShownBox& chooser = script->shown[1];
        QCOMPARE(chooser.kind, u"item"_s);
        QCOMPARE(chooser.title, u"Колонка email"_s);
        QCOMPARE(chooser.text, u"Выберите колонку:"_s);
        // Items are numbered from 1 with the headers lowercased, and a nameless column is offered
        // as "без названия".
        QCOMPARE(chooser.items, QStringList({u"1: mail"_s, u"2: без названия"_s, u"3: name"_s}));
        QVERIFY(ComposerState(window) == before); // cancelled

        // Answering with the item's full text picks the first column.
        script->texts.push_back(u"1: mail"_s);
        import_file(window, path);
        QCOMPARE(ComposerState(window).emails, QStringList({u"first@x.test"_s, u"anna@x.test"_s, u"boris@x.test"_s}));
        QCOMPARE(window.recipients[2].name, u"Борис"_s);
        // An unrecognised header is an extra field; the nameless column is nothing.
        QCOMPARE(window.recipients[2].extra.size(), 1u);
        QCOMPARE(window.recipients[2].extra.at(u"mail"_s), u"boris@x.test"_s);
        QCOMPARE(window.rec_count->text(), u"3 корректных уникальных"_s);
    }

    void import_finds_the_address_under_its_russian_name()
    {
        MainWindow window(*db);
        // "Эл. почта" is recognised as the address column without a question. The list is written
        // as UTF-8 under a Cyrillic file name.
        import_file(window, write_file(u"клиенты.csv"_s, u"Эл. почта;Имя;Город\nanna@x.test;Анна;Омск\n"_s.toUtf8()));
        QCOMPARE(script->shown.size(), 1); // the file dialog only
        QCOMPARE(ComposerState(window).emails, QStringList{u"anna@x.test"_s});
        // "Имя" fills first_name, and the column also stays as an extra field under its lowercased
        // header.
        QCOMPARE(window.recipients[0].first_name, u"Анна"_s);
        QCOMPARE(window.recipients[0].extra.at(u"имя"_s), u"Анна"_s);
    }

    void failed_import_changes_nothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message"); // empty: whatever the reading layer says

        QTest::newRow("missing file") << u"absent.csv"_s << QByteArray() << QString();
        // A file with an .xlsx name that the reader cannot open as a workbook.
        QTest::newRow("damaged workbook") << u"broken.xlsx"_s << "PK\x03\x04 not really a zip"_ba << QString();
        QTest::newRow("no delimiter") << u"single.csv"_s << "one\ntwo\nthree\n"_ba << QString();
        // Bytes that the reader refuses, since this case expects read_table to throw.
        QTest::newRow("bad bytes") << u"cp1251.txt"_s << "ok@x.test\n\xcf\xf0\xe8\xe2\xe5\xf2@x.test\n"_ba << QString();
        // These two rows carry the window's own text. An .xls extension is refused outright, and a
        // file of blank lines yields no column to choose.
        QTest::newRow("old workbook") << u"old.xls"_s << "whatever"_ba << u"Поддерживаются только TXT, CSV и XLSX"_s;
        QTest::newRow("no header row") << u"blank.txt"_s << "\n\n"_ba << u"Не выбрана колонка email"_s;
    }

    void failed_import_changes_nothing()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // The missing-file case writes nothing, so its path names a file that does not exist.
        const QString path = name.startsWith(u"absent"_s) ? dir.filePath(name) : write_file(name, bytes);
        // An empty expected message is filled from the ImportError that read_table throws for the
        // same file. If read_table reads the file instead, the case fails.
        if (message.isEmpty()) {
            try {
                read_table(path);
                QFAIL("the file was read");
            } catch (const ImportError& error) {
                message = error.text();
            }
        }
        MainWindow window(*db);
        window.recipient_input->setPlainText(u"keep@x.test, wrong"_s);
        const ComposerState before(window);
        import_file(window, path);
        // Two boxes: the file dialog, then the critical error. Nothing else may be asked.
        QCOMPARE(script->shown.size(), 2);
        QCOMPARE(script->shown[1].kind, u"critical"_s);
        QCOMPARE(script->shown[1].title, u"Ошибка импорта"_s);
        QCOMPARE(script->shown[1].text, message);
        QVERIFY(ComposerState(window) == before);
    }

    void attachments_are_added_once_and_removed()
    {
        MainWindow window(*db);
        const QString a = sized_file(u"a.pdf"_s, 700 * 1024);
        const QString b = sized_file(u"b.docx"_s, 400 * 1024);
        const QString missing = dir.filePath(u"gone.txt"_s);
        // Three file-dialog answers: two files; the same two again plus a missing path; and the
        // first file again, spelled through "/./".
        script->files = {{a, b}, {b, a, missing}, {dir.path() + u"/./a.pdf"_s}};
        window.add_attachments();
        // 700 KiB + 400 KiB = 1100 KiB, about 1.07 MiB, which shows as 1.1.
        QCOMPARE(window.att_size->text(), u"1.1 МБ"_s);
        window.add_attachments();
        window.add_attachments();
        // Repeats of a and b are skipped, but the "/./" spelling is a different string and is kept
        // as a fourth entry.
        const QStringList expected{a, b, missing, dir.path() + u"/./a.pdf"_s};
        QCOMPARE(window.attachments, expected);
        QCOMPARE(window.att_list->count(), 4);
        for (int row = 0; row < 4; ++row)
            QCOMPARE(window.att_list->item(row)->text(), expected[row]);
        // The entries add up to 700 + 400 + 0 + 700 KiB = 1800 KiB, about 1.76 MiB, which shows as
        // 1.8.
        QCOMPARE(window.att_size->text(), u"1.8 МБ"_s); // the missing file counts nothing

        // Row 1 is b. After it goes, 700 + 700 KiB = 1400 KiB, about 1.37 MiB, shows as 1.4.
        window.att_list->setCurrentRow(1);
        window.remove_attachment();
        QCOMPARE(window.attachments, QStringList({a, missing, dir.path() + u"/./a.pdf"_s}));
        QCOMPARE(window.att_list->count(), 3);
        QCOMPARE(window.att_size->text(), u"1.4 МБ"_s);

        window.att_list->clearSelection();
        window.remove_attachment(); // nothing selected, nothing removed
        QCOMPARE(window.attachments.size(), 3);
    }

    void size_figure_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("red");
        // An empty total reads in bytes. Any positive total reads in MiB with one decimal, so a
        // single byte shows 0.0.
        QTest::newRow("empty file") << qint64(0) << u"0 Б"_s << false;
        QTest::newRow("one byte") << qint64(1) << u"0.0 МБ"_s << false;
        QTest::newRow("half") << qint64(512 * 1024) << u"0.5 МБ"_s << false;
        // 20971520 is 20 × 1048576. The figure turns red only above that, so one byte more still
        // rounds to 20.0 but is red.
        QTest::newRow("exactly 20 MiB") << qint64(20971520) << u"20.0 МБ"_s << false;
        QTest::newRow("one byte more") << qint64(20971521) << u"20.0 МБ"_s << true;
    }

    void size_figure()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QFETCH(bool, red);
        MainWindow window(*db);
        script->files = {{sized_file(u"file.bin"_s, bytes)}};
        window.add_attachments();
        QCOMPARE(window.att_size->text(), text);
        // The red colour is set through the style sheet, and the style sheet is empty otherwise.
        QCOMPARE(window.att_size->styleSheet(), red ? u"color:#b42318"_s : QString());
        window.att_list->setCurrentRow(0);
        // Removing the only file brings the figure back to bytes and clears the colour.
        window.remove_attachment();
        QCOMPARE(window.att_size->text(), u"0 Б"_s);
        QCOMPARE(window.att_size->styleSheet(), QString());
    }

    void validation_lists_every_problem_in_order()
    {
        MainWindow window(*db);
        window.html_mode->setChecked(true); // an empty editor in HTML mode is still an empty letter
        // A subject of only spaces counts as missing.
        window.subject->setText(u"   "_s);
        window.recipient_input->setPlainText(u"not-an-address"_s);
        // A path to a file never created, so the attachment line closes the list of problems.
        script->files = {{dir.filePath(u"gone.pdf"_s)}};
        window.add_attachments();
        QVERIFY(!window.validate());
        QCOMPARE(script->shown.last().kind, u"warning"_s);
        QCOMPARE(script->shown.last().title, u"Проверка"_s);
        QCOMPARE(script->shown.last().text, u"• Настройте и включите почтовый аккаунт\n"
                                            "• Введите тему\n"
                                            "• Введите текст письма\n"
                                            "• Добавьте хотя бы одного корректного получателя\n"
                                            "• Некоторые вложения недоступны"_s);

        // Each problem is now removed in turn: an account, a subject, HTML with visible text, one
        // valid address and the unreachable attachment.
        add_account();
        window.subject->setText(u"Тема"_s);
        window.body->setHtml(u"<p> <b>Текст</b> </p>"_s);
        window.recipient_input->setPlainText(u"a@x.test"_s);
        window.att_list->setCurrentRow(0);
        window.remove_attachment();
        // Cleared so the check below proves that validate shows nothing when it passes.
        script->shown.clear();
        QVERIFY(window.validate());
        QVERIFY(script->shown.isEmpty());
        // account() returns the saved account, whose address field is read by its key.
        QCOMPARE(window.account()->text(u"email"), u"me@example.test"_s);
    }

    void preview_shows_each_recipients_unsubscribe_line()
    {
        add_account();
        MainWindow window(*db);
        window.subject->setText(u"Новости"_s);
        window.recipient_input->setPlainText(u"b+c@x.test"_s);
        window.body->setPlainText(u"Здравствуйте!\n{unsubscribe}"_s);
        // With unsubscribe on, {unsubscribe} in the body becomes a line carrying the link built
        // from this template.
        window.unsubscribe->setChecked(true);
        window.unsubscribe_url->setText(u"https://example.ru/u?e={email}"_s);
        QString page;
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            [&](QDialog* dialog) {
                page = qobject_cast<QTextBrowser*>(dialog->findChild<QTabWidget*>()->widget(0))->toPlainText();
            }));
        QVERIFY2(page.contains(u"Здравствуйте!\nЧтобы отписаться, перейдите по ссылке: https://example.ru/u?e=b%2Bc%40x.test"_s),
                 qPrintable(page));
    }

    void preview_shows_the_first_five_letters()
    {
        add_account();
        MainWindow window(*db);
        window.subject->setText(u"Письмо для {name}"_s);
        window.body->setPlainText(u"Здравствуйте, {name}!\n<b>как есть</b> & {city}"_s);
        window.fallback_name->setText(u"коллега"_s);
        QByteArray csv = "email,name,city\n";
        // Seven rows. Row 2 has an empty name, row 3 a name with & and angle brackets, row 4 a
        // quoted CSV field holding an img tag with doubled quotes, and the rest Аня.
        for (int i = 1; i <= 7; ++i)
            csv += "p" + QByteArray::number(i) + "@x.test," +
                   (i == 2   ? ""
                    : i == 3 ? "Tom & <Jerry>"
                    : i == 4 ? "\"<img src=\"\"https://tracker.example/p.png\"\">\""
                             : "Аня") +
                   ",Омск\n";
        // The body's <b> and & are typed as plain text in plain mode, and {city} comes from the
        // file.
        import_file(window, write_file(u"seven.csv"_s, csv));
        // An attachment name containing & checks that the name is shown as text.
        const QString file = sized_file(u"отчёт & план.pdf"_s, 10);
        script->files = {{file}};
        window.add_attachments();

        QStringList titles;
        QStringList pages;
        const auto inspect = [&](QDialog* dialog) {
            QCOMPARE(dialog->windowTitle(), u"Проверка перед отправкой"_s);
            QCOMPARE(dialog->size(), QSize(800, 650));
            QVERIFY(dialog->isModal());
            QCOMPARE(dialog->parentWidget(), &window);
            auto* tabs = dialog->findChild<QTabWidget*>();
            for (int i = 0; i < tabs->count(); ++i) {
                // An & in a tab text is a shortcut marker. Removing every one lets the titles
                // compare with bare addresses.
                titles.append(tabs->tabText(i).remove(u'&'));
                auto* browser = qobject_cast<QTextBrowser*>(tabs->widget(i));
                QVERIFY(browser->isReadOnly());
                pages.append(browser->toPlainText());
            }
        };
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            inspect));
        // Only the first five of the seven recipients get a tab.
        QCOMPARE(titles, QStringList({u"p1@x.test"_s, u"p2@x.test"_s, u"p3@x.test"_s, u"p4@x.test"_s, u"p5@x.test"_s}));
        // Each rule is an empty line of the plain text.
        QCOMPARE(pages[0], u"Кому: p1@x.test\nИмя: Аня\nТема: Письмо для Аня\n"
                           "{email}\np1@x.test\n{name}\nАня\n{city}\nОмск\n\n\n"
                           "Здравствуйте, Аня!\n<b>как есть</b> & Омск\n\n"
                           "Вложения: отчёт & план.pdf"_s);
        // p2's empty name takes the fallback коллега.
        QVERIFY(pages[1].contains(u"Здравствуйте, коллега!"_s));
        QVERIFY(pages[2].startsWith(u"Кому: p3@x.test\nИмя: Tom & <Jerry>\nТема: Письмо для Tom & <Jerry>\n"
                                    "{email}\np3@x.test\n{name}\nTom & <Jerry>\n{city}\nОмск\n\n"_s));

        // HTML mode: the rendered body is shown as markup, and nothing follows it but the attachments.
        window.att_list->setCurrentRow(0);
        // The attachment is removed so the HTML page ends with "Вложения: нет".
        window.remove_attachment();
        window.html_mode->setChecked(true);
        window.body->setHtml(u"<p><b>Жирный</b> для {name}</p>"_s);
        QStringList shown_html;
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            [&](QDialog* dialog) {
                auto* tabs = dialog->findChild<QTabWidget*>();
                for (int i = 0; i < tabs->count(); ++i)
                    shown_html.append(qobject_cast<const QTextBrowser*>(tabs->widget(i))->toHtml());
            }));
        // The tab's HTML is parsed again in a separate document, so both its plain text and its
        // own markup can be checked.
        QTextDocument shown;
        shown.setHtml(shown_html[0]);
        QVERIFY(shown.toPlainText().contains(u"Жирный для Аня"_s));
        QVERIFY(shown.toPlainText().endsWith(u"Вложения: нет"_s));
        // The bold run survives as font-weight 700 in the shown markup.
        QVERIFY(shown.toHtml().contains(u"font-weight:700;\">Жирный"_s));
        // A list's values are shown as the letter carries them: as text, never as markup of their own.
        shown.setHtml(shown_html[2]);
        QVERIFY2(shown.toPlainText().contains(u"Жирный для Tom & <Jerry>"_s), qPrintable(shown.toPlainText()));
        shown.setHtml(shown_html[3]);
        QVERIFY2(shown.toPlainText().contains(u"Жирный для <img src=\"https://tracker.example/p.png\">"_s),
                 qPrintable(shown.toPlainText()));
        // The fourth letter's markup has no img element: the tag from the list appears only as
        // text.
        QVERIFY(!shown.toHtml().contains(u"<img"_s));
        QCOMPARE(window.recipients.size(), 7u); // the preview changes nothing
    }

    void own_files_are_checked_and_previewed()
    {
        add_account();
        // The folder the Файл templates are resolved in.
        QVERIFY(QDir(dir.path()).mkpath(u"счета"_s));
        sized_file(u"счета/Acme.pdf"_s, 10);
        sized_file(u"big.bin"_s, 20 * 1024 * 1024);
        const QString terms = sized_file(u"условия.pdf"_s, 1024 * 1024);
        // The Файл column holds a template. {company} is filled per row, and the path is resolved
        // inside the folder given at import.
        QByteArray csv = "email,company,Файл\n"
                         "a@x.test,Acme,счета/{company}.pdf\n"
                         "plain@x.test,,\n"
                         "big@x.test,Big,big.bin\n";
        // Eleven rows whose files do not exist, one more than the report lists before its
        // ellipsis.
        for (int i = 1; i <= 11; ++i)
            csv += "m" + QByteArray::number(i) + "@x.test,M,нет/{company}.pdf\n";
        {
            MainWindow window(*db);
            window.body->setPlainText(u"Счёт во вложении"_s);
            // The third argument answers the folder question with the shared directory.
            import_file(window, write_file(u"с файлами.csv"_s, csv), dir.path());
            script->files = {{terms}};
            window.add_attachments();
            // The problems come in this order: no subject, then the eleven unreachable files, then
            // the oversized letter.
            QVERIFY(!window.validate());
            QCOMPARE(script->shown.last().text,
                     u"• Введите тему\n"
                     "• Личные вложения недоступны у получателей (11): m1@x.test, m2@x.test, m3@x.test, m4@x.test, "
                     "m5@x.test, m6@x.test, m7@x.test, m8@x.test, m9@x.test, m10@x.test, …\n"
                     "• Письмо для big@x.test с вложениями весит 21.0 МБ — больше предела 20.0 МБ"_s);
        }

        MainWindow window(*db);
        window.subject->setText(u"Счёт"_s);
        window.body->setPlainText(u"Счёт во вложении"_s);
        import_file(window, write_file(u"с файлами.csv"_s, csv.left(csv.indexOf("big@"))), dir.path());
        script->files = {{terms}};
        window.add_attachments();
        QStringList last_lines;
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            [&](QDialog* dialog) {
                auto* tabs = dialog->findChild<QTabWidget*>();
                for (int i = 0; i < tabs->count(); ++i)
                    last_lines.append(qobject_cast<QTextBrowser*>(tabs->widget(i))->toPlainText().section(u'\n', -1));
            }));
        // The last line of each page lists the common attachment first, then the recipient's own
        // file, named without its folder.
        QCOMPARE(last_lines, (QStringList{u"Вложения: условия.pdf, Acme.pdf"_s, u"Вложения: условия.pdf"_s}));
    }

    void personal_files_come_from_the_folder_the_user_names()
    {
        // The list lies in one folder, the files in another that the user points to.
        QTemporaryDir lists;
        QVERIFY(QDir(dir.path()).mkpath(u"файлы"_s));
        const QString files = dir.filePath(u"файлы"_s);
        write_file(u"файлы/счёт.pdf"_s, "invoice");
        // Writes a list into the separate directory, always under the email, name and Файл header.
        const auto list = [&lists](const QString& name, const QByteArray& rows) {
            const QString path = lists.filePath(name);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("email,name,Файл\n" + rows) < 0)
                qFatal("cannot write a test list");
            return path;
        };
        const QString good = list(u"список.csv"_s, "anna@x.test,Анна,счёт.pdf\n");
        MainWindow window(*db);
        window.recipient_input->setPlainText(u"keep@x.test"_s);
        const ComposerState before(window);

        // The second answer is an empty file list, which the folder question takes as cancelled.
        script->files = {{good}, {}};
        window.import_recipients();
        QCOMPARE(script->shown.size(), 2);
        QCOMPARE(script->shown[1].kind, u"folder"_s);
        QCOMPARE(script->shown[1].title, u"Папка личных вложений"_s);
        QCOMPARE(script->shown[1].text, lists.path()); // the list's own folder comes first
        QVERIFY(ComposerState(window) == before);      // cancelled

        import_file(window, good, files);
        QCOMPARE(ComposerState(window).emails, QStringList({u"keep@x.test"_s, u"anna@x.test"_s}));
        // The file is resolved in the named folder joined with the row's name, not in the list's
        // own folder.
        QCOMPARE(recipient_files(window.recipients[1]), QStringList{files + u"/счёт.pdf"_s});

        // A row that reaches out of the folder stops the whole import, named, before anything changes.
        const ComposerState imported(window);
        script->shown.clear();
        // Row 3 counts the header as row 1. vera's Файл template {name} expands to a relative path
        // that climbs out of the folder.
        import_file(window, list(u"чужой.csv"_s, "boris@x.test,Борис,счёт.pdf\nvera@x.test,../.ssh/id_rsa,{name}\n"),
                    files);
        // File dialog, folder dialog and the critical error. boris in row 2 is not imported
        // either.
        QCOMPARE(script->shown.size(), 3);
        QCOMPARE(script->shown[2].kind, u"critical"_s);
        QCOMPARE(script->shown[2].title, u"Ошибка импорта"_s);
        QCOMPARE(script->shown[2].text,
                 u"Строка 3 (vera@x.test), файл «../.ssh/id_rsa» из «{name}»: он лежит вне папки «%1», из которой "
                 u"берутся личные вложения."_s.arg(files));
        QVERIFY(ComposerState(window) == imported);
    }

    void pre_send_report_names_what_letters_lack()
    {
        add_account();
        MainWindow window(*db);
        // The subject is only {first_name}, so every recipient without one gets an empty subject.
        window.subject->setText(u"{first_name}"_s);
        window.body->setPlainText(u"Здравствуйте, {name}! Город: {city}. Компания: {company}"_s);
        window.fallback_name->setText(u"коллега"_s);
        // Only p1 has a first_name. name is empty for p2 and p5, city is empty for p3, p4 and p6,
        // and no column gives a company.
        import_file(window, write_file(u"report.csv"_s, "email,name,first_name,city\n"
                                                        "p1@x.test,Аня,Аня,Омск\n"
                                                        "p2@x.test,,,Омск\n"
                                                        "p3@x.test,Борис,,\n"
                                                        "p4@x.test,Вера,,\n"
                                                        "p5@x.test,,,Тверь\n"
                                                        "p6@x.test,Гена,,\n"
                                                        "p7@x.test,Дина,,Пермь\n"));
        script->shown.clear(); // the import's own summary
        const QString report =
            u"Проверено писем: 7.\n\n"
            "• {company} — нет ни у одного получателя и нет значения по умолчанию: в письмах пропадёт\n"
            "• {first_name} пусто у получателей (6): p2@x.test, p3@x.test, p4@x.test, p5@x.test, p6@x.test, …\n"
            "• {city} пусто у получателей (3): p3@x.test, p4@x.test, p6@x.test\n"
            "• Тема пуста в письмах (6): p2@x.test, p3@x.test, p4@x.test, p5@x.test, p6@x.test, …\n"
            "Самое большое письмо (для p5@x.test) весит 0.1 КБ при пределе 20.0 МБ\n\n"
            "Продолжить?"_s; // the fallback and the longest city make the fifth letter the longest
        // "No" keeps the user in the editor; "Yes" goes on to the letters.
        script->answers = {false};
        window.preview(); // returns at once: a letters window would wait here
        // The question is the only box: a "No" stops preview before any letters dialog.
        QCOMPARE(script->shown.size(), 1);
        QCOMPARE(script->shown[0].kind, u"question"_s);
        QCOMPARE(script->shown[0].title, u"Проверка писем"_s);
        QCOMPARE(script->shown[0].text, report);
        script->shown.clear();
        script->answers = {true};
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            [](QDialog* dialog) {
                QCOMPARE(dialog->windowTitle(), u"Проверка перед отправкой"_s);
            }));
        // The question is still the only box recorded. The letters dialog is seen through
        // run_modal, not through the script.
        QCOMPARE(script->shown.size(), 1);

        // Without its fallback the name is missing where the list leaves it empty.
        script->shown.clear();
        // Without the fallback, p2 and p5, whose names are empty, are now reported for {name}.
        window.fallback_name->clear();
        script->answers = {false};
        window.preview();
        QVERIFY2(script->shown[0].text.contains(u"\n• {name} пусто у получателей (2): p2@x.test, p5@x.test\n"_s),
                 qPrintable(script->shown[0].text));
    }

    void fallback_table_follows_the_placeholders_in_use()
    {
        MainWindow window(*db);
        // No placeholders in the letter, so no rows.
        QCOMPARE(window.fallback_table->rowCount(), 0);
        window.subject->setText(u"Привет, {name}"_s);
        QCOMPARE(window.fallback_table->rowCount(), 0); // {name} has its own field

        // Subject first, then body; a name in letters beyond ASCII is one row however its case is written.
        window.body->setPlainText(u"{company} из {Город}: {город}, {company}. {{city}}"_s);
        // Order is the subject first, then the body, each by first appearance. {город} folds into
        // the row of {Город}, and the doubled braces still yield city.
        QCOMPARE(window.fallback_table->placeholders(), QStringList({u"company"_s, u"Город"_s, u"city"_s}));
        QCOMPARE(window.fallback_table->rowCount(), 3);
        QCOMPARE(window.fallback_table->item(1, 0)->text(), u"{Город}"_s);
        window.fallback_table->item(1, 1)->setText(u"вашего города"_s); // as the user types it in the cell
        window.fallback_table->item(2, 1)->setText(u"Москва"_s);
        // The fallbacks hold the name field, empty here, plus only the rows that have text.
        // company has none and is left out.
        QCOMPARE(window.letter_fallbacks(), (TextMap{{u"name"_s, QString()},
                                                     {u"Город"_s, u"вашего города"_s},
                                                     {u"city"_s, u"Москва"_s}}));

        // A placeholder taken out leaves the letter's fallbacks; written again, it gets its text back.
        window.body->setPlainText(u"{company}"_s);
        // Город is gone from the letter, so its text drops out of letter_fallbacks, while the
        // table keeps it for when the placeholder returns.
        QCOMPARE(window.fallback_table->placeholders(), QStringList{u"company"_s});
        QCOMPARE(window.letter_fallbacks(), (TextMap{{u"name"_s, QString()}}));
        window.subject->setText(u"Из {город}"_s);
        QCOMPARE(window.fallback_table->placeholders(), QStringList({u"город"_s, u"company"_s}));
        QCOMPARE(window.fallback_table->text(u"город"_s), QString()); // another spelling, another text
        window.subject->setText(u"Из {Город}"_s);
        // Written again in its first spelling, the row is found by that spelling and gets back
        // "вашего города".
        QCOMPARE(window.fallback_table->item(0, 1)->text(), u"вашего города"_s);
        window.subject->clear();
        window.body->clear();
        QCOMPARE(window.fallback_table->rowCount(), 0);
    }

    void check_and_preview_take_the_tables_fallbacks()
    {
        add_account();
        MainWindow window(*db);
        // {Филиал} and {Город} are columns of the list below, {отдел} and {company} are not.
        window.subject->setText(u"Новости для {Филиал}"_s);
        window.body->setPlainText(u"{Город}: {отдел}, {company}"_s);
        import_file(window, write_file(u"gaps.csv"_s, "Email;Филиал;Город\n"
                                                      "a@x.test;Acme;Омск\n"
                                                      "b@x.test;;\n"
                                                      "c@x.test;Beta;\n"_ba));
        script->shown.clear();
        // Город is empty for b and c but covered by its fallback. отдел has no column at all but
        // does have a fallback.
        window.fallback_table->set_text(u"Город"_s, u"ваш город"_s);
        window.fallback_table->set_text(u"отдел"_s, u"отдел продаж"_s);
        // Only what no fallback covers is told: the branch one recipient lacks, and {company}, which no column
        // fills.
        script->answers = {false};
        window.preview();
        QCOMPARE(script->shown.size(), 1);
        QCOMPARE(script->shown[0].text,
                 u"Проверено писем: 3.\n\n"
                 "• {company} — нет ни у одного получателя и нет значения по умолчанию: в письмах пропадёт\n"
                 "• {Филиал} пусто у получателей (1): b@x.test\n"
                 "Самое большое письмо (для c@x.test) весит 0.1 КБ при пределе 20.0 МБ\n\n"
                 "Продолжить?"_s);

        // With Филиал and company covered too, nothing is left to report, so preview goes straight
        // to the letters without asking.
        window.fallback_table->set_text(u"Филиал"_s, u"клиентов"_s);
        window.fallback_table->set_text(u"company"_s, u"—"_s);
        script->shown.clear();
        QStringList pages;
        QVERIFY(run_modal(
            [&] {
                window.preview();
            },
            [&](QDialog* dialog) {
                auto* tabs = dialog->findChild<QTabWidget*>();
                for (int i = 0; i < tabs->count(); ++i)
                    pages.append(qobject_cast<QTextBrowser*>(tabs->widget(i))->toPlainText());
            }));
        QVERIFY(script->shown.isEmpty()); // nothing left to tell
        QCOMPARE(pages.size(), 3);
        // a has its own Филиал and city. b takes both fallbacks, and every page takes отдел and
        // company from the table.
        QVERIFY2(pages[0].contains(u"Тема: Новости для Acme\n"_s) && pages[0].contains(u"Омск: отдел продаж, —"_s),
                 qPrintable(pages[0]));
        QVERIFY2(pages[1].contains(u"Тема: Новости для клиентов\n"_s) &&
                     pages[1].contains(u"ваш город: отдел продаж, —"_s),
                 qPrintable(pages[1]));
    }

    void preview_stops_at_validation()
    {
        MainWindow window(*db);
        // An empty window fails validation, so only the warning is shown.
        window.preview();
        QCOMPARE(script->shown.size(), 1);
        QCOMPARE(script->shown[0].title, u"Проверка"_s);
        // No modal dialog remains, so preview did not go on to the letters.
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void field_line_offers_what_the_list_can_fill()
    {
        MainWindow window(*db);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Before any import only email is offered.
        QCOMPARE(window.field_line->names(), QStringList{u"email"_s});
        window.recipient_input->setPlainText(u"typed@x.test"_s);
        // Typed addresses carry no fields, so they add none.
        QCOMPARE(window.field_line->names(), QStringList{u"email"_s});

        // Last names are all empty; a column with a space, a hyphen or a leading digit is no placeholder,
        // and the files column is the list's, not a letter's.
        import_file(window,
                    write_file(u"fields.csv"_s, "Email;Name;Last_Name;Город;Номер договора;доп-адрес;1c;_код;Файл\n"
                                                "anna@x.test;Анна;;Омск;17;a@y.test;x;a1;a.pdf\n"
                                                "boris@x.test;;;Тверь;18;b@y.test;y;b2;\n"_ba),
                    dir.path());
        // Email, Name and Город are lowercased. Last_Name is dropped as all empty, Номер договора,
        // доп-адрес and 1c are refused by their form while _код is allowed, and Файл belongs to
        // the list.
        const QStringList first{u"email"_s, u"name"_s, u"город"_s, u"_код"_s};
        QCOMPARE(window.field_line->names(), first);
        QCOMPARE(window.fields, first);
        // The window is wide enough here to show every name.
        QCOMPARE(window.field_line->shown(), first.size());
        QVERIFY(window.field_line->text().contains(u">{город}</a>"_s));
        QVERIFY(window.field_line->toolTip().contains(u"{email} {name} {город} {_код}"_s));

        // A second list adds its columns after those already offered.
        import_file(window, write_file(u"more.csv"_s, "Отдел;EMAIL;Company;город\n"
                                                      "Продажи;vera@x.test;Acme;Пермь\n"_ba));
        // company takes its place among the named fields ahead of город, and the new plain column
        // отдел follows those already offered.
        const QStringList both{u"email"_s, u"name"_s, u"company"_s, u"город"_s, u"_код"_s, u"отдел"_s};
        QCOMPARE(window.field_line->names(), both);
        window.recipient_input->setFocus();
        QTest::keyClick(window.recipient_input, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClick(window.recipient_input, Qt::Key_Return);
        QCOMPARE(window.field_line->names(), both); // an edit keeps the imported records' fields
        // An empty box leaves no records, so only email is offered again.
        window.recipient_input->clear();
        QCOMPARE(window.field_line->names(), QStringList{u"email"_s});
    }

    void field_line_stays_one_line()
    {
        FieldLine line;
        QStringList names;
        // Thirty names, far more than fit on one line at the width set below.
        for (int i = 1; i <= 30; ++i)
            names.append(u"поле_%1"_s.arg(i));
        line.set_names(names);
        // The width holds three names and the ellipsis plus 4 pixels, so a fourth name cannot fit.
        line.resize(line.fontMetrics().horizontalAdvance(u"Поля: {поле_1} {поле_2} {поле_3} …"_s) + 4, 20);
        line.show();
        QVERIFY(QTest::qWaitForWindowExposed(&line));
        QCOMPARE(line.shown(), 3);
        QVERIFY(line.text().endsWith(u">…</a>"_s));
        QVERIFY(!line.text().contains(u"{поле_4}"_s));
        // Shorter than two lines of text, so the names never wrap.
        QVERIFY(line.sizeHint().height() < 2 * line.fontMetrics().lineSpacing());
        QVERIFY(line.toolTip().contains(u"{поле_29} {поле_30}"_s));

        // The "…" offers the rest, in order.
        QStringList offered;
        QStringList chosen;
        connect(&line, &FieldLine::chosen, this, [&](const QString& placeholder) {
            chosen.append(placeholder);
        });
        // As in run_modal, a zero timer catches the menu once its exec runs an event loop, records
        // the actions, then triggers the last one.
        QTimer::singleShot(0, this, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu)
                return;
            for (QAction* action : menu->actions())
                offered.append(action->text());
            menu->actions().last()->trigger();
            menu->close();
        });
        // Activating the "more" link opens a menu of the names not shown.
        Q_EMIT line.linkActivated(u"more"_s);
        // 30 names minus the 3 shown leave 27 in the menu, starting at the fourth.
        QCOMPARE(offered.size(), 27);
        QCOMPARE(offered.first(), u"{поле_4}"_s);
        QCOMPARE(chosen, QStringList{u"{поле_30}"_s});

        // Wide enough again, it shows them all and no "…".
        line.resize(line.fontMetrics().horizontalAdvance(u"Поля: "_s + names.join(u"} {"_s)) + 100, 20);
        QCOMPARE(line.shown(), 30);
        QVERIFY(!line.text().contains(u"…"_s));
    }

    void picked_field_goes_where_the_cursor_was()
    {
        MainWindow window(*db);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        import_file(window, write_file(u"two.csv"_s, "email;name;город\nanna@x.test;Анна;Омск\n"_ba));
        QCOMPARE(window.field_line->names(), (QStringList{u"email"_s, u"name"_s, u"город"_s}));
        // A link's target is the field's index in names(), so 0 is email, 1 is name and 2 is
        // город.
        const auto pick = [&](int index) {
            Q_EMIT window.field_line->linkActivated(QString::number(index));
        };

        window.body->setFocus();
        window.body->setPlainText(u"Привет, !"_s);
        QTextCursor cursor = window.body->textCursor();
        // Position 8 is after "Привет, " (six letters, a comma and a space), just before the "!".
        cursor.setPosition(8);
        window.body->setTextCursor(cursor);
        pick(1);
        QCOMPARE(window.body->toPlainText(), u"Привет, {name}!"_s);
        QCOMPARE(QApplication::focusWidget(), window.body);

        window.subject->setFocus();
        window.subject->setText(u"Из  с любовью"_s);
        // Position 3 falls between the two spaces after Из.
        window.subject->setCursorPosition(3);
        pick(2);
        QCOMPARE(window.subject->text(), u"Из {город} с любовью"_s);
        QCOMPARE(QApplication::focusWidget(), window.subject);

        // Another box took the focus since: the subject was still the last of the two.
        window.recipient_input->setFocus();
        // Focus moved to the recipient box, yet pick inserts at the subject's cursor, which stood
        // just after {город}.
        pick(0);
        QCOMPARE(window.subject->text(), u"Из {город}{email} с любовью"_s);
        QCOMPARE(window.body->toPlainText(), u"Привет, {name}!"_s);
    }

    void link_escapes_target_and_text_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("text");
        // The link's text is the selection when there is one, otherwise the URL.
        QTest::newRow("ampersands") << u"Tom & Jerry"_s << u"https://x.test/?a=1&b=2"_s << u"Tom & Jerry"_s;
        // With no selection the link's text is the URL itself, quotes included.
        QTest::newRow("no selection") << QString() << u"https://x.test/?q=\"a\"&r='b'"_s
                                      << u"https://x.test/?q=\"a\"&r='b'"_s;
        // Markup in the selection stays literal text, and the target keeps its quotes and angle
        // brackets as entered.
        QTest::newRow("markup in both") << u"<b>не жирный</b>"_s << u"https://x.test/\"><script>"_s
                                        << u"<b>не жирный</b>"_s;
    }

    void link_escapes_target_and_text()
    {
        QFETCH(QString, selected);
        QFETCH(QString, target);
        QFETCH(QString, text);
        MainWindow window(*db);
        window.html_mode->setChecked(true);
        window.body->setPlainText(u"До "_s + selected + u" после"_s);
        QTextCursor cursor = window.body->textCursor();
        // Selects the chosen text, which starts after "До " at position 3.
        cursor.setPosition(3);
        cursor.setPosition(3 + int(selected.size()), QTextCursor::KeepAnchor);
        window.body->setTextCursor(cursor);
        // The URL that the text prompt returns.
        script->texts.push_back(target);
        window.link();
        QCOMPARE(script->shown[0].title, u"Ссылка"_s);
        QCOMPARE(script->shown[0].text, u"URL:"_s);
        const QList<Anchor> found = anchors(window.body->document());
        QCOMPARE(found.size(), 1);
        // The target is stored exactly as entered.
        QCOMPARE(found[0].href, target);
        QCOMPARE(found[0].text, text);
        QCOMPARE(window.body->toPlainText(), u"До "_s + text + u" после"_s);
        // The body's HTML must not carry the target's <script> as raw markup.
        QVERIFY(!window.body_text().contains(u"<script>"_s));

        QTest::keyClicks(window.body, u"!"_s); // typed after the link, not part of it
        QCOMPARE(anchors(window.body->document())[0].text, text);
    }

    void link_cancelled_or_empty_inserts_nothing()
    {
        MainWindow window(*db);
        window.body->setPlainText(u"Текст"_s);
        // A cancelled prompt and an empty URL, one for each call.
        script->texts = {std::nullopt, u""_s};
        window.link();
        window.link();
        QCOMPARE(window.body->toPlainText(), u"Текст"_s);
        QVERIFY(anchors(window.body->document()).isEmpty());
    }

    void format_commands_keep_the_selection()
    {
        MainWindow window(*db);
        window.body->setPlainText(u"один два три"_s);
        QTextCursor cursor = window.body->textCursor();
        // Positions 5 to 8 select "два": "один" is four letters, then a space.
        cursor.setPosition(5);
        cursor.setPosition(8, QTextCursor::KeepAnchor);
        window.body->setTextCursor(cursor);
        window.bold();
        window.italic();
        QCOMPARE(window.body->textCursor().selectionStart(), 5);
        QCOMPARE(window.body->textCursor().selectionEnd(), 8);
        QTextCursor probe(window.body->document());
        // charFormat gives the format of the character before the position, so 7 reads the second
        // letter of "два" and 3 the third letter of "один".
        probe.setPosition(7);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Bold));
        QVERIFY(probe.charFormat().fontItalic());
        probe.setPosition(3);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Normal));

        QCOMPARE(window.body_text(), u"один два три"_s); // plain mode drops the formatting
        window.html_mode->setChecked(true);
        // In HTML mode body_text returns the document's markup, with both styles on "два".
        QVERIFY(window.body_text().contains(u"font-weight:700; font-style:italic;\">два"_s));

        window.body->moveCursor(QTextCursor::End);
        // list_html at the end starts a list whose item text is "Элемент списка".
        window.list_html();
        QVERIFY(window.body->textCursor().currentList() != nullptr);
        QVERIFY(window.body->toPlainText().endsWith(u"Элемент списка"_s));
    }

    void format_commands_toggle_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<bool>("use_italic");
        QTest::addColumn<bool>("expected");
        // The selection is always "два" (positions 5 to 8) of "один два три".
        QTest::newRow("plain selection becomes bold") << u"один два три"_s << false << true;
        QTest::newRow("bold selection becomes normal") << u"один <b>два</b> три"_s << false << false;
        // One letter without bold is enough to make the whole selection bold. Only a fully bold
        // selection turns normal, even when the bold runs beyond it.
        QTest::newRow("partly bold selection becomes bold") << u"один <b>дв</b>а три"_s << false << true;
        QTest::newRow("bold around the selection counts") << u"<b>один два три</b>"_s << false << false;
        QTest::newRow("italic selection becomes upright") << u"один <i>два</i> три"_s << true << false;
        QTest::newRow("partly italic selection becomes italic") << u"один д<i>ва</i> три"_s << true << true;
    }

    void format_commands_toggle()
    {
        QFETCH(QString, html);
        QFETCH(bool, use_italic);
        QFETCH(bool, expected);
        MainWindow window(*db);
        window.html_mode->setChecked(true);
        window.body->setHtml(html);
        QTextCursor cursor = window.body->textCursor();
        cursor.setPosition(5);
        cursor.setPosition(8, QTextCursor::KeepAnchor);
        window.body->setTextCursor(cursor);
        use_italic ? window.italic() : window.bold();
        QTextCursor probe(window.body->document());
        // Positions 6 to 8 read the three letters of "два" through the character before each
        // position.
        for (int position = 6; position <= 8; ++position) {
            probe.setPosition(position);
            const QTextCharFormat format = probe.charFormat();
            QCOMPARE(use_italic ? format.fontItalic() : format.fontWeight() >= QFont::Bold, expected);
        }
        probe.setPosition(3); // outside the selection nothing changes
        // Position 3 reads a letter of "один", which is formatted only in the row where the whole
        // text starts bold.
        QCOMPARE(probe.charFormat().fontItalic() || probe.charFormat().fontWeight() >= QFont::Bold,
                 html.startsWith(u"<b>"_s));
    }

    void second_shortcut_makes_typing_normal_again()
    {
        MainWindow window(*db);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.html_mode->setChecked(true);
        window.body->setFocus();
        QTest::keyClick(window.body, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClick(window.body, Qt::Key_I, Qt::ControlModifier);
        QTest::keyClicks(window.body, u"ab"_s);
        QTest::keyClick(window.body, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClick(window.body, Qt::Key_I, Qt::ControlModifier);
        QTest::keyClicks(window.body, u"cd"_s);
        QTextCursor probe(window.body->document());
        // Position 2 reads "b", and position 4 reads "d".
        probe.setPosition(2);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Bold));
        QVERIFY(probe.charFormat().fontItalic());
        probe.setPosition(4);
        QCOMPARE(probe.charFormat().fontWeight(), int(QFont::Normal));
        QVERIFY(!probe.charFormat().fontItalic());
        QCOMPARE(window.body->toPlainText(), u"abcd"_s);
    }

    void mode_switch_shows_the_format_bar_and_keeps_the_text()
    {
        MainWindow window(*db);
        window.show();
        window.body->setHtml(u"<p>Привет, <i>{name}</i></p>"_s);
        // The HTML before the switch is kept to prove that switching back and forth leaves the
        // document untouched.
        const QString html = window.body->toHtml();
        window.html_mode->setChecked(true);
        QVERIFY(window.format_bar->isVisible());
        window.html_mode->setChecked(false);
        QVERIFY(!window.format_bar->isVisible());
        QCOMPARE(window.body->toHtml(), html);
        // In plain mode body_text is the document's plain text, with the italic gone.
        QCOMPARE(window.body_text(), u"Привет, {name}"_s);
    }

    void bold_and_italic_shortcuts_in_html_mode()
    {
        MainWindow window(*db);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        window.body->setFocus();
        window.body->setPlainText(u"слово"_s);
        window.body->selectAll();
        QTest::keyClick(window.body, Qt::Key_B, Qt::ControlModifier);
        QCOMPARE(window.body->textCursor().charFormat().fontWeight(), int(QFont::Normal)); // plain mode

        window.html_mode->setChecked(true);
        window.body->setFocus();
        QTest::keyClick(window.body, Qt::Key_B, Qt::ControlModifier);
        QTest::keyClick(window.body, Qt::Key_I, Qt::ControlModifier);
        QCOMPARE(window.body->textCursor().charFormat().fontWeight(), int(QFont::Bold));
        QVERIFY(window.body->textCursor().charFormat().fontItalic());
        QCOMPARE(window.body->toPlainText(), u"слово"_s);
    }
};

// Creates the application and runs each private slot as a test, with init before and cleanup after
// every one, and each _data slot feeding rows to the test of the same name.
QTEST_MAIN(TestMainWindowComposer)
#include "test_main_window_composer.moc"
