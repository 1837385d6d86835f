#include "ui/main_window.h"

// The sending side of the window: sender line, test letter, campaign start and control.

namespace quillpost
{

void MainWindow::refresh_sender()
{
}

void MainWindow::open_settings()
{
}

void MainWindow::send_test()
{
}

void MainWindow::start_campaign()
{
}

void MainWindow::pause()
{
}

void MainWindow::resume()
{
}

void MainWindow::stop()
{
}

void MainWindow::restore_campaign()
{
}

} // namespace quillpost
