#include "ui/main_window.h"

#include "core/auth/account_tokens.h"
#include "core/auth/credential_service.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "ui/dialogs.h"
#include "ui/field_line.h"
#include "ui/queue_model.h"
#include "ui/style.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

template <typename Method>
QPushButton* button(const QString& text, MainWindow* window, Method method)
{
    auto* push = new QPushButton(text);
    QObject::connect(push, &QPushButton::clicked, window, method);
    return push;
}

// The lists and editors that may give up height, so that the window and every control of it fit a
// 1366 × 768 screen with a task bar; Qt's own minimum for a scroll area is twice this.
constexpr int COMPACT_HEIGHT = 44;

QWidget* pane(const QMargins& margins)
{
    auto* widget = new QWidget;
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margins);
    return widget;
}

} // namespace

std::optional<QSize> first_window_size(QSize wanted, QSize minimum, QSize available)
{
    if (minimum.width() > available.width() || minimum.height() > available.height())
        return std::nullopt;
    return wanted.boundedTo(available).expandedTo(minimum);
}

MainWindow::MainWindow(Database& db)
    : QMainWindow(nullptr), db(db), campaigns(std::make_unique<CampaignService>(db)),
      credentials(std::make_unique<CredentialService>()), accounts(std::make_unique<AccountService>(db)),
      tokens(std::make_unique<AccountTokens>())
{
    _migrate_legacy_account();
    stop_set = StopList(db).snapshot();
    setWindowTitle(u"Quillpost — индивидуальная рассылка"_s);
    setMinimumSize(MINIMUM_SIZE);
    _build();
    _fit_to_screen();
    refresh_sender();
    restore_campaign();
}

MainWindow::~MainWindow()
{
    // ~QThread aborts the process on a thread that still runs: a worker that did not stop in time
    // at close is left to the end of the process instead, with the store it writes to.
    if (worker && worker->isRunning()) {
        (void)worker.release();
        (void)campaigns.release();
    }
}

void MainWindow::_build()
{
    _build_tool_bar();

    auto* central = new QWidget;
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(18, 14, 18, 14);
    root->setSpacing(12);

    auto* sender_box = new QGroupBox(u"Отправитель"_s);
    auto* sender_row = new QHBoxLayout(sender_box);
    sender = new QLabel;
    smtp_state = new QLabel(u"● Не проверено"_s);
    smtp_state->setStyleSheet(u"color:#7b8794"_s);
    sender_row->addWidget(sender, 1);
    sender_row->addWidget(smtp_state);
    sender_row->addWidget(button(u"Настройки почты"_s, this, &MainWindow::open_settings));
    root->addWidget(sender_box);

    auto* vertical = new QSplitter(Qt::Vertical);
    vertical->addWidget(_build_composer());
    vertical->addWidget(_build_queue());
    vertical->setSizes({470, 300});
    root->addWidget(vertical, 1);
    root->addLayout(_build_action_row());
    setCentralWidget(central);

    statusBar()->showMessage(u"Готово"_s);
    setStyleSheet(STYLE_SHEET);
}

void MainWindow::_build_tool_bar()
{
    tool_bar = addToolBar(u"Шаблоны"_s);
    tool_bar->setMovable(false);
    tool_bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
    const auto add = [this](const QString& text, void (MainWindow::*method)()) {
        auto* action = new QAction(text, this);
        connect(action, &QAction::triggered, this, method);
        tool_bar->addAction(action);
    };
    add(u"Сохранить шаблон"_s, &MainWindow::save_template);
    add(u"Открыть шаблон"_s, &MainWindow::open_template);
    add(u"Переименовать шаблон"_s, &MainWindow::rename_template);
    add(u"Удалить шаблон"_s, &MainWindow::delete_template);
    add(u"Правовые документы"_s, &MainWindow::show_legal_documents);
    add(u"Проверить обновления"_s, &MainWindow::check_updates);
    add(u"Журнал"_s, &MainWindow::show_history);
    add(u"Экспорт результата"_s, &MainWindow::export_result);
    add(u"Рассылки"_s, &MainWindow::show_campaigns);
    add(u"Стоп-лист"_s, &MainWindow::show_stop_list);
}

QWidget* MainWindow::_build_composer()
{
    auto* left = pane({0, 0, 8, 0});
    auto* left_layout = static_cast<QVBoxLayout*>(left->layout());
    left_layout->addWidget(new QLabel(u"Тема письма"_s));
    subject = new QLineEdit;
    subject->setPlaceholderText(u"Введите тему"_s);
    left_layout->addWidget(subject);
    auto* count_row = new QHBoxLayout;
    count_row->addWidget(new QLabel(u"Получатели"_s));
    count_row->addStretch();
    rec_count = new QLabel(u"0 корректных"_s);
    count_row->addWidget(rec_count);
    auto* stop_list_link = new QPushButton(u"Стоп-лист…"_s);
    stop_list_link->setFlat(true);
    stop_list_link->setCursor(Qt::PointingHandCursor);
    connect(stop_list_link, &QPushButton::clicked, this, &MainWindow::show_stop_list);
    count_row->addWidget(stop_list_link);
    left_layout->addLayout(count_row);
    recipient_input = new QPlainTextEdit;
    recipient_input->setPlaceholderText(u"ivan.petrov@example.com — по одному на строку или через запятую"_s);
    connect(recipient_input, &QPlainTextEdit::textChanged, this, &MainWindow::parse_recipients);
    left_layout->addWidget(recipient_input, 1);
    auto* import_row = new QHBoxLayout;
    import_row->addWidget(button(u"Импорт TXT / CSV / XLSX"_s, this, &MainWindow::import_recipients));
    import_row->addWidget(button(u"Нормализовать"_s, this, &MainWindow::normalize));
    invalid_label = new QLabel;
    invalid_label->setStyleSheet(u"color:#b42318"_s);
    import_row->addWidget(invalid_label, 1);
    left_layout->addLayout(import_row);

    auto* right = pane({8, 0, 0, 0});
    auto* right_layout = static_cast<QVBoxLayout*>(right->layout());
    auto* editor_row = new QHBoxLayout;
    editor_row->addWidget(new QLabel(u"Редактор письма"_s));
    editor_row->addStretch();
    html_mode = new QCheckBox(u"HTML"_s);
    connect(html_mode, &QCheckBox::toggled, this, &MainWindow::mode_changed);
    editor_row->addWidget(html_mode);
    right_layout->addLayout(editor_row);
    format_bar = new QWidget;
    auto* format_row = new QHBoxLayout(format_bar);
    format_row->setContentsMargins(0, 0, 0, 0);
    format_row->addWidget(button(u"Жирный"_s, this, &MainWindow::bold));
    format_row->addWidget(button(u"Курсив"_s, this, &MainWindow::italic));
    format_row->addWidget(button(u"Ссылка"_s, this, &MainWindow::link));
    format_row->addWidget(button(u"Список"_s, this, &MainWindow::list_html));
    format_row->addStretch();
    format_bar->hide();
    right_layout->addWidget(format_bar);
    body = new QTextEdit;
    body->setMinimumHeight(COMPACT_HEIGHT);
    body->setPlaceholderText(
        u"Введите текст письма. Переменные: {name}, {first_name}, {last_name}, {company}, {email}"_s);
    right_layout->addWidget(body, 1);
    _add_format_shortcuts();
    field_line = new FieldLine;
    connect(field_line, &FieldLine::chosen, this, &MainWindow::insert_field);
    right_layout->addWidget(field_line);
    _show_fields();
    field_target = body;
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (now == subject || now == body)
            field_target = now;
    });
    auto* fallback_row = new QHBoxLayout;
    fallback_row->addWidget(new QLabel(u"Fallback для {name}:"_s));
    fallback_name = new QLineEdit;
    fallback_name->setPlaceholderText(u"например, коллега"_s);
    fallback_row->addWidget(fallback_name, 1);
    // On the same row: the composer has no height to spare on a laptop screen.
    unsubscribe = new QCheckBox(u"Добавить отписку"_s);
    unsubscribe->setToolTip(u"Заголовок List-Unsubscribe в каждом письме и строка {unsubscribe} в тексте"_s);
    unsubscribe_url = new QLineEdit;
    unsubscribe_url->setPlaceholderText(u"https://…?email={email} — необязательно"_s);
    unsubscribe_url->setToolTip(u"Адрес страницы отписки; {email} заменяется адресом получателя"_s);
    fallback_row->addWidget(unsubscribe);
    fallback_row->addWidget(unsubscribe_url, 2);
    right_layout->addLayout(fallback_row);
    auto* attach_row = new QHBoxLayout;
    attach_row->addWidget(button(u"Прикрепить файлы"_s, this, &MainWindow::add_attachments));
    attach_row->addWidget(button(u"Удалить выбранное"_s, this, &MainWindow::remove_attachment));
    attach_row->addStretch();
    att_size = new QLabel(u"0 Б"_s);
    attach_row->addWidget(att_size);
    right_layout->addLayout(attach_row);
    att_list = new QListWidget;
    att_list->setMaximumHeight(80);
    att_list->setMinimumHeight(COMPACT_HEIGHT);
    right_layout->addWidget(att_list);
    right_layout->addWidget(button(u"Проверка перед отправкой"_s, this, &MainWindow::preview));

    auto* horizontal = new QSplitter(Qt::Horizontal);
    horizontal->addWidget(left);
    horizontal->addWidget(right);
    horizontal->setSizes({510, 650});
    return horizontal;
}

QWidget* MainWindow::_build_queue()
{
    auto* box = new QGroupBox(u"Очередь и статистика"_s);
    auto* layout = new QVBoxLayout(box);
    auto* stats_row = new QHBoxLayout;
    total = new QLabel(u"Всего: 0"_s);
    pending = new QLabel(u"Ожидает: 0"_s);
    sent = new QLabel(u"Отправлено: 0"_s);
    errors = new QLabel(u"Ошибок: 0"_s);
    started = new QLabel(u"Начало: —"_s);
    last_sent = new QLabel(u"Последняя отправка: —"_s);
    for (QLabel* label : {total, pending, sent, errors, started, last_sent})
        stats_row->addWidget(label);
    stats_row->addStretch();
    layout->addLayout(stats_row);
    progress = new QProgressBar;
    progress->setFormat(u"%p% — %v из %m"_s);
    layout->addWidget(progress);
    // A view on a model of our own: a hundred thousand recipients as table items would take
    // seconds to fill and hundreds of megabytes.
    queue = new QueueModel(this);
    table = new QTableView;
    table->setModel(queue);
    table->setMinimumHeight(COMPACT_HEIGHT);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The middle columns keep the header's interactive mode, but start wide enough for their longest
    // texts: a sending time with its offset and the longest status label.
    const QFontMetrics metrics = table->fontMetrics();
    table->setColumnWidth(2, metrics.horizontalAdvance(u"Отправляется"_s) + 24);
    table->setColumnWidth(3, metrics.horizontalAdvance(u"2026-12-31T23:59:59+14:00"_s) + 24);
    layout->addWidget(table);
    return box;
}

QLayout* MainWindow::_build_action_row()
{
    auto* row = new QHBoxLayout;
    test_btn = button(u"Отправить тестовое письмо себе"_s, this, &MainWindow::send_test);
    start_btn = button(u"Начать рассылку"_s, this, &MainWindow::start_campaign);
    start_btn->setObjectName(u"primary"_s);
    pause_btn = button(u"Пауза"_s, this, &MainWindow::pause);
    resume_btn = button(u"Продолжить"_s, this, &MainWindow::resume);
    stop_btn = button(u"Остановить"_s, this, &MainWindow::stop);
    retry_btn = button(u"Повторить ошибки"_s, this, &MainWindow::retry_errors);
    row->addWidget(test_btn);
    row->addWidget(button(u"Рассылки…"_s, this, &MainWindow::show_campaigns));
    row->addStretch();
    for (QPushButton* push : {start_btn, pause_btn, resume_btn, stop_btn, retry_btn})
        row->addWidget(push);
    return row;
}

void MainWindow::_fit_to_screen()
{
    const QScreen* display = screen();
    if (!display) {
        resize(FIRST_SIZE);
        return;
    }
    const QRect area = display->availableGeometry();
    const std::optional<QSize> size = first_window_size(FIRST_SIZE, MINIMUM_SIZE, area.size() - FRAME_RESERVE);
    if (!size) {
        resize(MINIMUM_SIZE);
        setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    resize(*size);
    // Where the system would place a new window, a shrunk one could still reach below the screen's edge.
    const QSize frame = *size + FRAME_RESERVE;
    move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (worker && worker->isRunning()) {
        if (!Dialogs::current().question(this, u"Выход"_s, u"Рассылка сейчас выполняется. Остановить и выйти?"_s)) {
            event->ignore();
            return;
        }
        worker->stop();
        worker->wait(QDeadlineTimer(5000));
        // A refresh token the provider rotated during the run would go with the window.
        _guard(u"Ошибка"_s, [this] {
            _keep_newest_token();
        });
    }
    event->accept();
}

} // namespace quillpost
