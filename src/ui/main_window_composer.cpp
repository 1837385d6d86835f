#include "ui/main_window.h"

#include "core/import/import_service.h"
#include "core/import/recipient_files.h"
#include "core/store/account_service.h"
#include "core/text/letter_check.h"
#include "core/text/recipient_list.h"
#include "core/text/templating.h"
#include "ui/dialogs.h"
#include "ui/fallback_table.h"
#include "ui/field_line.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSet>
#include <QShortcut>
#include <QStringListModel>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QThread>
#include <QVBoxLayout>

#include <exception>
#include <functional>

using namespace Qt::Literals::StringLiterals;

// The composer's commands: recipients, editor modes, attachments and the preview.

namespace quillpost {

namespace {

constexpr qint64 ATTACHMENT_LIMIT = LETTER_SIZE_LIMIT;
constexpr int PREVIEW_LETTERS = 5;
constexpr int LISTED_ADDRESSES = 10;

QString size_text(qint64 bytes)
{
    if (bytes == 0)
        return u"0 Б"_s;
    return QString::number(double(bytes) / (1024.0 * 1024.0), 'f', 1) + u" МБ"_s;
}

QString address_lines(const std::vector<Recipient>& list)
{
    QString text;
    qsizetype length = 0;
    for (const Recipient& recipient : list)
        length += recipient.email.size() + 1;
    text.reserve(length);
    for (const Recipient& recipient : list) {
        if (!text.isEmpty())
            text += u'\n';
        text += recipient.email;
    }
    return text;
}

// The address column's choices: its number from 1 and its header.
QStringList column_items(const QStringList& headers)
{
    QStringList items;
    for (qsizetype i = 0; i < headers.size(); ++i)
        items.append(QString::number(i + 1) + u": "_s + (headers[i].isEmpty() ? u"без названия"_s : headers[i]));
    return items;
}

// Splitting a list of many thousand lines into the blocks of a document takes a while, so it is done
// beside the window. The document gets no layout there: text layout and the font engines it loads
// belong to the thread that made them, and this one ends before the box draws a line.
std::unique_ptr<QTextDocument> unlaid_document(const QString& text, QThread* owner)
{
    auto document = std::make_unique<QTextDocument>();
    document->setPlainText(text);
    document->moveToThread(owner);
    return document;
}

// While a long read runs beside the window, the window keeps painting but takes no input: a click
// or a key would otherwise be queued up and replayed onto the form once the read is done.
class InputBlocker final : public QObject
{
public:
    explicit InputBlocker(QWidget* window) : window(window)
    {
        qApp->installEventFilter(this);
    }
    ~InputBlocker() override
    {
        qApp->removeEventFilter(this);
    }
    Q_DISABLE_COPY_MOVE(InputBlocker)

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            event->accept(); // no shortcut fires either
            return true;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            return true;
        case QEvent::Close:
            if (watched == window) {
                event->ignore();
                return true;
            }
            return false;
        default:
            return false;
        }
    }

private:
    QWidget* window;
};

// The recipients' own files: who lacks one, and whether the heaviest letter grows past the limit.
QStringList recipient_file_problems(const std::vector<Recipient>& recipients, const QStringList& attachments)
{
    const FilesCheck check = check_files(recipients, attachments);
    QStringList problems;
    if (!check.missing.isEmpty()) {
        QString listed = check.missing.first(std::min<qsizetype>(check.missing.size(), LISTED_ADDRESSES)).join(u", "_s);
        if (check.missing.size() > LISTED_ADDRESSES)
            listed += u", …"_s;
        problems.append(u"Личные вложения недоступны у получателей (%1): %2"_s.arg(check.missing.size()).arg(listed));
    }
    // Lists without files of their own keep the common size as a mere warning colour, as before.
    if (check.letters > 0 && check.largest > ATTACHMENT_LIMIT)
        problems.append(u"Письмо для %1 с вложениями весит %2 — больше предела %3"_s.arg(
            check.largest_address, size_text(check.largest), size_text(ATTACHMENT_LIMIT)));
    return problems;
}

// A command undoes itself only where all of the selection already has it, as editors do: a partly
// bold selection becomes bold. Without a selection the typing format decides.
bool everywhere(const QTextEdit& editor, const std::function<bool(const QTextCharFormat&)>& has)
{
    const QTextCursor selection = editor.textCursor();
    if (!selection.hasSelection())
        return has(editor.currentCharFormat());
    QTextCursor probe(editor.document());
    for (int position = selection.selectionStart() + 1; position <= selection.selectionEnd(); ++position) {
        probe.setPosition(position);
        // At a block's start the character before is the paragraph break, which carries no text format.
        if (!probe.atBlockStart() && !has(probe.charFormat()))
            return false;
    }
    return true;
}

// A column's name can stand in braces only if the renderer takes it for a placeholder; others ("номер
// договора", "e-mail") would stay in every letter as written, so they are not offered. The renderer's own
// rule decides, so the line offers exactly what a letter fills.
bool placeholder_name(const QString& name)
{
    return placeholders_in(QString(u'{' + name + u'}')) == QStringList{name};
}

bool same_keys(const TextMap& one, const TextMap& other)
{
    return one.size() == other.size() &&
           std::equal(one.begin(), one.end(), other.begin(), [](const auto& a, const auto& b) {
               return a.first == b.first;
           });
}

// The placeholders a list can fill: the address always, the other standard fields that some record has a
// value for, then every column of an import under its stored name, in the order first met. Records of one
// import share their columns, so a list of any length costs a comparison of names per record.
QStringList fillable_fields(const std::vector<Recipient>& list)
{
    bool name = false, first_name = false, last_name = false, company = false;
    QStringList columns;
    QSet<QString> seen;
    const TextMap* previous = nullptr;
    for (const Recipient& recipient : list) {
        name = name || !recipient.name.isEmpty();
        first_name = first_name || !recipient.first_name.isEmpty();
        last_name = last_name || !recipient.last_name.isEmpty();
        company = company || !recipient.company.isEmpty();
        if (recipient.extra.empty() || (previous && same_keys(*previous, recipient.extra)))
            continue;
        previous = &recipient.extra;
        for (const auto& [key, value] : recipient.extra)
            if (key != FILES_FIELD && placeholder_name(key) && !seen.contains(key)) {
                seen.insert(key);
                columns.append(key);
            }
    }
    QStringList fields{u"email"_s};
    for (const auto& [used, key] : {std::pair{name, u"name"_s}, std::pair{first_name, u"first_name"_s},
                                    std::pair{last_name, u"last_name"_s}, std::pair{company, u"company"_s}})
        if (used)
            fields.append(key);
    for (const QString& column : std::as_const(columns))
        if (!fields.contains(column))
            fields.append(column);
    return fields;
}

// Which value went where: each placeholder the list can fill, with the recipient's value for it.
QString field_table(const QStringList& fields, const TextMap& values)
{
    QString rows;
    for (const QString& field : fields) {
        const auto found = values.find(field);
        const QString value = found == values.end() ? QString() : found->second;
        rows += u"<tr><td style=\"color:#52606d; padding-right:12px\">{"_s + escape_html(field) + u"}</td><td>"_s +
                (value.isEmpty() ? u"<i style=\"color:#9aa5b1\">пусто</i>"_s : escape_html(value)) + u"</td></tr>"_s;
    }
    return u"<table cellspacing=\"0\" cellpadding=\"1\">"_s + rows + u"</table>"_s;
}

// A letter is mostly far below a megabyte, where megabytes would show it as nothing.
QString letter_size_text(qint64 bytes)
{
    if (bytes >= 1024 * 1024)
        return size_text(bytes);
    return QString::number(double(bytes) / 1024.0, 'f', 1) + u" КБ"_s;
}

QString addresses_text(const QStringList& first, qsizetype count)
{
    return first.join(u", "_s) + (count > first.size() ? u", …"_s : QString());
}

// What rendering every letter found, as the lines of one box; empty when there is nothing to say.
QString letter_check_text(const LetterCheck& check, std::size_t letters)
{
    if (!check.found())
        return {};
    QStringList lines;
    for (const PlaceholderGap& gap : check.unfilled)
        lines.append(u"• {%1} — нет ни у одного получателя и нет значения по умолчанию: в письмах %2"_s.arg(
            gap.name, gap.kept_as_written ? u"останется как написано"_s : u"пропадёт"_s));
    for (const PlaceholderGap& gap : check.sometimes)
        lines.append(u"• {%1} пусто у получателей (%2): %3"_s.arg(gap.name, QString::number(gap.count),
                                                                  addresses_text(gap.addresses, gap.count)));
    if (check.empty_subjects > 0)
        lines.append(u"• Тема пуста в письмах (%1): %2"_s.arg(
            QString::number(check.empty_subjects),
            addresses_text(check.empty_subject_addresses, check.empty_subjects)));
    const QString size =
        u"Самое большое письмо (для %1) весит %2"_s.arg(check.largest_address, letter_size_text(check.largest));
    if (check.largest > LETTER_SIZE_LIMIT)
        lines.append(u"• "_s + size + u" — больше предела "_s + size_text(LETTER_SIZE_LIMIT));
    else
        lines.append(size + u" при пределе "_s + size_text(LETTER_SIZE_LIMIT));
    return u"Проверено писем: %1.\n\n"_s.arg(letters) + lines.join(u'\n') + u"\n\nПродолжить?"_s;
}

} // namespace

QString MainWindow::body_text() const
{
    return html_mode->isChecked() ? body->toHtml() : body->toPlainText();
}

void MainWindow::mode_changed(bool html)
{
    format_bar->setVisible(html);
}

void MainWindow::_add_format_shortcuts()
{
    // Only in HTML mode: in plain mode the formatting would be dropped when the letter is read.
    const auto add = [this](const QKeySequence& keys, void (MainWindow::*command)()) {
        auto* shortcut = new QShortcut(keys, body, nullptr, nullptr, Qt::WidgetShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, command] {
            if (html_mode->isChecked())
                (this->*command)();
        });
    };
    add(QKeySequence::Bold, &MainWindow::bold);
    add(QKeySequence::Italic, &MainWindow::italic);
}

void MainWindow::bold()
{
    QTextCharFormat format;
    const bool on = !everywhere(*body, [](const QTextCharFormat& f) {
        return f.fontWeight() >= QFont::Bold;
    });
    format.setFontWeight(on ? QFont::Bold : QFont::Normal);
    body->mergeCurrentCharFormat(format);
    body->setFocus();
}

void MainWindow::italic()
{
    QTextCharFormat format;
    format.setFontItalic(!everywhere(*body, [](const QTextCharFormat& f) {
        return f.fontItalic();
    }));
    body->mergeCurrentCharFormat(format);
    body->setFocus();
}

void MainWindow::link()
{
    const std::optional<QString> target = Dialogs::current().get_text(this, u"Ссылка"_s, u"URL:"_s, {});
    body->setFocus();
    if (!target || target->isEmpty())
        return;
    QTextCursor cursor = body->textCursor();
    // A selection across lines carries paragraph separators; the link text is one line.
    QString text = cursor.selectedText().replace(QChar::ParagraphSeparator, u' ');
    if (text.isEmpty())
        text = *target;
    const QTextCharFormat typing = body->currentCharFormat();
    cursor.insertHtml(u"<a href=\""_s + escape_html(*target) + u"\">"_s + escape_html(text) + u"</a>"_s);
    body->setTextCursor(cursor);
    // What is typed after the link is plain text again, not part of the anchor.
    body->setCurrentCharFormat(typing);
}

void MainWindow::list_html()
{
    body->insertHtml(u"<ul><li>Элемент списка</li></ul>"_s);
    body->setFocus();
}

void MainWindow::show_invalid()
{
    if (invalid.isEmpty())
        return;
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(u"invalid_entries"_s);
    dialog->setWindowTitle(u"Некорректные строки"_s);
    auto* layout = new QVBoxLayout(dialog);
    auto* lead = new QLabel(u"Эти строки не распознаны как адреса и в рассылку не войдут (%1):"_s.arg(invalid.size()));
    lead->setWordWrap(true);
    layout->addWidget(lead);
    auto* list = new QPlainTextEdit(invalid.join(u'\n'));
    list->setReadOnly(true);
    list->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(list, 1);
    auto* buttons = new QDialogButtonBox;
    QPushButton* copy = buttons->addButton(u"Копировать"_s, QDialogButtonBox::ActionRole);
    buttons->addButton(u"Закрыть"_s, QDialogButtonBox::RejectRole);
    connect(copy, &QPushButton::clicked, dialog, [list, copy] {
        QGuiApplication::clipboard()->setText(list->toPlainText());
        copy->setText(u"Скопировано"_s);
    });
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    dialog->resize(480, 360);
    // Window-modal without a nested loop: the list cannot change under it, and nothing waits for it.
    dialog->open();
}

void MainWindow::parse_recipients()
{
    ParsedList parsed = parse_email_list(recipient_input->toPlainText());
    // The box holds addresses only; what an import attached to them lives in the records.
    keep_fields(parsed.valid, recipients, set_aside);
    recipients = std::move(parsed.valid);
    invalid = std::move(parsed.invalid);
    _show_counts();
}

void MainWindow::_show_counts()
{
    _show_recipient_count();
    invalid_label->setText(invalid.isEmpty() ? QString() : u"Некорректных: "_s + QString::number(invalid.size()));
    _show_fields();
    _show_test_choices();
}

void MainWindow::_show_recipient_count()
{
    qsizetype stopped = 0;
    for (const Recipient& recipient : recipients)
        stopped += stop_set.contains(recipient.email) ? 1 : 0;
    rec_count->setText(QString::number(recipients.size()) + u" корректных уникальных"_s +
                       (stopped > 0 ? u", в стоп-листе: "_s + QString::number(stopped) : QString()));
}

void MainWindow::_show_fields()
{
    fields = fillable_fields(recipients);
    field_line->set_names(fields);
}

void MainWindow::_show_fallbacks()
{
    // One pass over both texts, so a name written in the subject and again in the body is one row, by the
    // renderer's own rule of which spellings are one name. `{name}` has its field above the table.
    QStringList names = placeholders_in(QString(subject->text() + u'\n' + body_text()));
    names.removeAll(u"name"_s);
    fallback_table->set_placeholders(names);
}

TextMap MainWindow::letter_fallbacks() const
{
    TextMap fallbacks;
    fallbacks[u"name"_s] = fallback_name->text();
    for (const auto& [name, text] : fallback_table->fallbacks())
        fallbacks[name] = text;
    return fallbacks;
}

void MainWindow::_show_test_choices()
{
    // The choice follows its address through edits of the list; an address gone takes it back to nobody.
    const QString chosen = test_data->currentIndex() > 0 ? test_data->currentText() : QString();
    QStringList items;
    items.reserve(qsizetype(recipients.size()) + 1);
    items.append(u"не выбраны"_s);
    for (const Recipient& recipient : recipients)
        items.append(recipient.email);
    test_choices->setStringList(items);
    const qsizetype at = chosen.isEmpty() ? -1 : items.indexOf(chosen, 1);
    test_data->setCurrentIndex(at > 0 ? int(at) : 0);
}

const Recipient* MainWindow::test_recipient() const
{
    const int index = test_data->currentIndex();
    if (index <= 0 || std::size_t(index) > recipients.size())
        return nullptr;
    return &recipients[std::size_t(index) - 1];
}

void MainWindow::insert_field(const QString& placeholder)
{
    if (field_target == subject)
        subject->insert(placeholder);
    else
        body->insertPlainText(placeholder);
    field_target->setFocus();
}

void MainWindow::_replace_recipient_box(std::unique_ptr<QTextDocument> document)
{
    // Laid out here, in the window's thread, and looking like the document it replaces.
    const QTextDocument* current = recipient_input->document();
    document->setDefaultFont(current->defaultFont());
    document->setDefaultTextOption(current->defaultTextOption());
    document->setDocumentMargin(current->documentMargin());
    document->setDocumentLayout(new QPlainTextDocumentLayout(document.get()));
    // The box owns its document through its text control, which deletes the one it replaces.
    QObject* owner = recipient_input->document()->parent();
    document->setParent(owner ? owner : recipient_input);
    const QSignalBlocker blocker(recipient_input);
    recipient_input->setDocument(document.release());
}

void MainWindow::normalize()
{
    parse_recipients();
    std::unique_ptr<QTextDocument> document;
    _in_background(u"Обработка списка получателей…"_s, [&, text = address_lines(recipients), gui = thread()] {
        document = unlaid_document(text, gui);
    });
    _replace_recipient_box(std::move(document));
    parse_recipients();
}

void MainWindow::import_recipients()
{
    const QString path =
        Dialogs::current().open_file_name(this, u"Импорт получателей"_s, u"Таблицы (*.txt *.csv *.xlsx)"_s);
    if (path.isEmpty())
        return;
    try {
        ImportTable table;
        std::optional<qsizetype> column;
        MappedRows mapped;
        std::vector<Recipient> merged;
        std::unique_ptr<QTextDocument> document;
        // Personal files come only from a folder the user names, the list's own unless another is picked.
        QString folder = QFileInfo(path).absolutePath();
        // Everything but the questions runs beside the window, in as few steps as the questions allow.
        const auto merge = [&, gui = thread()] {
            mapped = map_table(table, column, folder);
            merged = merge_recipients(recipients, std::move(mapped.recipients));
            document = unlaid_document(address_lines(merged), gui);
        };
        _in_background(u"Чтение файла…"_s, [&] {
            table = read_import(path);
            if (const std::optional<qsizetype> email = address_column(table.headers)) {
                column = email;
                if (!has_files_column(table.headers))
                    merge();
            }
        });
        if (!document) {
            if (!column && !table.headers.isEmpty()) {
                const std::optional<QString> choice = Dialogs::current().get_item(
                    this, u"Колонка email"_s, u"Выберите колонку:"_s, column_items(table.headers));
                if (!choice)
                    return;
                column = choice->section(u':', 0, 0).toLongLong() - 1;
            }
            if (has_files_column(table.headers)) {
                folder = Dialogs::current().existing_folder(this, u"Папка личных вложений"_s, folder);
                if (folder.isEmpty())
                    return;
            }
            _in_background(u"Чтение получателей…"_s, merge);
        }
        recipients = std::move(merged);
        invalid += mapped.invalid;
        // The box is not parsed again: the records keep the names and columns of the file.
        _replace_recipient_box(std::move(document));
        _show_counts();
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, u"Ошибка импорта"_s, error_text(error));
    }
}

void MainWindow::_in_background(const QString& label, const std::function<void()>& work)
{
    std::exception_ptr failure;
    std::unique_ptr<QThread> thread(QThread::create([&work, &failure] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    QEventLoop loop;
    connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    {
        const InputBlocker blocker(this);
        // Shown only when the work takes longer than a moment, so a small file does not flash a box.
        QProgressDialog progress(label, QString(), 0, 0, this);
        progress.setWindowTitle(windowTitle());
        progress.setMinimumWidth(360);
        progress.setWindowModality(Qt::WindowModal);
        progress.setMinimumDuration(400);
        progress.setValue(0); // starts the clock of the minimum duration
        thread->start();
        loop.exec();
        thread->wait();
    }
    if (failure)
        std::rethrow_exception(failure);
}

void MainWindow::add_attachments()
{
    const QStringList paths = Dialogs::current().open_file_names(this, u"Вложения"_s, QString());
    for (const QString& path : paths) {
        if (attachments.contains(path))
            continue;
        attachments.append(path);
        att_list->addItem(path);
    }
    update_size();
}

void MainWindow::remove_attachment()
{
    for (QListWidgetItem* item : att_list->selectedItems()) {
        attachments.removeAll(item->text());
        delete item;
    }
    update_size();
}

void MainWindow::update_size()
{
    qint64 bytes = 0;
    for (const QString& path : std::as_const(attachments)) {
        const QFileInfo file(path);
        if (file.isFile())
            bytes += file.size();
    }
    att_size->setText(size_text(bytes));
    att_size->setStyleSheet(bytes > ATTACHMENT_LIMIT ? u"color:#b42318"_s : QString());
}

std::optional<Row> MainWindow::account() const
{
    return accounts->active();
}

bool MainWindow::validate()
{
    QStringList problems;
    if (!account())
        problems.append(u"Настройте и включите почтовый аккаунт"_s);
    if (subject->text().trimmed().isEmpty())
        problems.append(u"Введите тему"_s);
    if (body->toPlainText().trimmed().isEmpty())
        problems.append(u"Введите текст письма"_s);
    if (recipients.empty())
        problems.append(u"Добавьте хотя бы одного корректного получателя"_s);
    const bool all_there = std::all_of(attachments.cbegin(), attachments.cend(), [](const QString& path) {
        return QFileInfo(path).isFile();
    });
    if (!all_there)
        problems.append(u"Некоторые вложения недоступны"_s);
    problems += recipient_file_problems(recipients, attachments);
    if (problems.isEmpty())
        return true;
    for (QString& problem : problems)
        problem.prepend(u"• "_s);
    Dialogs::current().warning(this, u"Проверка"_s, problems.join(u'\n'));
    return false;
}

bool MainWindow::confirm_letters()
{
    const LetterTemplates letter{.subject = subject->text(),
                                 .body = body_text(),
                                 .format = html_mode->isChecked() ? TemplateFormat::html : TemplateFormat::plain,
                                 .fallbacks = [this] {
                                     TextMap fallbacks = letter_fallbacks();
                                     if (unsubscribe->isChecked())
                                         fallbacks[u"unsubscribe"_s] = unsubscribe_line(_unsubscribe(), {});
                                     return fallbacks;
                                 }()};
    const QString found = letter_check_text(
        check_letters(recipients, letter, check_files(recipients, attachments).bytes), recipients.size());
    return found.isEmpty() || Dialogs::current().question(this, u"Проверка писем"_s, found);
}

void MainWindow::preview()
{
    if (!validate() || !confirm_letters())
        return;
    QDialog dialog(this);
    dialog.setWindowTitle(u"Проверка перед отправкой"_s);
    dialog.resize(800, 650);
    auto* layout = new QVBoxLayout(&dialog);
    auto* tabs = new QTabWidget;
    layout->addWidget(tabs);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);

    QStringList common_names;
    for (const QString& path : std::as_const(attachments))
        common_names.append(escape_html(QFileInfo(path).fileName()));
    const TextMap fallbacks = letter_fallbacks();
    const QString subject_template = subject->text();
    const QString body_template = body_text();
    const bool html = html_mode->isChecked();
    const auto count = std::min<std::size_t>(recipients.size(), PREVIEW_LETTERS);
    for (std::size_t i = 0; i < count; ++i) {
        const Recipient& recipient = recipients[i];
        TextMap values = recipient.values();
        // As the letter builder does: the line is the recipient's own, its link carrying their address.
        if (unsubscribe->isChecked())
            values[u"unsubscribe"_s] = unsubscribe_line(_unsubscribe(), recipient.email);
        const QString letter_subject = render_template(subject_template, values, fallbacks);
        const QString letter_body =
            render_template(body_template, values, fallbacks, html ? TemplateFormat::html : TemplateFormat::plain);
        QString content = u"<b>Кому:</b> "_s + escape_html(recipient.email) + u"<br><b>Имя:</b> "_s +
                          escape_html(recipient.name) + u"<br><b>Тема:</b> "_s + escape_html(letter_subject) +
                          field_table(fields, values) + u"<hr>"_s;
        content += html ? letter_body : u"<pre>"_s + escape_html(letter_body) + u"</pre>"_s;
        QStringList names = common_names;
        for (const QString& path : recipient_files(recipient))
            names.append(escape_html(QFileInfo(path).fileName()));
        content += u"<hr><b>Вложения:</b> "_s + (names.isEmpty() ? u"нет"_s : names.join(u", "_s));
        auto* browser = new QTextBrowser;
        browser->setOpenLinks(false); // a click must not replace the letter with the link's target
        browser->setHtml(content);
        tabs->addTab(browser, recipient.email);
    }
    dialog.exec();
}

} // namespace quillpost
