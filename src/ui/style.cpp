#include "ui/style.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

// The first nine rules are the product's look. The rules after them finish it under Fusion:
// labels and check boxes inside the white group boxes must not paint the window's grey behind
// their text; the group box title takes no font of its own, so the box carries the weight and
// its contents go back to normal; a spin box with padding and a border squeezes Fusion's own
// buttons away, so it gets buttons of its own; table headers get flat sections that match the
// borders; a read-only field must not look editable; dialog buttons carry text only, as on Windows.
const QString STYLE_SHEET = uR"(QMainWindow, QWidget { background: #f7f9fc; color: #172b4d; font-size: 13px; }
QGroupBox { background: white; border: 1px solid #dfe3e8; border-radius: 8px; margin-top: 10px; padding: 12px; }
QGroupBox::title { subcontrol-origin: margin; left: 12px; padding: 0 5px; font-weight: 600; }
QLineEdit, QTextEdit, QPlainTextEdit, QTableView, QListWidget, QSpinBox { background: white; border: 1px solid #cbd2d9; border-radius: 5px; padding: 6px; selection-background-color: #1f6feb; }
QPushButton { background: white; border: 1px solid #c5ccd3; border-radius: 6px; padding: 7px 12px; }
QPushButton:hover { background: #eef4ff; }
QPushButton#compact { padding: 3px 10px; }
QToolBar { spacing: 0px; }
QToolBar QToolButton { border: none; border-radius: 4px; padding: 4px 5px; margin: 0px; font-size: 12px; }
QToolBar QToolButton:hover { background: #eef4ff; }
QPushButton#primary { background: #1769e0; color: white; border: none; font-weight: 600; padding: 10px 18px; }
QProgressBar { border: 1px solid #ccd4dd; border-radius: 5px; text-align: center; background: white; }
QProgressBar::chunk { background: #2e7de9; border-radius: 4px; }
QGroupBox { font-weight: 600; }
QGroupBox QWidget { font-weight: normal; }
QGroupBox QLabel, QGroupBox QCheckBox { background: transparent; }
QPushButton#primary:disabled { background: #9dbcef; }
QPushButton:disabled { color: #9aa5b1; }
QSpinBox { padding: 4px 26px 4px 6px; }
QSpinBox::up-button, QSpinBox::down-button { subcontrol-origin: border; width: 22px; border: none; border-left: 1px solid #dfe3e8; background: transparent; }
QSpinBox::up-button { subcontrol-position: top right; border-bottom: 1px solid #dfe3e8; border-top-right-radius: 5px; }
QSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 5px; }
QSpinBox::up-button:hover, QSpinBox::down-button:hover { background: #eef4ff; }
QSpinBox::up-arrow { image: url(:/quillpost/images/arrow-up.png); width: 10px; height: 6px; }
QSpinBox::down-arrow { image: url(:/quillpost/images/arrow-down.png); width: 10px; height: 6px; }
QHeaderView::section { background: #f1f4f8; color: #52606d; border: none; border-right: 1px solid #dfe3e8; border-bottom: 1px solid #dfe3e8; padding: 5px 6px; }
QDialogButtonBox { dialogbuttonbox-buttons-have-icons: 0; }
QLineEdit:read-only { background: #eef1f5; color: #52606d; border-style: dashed; }
)"_s;

} // namespace quillpost
