#include "app/startup.h"

#include "core/config.h"
#include "core/platform/autostart_service.h"
#include "core/platform/instance_lock.h"
#include "core/platform/logging.h"
#include "core/platform/paths.h"
#include "core/store/campaign_schedule.h"
#include "core/store/db.h"
#include "core/sending/queue_worker.h"
#include "ui/dialogs.h"
#include "ui/legal_dialog.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <exception>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

QSystemTrayIcon* install_tray(QApplication& app, MainWindow& window)
{
    auto* tray = new QSystemTrayIcon(QApplication::windowIcon(), &app);
    auto* menu = new QMenu;
    QObject::connect(&app, &QObject::destroyed, menu, &QObject::deleteLater);

    QAction* open = menu->addAction(u"Открыть Quillpost"_s);
    QObject::connect(open, &QAction::triggered, &window, [&window] {
        bring_to_front(window);
    });
    QAction* state = menu->addAction(u"Состояние: готово"_s);
    state->setEnabled(false);
    QObject::connect(menu, &QMenu::aboutToShow, state, [state, &window] {
        state->setText(window.state_text());
    });
    QObject::connect(menu->addAction(u"Пауза"_s), &QAction::triggered, &window, &MainWindow::pause);
    QObject::connect(menu->addAction(u"Продолжить"_s), &QAction::triggered, &window, &MainWindow::resume);
    // Through the window's own close, hidden or not: it stops a run between letters and keeps a rotated
    // token, where quitting alone would end a hidden window's run in the middle of a letter.
    QObject::connect(
        menu->addAction(u"Выход"_s), &QAction::triggered, &window,
        [&window] {
            if (window.leave())
                QApplication::quit();
        },
        Qt::QueuedConnection);
    tray->setContextMenu(menu);

    QObject::connect(tray, &QSystemTrayIcon::activated, open, [open](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick)
            open->trigger();
    });
    return tray;
}

int run(QApplication& app)
{
    const QString folder = data_dir();
    InstanceLock instance(folder);
    if (!instance.acquire()) {
        instance.notify_running();
        return 0;
    }
    configure_logging(folder);
    auto db = std::make_unique<Database>(QDir(folder).filePath(u"quillpost.sqlite3"_s));
    if (!require_first_run_acceptance(*db))
        return 0;

    MainWindow window(*db);
    // Started at logon with a campaign that goes on by itself: the window stays in the tray and the
    // schedule is kept from there.
    const bool tray_available = QSystemTrayIcon::isSystemTrayAvailable();
    const std::optional<WaitingCampaign> in_tray =
        tray_start_for(autostart::is_enabled(), tray_available, window.continue_consent(), waiting_campaigns(*db));
    if (!in_tray)
        window.show();
    QObject::connect(&instance, &InstanceLock::activation_requested, &window, [&window] {
        bring_to_front(window);
    });
    QSystemTrayIcon* tray = install_tray(app, window);
    tray->setToolTip(u"Quillpost"_s);
    // A campaign that waits for a limit says until when without the window being opened.
    QObject::connect(&window, &MainWindow::waiting_changed, tray, [tray](const QString& text) {
        tray->setToolTip(text.isEmpty() ? u"Quillpost"_s : u"Quillpost — "_s + text);
    });
    window.hide_to_tray_while_waiting = tray_available;
    QObject::connect(&window, &MainWindow::hidden_to_tray, tray, [tray](const QString& text) {
        tray->showMessage(u"Quillpost работает в трее"_s,
                          text + u". Рассылка продолжится сама; окно откроется двойным щелчком по значку."_s);
    });
    // Nobody may be at the machine when a due campaign cannot start: said in a balloon, never in a box.
    QObject::connect(&window, &MainWindow::schedule_problem, tray, [tray](const QString& text) {
        tray->showMessage(u"Quillpost"_s, text, QSystemTrayIcon::Warning);
    });
    tray->show();
    if (in_tray) {
        window.told_about_tray = true;
        tray->showMessage(u"Quillpost работает в трее"_s,
                          u"Рассылка продолжится сама: "_s + schedule_line(*in_tray, window.clock->now()) +
                              u". Окно откроется двойным щелчком по значку."_s);
    }
    const int code = QApplication::exec();
    // A worker still sending after the wait at close ends with the process, before any destructor runs.
    end_process_if_running({window.worker.get(), window.watch_thread.data()}, code);
    return code;
}

} // namespace

void bring_to_front(QWidget& window)
{
    // show() alone leaves a minimised window minimised; a maximised one stays maximised.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

int main(int argc, char** argv)
{
    QCoreApplication::setOrganizationName(ORGANIZATION_NAME.toString());
    QCoreApplication::setApplicationName(APP_NAME.toString());
    QApplication app(argc, argv);
    QApplication::setApplicationVersion(APP_VERSION.toString());
    QApplication::setStyle(u"Fusion"_s);
    // The interface is Russian, so Qt's own buttons (Yes, No, Close, Cancel) should be too.
    QTranslator qt_texts;
    if (qt_texts.load(QLocale(QLocale::Russian), u"qtbase"_s, u"_"_s,
                      QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_texts);
    // A missing icon file gives an empty icon, which is no error.
    QApplication::setWindowIcon(QIcon(resource_path(u"quillpost.ico"_s)));
    try {
        return run(app);
    } catch (const std::exception& error) {
        Dialogs::current().critical(nullptr, APP_NAME.toString(), error_text(error));
        return 1;
    }
}

} // namespace quillpost
