#include "ui/main_window.h"

// The composer's commands: recipients, editor modes, attachments and the preview.

namespace quillpost
{

void MainWindow::parse_recipients()
{
}

void MainWindow::import_recipients()
{
}

void MainWindow::normalize()
{
}

void MainWindow::mode_changed(bool)
{
}

void MainWindow::bold()
{
}

void MainWindow::italic()
{
}

void MainWindow::link()
{
}

void MainWindow::list_html()
{
}

void MainWindow::add_attachments()
{
}

void MainWindow::remove_attachment()
{
}

void MainWindow::preview()
{
}

} // namespace quillpost
