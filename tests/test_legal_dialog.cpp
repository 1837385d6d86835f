#include "core/config.h"
#include "core/platform/paths.h"
#include "core/store/db.h"
#include "core/text/json.h"
#include "support/scripted_dialogs.h"
#include "ui/legal_dialog.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolBar>

#include <algorithm>
#include <functional>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

// Runs `action` on the modal dialog once the dialog's own event loop runs.
// The lines of a plain text that only a Markdown renderer or a wider window would make read right:
// headings, table rows and rules, emphasis, code fences, hyphen bullets, and a line that goes on in the
// next one (a paragraph is one line; the viewer wraps it).
QStringList layout_faults(const QString& text)
{
    static const QRegularExpression markdown(u"^(#|\\||```|[-*+] |\\s*[-|:]{3,}\\s*$)|\\*\\*|__"_s);
    const QStringList lines = text.split(u'\n');
    QStringList faults;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        const QString next = lines.value(i + 1).trimmed();
        if (markdown.match(line).hasMatch() || line.trimmed() != line ||
            (!next.isEmpty() && next.front().isLower() && !line.isEmpty()))
            faults.append(line);
    }
    return faults;
}

void when_modal(const std::function<void(QDialog*)>& action)
{
    QTimer::singleShot(0, qApp, [action] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        action(dialog);
    });
}

QString file_text(const QString& name)
{
    QFile file(resource_path(u"legal/"_s + name));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

std::chrono::system_clock::time_point at(std::int64_t nanoseconds)
{
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
}

} // namespace

class TestLegalDialog : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<ScriptedDialogsScope> dialogs;

private Q_SLOTS:
    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        db = std::make_unique<Database>(dir->filePath(u"quillpost.sqlite3"_s));
        dialogs = std::make_unique<ScriptedDialogsScope>();
    }

    void cleanup()
    {
        dialogs.reset();
        db.reset();
        dir.reset();
    }

    void acceptance_time_form_data()
    {
        QTest::addColumn<qint64>("nanoseconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole second: no fraction") << qint64(0) << u"1970-01-01T00:00:00+00:00"_s;
        QTest::newRow("one microsecond") << qint64(1'000) << u"1970-01-01T00:00:00.000001+00:00"_s;
        QTest::newRow("finer ticks are cut, not rounded")
            << qint64(1'788'689'630'123'456'999) << u"2026-09-06T10:13:50.123456+00:00"_s;
        QTest::newRow("half a second keeps six digits")
            << qint64(1'788'689'630'500'000'000) << u"2026-09-06T10:13:50.500000+00:00"_s;
    }

    void acceptance_time_form()
    {
        QFETCH(qint64, nanoseconds);
        QFETCH(QString, text);
        QCOMPARE(utc_iso_text(at(nanoseconds)), text);
    }

    void accepted_current_version_starts_without_the_dialog()
    {
        Json record = Json::object();
        record["version"] = json_string(LEGAL_DOCUMENT_VERSION.toString());
        db->set_setting(u"legal_acceptance"_s, record);
        bool dialog_shown = false;
        // Had the gate opened its dialog, this closes it again so that the test ends.
        QTimer::singleShot(0, qApp, [&dialog_shown] {
            if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                dialog_shown = true;
                dialog->reject();
            }
        });
        QVERIFY(require_first_run_acceptance(*db));
        QCoreApplication::processEvents();
        QVERIFY(!dialog_shown);
        QVERIFY(dialogs->get().shown.isEmpty());
    }

    void older_acceptance_asks_again_and_stores_the_record()
    {
        Json old = Json::object();
        old["version"] = "2025-01-01";
        db->set_setting(u"legal_acceptance"_s, old);
        const QString interface_locale = QLocale().name();
        QString title;
        when_modal([&title](QDialog* modal) {
            auto* dialog = qobject_cast<FirstRunDialog*>(modal);
            QVERIFY(dialog);
            title = dialog->windowTitle();
            dialog->locale->setCurrentIndex(1);
            for (QCheckBox* box : dialog->confirmations)
                box->setChecked(true);
            dialog->ok->click();
        });
        const auto before = std::chrono::system_clock::now();
        QVERIFY(require_first_run_acceptance(*db));
        const auto after = std::chrono::system_clock::now();
        QCOMPARE(title, u"Первый запуск Quillpost"_s);

        const Json record = db->setting(u"legal_acceptance"_s);
        std::vector<std::string> keys;
        for (const auto& item : record.items())
            keys.push_back(item.key());
        QCOMPARE(keys, (std::vector<std::string>{"document_ids", "version", "accepted_at", "locale"}));
        QCOMPARE(to_json_text(record["document_ids"]),
                 u"[\"quillpost-eula\", \"quillpost-privacy\", \"quillpost-acceptable-use\"]"_s);
        QCOMPARE(json_to_qstring(record["version"]), LEGAL_DOCUMENT_VERSION.toString());
        QCOMPARE(json_to_qstring(record["locale"]), u"en"_s);
        const QString accepted = json_to_qstring(record["accepted_at"]);
        static const QRegularExpression form(uR"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00$)"_s);
        QVERIFY2(form.match(accepted).hasMatch(), qPrintable(accepted));
        // The stored moment is the moment of acceptance, in UTC.
        const QString first = utc_iso_text(std::chrono::floor<std::chrono::seconds>(before));
        const QString last = utc_iso_text(after);
        QVERIFY2(accepted >= first && accepted <= last, qPrintable(accepted));
        // English is only stored: the interface stays as it was.
        QCOMPARE(QLocale().name(), interface_locale);
        QVERIFY(dialogs->get().shown.isEmpty());
        // Accepted once, never asked again for this version.
        QVERIFY(require_first_run_acceptance(*db));
    }

    void continue_needs_all_three_boxes_data()
    {
        QTest::addColumn<QList<int>>("order");
        QList<int> order{0, 1, 2};
        do {
            QTest::newRow(qPrintable(u"%1 %2 %3"_s.arg(order[0]).arg(order[1]).arg(order[2]))) << order;
        } while (std::next_permutation(order.begin(), order.end()));
    }

    void continue_needs_all_three_boxes()
    {
        QFETCH(QList<int>, order);
        FirstRunDialog dialog(*db);
        QCOMPARE(dialog.ok->text(), u"Продолжить"_s);
        QVERIFY(!dialog.ok->isEnabled());
        for (int step = 0; step < 3; ++step) {
            dialog.confirmations[std::size_t(order[step])]->setChecked(true);
            QCOMPARE(dialog.ok->isEnabled(), step == 2);
        }
        for (int index : order) {
            dialog.confirmations[std::size_t(index)]->setChecked(false);
            QVERIFY(!dialog.ok->isEnabled());
            dialog.confirmations[std::size_t(index)]->setChecked(true);
            QVERIFY(dialog.ok->isEnabled());
        }
        QVERIFY(!db->setting(u"legal_acceptance"_s).is_object()); // nothing stored before OK
    }

    void first_run_dialog_as_built()
    {
        FirstRunDialog dialog(*db);
        QCOMPARE(dialog.size(), QSize(780, 680));
        QCOMPARE(dialog.locale->count(), 2);
        QCOMPARE(dialog.locale->itemText(0), u"Русский"_s);
        QCOMPARE(dialog.locale->itemData(0).toString(), u"ru"_s);
        QCOMPARE(dialog.locale->itemText(1), u"English (интерфейс готовится; fallback: русский)"_s);
        QCOMPARE(dialog.locale->itemData(1).toString(), u"en"_s);
        QCOMPARE(dialog.locale->currentIndex(), 0);
        QStringList texts;
        for (const QCheckBox* box : dialog.confirmations) {
            QVERIFY(!box->isChecked());
            texts.append(box->text());
        }
        QCOMPARE(texts,
                 QStringList({u"Я прочитал(а) и принимаю EULA."_s,
                              u"Я ознакомился(лась) с Уведомлением о конфиденциальности."_s,
                              u"Я понимаю обязанность иметь законные основания для рассылки и обработки данных."_s}));
        QCOMPARE(dialog.buttons->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(dialog.tabs->count(), 4);
    }

    void refusal_stores_nothing_and_says_why()
    {
        when_modal([](QDialog* modal) {
            QVERIFY(qobject_cast<FirstRunDialog*>(modal));
            modal->reject();
        });
        QVERIFY(!require_first_run_acceptance(*db));
        QCOMPARE(dialogs->get().shown.size(), 1);
        const ShownBox box = dialogs->get().shown.front();
        QCOMPARE(box.kind, u"information"_s);
        QCOMPARE(box.title, u"Quillpost"_s);
        QCOMPARE(box.text, u"Для использования приложения необходимо принять документы."_s);
        QVERIFY(db->setting(u"legal_acceptance"_s).is_null());
    }

    // A store that refuses the acceptance leaves the dialog open with the reason instead of ending the program,
    // and the same OK goes on once the store takes it.
    void refused_acceptance_keeps_the_dialog_open()
    {
        db->execute(u"CREATE TRIGGER refuse_acceptance BEFORE INSERT ON settings WHEN NEW.key = 'legal_acceptance' "
                    u"BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"_s);
        FirstRunDialog dialog(*db);
        dialog.show();
        for (QCheckBox* box : dialog.confirmations)
            box->setChecked(true);
        dialog.ok->click();

        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(dialogs->get().shown.size(), 1);
        const ShownBox box = dialogs->get().shown.front();
        QCOMPARE(box.kind, u"critical"_s);
        QVERIFY2(box.text.contains(u"database or disk is full"_s), qPrintable(box.text));
        QVERIFY(db->setting(u"legal_acceptance"_s).is_null());

        db->execute(u"DROP TRIGGER refuse_acceptance"_s);
        dialog.ok->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QCOMPARE(json_to_qstring(db->setting(u"legal_acceptance"_s)["version"]), LEGAL_DOCUMENT_VERSION.toString());
        QCOMPARE(dialogs->get().shown.size(), 1);
    }

    void documents_viewer_shows_every_document()
    {
        LegalDocumentsDialog dialog;
        QCOMPARE(dialog.windowTitle(), u"Правовые документы Quillpost"_s);
        QCOMPARE(dialog.size(), QSize(760, 620));
        QCOMPARE(dialog.tabs->count(), 4);
        QCOMPARE(dialog.tabs->currentIndex(), 0);
        const QStringList titles{u"EULA"_s, u"Конфиденциальность"_s, u"Допустимое использование"_s,
                                 u"Сторонние компоненты"_s};
        const QStringList files{u"eula.txt"_s, u"privacy.txt"_s, u"acceptable_use.txt"_s, u"THIRD_PARTY_NOTICES.md"_s};
        for (int index = 0; index < 4; ++index) {
            QCOMPARE(dialog.tabs->tabText(index), titles[index]);
            const QString text = file_text(files[index]);
            QVERIFY2(!text.isEmpty(), qPrintable(files[index]));
            QCOMPARE(legal_text(files[index]), text);
            auto* view = qobject_cast<QTextBrowser*>(dialog.tabs->widget(index));
            QVERIFY(view);
            QVERIFY(view->isReadOnly());
            // Shown as plain text, so the documents are written as such: a Markdown mark or a line broken
            // mid-sentence would reach the reader as it stands.
            QCOMPARE(view->toPlainText(), text);
            QCOMPARE(layout_faults(view->toPlainText()), QStringList());
        }
        QVERIFY(dialog.notice->text().contains(RIGHTS_HOLDER.toString()));
        QVERIFY(dialog.notice->text().contains(PRODUCT_SITE_URL.toString()));
        QCOMPARE(dialog.buttons->standardButtons(), QDialogButtonBox::Close);
    }

    void missing_document_is_a_message_in_its_tab()
    {
        const QString missing = dir->filePath(u"legal/eula.txt"_s);
        std::unique_ptr<QTextBrowser> view(legal_document_view(missing));
        QVERIFY(view->toPlainText().contains(u"«eula.txt» не найден"_s));
        QVERIFY(view->toPlainText().contains(QDir::toNativeSeparators(missing)));
        try {
            legal_text(u"no-such-document.txt"_s);
            QFAIL("a missing document was read");
        } catch (const FileSystemError& error) {
            QVERIFY(error.text().contains(u"no-such-document.txt"_s));
        }
    }

    void tool_bar_opens_the_viewer_any_number_of_times()
    {
        MainWindow window(*db);
        QAction* action = nullptr;
        for (QAction* candidate : window.tool_bar->actions())
            if (candidate->text() == u"Правовые документы"_s)
                action = candidate;
        QVERIFY(action);
        for (int round = 0; round < 2; ++round) {
            bool seen = false;
            when_modal([&seen, &window](QDialog* modal) {
                auto* dialog = qobject_cast<LegalDocumentsDialog*>(modal);
                QVERIFY(dialog);
                QCOMPARE(dialog->parentWidget(), &window);
                QCOMPARE(dialog->tabs->currentIndex(), 0);
                seen = true;
                dialog->buttons->button(QDialogButtonBox::Close)->click();
            });
            action->trigger();
            QVERIFY(seen);
        }
    }
};

QTEST_MAIN(TestLegalDialog)
#include "test_legal_dialog.moc"
