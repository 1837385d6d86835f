/*
 * Runs the main window's template, update, history and export commands: each asks the user through
 * Dialogs::current(), works through a service made on the spot over db, and ends with a status bar
 * text or a message box. The template commands share choose_template, which stops them early when
 * nothing is stored. Update checks and exports run under a Busy guard. The guard is scoped so that
 * its cursor and status text are gone before any box appears.
 */
#include "ui/main_window.h"

#include "core/export/report_service.h"
#include "core/net/update_service.h"
#include "core/store/campaign_service.h"
#include "core/store/template_service.h"
#include "ui/dialogs.h"
#include "ui/fallback_table.h"
#include "ui/guide_dialog.h"
#include "ui/legal_dialog.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTextEdit>
#include <QUrl>

// Tool bar commands: templates, legal documents, updates, history and export.

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString TEMPLATES_TITLE = u"Шаблоны"_s;
const QString UPDATES_TITLE = u"Обновления"_s;
const QString EXPORT_TITLE = u"Экспорт"_s;

// A name typed without an extension would otherwise be written as a workbook under a name that tells no
// program what it holds; it takes the extension of the filter the user chose, e.g. "CSV (*.csv)".
QString with_filter_extension(const QString& path, const QString& filter)
{
    // A name that already has any suffix is kept as typed, even one that differs from the chosen
    // filter.
    if (!QFileInfo(path).suffix().isEmpty())
        return path;
    // Example: for "CSV (*.csv)", star is 5, end finds ")" at 10, and mid(6, 4) gives ".csv".
    const qsizetype star = filter.indexOf(u"*."_s);
    // A filter with no "*." pattern, such as an empty one, leaves the path unchanged.
    if (star < 0)
        return path;
    // The search starts at star, so the space before "(" is skipped. For a filter listing several
    // patterns, it stops at the space after the first.
    const qsizetype end = filter.indexOf(QRegularExpression(u"[ )]"_s), star);
    return path + filter.mid(star + 1, end < 0 ? -1 : end - star - 1);
}

// The wait cursor and a status text while the window cannot answer; both go away before any box is shown.
class Busy final
{
public:
    // The current message is kept so that it can be put back if the work never finishes.
    Busy(QStatusBar* bar, const QString& text) : bar(bar), previous(bar->currentMessage())
    {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        bar->showMessage(text);
        // The event loop does not run until the work is done: paint now, also where a closed dialog was.
        bar->window()->repaint();
    }
    // The cursor is always restored, one pop for the one push. The old message comes back only
    // when finish was not called, e.g. when an exception unwinds.
    ~Busy()
    {
        QGuiApplication::restoreOverrideCursor();
        if (!done)
            bar->showMessage(previous);
    }
    Q_DISABLE_COPY_MOVE(Busy)

    void finish(const QString& text)
    {
        // Tells the destructor to leave this result text in place instead of the saved one.
        done = true;
        bar->showMessage(text);
    }

private:
    // Not owned; it must outlive the guard.
    QStatusBar* bar;
    QString previous;
    bool done = false;
};

} // namespace

void MainWindow::save_template()
{
    const std::optional<QString> name =
        Dialogs::current().get_text(this, u"Шаблон"_s, u"Название шаблона:"_s, QString());
    // A cancelled or blank name stops here. The trimmed name is what gets stored, so " a " and "a"
    // name the same template.
    if (!name || name->trimmed().isEmpty())
        return;
    try {
        // The template keeps the subject, the body, the mode, the attachment paths and the
        // fallbacks from the composer.
        TemplateService(db).save(
            {name->trimmed(), subject->text(), body_text(), html_mode->isChecked(), attachments, letter_fallbacks()});
        statusBar()->showMessage(u"Шаблон сохранён"_s);
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TEMPLATES_TITLE, error_text(error));
    }
}

void MainWindow::open_template()
{
    try {
        const std::optional<QString> name = choose_template(u"Открыть шаблон"_s);
        if (!name)
            return;
        const std::optional<LetterTemplate> letter = TemplateService(db).find(*name);
        if (!letter)
            return;
        // A template saved before templates kept fallbacks leaves the composer's own.
        if (letter->fallbacks) {
            // The copy lets the "name" entry be split out. For example, {name: X, city: Y} puts X
            // in the field and leaves only city for the table.
            TextMap others = *letter->fallbacks;
            const auto name = others.find(u"name"_s);
            // A template without a "name" fallback clears the field instead of keeping the old
            // text.
            fallback_name->setText(name == others.end() ? QString() : name->second);
            if (name != others.end())
                others.erase(name);
            fallback_table->set_fallbacks(others);
        }
        subject->setText(letter->subject);
        html_mode->setChecked(letter->is_html);
        mode_changed(letter->is_html);
        if (letter->is_html)
            body->setHtml(letter->body);
        else
            body->setPlainText(letter->body);
        attachments.clear();
        att_list->clear();
        // Attachment files that no longer exist are dropped without a word. The list widget and
        // the path list are rebuilt together, so they stay in the same order.
        for (const QString& path : letter->attachments) {
            if (!QFileInfo::exists(path))
                continue;
            attachments.append(path);
            att_list->addItem(path);
        }
        // The size is recalculated only after the attachment list is complete.
        update_size();
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TEMPLATES_TITLE, error_text(error));
    }
}

std::optional<QString> MainWindow::choose_template(const QString& title)
{
    const QStringList names = TemplateService(db).names();
    // With no templates, the box here is the only answer the user gets, and the calling command
    // returns without opening another dialog.
    if (names.isEmpty()) {
        Dialogs::current().information(this, TEMPLATES_TITLE, u"Сохранённых шаблонов нет."_s);
        return std::nullopt;
    }
    return Dialogs::current().get_item(this, title, u"Шаблон:"_s, names);
}

void MainWindow::rename_template()
{
    try {
        const std::optional<QString> old_name = choose_template(u"Переименовать шаблон"_s);
        if (!old_name)
            return;
        const std::optional<QString> new_name =
            Dialogs::current().get_text(this, u"Переименовать шаблон"_s, u"Новое название:"_s, *old_name);
        if (!new_name || new_name->trimmed().isEmpty())
            return;
        TemplateService(db).rename(*old_name, new_name->trimmed());
        statusBar()->showMessage(u"Шаблон переименован"_s);
    } catch (const TemplateNameTaken&) {
        Dialogs::current().warning(this, TEMPLATES_TITLE, u"Шаблон с таким названием уже существует."_s);
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TEMPLATES_TITLE, error_text(error));
    }
}

void MainWindow::delete_template()
{
    try {
        const std::optional<QString> name = choose_template(u"Удалить шаблон"_s);
        if (!name)
            return;
        // Nothing is removed unless the user confirms.
        if (!Dialogs::current().question(this, u"Удаление"_s, u"Удалить шаблон «"_s + *name + u"»?"_s))
            return;
        TemplateService(db).remove(*name);
        statusBar()->showMessage(u"Шаблон удалён"_s);
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, TEMPLATES_TITLE, error_text(error));
    }
}

void MainWindow::show_legal_documents()
{
    LegalDocumentsDialog dialog(this);
    dialog.exec();
}

void MainWindow::show_guide()
{
    // One guide for the window: read beside the work, and found again where the user left it.
    auto* guide = findChild<GuideDialog*>(QString(), Qt::FindDirectChildrenOnly);
    // The guide is created only once. Because the window is its parent, findChild finds it on
    // later calls.
    if (!guide)
        guide = new GuideDialog(this);
    guide->show();
    guide->raise();
    guide->activateWindow();
}

void MainWindow::check_updates()
{
    const QString failed = u"Не удалось проверить обновления: "_s;
    std::optional<Json> answer;
    try {
        // Busy lives only inside the try, so a failure unwinds it before the warning is shown.
        const Busy busy(statusBar(), u"Проверка обновлений…"_s);
        answer = UpdateService({update_base_url, update_ca_file}).check();
    } catch (const std::exception& error) {
        Dialogs::current().warning(this, UPDATES_TITLE, failed + error_text(error));
        return;
    }
    // An empty answer is reported as the installed version being current.
    if (!answer) {
        Dialogs::current().information(this, UPDATES_TITLE, u"Установлена последняя версия."_s);
        return;
    }
    const QString version = json_to_qstring(answer->at("version"));
    if (!Dialogs::current().question(this, u"Доступно обновление"_s,
                                     u"Доступна версия "_s + version + u". Открыть страницу загрузки?"_s))
        return;
    // find is used instead of at, so a missing or non-string link ends with a warning.
    const auto address = answer->find("download_url");
    if (address == answer->end() || !address->is_string()) {
        Dialogs::current().warning(this, UPDATES_TITLE, failed + u"в ответе сервера нет адреса страницы загрузки"_s);
        return;
    }
    // The address comes from the network: only a web page goes to the desktop, never a file or another program.
    const QString url = json_to_qstring(*address);
    if (!is_web_address(url)) {
        Dialogs::current().warning(this, UPDATES_TITLE,
                                   failed + u"адрес страницы загрузки не является адресом http или https"_s);
        return;
    }
    // StrictMode rejects malformed addresses. A false return from openUrl is reported as a failure
    // to open the page.
    if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)))
        Dialogs::current().warning(this, UPDATES_TITLE, failed + u"не удалось открыть страницу загрузки"_s);
}

void MainWindow::show_history()
{
    try {
        // The whole history is built from db into one text. A read error becomes a critical box.
        Dialogs::current().information(this, u"Журнал рассылок"_s, history_text(db));
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, u"Журнал рассылок"_s, error_text(error));
    }
}

void MainWindow::export_result()
{
    // Exporting needs a selected campaign, because its recipients are the rows that get written.
    if (!current_campaign) {
        Dialogs::current().information(this, EXPORT_TITLE, u"Нет выбранной рассылки."_s);
        return;
    }
    QString filter;
    // filter receives the pattern the user picked, which later supplies the extension.
    const QString chosen = Dialogs::current().save_file_name(this, u"Экспорт результата"_s, u"result.xlsx"_s,
                                                             u"Excel (*.xlsx);;CSV (*.csv)"_s, &filter);
    if (chosen.isEmpty())
        return;
    // For example, "report" typed with the CSV filter becomes "report.csv".
    const QString path = with_filter_extension(chosen, filter);
    // The file dialog asked about the name as typed; a file under the completed name would otherwise be
    // replaced without a word.
    if (path != chosen && QFileInfo::exists(path) &&
        !Dialogs::current().question(this, EXPORT_TITLE,
                                     u"Файл «%1» уже существует. Заменить его?"_s.arg(QFileInfo(path).fileName())))
        return;
    try {
        Busy busy(statusBar(), u"Экспорт…"_s);
        // The answers read from the mailbox follow the sending result.
        QList<QStringList> rows{EXPORT_COLUMNS + QStringList{u"answer"_s, u"answer_text"_s}};
        const std::vector<Row> stored = campaigns->recipients(*current_campaign);
        // The extra slot is for the header row.
        rows.reserve(qsizetype(stored.size()) + 1);
        for (const Row& row : stored)
            rows.append({row.text(u"email"), row.text(u"name"), status_label(row.text(u"status")), row.text(u"sent_at"),
                         row.text(u"error"), answer_label(row.text(u"answer_kind")), row.text(u"answer_text")});
        export_table(path, rows);
        // finish keeps the success text after Busy ends. If an exception is thrown, the earlier
        // message comes back instead.
        busy.finish(u"Экспортировано: "_s + path);
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, EXPORT_TITLE, u"Не удалось экспортировать результат: "_s + error_text(error));
    }
}

} // namespace quillpost
