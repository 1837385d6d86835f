#include "ui/main_window.h"

#include "ui/legal_dialog.h"

// Tool bar commands: templates, legal documents, updates, history and export.

namespace quillpost
{

void MainWindow::save_template()
{
}

void MainWindow::open_template()
{
}

void MainWindow::rename_template()
{
}

void MainWindow::delete_template()
{
}

void MainWindow::show_legal_documents()
{
    LegalDocumentsDialog dialog(this);
    dialog.exec();
}

void MainWindow::check_updates()
{
}

void MainWindow::show_history()
{
}

void MainWindow::export_result()
{
}

} // namespace quillpost
