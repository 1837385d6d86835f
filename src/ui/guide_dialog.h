#pragma once

#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QTextBrowser;

namespace quillpost {

/// Where the user guide lives among the program's own resources.
extern const QString GUIDE_SOURCE;

/// The user guide, read beside the work: the window keeps one and shows it again.
class GuideDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit GuideDialog(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(GuideDialog)

    QTextBrowser* view = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

} // namespace quillpost
