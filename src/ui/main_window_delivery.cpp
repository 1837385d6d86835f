// The check of where the last test letter landed: its folder, the receiving server's verdicts and the
// sender domain's records.

#include "core/mail/answer_classifier.h"
#include "core/sending/clock.h"
#include "ui/delivery_dialog.h"
#include "ui/dialogs.h"
#include "ui/main_window.h"

#include <QEventLoop>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString DELIVERY_TITLE = u"Проверка доставки"_s;

} // namespace

void MainWindow::_remember_test_letter(const Row& sending, const QByteArray& letter)
{
    last_test_letter =
        SentTestLetter{message_id_of(letter), sending.integer(u"id"), sending.text(u"email"), clock->now()};
    delivery_btn->setEnabled(!last_test_letter->message_id.isEmpty());
}

void MainWindow::check_delivery()
{
    _guard(DELIVERY_TITLE, [this] {
        if (!last_test_letter) {
            Dialogs::current().information(this, DELIVERY_TITLE, u"Сначала отправьте тестовое письмо себе."_s);
            return;
        }
        const SentTestLetter letter = *last_test_letter;
        const std::optional<Row> sending =
            db.fetch_one(u"SELECT * FROM email_accounts WHERE id=?"_s, {letter.account_id});
        if (!sending) {
            Dialogs::current().warning(this, DELIVERY_TITLE,
                                       u"Аккаунт, через который ушло тестовое письмо, удалён из настроек."_s);
            return;
        }
        std::optional<ImapConfig> config = _imap_of(*sending);
        if (!config) {
            Dialogs::current().warning(this, DELIVERY_TITLE,
                                       u"Для аккаунта не известен IMAP-сервер: укажите его в настройках аккаунта."_s);
            return;
        }
        const std::optional<SmtpLogin> credentials = _login_of(*sending, u"Доставка не проверена. "_s);
        if (!credentials)
            return;
        config->timeout = 20;
        std::optional<DeliveryReport> report;
        try {
            report = _run_delivery_check(letter, *config, *credentials);
        } catch (const ImapError& error) {
            Dialogs::current().warning(this, DELIVERY_TITLE,
                                       imap_failure_text(u"Не удалось проверить доставку: "_s, error, *credentials));
            return;
        }
        if (!report) {
            statusBar()->showMessage(u"Проверка доставки отменена"_s);
            return;
        }
        if (delivery_dialog)
            delivery_dialog->close();
        auto* dialog = new DeliveryDialog(*report, letter, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        delivery_dialog = dialog;
        dialog->show();
    });
}

std::optional<DeliveryReport> MainWindow::_run_delivery_check(const SentTestLetter& letter, const ImapConfig& config,
                                                              const SmtpLogin& login)
{
    std::atomic<bool> cancelled{false};
    std::exception_ptr failure;
    DeliveryReport report;
    const std::shared_ptr<TxtResolver> resolver = dns ? dns : std::make_shared<DnsTxtResolver>();
    const std::shared_ptr<Clock> time = clock;
    std::unique_ptr<QThread> thread(QThread::create([&] {
        try {
            report = DeliveryCheck(*time, cancelled).run(letter, config, login, *resolver);
        } catch (...) {
            failure = std::current_exception();
        }
    }));
    QEventLoop loop;
    connect(thread.get(), &QThread::finished, &loop, &QEventLoop::quit);
    const int wait = int(std::chrono::seconds(DeliveryCheck::WAIT).count());
    QProgressDialog progress(
        u"Поиск тестового письма во «Входящих» и в папке нежелательной почты (до %1 с)…"_s.arg(wait), u"Отменить"_s, 0,
        wait, this);
    progress.setWindowTitle(DELIVERY_TITLE);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumWidth(440);
    progress.setAutoClose(false);
    progress.setAutoReset(false);
    progress.setMinimumDuration(0);
    progress.setValue(0);
    const QDateTime started = time->now();
    QTimer tick;
    connect(&tick, &QTimer::timeout, &progress, [&] {
        progress.setValue(int(std::clamp<qint64>(started.secsTo(time->now()), 0, wait)));
    });
    connect(&progress, &QProgressDialog::canceled, &progress, [&] {
        cancelled = true;
        time->wake();
        progress.setLabelText(u"Отмена…"_s);
    });
    tick.start(500);
    thread->start();
    loop.exec();
    thread->wait();
    if (failure)
        std::rethrow_exception(failure);
    if (cancelled || report.place.where == DeliveryPlace::Where::cancelled)
        return std::nullopt;
    return report;
}

} // namespace quillpost
