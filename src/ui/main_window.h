#pragma once

#include "core/mail/mime_service.h"
#include "core/mail/smtp_service.h"
#include "core/store/campaign_service.h"
#include "core/store/stop_list.h"
#include "core/text/recipient_list.h"
#include "ui/status_labels.h"

#include <QHash>
#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QTextDocument;
class QTextEdit;
class QToolBar;

namespace quillpost {

class AccountService;
class AccountTokens;
class FieldLine;
class QueueModel;
class CredentialService;
class QueueWorker;
class SmtpService;

/// The size the window first opens at: `wanted` shrunk into `available` (the screen's free area less the
/// window's frame) but never below `minimum`; nothing when not even `minimum` fits, and the window opens
/// maximised instead.
std::optional<QSize> first_window_size(QSize wanted, QSize minimum, QSize available);

/// The application's one work surface.
class MainWindow final : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(Database& db);
    ~MainWindow() override;
    Q_DISABLE_COPY_MOVE(MainWindow)

    static constexpr QSize FIRST_SIZE{1240, 850};
    // Low enough for a 1366 × 768 screen with a task bar: the queue gives up height first.
    static constexpr QSize MINIMUM_SIZE{980, 620};
    // The title bar and borders of a Windows frame, which is not known before the window is shown.
    static constexpr QSize FRAME_RESERVE{16, 39};

    // Templates, history, export and updates.
    void save_template();
    void open_template();
    std::optional<QString> choose_template(const QString& title);
    void rename_template();
    void delete_template();
    void show_legal_documents();
    void check_updates();
    void show_history();
    void export_result();
    // Where check_updates asks and which authorities it trusts; empty: the maker's service, the system store.
    QString update_base_url;
    QString update_ca_file;

    // Composer.
    QString body_text() const;
    void parse_recipients();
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
    /// Starts a worker for the current campaign that sends through `sending` (the account's server) with `login`.
    /// `errors_only`: a retry of the recipients in "error" alone.
    void run_worker(const Row& sending, const SmtpLogin& login, bool errors_only = false);
    void pause();
    void resume();
    void stop();
    void worker_done(const QString& status);
    void load_queue(qint64 campaign_id);
    void row_changed(qint64 recipient_id, const QString& status, const QString& error);
    void update_stats(const Stats& stats);
    void restore_campaign();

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

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    /// Opens within the screen the window will be shown on, centred in its free area.
    void _fit_to_screen();
    void _migrate_legacy_account();
    void _build();
    void _build_tool_bar();
    QWidget* _build_composer();
    QWidget* _build_queue();
    QLayout* _build_action_row();
    void _show_notice(const QString& text);
    /// The active account and its login once the form is valid, or nothing after telling the user why.
    std::optional<std::pair<Row, SmtpLogin>> _ready_to_send();
    /// How `sending` logs in, or nothing after a box that begins with `lead` and says why not.
    std::optional<SmtpLogin> _login_of(const Row& sending, const QString& lead);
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
    void _show_fields();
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
    /// Stores the campaign's stop-listed and (when asked) repeated recipients as skipped.
    void _skip_left_out(qint64 campaign_id, const QSet<QString>& repeated);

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
    /// The signed-in account's token source and the refresh token it was made for.
    std::unique_ptr<AccountTokens> tokens;
    std::optional<qint64> current_campaign;
    /// The stop list as the composer counts against it.
    StopSet stop_set;
    /// A test letter or a campaign start is under way: their modal boxes and blocking SMTP
    /// exchanges run nested event loops, in which a second press must not start again.
    bool busy = false;

    QToolBar* tool_bar = nullptr;
    QLabel* sender = nullptr;
    QLabel* smtp_state = nullptr;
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
    QCheckBox* unsubscribe = nullptr;
    /// The HTTPS address for unsubscribing, with {email}; empty for a reply only.
    QLineEdit* unsubscribe_url = nullptr;
    QLabel* att_size = nullptr;
    QListWidget* att_list = nullptr;
    QLabel* total = nullptr;
    QLabel* pending = nullptr;
    QLabel* sent = nullptr;
    QLabel* errors = nullptr;
    QLabel* started = nullptr;
    QLabel* last_sent = nullptr;
    QProgressBar* progress = nullptr;
    QTableView* table = nullptr;
    QueueModel* queue = nullptr;
    QPushButton* test_btn = nullptr;
    QPushButton* start_btn = nullptr;
    QPushButton* pause_btn = nullptr;
    QPushButton* resume_btn = nullptr;
    QPushButton* stop_btn = nullptr;
    QPushButton* retry_btn = nullptr;
};

} // namespace quillpost
