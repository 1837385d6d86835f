#include "core/auth/credential_service.h"
#include "core/mail/answer_classifier.h"
#include "core/store/account_service.h"
#include "core/store/db.h"
#include "core/store/imap_settings.h"
#include "support/dovecot_server.h"
#include "support/manual_clock.h"
#include "support/memory_credential_backend.h"
#include "support/recorded_dns.h"
#include "support/scripted_dialogs.h"
#include "support/scripted_smtp_server.h"
#include "support/window_stage.h"
#include "ui/delivery_dialog.h"
#include "ui/main_window.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTextEdit>
#include <QTimeZone>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;
using namespace quillpost::test;

namespace {

const QString PASSWORD = test_password(u"delivery"_s);

// One account that sends through a scripted SMTP server and reads its mail from a private Dovecot, with
// the same login for both, its password in an in-memory store, and scripted boxes.
struct Stage : WindowStage
{
    Stage() : WindowStage(DovecotServer::IMAP_USER, PASSWORD, {}, u"Отдел продаж"_s)
    {
        save_imap_settings(*db, account_id, {u"127.0.0.1"_s, mailbox.port(), u"none"_s, false});
    }

    DovecotServer mailbox{nullptr, PASSWORD};
};

void compose(MainWindow& window)
{
    window.subject->setText(u"Hello {name}"_s);
    window.body->setPlainText(u"Hello {name}, a letter for you."_s);
    window.fallback_name->setText(u"friend"_s);
    window.recipient_input->setPlainText(u"a@x.test"_s);
}

QStringList texts(const QList<QLabel*>& labels)
{
    QStringList out;
    for (const QLabel* label : labels)
        out.append(QTextDocumentFragment::fromHtml(label->text()).toPlainText());
    return out;
}

} // namespace

class TestMainWindowDelivery : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void the_test_letter_is_found_where_it_landed_and_judged()
    {
        Stage stage;
        QVERIFY2(stage.mailbox.failure().isEmpty(), qPrintable(stage.mailbox.failure()));
        MainWindow window(*stage.db);
        const QDateTime start(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc());
        auto clock = std::make_shared<ManualClock>(start);
        window.clock = clock;
        auto dns = std::make_shared<RecordedDns>(
            QHash<QString, TxtAnswer>{{u"example.test"_s, txt_records({u"v=spf1 include:_spf.example.net ~all"_s})}});
        window.dns = dns;
        QVERIFY(!window.delivery_btn->isEnabled());

        compose(window);
        window.send_test();
        QCOMPARE(stage.boxes(), QStringList{u"information | Готово"_s});
        QVERIFY(window.delivery_btn->isEnabled());
        const QByteArray sent = stage.server.letters().constFirst().content;
        QCOMPARE(window.last_test_letter->message_id, message_id_of(sent));
        QVERIFY(!window.last_test_letter->message_id.isEmpty());

        // The receiving server put it into junk, and said why on top of it.
        stage.mailbox.deliver("Authentication-Results: mx.example.test; spf=softfail smtp.mailfrom=example.test;\r\n"
                              "\tdkim=none; dmarc=fail header.from=example.test\r\n" +
                                  sent,
                              u"Junk"_s);
        stage.dialogs->shown.clear();
        window.delivery_btn->click();
        QCOMPARE(stage.boxes(), QStringList());
        QVERIFY(window.delivery_dialog);
        QVERIFY(window.delivery_dialog->isVisible());
        QCOMPARE(window.delivery_dialog->windowTitle(), u"Проверка доставки"_s);
        QCOMPARE(window.delivery_dialog->headline->text(), u"Письмо в папке «Junk»"_s);
        const QStringList lines = texts(window.delivery_dialog->lines);
        QCOMPARE(lines.size(), 6);
        QVERIFY2(lines[1].startsWith(u"SPF: мягкий отказ (softfail)"_s), qPrintable(lines[1]));
        QVERIFY2(lines[3].startsWith(u"DMARC: не пройдена (fail)"_s), qPrintable(lines[3]));
        QVERIFY2(lines[5].contains(u"_dmarc.example.test"_s), qPrintable(lines[5]));
        QCOMPARE(dns->asked, (QStringList{u"example.test"_s, u"_dmarc.example.test"_s}));
        QCOMPARE(clock->now(), start); // found at the first look: no wait at all
        window.delivery_dialog->close();
        QTRY_VERIFY(!window.delivery_dialog);

        // A letter that never arrives is waited for a minute of the window's clock, not of real time.
        window.send_test();
        window.delivery_btn->click();
        QVERIFY(window.delivery_dialog);
        QCOMPARE(window.delivery_dialog->headline->text(), u"Письмо не найдено"_s);
        QCOMPARE(clock->now(), start.addSecs(60));
    }

    void the_wait_is_cancelled_from_its_progress_box()
    {
        Stage stage;
        QVERIFY2(stage.mailbox.failure().isEmpty(), qPrintable(stage.mailbox.failure()));
        MainWindow window(*stage.db);
        auto clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
        clock->hold_time = true; // the wait lasts until cancelled
        window.clock = clock;
        window.dns = std::make_shared<RecordedDns>();
        compose(window);
        window.send_test();
        bool cancelled = false;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &window, [&] {
            auto* progress = window.findChild<QProgressDialog*>();
            if (!progress || clock->waiting() == 0 || cancelled)
                return;
            QVERIFY(progress->isVisible());
            QCOMPARE(progress->windowTitle(), u"Проверка доставки"_s);
            auto* button = progress->findChild<QPushButton*>();
            QVERIFY(button);
            QCOMPARE(button->text(), u"Отменить"_s);
            cancelled = true;
            button->click();
        });
        poll.start(20);
        window.check_delivery();
        QVERIFY(cancelled);
        QVERIFY(!window.delivery_dialog);
        QCOMPARE(window.statusBar()->currentMessage(), u"Проверка доставки отменена"_s);
    }

    void a_refused_login_is_told_without_the_password()
    {
        Stage stage;
        QVERIFY2(stage.mailbox.failure().isEmpty(), qPrintable(stage.mailbox.failure()));
        MainWindow window(*stage.db);
        window.clock = std::make_shared<ManualClock>(QDateTime::currentDateTime());
        window.dns = std::make_shared<RecordedDns>();
        compose(window);
        window.send_test();
        const QString wrong = test_password(u"wrong"_s);
        CredentialService().save_account(stage.account_id, wrong);
        stage.dialogs->shown.clear();
        window.check_delivery();
        QCOMPARE(stage.boxes(), QStringList{u"warning | Проверка доставки"_s});
        const QString text = stage.dialogs->shown.constFirst().text;
        QVERIFY2(text.startsWith(u"Не удалось проверить доставку: сервер 127.0.0.1:"_s) &&
                     text.contains(u"не принял вход"_s) && !text.contains(wrong),
                 qPrintable(text));
        QVERIFY(!window.delivery_dialog);
    }
};

QTEST_MAIN(TestMainWindowDelivery)
#include "test_main_window_delivery.moc"
