#pragma once

#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "core/sending/answer_check.h"
#include "core/store/campaign_schedule.h"
#include "core/sending/delivery_check.h"
#include "core/store/campaign_service.h"
#include "core/store/stop_list.h"
#include "core/text/recipient_list.h"
#include "ui/status_labels.h"

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QTimeEdit;
class QToolButton;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStringListModel;
class QTimer;
class QTableView;
class QTextDocument;
class QTextEdit;
class QTimer;
class QToolBar;

namespace quillpost {

class AccountService;
class AccountTokens;
class Clock;
class FallbackTable;
class FieldLine;
class QueueModel;
class CredentialService;
class DeliveryDialog;
class QueueWorker;
class SmtpService;

/// The size the window first opens at: `wanted` shrunk into `available` (the screen's free area less the
/// window's frame) but never below `minimum`; nothing when not even `minimum` fits, and the window opens
/// maximised instead.
std::optional<QSize> first_window_size(QSize wanted, QSize minimum, QSize available);

/// Whether a window at `window` could be reached on one of `screens`: a piece of it large enough to take
/// hold of lies on one of them.
bool reachable_on(const QRect& window, const QList<QRect>& screens);

/// The schedule's line for `campaign`: "«Тема» — начало 19.12 09:00" for a scheduled start, the wait's own
/// line ("«Тема» — Лимит ящика: продолжение в 14:10") for any other.
QString schedule_line(const WaitingCampaign& campaign, const QDateTime& now);
/// Whether a waiting campaign goes on by itself when its time comes: a scheduled start always (the user
/// chose the time), any other wait left from an earlier start only with the user's `consent`.
bool continues_by_itself(const WaitingCampaign& campaign, bool consent);
/// At start-up: the campaign the window starts hidden in the tray for (the earliest of `waiting` that goes
/// on by itself), or none when the window opens as usual.
std::optional<WaitingCampaign> tray_start_for(bool autostart_on, bool tray_available, bool consent,
                                              const std::vector<WaitingCampaign>& waiting);

/// What a failed IMAP exchange tells the user, after `lead`; with the advice to sign in again where a
/// provider's sign-in was refused.
QString imap_failure_text(const QString& lead, const ImapError& error, const SmtpLogin& login);

/// The application's one work surface.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(Database& db);
    ~MainWindow() override;
    Q_DISABLE_COPY_MOVE(MainWindow)

    static constexpr QSize FIRST_SIZE{1240, 850};
    /// The setting that holds the user's once-given consent to continue waiting campaigns by themselves.
    static const QString CONTINUE_AUTOMATICALLY;
    // Low enough for a 1366 × 768 screen with a task bar: the queue gives up height first.
    static constexpr QSize MINIMUM_SIZE{980, 620};
    // The title bar and borders of a Windows frame, which is not known before the window is shown.
    static constexpr QSize FRAME_RESERVE{16, 39};
    /// How long the queue stays where the user scrolled it before it follows the letter being sent again.
    static constexpr std::chrono::seconds FOLLOW_PAUSE{10};
    /// The setting that keeps the window's size, place, state and splitters between starts.
    static constexpr QStringView LAYOUT_KEY = u"window_layout";

    // Templates, history, export and updates.
    void save_template();
    void open_template();
    std::optional<QString> choose_template(const QString& title);
    void rename_template();
    void delete_template();
    void show_legal_documents();
    void show_guide();
    void check_updates();
    void show_history();
    void export_result();
    // Where check_updates asks and which authorities it trusts; empty: the maker's service, the system store.
    QString update_base_url;
    QString update_ca_file;

    // Composer.
    QString body_text() const;
    void parse_recipients();
    /// Shows the entries the recipient box could not read as addresses, in a list the user can copy.
    void show_invalid();
    void import_recipients();
    void normalize();
    void mode_changed(bool html);
    void bold();
    void italic();
    void link();
    void list_html();
    void add_attachments();
    void remove_attachment();
    void update_size();
    std::optional<Row> account() const;
    bool validate();
    /// Renders every letter and, when that finds something the user should see, asks whether to go on;
    /// true when nothing was found or the user goes on.
    bool confirm_letters();
    void preview();
    /// Puts `placeholder` at the cursor of the subject or the body, whichever had the focus last.
    void insert_field(const QString& placeholder);
    /// What letters take where a value is empty: the key "name" from its own field, always, then the
    /// texts of the table "Если пусто" that are not empty.
    TextMap letter_fallbacks() const;
    /// The recipient whose values the test letter takes; none when the user chose none.
    const Recipient* test_recipient() const;

    // Campaign control.
    void refresh_sender();
    void open_settings();
    SmtpService smtp() const;
    std::optional<QString> password() const;
    /// How the active account logs in: its password, or a token source for an account that signed in
    /// with its provider; nothing when it cannot log in, after telling the user why.
    std::optional<SmtpLogin> login();
    void send_test();
    void start_campaign();
    /// "Начать в…": stores the campaign to start at a time the user gives; its run waits until then.
    void start_campaign_at();
    /// Starts a worker for the current campaign that sends through `sending` (the account's server) with `login`.
    /// `errors_only`: a retry of the recipients in "error" alone.
    void run_worker(const Row& sending, const SmtpLogin& login, bool errors_only = false);
    void pause();
    void resume();
    void stop();
    void worker_done(const QString& status);
    void load_queue(qint64 campaign_id);
    void row_changed(qint64 recipient_id, const QString& status, const QString& error);
    /// A letter waits `seconds` for its next attempt after `reason`: its row says so.
    void retry_waiting(qint64 recipient_id, int seconds, const QString& reason);
    void update_stats(const Stats& stats);
    void restore_campaign();
    /// Keeps the window's size, place, state and splitters for the next start.
    void save_layout();
    /// Reads the answers to the current campaign from its account's mailbox and shows them in the queue.
    void check_answers();
    /// Reads the answers to any campaign, the current one or one of the list "Рассылки".
    void check_answers_of(qint64 campaign);
    /// Reads, off the window's thread and without a box, the answers to every campaign whose last letter
    /// went out in the last three days; the window calls it every quarter of an hour.
    void watch_answers();
    /// Looks for the last test letter in its sender's mailbox and shows where it landed and why.
    void check_delivery();
    /// Shows how many letters the active account's server accepted in the last 24 hours, and of how many.
    void show_ledger();
    /// Shows that the run waits until `until` for `reason`; an invalid `until`: it waits no longer.
    void show_waiting(const QString& reason, const QDateTime& until);

    // Stop list and the campaigns' history.
    void show_stop_list();
    void show_campaigns();
    /// Reads the stop list again, for the composer's counter.
    void reload_stop_list();
    /// Sends again the current campaign's recipients in "error", those on the stop list excepted.
    void retry_errors();
    /// Makes `campaign_id` the current campaign and shows its queue; false while another one runs.
    bool open_campaign(qint64 campaign_id);
    /// Closes the campaign after asking; refused while it runs.
    bool close_campaign(qint64 campaign_id);

    // The schedule of the campaigns that wait.
    /// How often the window looks whether a waiting campaign is due (the time itself comes from `clock`).
    static constexpr std::chrono::seconds SCHEDULE_TICK{15};
    /// Lists the campaigns that wait beside the progress above the queue; the list hides when there is none.
    void show_schedule();
    /// Starts, when no run is in progress, the waiting campaign whose time came first; a run that only
    /// waits for a later time gives way to it.
    void keep_schedule();
    /// Opens the queue of a campaign of the schedule; a run that only waits steps aside for it.
    void open_scheduled(qint64 campaign_id);
    /// The tray's line of state: "Состояние: отправка", "Состояние: ожидание до 09:00", "Состояние: готово".
    QString state_text() const;
    /// Whether the user agreed that waiting campaigns left from an earlier start go on by themselves.
    bool continue_consent() const;

Q_SIGNALS:
    /// The line of a run that waits ("Лимит ящика: продолжение в 09:14"); empty once it waits no longer.
    void waiting_changed(const QString& text);
    /// The window went to the tray instead of closing, the run waiting as `text` says; once a session.
    void hidden_to_tray(const QString& text);
    /// A check of answers nobody asked for ended, with or without news.
    void answers_watched();
    /// A due campaign could not start by itself (`text` says which and why); it stays on the schedule.
    void schedule_problem(const QString& text);
    /// The answers showed that these addresses must be mailed no more (bounced, or asked to unsubscribe).
    void stop_list_found(const QList<quillpost::StopListEntry>& entries);

public:
    /// Ends the program's window for good, as the tray's "Выход" does: never to the tray, a run stopped
    /// between letters after asking; false when the user keeps it.
    bool leave();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Lists `waiting` above the queue, keeping the user's choice among them.
    void _show_waiting(const std::vector<WaitingCampaign>& waiting);
    /// Opens within the screen the window will be shown on, centred in its free area.
    void _fit_to_screen();
    /// Puts back the size, place, state and splitters of the last start; false when there is nothing
    /// to put back or the kept place lies off every screen there is now.
    bool _restore_layout();
    /// Brings the row being sent into view, unless the user has scrolled the queue lately.
    void _follow(int row);
    /// The panel above the queue that tells of a campaign found unfinished at start, and the emphasis
    /// on "Продолжить" that goes with it.
    void _show_restored(bool shown);
    void _migrate_legacy_account();
    void _build();
    void _build_tool_bar();
    QWidget* _build_composer();
    QWidget* _build_queue();
    /// The list of the campaigns that wait, beside the progress; after the progress bar is made.
    QWidget* _build_schedule_row();
    QLayout* _build_action_row();
    void _show_notice(const QString& text);
    /// The IMAP server of `sending` and how to reach it; none when it is not known.
    std::optional<ImapConfig> _imap_of(const Row& sending) const;
    /// Shows what a check of answers stored for the campaigns it `read` (the queue, when one of them is
    /// the current one), and lists on the stop list whom it found to mail no more.
    void _show_answers(const QList<qint64>& read, const QList<StopListEntry>& to_stop);
    /// Puts the addresses the answers showed on the stop list (dead ones only while the user wants them).
    void _add_to_stop_list(const QList<StopListEntry>& entries);
    /// Starts a campaign of the composer now, or at `at` (its run waits until then).
    void _start(const std::optional<QDateTime>& at);
    /// The active account and its login once the form is valid, or nothing after telling the user why.
    std::optional<std::pair<Row, SmtpLogin>> _ready_to_send();
    /// How `sending` logs in, or nothing after a box (see `_warn`) that begins with `lead` and says why not.
    std::optional<SmtpLogin> _login_of(const Row& sending, const QString& lead);
    /// Keeps what the delivery check needs of a test letter `sending` sent, and offers the check.
    void _remember_test_letter(const Row& sending, const QByteArray& letter);
    /// Runs the delivery check beside the window, which shows its progress and can cancel it; nothing
    /// when cancelled. Throws ImapError.
    std::optional<DeliveryReport> _run_delivery_check(const SentTestLetter& letter, const ImapConfig& config,
                                                      const SmtpLogin& login);
    /// The account the current campaign was started with and its login, or nothing after telling the
    /// user why it cannot go on: a campaign goes on only through the account it was started with.
    std::optional<std::pair<Row, SmtpLogin>> _ready_to_continue();
    /// Stores the refresh token a provider handed out in place of the stored one.
    void _keep_newest_token();
    MessageRequest _test_letter(const Row& active) const;
    /// Runs a command handler; whatever it throws is shown in a critical box titled `title`.
    void _guard(const QString& title, const std::function<void()>& command);
    void _add_format_shortcuts();
    void _show_counts();
    /// "N корректных уникальных", with how many of them the stop list holds.
    void _show_recipient_count();
    void _show_fields();
    void _show_fallbacks();
    void _show_test_choices();
    void _replace_recipient_box(std::unique_ptr<QTextDocument> document);
    void _in_background(const QString& label, const std::function<void()>& work);
    /// The summary's lines on recipients the stop list or an earlier letter leaves out.
    QString _left_out_summary(const Row& sending, qsizetype& stopped, QSet<QString>& repeated);
    /// After the summary: asks whether to skip those who got the same letter lately; false to cancel.
    bool _ask_about_repeats(const QSet<QString>& repeated, bool& skip);
    /// Offers to close the older unfinished campaign before a new one starts; false to cancel.
    bool _settle_unfinished();
    /// The letters' unsubscribe offer as the composer sets it.
    Unsubscribe _unsubscribe() const;
    /// The sending window as the composer sets it; none when "Только в часы:" is off.
    std::optional<SendingWindow> _sending_window() const;
    /// Stores the campaign's stop-listed and (when asked) repeated recipients as skipped.
    void _skip_left_out(qint64 campaign_id, const QSet<QString>& repeated);
    bool _run_in_progress() const;
    /// Starts a due campaign of the schedule through its own account, without a box on failure.
    void _start_due(const WaitingCampaign& due);
    /// After a run ended with `status`: the schedule learns of it and the next due campaign may start.
    void _schedule_ended_run(const QString& status);
    /// What the balloon says when the window goes to the tray; empty when nothing waits.
    QString _tray_text() const;
    /// A warning of a command, or (while a due campaign starts by itself) its text kept for the status line.
    void _warn(const QString& title, const QString& text);

public:
    Database& db;
    std::unique_ptr<CampaignService> campaigns;
    std::unique_ptr<CredentialService> credentials;
    std::unique_ptr<AccountService> accounts;
    std::vector<Recipient> recipients;
    /// What an import attached to addresses since removed from the box, for when they come back.
    SetAside set_aside;
    QStringList invalid;
    QStringList attachments;
    /// The placeholders `recipients` can fill, without braces: found once per change of the list.
    QStringList fields;
    std::unique_ptr<QueueWorker> worker;
    QString sent_copies_note; // why the run in hand keeps no copies in "Sent"; empty while it does
    /// The time of the runs and of the ledger's window; tests put their own in its place.
    std::shared_ptr<Clock> clock;
    /// The signed-in account's token source and the refresh token it was made for.
    std::unique_ptr<AccountTokens> tokens;
    std::optional<qint64> current_campaign;
    /// The last test letter the server accepted in this run: what "Проверить доставку" looks for.
    std::optional<SentTestLetter> last_test_letter;
    /// Where the delivery check looks up TXT records; none: the system's resolver. Tests put a recording.
    std::shared_ptr<TxtResolver> dns;
    /// The result window of the last delivery check, while it is open.
    QPointer<DeliveryDialog> delivery_dialog;
    QPushButton* delivery_btn = nullptr;
    /// The time the queue's following is measured by; tests put a clock of their own.
    std::function<std::chrono::steady_clock::time_point()> follow_clock = &std::chrono::steady_clock::now;
    /// When the user last scrolled the queue.
    std::optional<std::chrono::steady_clock::time_point> scrolled_at;
    /// There is a tray to hide in: closing the window while the run waits hides it there instead.
    bool hide_to_tray_while_waiting = false;
    bool told_about_tray = false;
    /// The window closes to end the program, not to step aside to the tray.
    bool leaving = false;
    /// A check of answers nobody asked for is under way; a second one waits for the next turn.
    bool watching_answers = false;
    /// Its thread while it runs: the end of the program must not pull the libraries from under it.
    QPointer<QThread> watch_thread;
    /// Per account: the campaigns its mailbox was last read for, and how far each folder was read.
    struct WatchedMailbox
    {
        QList<qint64> campaigns;
        MailboxMarks marks;
    };
    QHash<qint64, WatchedMailbox> watched_mailboxes;
    /// Reads the answers by themselves every WATCH_EVERY.
    QTimer* answer_watch = nullptr;
    /// The stop list as the composer counts against it.
    StopSet stop_set;
    /// The time the run in progress waits until; none while it sends.
    std::optional<QDateTime> run_waits_until;
    /// Campaigns run since this start: their later waits go on by themselves without the consent.
    QSet<qint64> started_here;
    /// Due campaigns that could not log in, or whose run ended without leaving the schedule; tried again
    /// once the user has been in the settings or started them.
    QSet<qint64> not_ready;
    std::optional<qint64> open_after_give_way;
    bool closing = false;
    /// While set, `_warn` leaves its text here instead of showing a box: work nobody may be watching.
    QString* quiet_problem = nullptr;
    /// A test letter or a campaign start is under way: their modal boxes and blocking SMTP
    /// exchanges run nested event loops, in which a second press must not start again.
    bool busy = false;

    QToolBar* tool_bar = nullptr;
    QLabel* sender = nullptr;
    QLabel* smtp_state = nullptr;
    QLabel* ledger = nullptr;
    QLabel* waiting_label = nullptr;
    QLineEdit* subject = nullptr;
    QLabel* rec_count = nullptr;
    QPlainTextEdit* recipient_input = nullptr;
    QLabel* invalid_label = nullptr;
    QCheckBox* html_mode = nullptr;
    QWidget* format_bar = nullptr;
    QTextEdit* body = nullptr;
    FieldLine* field_line = nullptr;
    /// Where a picked placeholder goes: the subject or the body, whichever had the focus last.
    QWidget* field_target = nullptr;
    QLineEdit* fallback_name = nullptr;
    /// A fallback for each other placeholder the subject or body uses.
    FallbackTable* fallback_table = nullptr;
    QCheckBox* unsubscribe = nullptr;
    /// The HTTPS address for unsubscribing, with {email}; empty for a reply only.
    QLineEdit* unsubscribe_url = nullptr;
    /// The sending window: on, its days (Monday first) and hours of local time.
    QCheckBox* window_only = nullptr;
    QList<QCheckBox*> window_days;
    QTimeEdit* window_start = nullptr;
    QTimeEdit* window_end = nullptr;
    /// Shows the window's days and hours and opens the menu that sets them.
    QToolButton* window_button = nullptr;
    QLabel* att_size = nullptr;
    QListWidget* att_list = nullptr;
    QLabel* total = nullptr;
    QLabel* pending = nullptr;
    QLabel* sent = nullptr;
    QLabel* errors = nullptr;
    QLabel* started = nullptr;
    QLabel* last_sent = nullptr;
    QProgressBar* progress = nullptr;
    QSplitter* vertical_split = nullptr;
    QSplitter* horizontal_split = nullptr;
    QFrame* restored_panel = nullptr;
    QWidget* schedule_row = nullptr;
    QComboBox* schedule_list = nullptr;
    QTimer* schedule_timer = nullptr;
    QLabel* restored_text = nullptr;
    QTableView* table = nullptr;
    QueueModel* queue = nullptr;
    QPushButton* test_btn = nullptr;
    /// Whose values the test letter takes: the first item for nobody's, then the recipients in list order.
    QComboBox* test_data = nullptr;
    QStringListModel* test_choices = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* start_at_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* resume_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* answers_btn = nullptr;
    QPushButton* retry_btn = nullptr;
};

} // namespace quillpost
