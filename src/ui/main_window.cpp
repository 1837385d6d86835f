#include "ui/main_window.h"

#include "core/auth/account_tokens.h"
#include "core/auth/credential_service.h"
#include "core/sending/queue_worker.h"
#include "core/store/account_service.h"
#include "core/store/campaign_service.h"
#include "core/store/db.h"
#include "core/text/json.h"
#include "ui/dialogs.h"
#include "ui/fallback_table.h"
#include "ui/field_line.h"
#include "ui/queue_model.h"
#include "ui/style.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QStringListModel>
#include <QTableView>
#include <QTextEdit>
#include <QTimeEdit>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <exception>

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
      clock(std::make_shared<Clock>()), tokens(std::make_unique<AccountTokens>())
{
    _migrate_legacy_account();
    stop_set = StopList(db).snapshot();
    setWindowTitle(u"Quillpost — индивидуальная рассылка"_s);
    setMinimumSize(MINIMUM_SIZE);
    _build();
    // The first start opens in the built frame; every later one as the user left it.
    if (!_restore_layout())
        _fit_to_screen();
    refresh_sender();
    restore_campaign();
    // Bounces and replies arrive while the program runs: their mailbox is read now and then by itself,
    // the first time a minute after the start, so that the start itself stays quick.
    answer_watch = new QTimer(this);
    answer_watch->setInterval(std::chrono::duration_cast<std::chrono::milliseconds>(WATCH_EVERY));
    connect(answer_watch, &QTimer::timeout, this, &MainWindow::watch_answers);
    answer_watch->start();
    QTimer::singleShot(std::chrono::minutes(1), this, &MainWindow::watch_answers);
    show_schedule();
    schedule_timer = new QTimer(this);
    schedule_timer->setInterval(SCHEDULE_TICK);
    connect(schedule_timer, &QTimer::timeout, this, &MainWindow::keep_schedule);
    schedule_timer->start();
    // A start that fell while the program was off is due at once, not a tick later.
    QTimer::singleShot(0, this, &MainWindow::keep_schedule);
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
    ledger = new QLabel;
    ledger->setStyleSheet(u"color:#52606d"_s);
    sender_row->addWidget(sender, 1);
    sender_row->addWidget(ledger);
    sender_row->addWidget(smtp_state);
    // Beside the account rather than the test letter's button: that row has no width to spare on a laptop.
    delivery_btn = button(u"Проверить доставку"_s, this, &MainWindow::check_delivery);
    delivery_btn->setToolTip(u"Найти отправленное тестовое письмо в вашем ящике: во «Входящих» оно или в спаме, "
                             u"прошло ли проверки SPF, DKIM и DMARC и есть ли у домена нужные записи"_s);
    delivery_btn->setEnabled(false);
    sender_row->addWidget(delivery_btn);
    sender_row->addWidget(button(u"Настройки почты"_s, this, &MainWindow::open_settings));
    root->addWidget(sender_box);

    vertical_split = new QSplitter(Qt::Vertical);
    // On a short screen the user may give the queue room: the letter then scrolls instead of refusing
    // to shrink below what its controls need.
    auto* letter = new QScrollArea;
    letter->setWidget(_build_composer());
    letter->setWidgetResizable(true);
    letter->setFrameShape(QFrame::NoFrame);
    vertical_split->addWidget(letter);
    vertical_split->addWidget(_build_queue());
    vertical_split->setSizes({470, 300});
    // Neither the letter nor the queue may be dragged out of sight: a pane pushed to nothing looks lost.
    vertical_split->setChildrenCollapsible(false);
    root->addWidget(vertical_split, 1);
    root->addLayout(_build_action_row());
    setCentralWidget(central);

    statusBar()->showMessage(u"Готово"_s);
    setStyleSheet(STYLE_SHEET);
    // The middle columns keep the header's interactive mode, but start wide enough for their longest
    // texts: a sending time with its offset, the longest status label and the longest answer. They are
    // measured in the font the style sheet gives the table, which it has only from here on.
    table->ensurePolished();
    const QFontMetrics metrics = table->fontMetrics();
    table->setColumnWidth(2, metrics.horizontalAdvance(u"Отправляется"_s) + 24);
    table->setColumnWidth(3, metrics.horizontalAdvance(u"2026-12-31T23:59:59+14:00"_s) + 24);
    table->setColumnWidth(5, metrics.horizontalAdvance(answer_label(u"delayed"_s)) + 24);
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
    add(u"Справка"_s, &MainWindow::show_guide);
    tool_bar->actions().constLast()->setShortcut(QKeySequence::HelpContents);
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
    invalid_label->setCursor(Qt::PointingHandCursor);
    invalid_label->setToolTip(u"Показать некорректные строки"_s);
    QFont underlined = invalid_label->font();
    underlined.setUnderline(true);
    invalid_label->setFont(underlined);
    invalid_label->installEventFilter(this);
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
    // Beside the unsubscribe offer, the days and hours in a menu of their own: the composer has no height
    // to spare, and a row of them would widen the window past a laptop's screen.
    window_only = new QCheckBox(u"Только в часы:"_s);
    window_only->setToolTip(u"Вне выбранных дней и часов (местное время) рассылка ждёт и продолжается, когда "
                            u"они наступят"_s);
    fallback_row->addWidget(window_only);
    window_button = new QToolButton;
    window_button->setPopupMode(QToolButton::InstantPopup);
    auto* window_menu = new QMenu(window_button);
    auto* window_panel = new QWidget;
    auto* panel_layout = new QHBoxLayout(window_panel);
    panel_layout->setContentsMargins(6, 4, 6, 4);
    for (const QString& day : {u"Пн"_s, u"Вт"_s, u"Ср"_s, u"Чт"_s, u"Пт"_s, u"Сб"_s, u"Вс"_s}) {
        auto* box = new QCheckBox(day);
        box->setChecked(window_days.size() < 5);
        panel_layout->addWidget(box);
        window_days.append(box);
    }
    window_start = new QTimeEdit(QTime(9, 0));
    window_end = new QTimeEdit(QTime(18, 0));
    window_start->setToolTip(u"Начало отправки"_s);
    window_end->setToolTip(u"Конец отправки"_s);
    panel_layout->addWidget(new QLabel(u"с"_s));
    panel_layout->addWidget(window_start);
    panel_layout->addWidget(new QLabel(u"до"_s));
    panel_layout->addWidget(window_end);
    auto* panel_action = new QWidgetAction(window_menu);
    panel_action->setDefaultWidget(window_panel);
    window_menu->addAction(panel_action);
    window_button->setMenu(window_menu);
    fallback_row->addWidget(window_button);
    const auto show_window = [this] {
        SendingWindow shown;
        for (qsizetype day = 0; day < window_days.size(); ++day)
            if (window_days[day]->isChecked())
                shown.days |= 1 << day;
        shown.start_minute = window_start->time().hour() * 60 + window_start->time().minute();
        shown.end_minute = window_end->time().hour() * 60 + window_end->time().minute();
        // The button names the window briefly; the whole of it is in its hint.
        window_button->setText(shown.days ? u"%1–%2"_s.arg(window_start->time().toString(u"HH:mm"_s),
                                                           window_end->time().toString(u"HH:mm"_s))
                                          : u"нет дней"_s);
        window_button->setToolTip(u"Дни недели и часы отправки: "_s +
                                  (shown.days ? window_text(shown) : u"дни не выбраны"_s));
    };
    for (QTimeEdit* edit : {window_start, window_end}) {
        edit->setDisplayFormat(u"HH:mm"_s);
        connect(edit, &QTimeEdit::timeChanged, this, show_window);
    }
    for (QCheckBox* box : window_days)
        connect(box, &QCheckBox::toggled, this, show_window);
    show_window();
    right_layout->addLayout(fallback_row);
    auto* attach_row = new QHBoxLayout;
    attach_row->addWidget(button(u"Прикрепить файлы"_s, this, &MainWindow::add_attachments));
    attach_row->addWidget(button(u"Удалить выбранное"_s, this, &MainWindow::remove_attachment));
    attach_row->addStretch();
    att_size = new QLabel(u"0 Б"_s);
    attach_row->addWidget(att_size);
    right_layout->addLayout(attach_row);
    // The fallbacks share the attachment list's height rather than take the editor's: at 1366 × 768 the
    // editor has none to spare.
    auto* lists_row = new QHBoxLayout;
    fallback_table = new FallbackTable;
    fallback_table->setMaximumHeight(80);
    fallback_table->setMinimumHeight(COMPACT_HEIGHT);
    lists_row->addWidget(fallback_table, 1);
    connect(subject, &QLineEdit::textChanged, this, &MainWindow::_show_fallbacks);
    connect(body, &QTextEdit::textChanged, this, &MainWindow::_show_fallbacks);
    att_list = new QListWidget;
    att_list->setMaximumHeight(80);
    att_list->setMinimumHeight(COMPACT_HEIGHT);
    lists_row->addWidget(att_list, 1);
    right_layout->addLayout(lists_row);
    right_layout->addWidget(button(u"Проверка перед отправкой"_s, this, &MainWindow::preview));

    horizontal_split = new QSplitter(Qt::Horizontal);
    horizontal_split->addWidget(left);
    horizontal_split->addWidget(right);
    horizontal_split->setSizes({510, 650});
    horizontal_split->setChildrenCollapsible(false);
    return horizontal_split;
}

QWidget* MainWindow::_build_queue()
{
    auto* box = new QGroupBox(u"Очередь и статистика"_s);
    auto* layout = new QVBoxLayout(box);
    restored_panel = new QFrame;
    restored_panel->setObjectName(u"restored"_s);
    restored_panel->setStyleSheet(
        u"QFrame#restored { background: #fff6e5; border: 1px solid #f0b849; border-radius: 6px; }"_s);
    // One line, so that the queue below it keeps what little height a laptop screen leaves it.
    auto* restored_layout = new QHBoxLayout(restored_panel);
    restored_layout->setContentsMargins(10, 5, 10, 5);
    auto* restored_title = new QLabel(u"Незавершённая рассылка:"_s);
    restored_title->setStyleSheet(u"font-weight: 600"_s);
    restored_text = new QLabel;
    restored_text->setWordWrap(true);
    restored_text->setTextFormat(Qt::PlainText);
    restored_layout->addWidget(restored_title);
    restored_layout->addWidget(restored_text, 1);
    restored_panel->hide();
    layout->addWidget(restored_panel);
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
    // Beside the figures rather than under them: on a small screen the queue has no line to spare.
    waiting_label = new QLabel;
    waiting_label->setStyleSheet(u"color:#b45309;font-weight:600"_s);
    waiting_label->hide();
    stats_row->addWidget(waiting_label);
    layout->addLayout(stats_row);
    progress = new QProgressBar;
    progress->setFormat(u"%p% — %v из %m"_s);
    // What is done with a campaign once its letters are out sits beside its progress, so that the row of
    // the sending commands stays within a laptop screen's width.
    retry_btn = button(u"Повторить ошибки"_s, this, &MainWindow::retry_errors);
    answers_btn = button(u"Проверить ответы"_s, this, &MainWindow::check_answers);
    answers_btn->setToolTip(u"Найти в почтовом ящике недоставленные письма, автоответы, просьбы отписаться и ответы"_s);
    auto* campaigns_btn = button(u"Рассылки…"_s, this, &MainWindow::show_campaigns);
    for (QPushButton* push : {retry_btn, answers_btn, campaigns_btn})
        push->setObjectName(u"compact"_s); // no taller than the progress bar beside them
    auto* progress_row = new QHBoxLayout;
    progress_row->addWidget(progress, 1);
    progress_row->addWidget(_build_schedule_row(), 3);
    progress_row->addWidget(retry_btn);
    progress_row->addWidget(answers_btn);
    progress_row->addWidget(campaigns_btn);
    layout->addLayout(progress_row);
    // A view on a model of our own: a hundred thousand recipients as table items would take
    // seconds to fill and hundreds of megabytes.
    queue = new QueueModel(this);
    table = new QTableView;
    table->setModel(queue);
    table->setMinimumHeight(COMPACT_HEIGHT);
    table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table->horizontalHeader()->setSectionResizeMode(4, QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Only the user's own scrolling triggers an action: the window's scrollTo sets the value alone.
    connect(table->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] {
        scrolled_at = follow_clock();
    });
    layout->addWidget(table);
    return box;
}

QLayout* MainWindow::_build_action_row()
{
    auto* row = new QHBoxLayout;
    test_btn = button(u"Отправить тестовое письмо себе"_s, this, &MainWindow::send_test);
    start_btn = button(u"Начать рассылку"_s, this, &MainWindow::start_campaign);
    start_btn->setObjectName(u"primary"_s);
    start_at_btn = button(u"Начать в…"_s, this, &MainWindow::start_campaign_at);
    pause_btn = button(u"Пауза"_s, this, &MainWindow::pause);
    resume_btn = button(u"Продолжить"_s, this, &MainWindow::resume);
    stop_btn = button(u"Остановить"_s, this, &MainWindow::stop);
    row->addWidget(test_btn);
    row->addWidget(new QLabel(u"с данными:"_s));
    test_data = new QComboBox;
    // Lists run to many thousands: the box must neither measure every address nor lay out every row.
    test_data->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    test_data->setMinimumContentsLength(16);
    test_data->setToolTip(u"Чьими данными заполнить тестовое письмо; оно всё равно уйдёт только на ваш адрес"_s);
    test_choices = new QStringListModel(this);
    test_data->setModel(test_choices);
    if (auto* rows = qobject_cast<QListView*>(test_data->view()))
        rows->setUniformItemSizes(true);
    _show_test_choices();
    row->addWidget(test_data);
    row->addStretch();
    for (QPushButton* push : {start_btn, start_at_btn, pause_btn, resume_btn, stop_btn})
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
    // The first look gives the letter all the room its controls need, and the queue the rest.
    centralWidget()->layout()->activate();
    const QList<int> split = vertical_split->sizes();
    const int total = split.value(0) + split.value(1);
    const int letter = qobject_cast<QScrollArea*>(vertical_split->widget(0))->widget()->minimumSizeHint().height();
    if (total > 0 && letter < total)
        vertical_split->setSizes({std::max(letter, total * 470 / 770), total - std::max(letter, total * 470 / 770)});
    // Where the system would place a new window, a shrunk one could still reach below the screen's edge.
    const QSize frame = *size + FRAME_RESERVE;
    move(area.x() + (area.width() - frame.width()) / 2, area.y() + (area.height() - frame.height()) / 2);
}

bool reachable_on(const QRect& window, const QList<QRect>& screens)
{
    // Enough of the title bar and the frame to take hold of and drag back.
    constexpr int HOLD = 100;
    return std::any_of(screens.begin(), screens.end(), [&](const QRect& screen) {
        const QRect part = screen.intersected(window);
        return part.width() >= std::min(HOLD, window.width()) && part.height() >= std::min(HOLD, window.height());
    });
}

namespace {

Json base64_of(const QByteArray& bytes)
{
    return json_string(QString::fromLatin1(bytes.toBase64()));
}

QByteArray from_base64(const Json& value)
{
    return value.is_string() ? QByteArray::fromBase64(json_to_qstring(value).toLatin1()) : QByteArray();
}

} // namespace

void MainWindow::save_layout()
{
    const QRect normal = normalGeometry();
    Json layout = Json::object();
    layout["geometry"] = base64_of(saveGeometry());
    // Kept apart from Qt's own record, which puts any place back on some screen however far it lay.
    layout["normal"] = {normal.x(), normal.y(), normal.width(), normal.height()};
    layout["vertical"] = base64_of(vertical_split->saveState());
    layout["horizontal"] = base64_of(horizontal_split->saveState());
    db.set_setting(LAYOUT_KEY.toString(), layout);
}

bool MainWindow::_restore_layout()
{
    Json layout;
    try {
        layout = db.setting(LAYOUT_KEY.toString());
    } catch (const std::exception&) {
        return false; // a damaged record is a first start, not a reason to refuse the window
    }
    if (!layout.is_object())
        return false;
    // The splitters hold proportions inside the window and fit whatever size it opens at.
    vertical_split->restoreState(from_base64(layout.value("vertical", Json())));
    horizontal_split->restoreState(from_base64(layout.value("horizontal", Json())));
    const Json normal = layout.value("normal", Json());
    if (!normal.is_array() || normal.size() != 4 || !std::all_of(normal.begin(), normal.end(), [](const Json& value) {
            return value.is_number_integer();
        }))
        return false;
    const QRect place(normal[0].get<int>(), normal[1].get<int>(), normal[2].get<int>(), normal[3].get<int>());
    QList<QRect> screens;
    for (const QScreen* each : QGuiApplication::screens())
        screens.append(each->availableGeometry());
    // A screen unplugged since, or a laptop away from its desk: the window opens as at the first start.
    if (!reachable_on(place, screens))
        return false;
    return restoreGeometry(from_base64(layout.value("geometry", Json())));
}

bool MainWindow::leave()
{
    leaving = true;
    if (close())
        return true;
    leaving = false;
    return false;
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    // A run that waits for hours keeps the schedule only while the program runs: the window steps
    // aside to the tray. A close of the hidden window (the tray's "Выход") ends the program as before.
    if (const QString waiting = hide_to_tray_while_waiting && isVisible() && !leaving ? _tray_text() : QString();
        !waiting.isEmpty()) {
        event->ignore();
        hide();
        if (!told_about_tray) {
            told_about_tray = true;
            Q_EMIT hidden_to_tray(waiting);
        }
        return;
    }
    if (worker && worker->isRunning()) {
        if (!Dialogs::current().question(this, u"Выход"_s, u"Рассылка сейчас выполняется. Остановить и выйти?"_s)) {
            event->ignore();
            return;
        }
        // A run that only waits keeps its place on the schedule for the next start; any other stops.
        // The wait may have ended a moment ago and the run be sending again: one that does not give way
        // at once is stopped, so that the program never ends in the middle of a letter.
        bool ended = false;
        if (run_waits_until && !worker->paused()) {
            worker->give_way();
            ended = worker->wait(QDeadlineTimer(2000));
        }
        if (!ended) {
            worker->stop();
            worker->wait(QDeadlineTimer(5000));
        }
        // A refresh token the provider rotated during the run would go with the window.
        _guard(u"Ошибка"_s, [this] {
            _keep_newest_token();
        });
    }
    // A window never shown has no place of its own to keep.
    if (isVisible()) {
        try {
            save_layout();
        } catch (const std::exception&) {
            // A store that cannot keep the layout must not keep the window from closing; the next start opens
            // as the first one did.
        }
    }
    closing = true; // the run stopped for the end of the program must not let the next one start
    event->accept();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == invalid_label && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        show_invalid();
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

} // namespace quillpost
