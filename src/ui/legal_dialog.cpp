#include "ui/legal_dialog.h"

#include "core/config.h"
#include "core/platform/paths.h"
#include "core/store/db.h"
#include "core/text/error.h"
#include "core/text/json.h"
#include "ui/dialogs.h"
#include "ui/style.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const std::array<LegalDocument, 4> DOCUMENTS = {{
    {u"EULA", u"eula.txt"},
    {u"Конфиденциальность", u"privacy.txt"},
    {u"Допустимое использование", u"acceptable_use.txt"},
    {u"Сторонние компоненты", u"THIRD_PARTY_NOTICES.md"},
}};

namespace {

// The notices of third-party components are shown but not accepted, so they carry no id.
const std::array<QStringView, 3> ACCEPTED_DOCUMENT_IDS = {u"quillpost-eula", u"quillpost-privacy",
                                                          u"quillpost-acceptable-use"};

QString read_document(const QString& path)
{
    const QString name = QFileInfo(path).fileName();
    const QString where = QDir::toNativeSeparators(path);
    if (!QFileInfo(path).isFile())
        throw FileSystemError(u"Документ «%1» не найден. Он должен лежать здесь: %2. "
                              u"Переустановите Quillpost, чтобы восстановить его."_s.arg(name, where));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(u"Документ «%1» не удалось прочитать: нет доступа к файлу %2."_s.arg(name, where));
    return QString::fromUtf8(file.readAll());
}

QTabWidget* document_tabs()
{
    auto* tabs = new QTabWidget;
    for (const LegalDocument& document : DOCUMENTS)
        tabs->addTab(legal_document_view(resource_path(u"legal/"_s + document.file)), document.title.toString());
    return tabs;
}

} // namespace

QString legal_text(const QString& name)
{
    return read_document(resource_path(u"legal/"_s + name));
}

QTextBrowser* legal_document_view(const QString& path)
{
    auto* view = new QTextBrowser;
    view->setOpenLinks(false);
    try {
        view->setPlainText(read_document(path));
    } catch (const FileSystemError& error) {
        view->setPlainText(error.text());
    }
    return view;
}

QString utc_iso_text(std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    // Microseconds, as the stored form has them; finer clock ticks are cut off, not rounded.
    const auto whole = floor<seconds>(moment);
    const auto fraction = duration_cast<microseconds>(floor<microseconds>(moment) - whole).count();
    QString text =
        QDateTime::fromSecsSinceEpoch(whole.time_since_epoch().count(), Qt::UTC).toString(u"yyyy-MM-ddTHH:mm:ss"_s);
    if (fraction != 0)
        text += u'.' + QString::number(fraction).rightJustified(6, u'0');
    return text + u"+00:00"_s;
}

bool require_first_run_acceptance(Database& db)
{
    const Json stored = db.setting(u"legal_acceptance"_s, Json::object());
    if (stored.is_object() && stored.contains("version") &&
        json_to_qstring(stored["version"]) == LEGAL_DOCUMENT_VERSION)
        return true;
    FirstRunDialog dialog(db);
    if (dialog.exec() == QDialog::Accepted)
        return true;
    Dialogs::current().information(nullptr, APP_NAME.toString(),
                                   u"Для использования приложения необходимо принять документы."_s);
    return false;
}

FirstRunDialog::FirstRunDialog(Database& db, QWidget* parent) : QDialog(parent), db(db)
{
    setWindowTitle(u"Первый запуск Quillpost"_s);
    resize(780, 680);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(u"Выберите язык интерфейса / Choose interface language"_s));
    locale = new QComboBox;
    locale->addItem(u"Русский"_s, u"ru"_s);
    locale->addItem(u"English (интерфейс готовится; fallback: русский)"_s, u"en"_s);
    layout->addWidget(locale);
    tabs = document_tabs();
    layout->addWidget(tabs, 1);
    const QString texts[] = {
        u"Я прочитал(а) и принимаю EULA."_s,
        u"Я ознакомился(лась) с Уведомлением о конфиденциальности."_s,
        u"Я понимаю обязанность иметь законные основания для рассылки и обработки данных."_s,
    };
    for (std::size_t index = 0; index < confirmations.size(); ++index) {
        confirmations[index] = new QCheckBox(texts[index]);
        connect(confirmations[index], &QCheckBox::toggled, this, &FirstRunDialog::_sync);
        layout->addWidget(confirmations[index]);
    }
    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok = buttons->button(QDialogButtonBox::Ok);
    ok->setText(u"Продолжить"_s);
    ok->setObjectName(u"primary"_s);
    ok->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &FirstRunDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &FirstRunDialog::reject);
    layout->addWidget(buttons);
    // At start-up there is no main window whose style would reach this dialog. Set last, so that
    // the renamed OK button is styled as the primary one; the buttons were made with icons by then.
    if (!parent) {
        setStyleSheet(STYLE_SHEET);
        for (QAbstractButton* button : buttons->buttons())
            button->setIcon(QIcon());
    }
}

void FirstRunDialog::_sync()
{
    bool all = true;
    for (const QCheckBox* box : confirmations)
        all = all && box->isChecked();
    ok->setEnabled(all);
}

void FirstRunDialog::accept()
{
    const auto now = std::chrono::system_clock::now();
    Json ids = Json::array();
    for (QStringView id : ACCEPTED_DOCUMENT_IDS)
        ids.push_back(json_string(id.toString()));
    Json record = Json::object();
    record["document_ids"] = ids;
    record["version"] = json_string(LEGAL_DOCUMENT_VERSION.toString());
    record["accepted_at"] = json_string(utc_iso_text(now));
    record["locale"] = json_string(locale->currentData().toString());
    // No exception may leave a slot. A store that refuses the write (a full disk, a file made read-only)
    // leaves the dialog open with the reason, so the user may try again or cancel.
    try {
        db.set_setting(u"legal_acceptance"_s, record);
    } catch (const std::exception& error) {
        Dialogs::current().critical(this, u"Ошибка"_s, error_text(error));
        return;
    } catch (...) {
        Dialogs::current().critical(this, u"Ошибка"_s, u"Неизвестная ошибка."_s);
        return;
    }
    QDialog::accept();
}

LegalDocumentsDialog::LegalDocumentsDialog(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(u"Правовые документы Quillpost"_s);
    resize(760, 620);
    auto* layout = new QVBoxLayout(this);
    tabs = document_tabs();
    layout->addWidget(tabs);
    notice = new QLabel(u"© 2026 %1. Все права на Quillpost защищены. Сайт продукта: %2"_s.arg(
        RIGHTS_HOLDER.toString(), PRODUCT_SITE_URL.toString()));
    notice->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(notice);
    buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

} // namespace quillpost
