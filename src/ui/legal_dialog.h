#pragma once

#include <QDialog>
#include <QString>
#include <QStringView>

#include <array>
#include <chrono>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTextBrowser;

namespace quillpost {

class Database;

/// One legal document: its tab title and its file in the "legal" resources folder.
struct LegalDocument
{
    QStringView title;
    QStringView file;
};

/// The documents in tab order.
extern const std::array<LegalDocument, 4> DOCUMENTS;

/// The text of `name` in the "legal" resources folder; throws FileSystemError when it is missing
/// or cannot be read.
QString legal_text(const QString& name);

/// A read-only view of the document file at `path`, or of a Russian message saying why it cannot
/// be shown, so that a damaged installation still lets the program start.
QTextBrowser* legal_document_view(const QString& path);

/// `moment` in UTC as ISO 8601 with microseconds and the offset +00:00; a zero fraction is left out.
QString utc_iso_text(std::chrono::system_clock::time_point moment);

/// True when the current documents are accepted (earlier or just now), false when the user refused.
bool require_first_run_acceptance(Database& db);

/// The documents, the interface language and the three confirmations of the first start.
class FirstRunDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit FirstRunDialog(Database& db, QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(FirstRunDialog)

    /// Stores the acceptance with the current UTC time and closes the dialog as accepted.
    void accept() override;
    /// Enables "Продолжить" exactly when all three boxes are checked.
    void _sync();

    Database& db;
    QComboBox* locale = nullptr;
    QTabWidget* tabs = nullptr;
    std::array<QCheckBox*, 3> confirmations{};
    QDialogButtonBox* buttons = nullptr;
    QPushButton* ok = nullptr;
};

/// The documents for reading at any time, with the rights notice.
class LegalDocumentsDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit LegalDocumentsDialog(QWidget* parent = nullptr);
    Q_DISABLE_COPY_MOVE(LegalDocumentsDialog)

    QTabWidget* tabs = nullptr;
    QLabel* notice = nullptr;
    QDialogButtonBox* buttons = nullptr;
};

} // namespace quillpost
