/*
 * Drives the main window's template, history, export and update-check commands directly and checks
 * their results in the SQLite-backed Database, the widgets and the status bar. Each test builds a
 * fresh Fixture: a temporary directory, a database file inside it, a scripted dialog scope and a
 * window over that database. Each prompt a command opens takes the next queued text, answer, file
 * or filter from the scope, in order, and is recorded in shown so its kind, title and text can be
 * checked. UrlCatcher is installed as the desktop URL handler for the whole test case, so the
 * window's attempts to open a download page are recorded instead of launched. Update checks run
 * against a scripted HTTPS server signed by the test certificates.
 */
#include "core/import/import_service.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_https_server.h"
#include "support/scripted_smtp_server.h"
#include "support/test_certificates.h"
#include "ui/fallback_table.h"
#include "ui/main_window.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

// Stands in for the desktop's browser: records every address the window hands over.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Addresses in the order the window handed them over; the catcher lives as long as the test
    // object, so update_outcomes clears it before each data row.
    QList<QUrl> opened;

public Q_SLOTS:
    // QDesktopServices calls this slot by the name "open" given in initTestCase, so renaming it
    // silently disconnects the handler.
    void open(const QUrl& url)
    {
        opened.append(url);
    }
};

namespace {

// Members are built in declaration order: dir must exist before db opens its file there, and the
// dialog scope is set up before the window and torn down after it.
struct Fixture
{
    // The database file is q.sqlite3 in the temporary directory, so every test starts with an
    // empty store that is removed with the directory.
    Fixture() : db(dir.filePath(u"q.sqlite3"_s)), window(db)
    {
    }

    // Writes content to name in the temporary directory and returns the full path; the QFile is
    // closed when it leaves scope, so the bytes are on disk before the caller uses the path.
    QString file(const QString& name, const QByteArray& content = "content") const
    {
        const QString path = dir.filePath(name);
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(content);
        return path;
    }

    // Empty optional when no template has that name, which is how tests check that a rename or
    // delete removed the old row.
    std::optional<Row> stored(const QString& name)
    {
        return db.fetch_one(u"SELECT * FROM templates WHERE name=?"_s, {name});
    }

    // COUNT(*) always returns exactly one row, so the result of fetch_one is dereferenced without
    // a check.
    qint64 template_count()
    {
        return db.fetch_one(u"SELECT COUNT(*) n FROM templates"_s)->integer(u"n");
    }

    // Inserts straight into the table, bypassing the window, so columns not listed (fallbacks,
    // timestamps) keep their defaults; attachments use the same JSON encoding that saved templates
    // are compared against.
    void add_template(const QString& name, const QString& subject, const QString& body, bool html,
                      const QStringList& attachments = {})
    {
        db.execute(u"INSERT INTO templates(name,subject,body,is_html,attachments) VALUES(?,?,?,?,?)"_s,
                   {name, subject, body, html ? 1 : 0, text_list_to_json_text(attachments)});
    }

    // Commands that end without a message of their own leave "Готово" here, which tests use to
    // show that nothing was done.
    QString status() const
    {
        return window.statusBar()->currentMessage();
    }

    QTemporaryDir dir;
    Database db;
    test::ScriptedDialogsScope dialogs;
    MainWindow window;
};

// Returns an empty array when the file cannot be opened, so checks against a missing file fail by
// comparison rather than by error.
QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestMainWindowCommands : public QObject
{
    Q_OBJECT

    test::TestCertificates certificates;
    // One catcher shared by all tests, registered once in initTestCase.
    UrlCatcher browser;

private Q_SLOTS:
    // Covers file and the custom quillpost-update scheme as well as http and https, so if the
    // window ever handed over a refused address the catcher would record it and the update tests
    // would fail.
    void initTestCase()
    {
        for (const QString& scheme : {u"http"_s, u"https"_s, u"file"_s, u"quillpost-update"_s})
            QDesktopServices::setUrlHandler(scheme, &browser, "open");
    }

    // Removes the handlers before the catcher member is destroyed, so QDesktopServices keeps no
    // pointer to a dead object.
    void cleanupTestCase()
    {
        for (const QString& scheme : {u"http"_s, u"https"_s, u"file"_s, u"quillpost-update"_s})
            QDesktopServices::unsetUrlHandler(scheme);
    }

    // The first prompt gets only spaces, which trim to nothing, and the second is cancelled; both
    // prompts are shown but neither call stores a row.
    void save_asks_for_a_name_and_ignores_a_blank_one()
    {
        Fixture f;
        f.dialogs->texts = {u"   "_s, std::nullopt};
        f.window.save_template();
        f.window.save_template();
        QCOMPARE(f.template_count(), 0);
        QCOMPARE(f.dialogs->shown.size(), 2);
        QCOMPARE(f.dialogs->shown[0].kind, u"text"_s);
        QCOMPARE(f.dialogs->shown[0].title, u"Шаблон"_s);
        QCOMPARE(f.dialogs->shown[0].text, u"Название шаблона:"_s);
        QCOMPARE(f.status(), u"Готово"_s);
    }

    // The name is typed with surrounding spaces and stored trimmed as "Осень"; the second save
    // under that name must update the same row.
    void saving_under_an_existing_name_replaces_the_content_and_keeps_the_id()
    {
        Fixture f;
        const QString price = f.file(u"прайс.pdf"_s);
        f.window.subject->setText(u"Привет, {name}"_s);
        f.window.body->setPlainText(u"Текст письма"_s);
        f.window.attachments = {price};
        f.dialogs->texts = {u"  Осень  "_s};
        f.window.save_template();
        QCOMPARE(f.status(), u"Шаблон сохранён"_s);
        const std::optional<Row> first = f.stored(u"Осень"_s);
        QVERIFY(first);
        QCOMPARE(first->text(u"subject"), u"Привет, {name}"_s);
        QCOMPARE(first->text(u"body"), u"Текст письма"_s);
        QCOMPARE(first->integer(u"is_html"), 0);
        QCOMPARE(first->text(u"attachments"), text_list_to_json_text({price}));
        QVERIFY(first->text(u"attachments").contains(u"прайс"_s)); // non-ASCII as is
        // Backdates the row so the second save can be seen to renew updated_at.
        f.db.execute(u"UPDATE templates SET updated_at='2000-01-01 00:00:00'"_s);

        f.window.subject->setText(u"Зима"_s);
        f.window.html_mode->setChecked(true);
        f.window.body->setHtml(u"<b>Жирный</b>"_s);
        f.window.attachments.clear();
        f.dialogs->texts = {u"Осень"_s};
        f.window.save_template();
        QCOMPARE(f.template_count(), 1);
        const std::optional<Row> second = f.stored(u"Осень"_s);
        QCOMPARE(second->integer(u"id"), first->integer(u"id"));
        QCOMPARE(second->text(u"subject"), u"Зима"_s);
        QCOMPARE(second->integer(u"is_html"), 1);
        // In HTML mode the body is stored as body_text() returns it, which is the editor's own
        // HTML rendering rather than the text passed to setHtml.
        QCOMPARE(second->text(u"body"), f.window.body_text());
        // The editor may rewrite the bold tag as a font-weight style, so either form is accepted.
        QVERIFY(second->text(u"body").contains(u"font-weight"_s) || second->text(u"body").contains(u"<b>"_s));
        // Clearing the attachment list stores an empty JSON array, not NULL.
        QCOMPARE(second->text(u"attachments"), u"[]"_s);
        QVERIFY(second->text(u"updated_at") != u"2000-01-01 00:00:00"_s);
    }

    // Opening a template replaces subject, body, mode and attachments but must not touch the
    // recipients or the fallback fields the user already filled.
    void opening_loads_the_letter_and_leaves_recipients_and_fallback()
    {
        Fixture f;
        // 200 000 bytes, which the size label shows as "0.2 МБ" with one decimal.
        const QString kept = f.file(u"kept.txt"_s, QByteArray(200'000, 'x'));
        // The attachment list names a file that does not exist and one that does; only the
        // existing one reaches the window.
        f.add_template(u"Б простой"_s, u"Тема Б"_s, u"Строка 1\nСтрока 2"_s, false,
                       {f.dir.filePath(u"gone.pdf"_s), kept});
        f.add_template(u"А html"_s, u"Тема А"_s, u"<p>Один <b>два</b></p>"_s, true);
        f.window.recipient_input->setPlainText(u"a@example.com"_s);
        f.window.fallback_name->setText(u"коллега"_s);
        f.window.html_mode->setChecked(true);

        f.dialogs->texts = {u"Б простой"_s};
        f.window.open_template();
        const test::ShownBox item = f.dialogs->shown.last();
        QCOMPARE(item.kind, u"item"_s);
        QCOMPARE(item.title, u"Открыть шаблон"_s);
        QCOMPARE(item.text, u"Шаблон:"_s);
        // Templates are offered in name order, so "А html" comes first although "Б простой" was
        // inserted first.
        QCOMPARE(item.items, QStringList({u"А html"_s, u"Б простой"_s}));
        QCOMPARE(f.window.subject->text(), u"Тема Б"_s);
        QVERIFY(!f.window.html_mode->isChecked());
        // A plain-text template turns HTML mode off even though the composer had it on, and hides
        // the formatting bar with it.
        QVERIFY(f.window.format_bar->isHidden());
        QCOMPARE(f.window.body->toPlainText(), u"Строка 1\nСтрока 2"_s);
        QCOMPARE(f.window.attachments, QStringList{kept});
        QCOMPARE(f.window.att_list->count(), 1);
        QCOMPARE(f.window.att_list->item(0)->text(), kept);
        QCOMPARE(f.window.att_size->text(), u"0.2 МБ"_s);
        QCOMPARE(f.window.recipient_input->toPlainText(), u"a@example.com"_s);
        QCOMPARE(f.window.fallback_name->text(), u"коллега"_s);
        QCOMPARE(f.status(), u"Готово"_s);
        // The template keeps the missing file until it is saved again.
        QVERIFY(f.stored(u"Б простой"_s)->text(u"attachments").contains(u"gone.pdf"_s));

        // The HTML template turns the mode back on and shows the bar; toPlainText strips the tags,
        // giving "Один два".
        f.dialogs->texts = {u"А html"_s};
        f.window.open_template();
        QVERIFY(f.window.html_mode->isChecked());
        QVERIFY(!f.window.format_bar->isHidden());
        QCOMPARE(f.window.body->toPlainText(), u"Один два"_s);
        QVERIFY(f.window.attachments.isEmpty());
        QCOMPARE(f.window.att_list->count(), 0);
        // With no attachments the size label reads "0 Б".
        QCOMPARE(f.window.att_size->text(), u"0 Б"_s);

        // Cancelling the choice leaves the last opened template in the composer.
        f.dialogs->texts = {std::nullopt};
        f.window.open_template();
        QCOMPARE(f.window.subject->text(), u"Тема А"_s);
    }

    // Templates store fallback texts, and opening one restores them; a template row without
    // fallbacks leaves the composer's own values.
    void template_keeps_the_fallbacks_and_an_older_one_leaves_them()
    {
        Fixture f;
        f.window.subject->setText(u"Для {company}"_s);
        f.window.body->setPlainText(u"Здравствуйте, {name}! Ждём вас в {Город}."_s);
        f.window.fallback_name->setText(u"коллега"_s);
        f.window.fallback_table->set_text(u"Город"_s, u"вашем городе"_s);
        // This row's name matches no placeholder in the subject or body, so the save leaves it
        // out.
        f.window.fallback_table->set_text(u"unused"_s, u"не попадёт"_s); // no placeholder of the letter
        f.dialogs->texts = {u"Новый"_s};
        // {company} appears in the subject but its row is empty, so it is left out as well; only
        // the name and the Город row reach the stored JSON.
        f.window.save_template();
        // The name's text is kept even empty, so that opening puts it back as it was; empty rows are not kept.
        QCOMPARE(f.stored(u"Новый"_s)->text(u"fallbacks"), u"{\"name\": \"коллега\", \"Город\": \"вашем городе\"}"_s);

        f.window.fallback_name->setText(u"друг"_s);
        f.window.fallback_table->set_text(u"Город"_s, u"другое"_s);
        f.window.fallback_table->set_text(u"company"_s, u"ваша компания"_s);
        f.window.subject->clear();
        f.window.body->clear();
        f.dialogs->texts = {u"Новый"_s};
        // Opening restores "коллега" and the stored Город text; the company row stays because the
        // subject still has {company}, but its text is cleared since the template holds none for
        // it.
        f.window.open_template();
        QCOMPARE(f.window.fallback_name->text(), u"коллега"_s);
        // Placeholders are listed in name order, so company comes before Город.
        QCOMPARE(f.window.fallback_table->placeholders(), QStringList({u"company"_s, u"Город"_s}));
        QCOMPARE(f.window.fallback_table->item(0, 1)->text(), QString());
        QCOMPARE(f.window.fallback_table->item(1, 1)->text(), u"вашем городе"_s);

        // A template saved before templates kept fallbacks leaves the composer's as they are.
        f.add_template(u"Старый"_s, u"Для {company}"_s, u"Привет из {Город}"_s, false);
        // add_template never sets fallbacks, so this row looks like one saved before fallbacks
        // were stored.
        QVERIFY(f.stored(u"Старый"_s)->is_null(u"fallbacks"));
        f.window.fallback_table->set_text(u"company"_s, u"вашей компании"_s);
        f.dialogs->texts = {u"Старый"_s};
        f.window.open_template();
        QCOMPARE(f.window.body->toPlainText(), u"Привет из {Город}"_s);
        QCOMPARE(f.window.fallback_name->text(), u"коллега"_s);
        // The merged fallbacks combine the name field and the table rows exactly as the composer
        // had them before opening the older template.
        QCOMPARE(f.window.letter_fallbacks(), (TextMap{{u"name"_s, u"коллега"_s},
                                                       {u"company"_s, u"вашей компании"_s},
                                                       {u"Город"_s, u"вашем городе"_s}}));
    }

    // Each of the three commands shows one information box and nothing else when no template is
    // stored, so no chooser appears.
    void commands_on_an_empty_template_list_say_so()
    {
        Fixture f;
        f.window.open_template();
        f.window.rename_template();
        f.window.delete_template();
        QCOMPARE(f.dialogs->shown.size(), 3);
        for (const test::ShownBox& box : f.dialogs->shown) {
            QCOMPARE(box.kind, u"information"_s);
            QCOMPARE(box.title, u"Шаблоны"_s);
            QCOMPARE(box.text, u"Сохранённых шаблонов нет."_s);
        }
    }

    // Renaming takes two texts: the first picks the template in a chooser, the second is the new
    // name.
    void renaming_to_its_own_name_renews_the_time()
    {
        Fixture f;
        f.add_template(u"Осень"_s, u"Тема"_s, u"Текст"_s, false);
        f.db.execute(u"UPDATE templates SET updated_at='2000-01-01 00:00:00'"_s);
        f.dialogs->texts = {u"Осень"_s, u"Осень"_s};
        // Keeping the same name is allowed and still renews updated_at, as the backdated value
        // shows.
        f.window.rename_template();
        QCOMPARE(f.dialogs->shown[0].title, u"Переименовать шаблон"_s);
        QCOMPARE(f.dialogs->shown[1].kind, u"text"_s);
        QCOMPARE(f.dialogs->shown[1].title, u"Переименовать шаблон"_s);
        QCOMPARE(f.dialogs->shown[1].text, u"Новое название:"_s);
        QCOMPARE(f.status(), u"Шаблон переименован"_s);
        QVERIFY(f.stored(u"Осень"_s)->text(u"updated_at") != u"2000-01-01 00:00:00"_s);

        // The new name is trimmed, so "  Зима " becomes "Зима" and the old name no longer exists.
        f.dialogs->texts = {u"Осень"_s, u"  Зима "_s};
        f.window.rename_template();
        QVERIFY(!f.stored(u"Осень"_s));
        QCOMPARE(f.stored(u"Зима"_s)->text(u"subject"), u"Тема"_s);
    }

    // A name already used by another template is refused with a warning and neither row changes.
    void renaming_onto_another_template_warns_and_changes_nothing()
    {
        Fixture f;
        f.add_template(u"Осень"_s, u"Тема осени"_s, u"1"_s, false);
        f.add_template(u"Зима"_s, u"Тема зимы"_s, u"2"_s, false);
        f.dialogs->texts = {u"Осень"_s, u"Зима"_s};
        f.window.rename_template();
        QCOMPARE(f.dialogs->shown.last().kind, u"warning"_s);
        QCOMPARE(f.dialogs->shown.last().title, u"Шаблоны"_s);
        QCOMPARE(f.dialogs->shown.last().text, u"Шаблон с таким названием уже существует."_s);
        QCOMPARE(f.stored(u"Осень"_s)->text(u"subject"), u"Тема осени"_s);
        QCOMPARE(f.stored(u"Зима"_s)->text(u"subject"), u"Тема зимы"_s);
        QCOMPARE(f.status(), u"Готово"_s);

        // A cancelled or blank new name does nothing either.
        f.dialogs->texts = {u"Осень"_s, std::nullopt, u"Осень"_s, u"  "_s, std::nullopt};
        f.window.rename_template();
        f.window.rename_template();
        f.window.rename_template();
        QCOMPARE(f.template_count(), 2);
        QVERIFY(f.stored(u"Осень"_s));
    }

    // The chooser picks the template, then a question asks to confirm; the first call answers no
    // and the row stays, the second answers yes and it is removed.
    void deleting_asks_and_only_yes_deletes()
    {
        Fixture f;
        f.add_template(u"Осень"_s, u"Тема"_s, u"1"_s, false);
        f.dialogs->texts = {u"Осень"_s, u"Осень"_s};
        f.dialogs->answers = {false, true};
        f.window.delete_template();
        QCOMPARE(f.dialogs->shown[0].title, u"Удалить шаблон"_s);
        QCOMPARE(f.dialogs->shown[1].kind, u"question"_s);
        QCOMPARE(f.dialogs->shown[1].title, u"Удаление"_s);
        QCOMPARE(f.dialogs->shown[1].text, u"Удалить шаблон «Осень»?"_s);
        QVERIFY(f.stored(u"Осень"_s));
        QCOMPARE(f.status(), u"Готово"_s);
        f.window.delete_template();
        QVERIFY(!f.stored(u"Осень"_s));
        QCOMPARE(f.status(), u"Шаблон удалён"_s);
    }

    // An empty history gives "История пуста"; otherwise each campaign is one line of creation
    // time, subject and status with sent and total counts and the error count.
    void history_box()
    {
        Fixture f;
        f.window.show_history();
        CampaignDraft draft;
        draft.subject = u"Без получателей"_s;
        draft.sender_email = u"me@example.com"_s;
        // A campaign with no recipients still appears, with zero counts.
        f.window.campaigns->create(draft);
        // Pins the creation time so the history line can be compared exactly.
        f.db.execute(u"UPDATE campaigns SET created_at='2026-12-01 10:00:00'"_s);
        f.window.show_history();
        QCOMPARE(f.dialogs->shown.size(), 2);
        QCOMPARE(f.dialogs->shown[0].kind, u"information"_s);
        QCOMPARE(f.dialogs->shown[0].title, u"Журнал рассылок"_s);
        QCOMPARE(f.dialogs->shown[0].text, u"История пуста"_s);
        QCOMPARE(f.dialogs->shown[1].text,
                 u"2026-12-01 10:00:00 — Без получателей — draft: 0/0 отправлено, ошибок 0"_s);
    }

    // Without a current campaign the export stops at an information box and never opens the save
    // dialog.
    void export_without_a_campaign_or_a_path()
    {
        Fixture f;
        QVERIFY(!f.window.current_campaign);
        f.window.export_result();
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].kind, u"information"_s);
        QCOMPARE(f.dialogs->shown[0].title, u"Экспорт"_s);
        QCOMPARE(f.dialogs->shown[0].text, u"Нет выбранной рассылки."_s);

        // With a campaign selected the save dialog opens; its one empty answer acts as a cancel,
        // so nothing is written and the status stays unchanged.
        f.window.current_campaign = 1;
        f.dialogs->files = {{}};
        f.window.export_result();
        QCOMPARE(f.dialogs->shown.last().kind, u"save"_s);
        QCOMPARE(f.dialogs->shown.last().title, u"Экспорт результата"_s);
        QCOMPARE(f.status(), u"Готово"_s);
    }

    // Three recipients cover the sent, error and pending states; the second also gets a bounce
    // answer written straight to the database.
    void export_writes_the_format_the_path_names()
    {
        Fixture f;
        CampaignDraft draft;
        draft.subject = u"Тема"_s;
        draft.sender_email = u"me@example.com"_s;
        for (const auto& [email, name] :
             {std::pair{u"a@x.test"_s, u"Анна"_s}, std::pair{u"b@x.test"_s, u"Борис, мл."_s},
              std::pair{u"c@x.test"_s, QString()}}) {
            Recipient r;
            r.email = email;
            r.name = name;
            draft.recipients.push_back(r);
        }
        const qint64 id = f.window.campaigns->create(draft);
        const std::vector<Row> rows = f.window.campaigns->recipients(id);
        f.window.campaigns->mark(rows[0].integer(u"id"), u"sent"_s);
        // The error text contains double quotes, which the CSV must double inside a quoted field.
        f.window.campaigns->mark(rows[1].integer(u"id"), u"error"_s, u"550 \"нет\" ящика"_s);
        f.window.db.execute(
            u"UPDATE campaign_recipients SET answer_kind='bounce',answer_text='5.1.1 нет ящика' WHERE id=?"_s,
            {rows[1].integer(u"id")});
        f.window.current_campaign = id;
        const QString sent_at = f.window.campaigns->recipients(id)[0].text(u"sent_at");
        QVERIFY(!sent_at.isEmpty());

        // An upper-case .CSV extension is still taken as CSV and the file is written under the
        // name as given.
        const QString csv = f.dir.filePath(u"RESULT.CSV"_s);
        f.dialogs->files = {{csv}};
        f.window.export_result();
        QCOMPARE(f.status(), u"Экспортировано: "_s + csv);
        // CSV output starts with a UTF-8 BOM and ends each line with CRLF; a name containing a
        // comma is quoted, statuses become Russian labels and the bounce answer becomes
        // "Недоставлено".
        QCOMPARE(read_all(csv),
                 (u"\uFEFFemail,name,status,time,error,answer,answer_text\r\n"
                  u"a@x.test,Анна,Отправлено,"_s +
                  sent_at +
                  u",,,\r\n"
                  u"b@x.test,\"Борис, мл.\",Ошибка,,\"550 \"\"нет\"\" ящика\",Недоставлено,5.1.1 нет ящика\r\n"
                  u"c@x.test,,Ожидает,,,,\r\n"_s)
                     .toUtf8());

        // A name without an extension takes the chosen filter's; a typed extension wins over the filter.
        const QString workbook = f.dir.filePath(u"result"_s);
        // Each tuple is the name typed, the filter chosen and the file expected; the result counts
        // as XLSX when it starts with the ZIP signature.
        for (const auto& [typed, filter, written] : {std::tuple{u"result"_s, u"CSV (*.csv)"_s, u"result.csv"_s},
                                                     std::tuple{u"result"_s, u"Excel (*.xlsx)"_s, u"result.xlsx"_s},
                                                     std::tuple{u"typed.csv"_s, u"Excel (*.xlsx)"_s, u"typed.csv"_s},
                                                     std::tuple{u"typed.xlsx"_s, u"CSV (*.csv)"_s, u"typed.xlsx"_s}}) {
            f.dialogs->files = {{f.dir.filePath(typed)}};
            f.dialogs->filters = {filter};
            f.window.export_result();
            const QString path = f.dir.filePath(written);
            QCOMPARE(f.status(), u"Экспортировано: "_s + path);
            QCOMPARE(read_all(path).startsWith("PK\x03\x04"), written.endsWith(u".xlsx"_s));
        }
        // The bare name typed is always completed with an extension, so no file named just
        // "result" is created.
        QVERIFY(!QFile::exists(workbook));
        // The file dialog asked about the name as typed: a file under the completed name is asked about
        // here, and "Нет" keeps it as it is.
        const QString existing = f.dir.filePath(u"result.csv"_s);
        // The completed name result.csv already exists; the window asks itself, and a no answer
        // keeps the old contents while a yes replaces them.
        for (const bool replace : {false, true}) {
            f.file(u"result.csv"_s, "old export");
            // Clearing the record makes index 0 the save dialog and index 1 the replace question.
            f.dialogs->shown.clear();
            f.dialogs->answers = {replace};
            f.dialogs->files = {{workbook}};
            f.dialogs->filters = {u"CSV (*.csv)"_s};
            f.window.export_result();
            QCOMPARE(f.dialogs->shown.size(), 2);
            QCOMPARE(f.dialogs->shown[1].kind, u"question"_s);
            QCOMPARE(f.dialogs->shown[1].text, u"Файл «result.csv» уже существует. Заменить его?"_s);
            QCOMPARE(read_all(existing) == "old export", !replace);
        }
        // After the yes answer result.csv holds a fresh export with its BOM.
        QVERIFY(read_all(f.dir.filePath(u"result.csv"_s))
                    .startsWith("\xEF\xBB\xBF"
                                "email,name"));
        // Reads back the workbook written by the "result" plus Excel filter case above.
        const Table table = read_table(workbook + u".xlsx"_s);
        QCOMPARE(table.headers, QStringList({u"email"_s, u"name"_s, u"status"_s, u"time"_s, u"error"_s, u"answer"_s,
                                             u"answer_text"_s}));
        QCOMPARE(table.rows.value(1).mid(5), QStringList({u"Недоставлено"_s, u"5.1.1 нет ящика"_s}));
        // Rows read back end at their last non-empty cell, so the first recipient has four values
        // and the pending one three.
        QCOMPARE(table.rows.value(0), QStringList({u"a@x.test"_s, u"Анна"_s, u"Отправлено"_s, sent_at}));
        QCOMPARE(table.rows.value(2), QStringList({u"c@x.test"_s, QString(), u"Ожидает"_s}));
    }

    // Export onto a read-only file must report a critical error, leave the file as it was and
    // restore the busy cursor.
    void a_read_only_target_is_reported_and_kept()
    {
        Fixture f;
        CampaignDraft draft;
        draft.subject = u"Тема"_s;
        draft.sender_email = u"me@example.com"_s;
        Recipient r;
        r.email = u"a@x.test"_s;
        draft.recipients.push_back(r);
        f.window.current_campaign = f.window.campaigns->create(draft);
        const QString path = f.file(u"result.xlsx"_s, "old export");
        // Only read permissions are set, so the export cannot replace the file.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        f.dialogs->files = {{path}};
        f.window.export_result();
        QCOMPARE(f.dialogs->shown.last().kind, u"critical"_s);
        QCOMPARE(f.dialogs->shown.last().title, u"Экспорт"_s);
        QCOMPARE(f.dialogs->shown.last().text,
                 u"Не удалось экспортировать результат: файл доступен только для чтения"_s);
        QCOMPARE(read_all(path), QByteArray("old export"));
        QCOMPARE(f.status(), u"Готово"_s);
        // The busy cursor is still popped when the export fails.
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    }

    // Each row gives the server's reply body, the answers queued for question boxes, every
    // expected box as "kind: title: text", and the addresses the browser should receive.
    void update_outcomes_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QStringList>("boxes"); // kind: title: text
        QTest::addColumn<QStringList>("opened");
        const QString offer = u"question: Доступно обновление: Доступна версия 1.2.0. Открыть страницу загрузки?"_s;
        const QString failed = u"warning: Обновления: Не удалось проверить обновления: "_s;
        // The window treats version 1.0.0 as not newer, so no offer is made and nothing is opened.
        QTest::newRow("newest") << QByteArray("{\"version\": \"1.0.0\", \"download_url\": \"https://q.example/d\"}")
                                << QList<bool>{}
                                << QStringList{u"information: Обновления: Установлена последняя версия."_s}
                                << QStringList{};
        QTest::newRow("newer, yes") << QByteArray("{\"version\": \"1.2.0\", \"download_url\": \"https://q.example/d\"}")
                                    << QList<bool>{true} << QStringList{offer} << QStringList{u"https://q.example/d"_s};
        QTest::newRow("newer, no") << QByteArray("{\"version\": \"1.2.0\", \"download_url\": \"https://q.example/d\"}")
                                   << QList<bool>{false} << QStringList{offer} << QStringList{};
        // After the user agrees, a file: address is refused with a warning instead of being
        // opened, though the catcher is registered for that scheme.
        QTest::newRow("file address") << QByteArray(
                                             "{\"version\": \"1.2.0\", \"download_url\": \"file:///etc/passwd\"}")
                                      << QList<bool>{true}
                                      << QStringList{offer, failed + u"адрес страницы загрузки не является адресом "
                                                                     u"http или https"_s}
                                      << QStringList{};
        QTest::newRow("custom scheme")
            << QByteArray("{\"version\": \"1.2.0\", \"download_url\": \"quillpost-update://run\"}") << QList<bool>{true}
            << QStringList{offer, failed + u"адрес страницы загрузки не является адресом http или https"_s}
            << QStringList{};
        // A reply without download_url is only reported after the user has agreed to open the
        // page.
        QTest::newRow("no address") << QByteArray("{\"version\": \"1.2.0\"}") << QList<bool>{true}
                                    << QStringList{offer, failed + u"в ответе сервера нет адреса страницы загрузки"_s}
                                    << QStringList{};
        // A truncated body is not JSON, so the check fails with a warning and no offer is made.
        QTest::newRow("malformed") << QByteArray("{\"version\": ") << QList<bool>{}
                                   << QStringList{failed + u"ответ сервера не является JSON"_s} << QStringList{};
    }

    // The scripted server is started before the fixture and answers with status 200 and the row's
    // body; the window is pointed at its address and the test CA file.
    void update_outcomes()
    {
        QFETCH(QByteArray, body);
        QFETCH(QList<bool>, answers);
        QFETCH(QStringList, boxes);
        QFETCH(QStringList, opened);
        test::ScriptedHttpsServer server(certificates.server(), {200, body});
        Fixture f;
        f.window.update_base_url = server.base_url();
        f.window.update_ca_file = certificates.ca_file();
        // Copies the row's answers into the dialog scope's own container, whose type differs from
        // QList.
        f.dialogs->answers.assign(answers.begin(), answers.end());
        // The catcher is shared by all rows, so addresses from an earlier row are cleared first.
        browser.opened.clear();
        f.window.check_updates();
        QStringList shown;
        for (const test::ShownBox& box : f.dialogs->shown)
            shown.append(box.kind + u": "_s + box.title + u": "_s + box.text);
        QCOMPARE(shown, boxes);
        QStringList urls;
        for (const QUrl& url : browser.opened)
            urls.append(url.toString());
        QCOMPARE(urls, opened);
        QCOMPARE(f.status(), u"Готово"_s);
        // Whatever the outcome, the busy cursor set during the check must be gone afterwards.
        QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    }

    // Nothing listens on the closed port, so the connection fails and the check ends with a single
    // warning.
    void an_unreachable_update_service_is_a_warning()
    {
        Fixture f;
        f.window.update_base_url = u"https://127.0.0.1:%1/api/v1"_s.arg(test::closed_port());
        f.window.check_updates();
        QCOMPARE(f.dialogs->shown.size(), 1);
        QCOMPARE(f.dialogs->shown[0].kind, u"warning"_s);
        QCOMPARE(f.dialogs->shown[0].text, u"Не удалось проверить обновления: не удалось подключиться к серверу"_s);
    }
};

// QTEST_MAIN creates the application object the widgets need; the moc include is required because
// both Q_OBJECT classes are declared in this .cpp file.
QTEST_MAIN(TestMainWindowCommands)
#include "test_main_window_commands.moc"
