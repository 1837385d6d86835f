// The finished look, checked on rendered pixels and geometry under Fusion, where each of these
// faults was seen: grey bands behind labels in the white group boxes, title weight lost, spin
// boxes without arrows, and a settings dialog whose two forms do not line up.
#include "core/store/db.h"
#include "core/auth/credential_service.h"
#include "support/memory_credential_backend.h"
#include "support/scripted_dialogs.h"
#include "ui/main_window.h"
#include "ui/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace quillpost;

namespace {

QColor pixel_at(QWidget* window, QWidget* widget, QPoint inside)
{
    return window->grab().toImage().pixelColor(widget->mapTo(window, inside));
}

int left_of(QWidget* dialog, QWidget* widget)
{
    return widget->mapTo(dialog, QPoint(0, 0)).x();
}

QLabel* label_for(QWidget* dialog, QWidget* field)
{
    for (QLabel* label : dialog->findChildren<QLabel*>())
        if (label->buddy() == field)
            return label;
    return nullptr;
}

} // namespace

class TestStyle : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Database> db;
    std::unique_ptr<test::MemoryCredentialScope> store;
    std::unique_ptr<test::ScriptedDialogsScope> dialogs;
    std::unique_ptr<MainWindow> window;

private Q_SLOTS:
    void initTestCase()
    {
        QApplication::setStyle(u"Fusion"_s);
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        db = std::make_unique<Database>(dir->filePath(u"quillpost.sqlite3"_s));
        store = std::make_unique<test::MemoryCredentialScope>();
        dialogs = std::make_unique<test::ScriptedDialogsScope>();
        window = std::make_unique<MainWindow>(*db);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup()
    {
        window.reset();
        dialogs.reset();
        store.reset();
        db.reset();
        dir.reset();
    }

    void labels_in_group_boxes_sit_on_white()
    {
        for (QLabel* label : {window->sender, window->smtp_state, window->total, window->last_sent}) {
            const QColor behind = pixel_at(window.get(), label, QPoint(0, 0));
            QVERIFY2(behind == QColor(Qt::white), qPrintable(label->text() + u": "_s + behind.name()));
        }
    }

    void group_box_titles_are_semibold_and_contents_are_not()
    {
        const QList<QGroupBox*> boxes = window->findChildren<QGroupBox*>();
        QCOMPARE(boxes.size(), 2);
        for (QGroupBox* box : boxes)
            QVERIFY2(box->font().weight() >= QFont::DemiBold, qPrintable(box->title()));
        for (QLabel* label : {window->sender, window->total})
            QCOMPARE(label->font().weight(), QFont::Normal);
    }

    void settings_dialog_lines_up_and_keeps_numbers_narrow()
    {
        CredentialService credentials;
        SettingsDialog dialog(*db, credentials, window.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // One label column and one field edge for the account form and the common settings.
        const int field_edge = left_of(&dialog, dialog.label);
        const int label_edge = left_of(&dialog, label_for(&dialog, dialog.label));
        for (QWidget* field :
             std::initializer_list<QWidget*>{dialog.port, dialog.interval, dialog.retries, dialog.retry_delay,
                                             dialog.autostart, dialog.data_folder}) {
            QCOMPARE(left_of(&dialog, field), field_edge);
            if (QLabel* label = label_for(&dialog, field))
                QCOMPARE(left_of(&dialog, label), label_edge);
        }
        // The command buttons do not widen the label column.
        QVERIFY(field_edge - label_edge < dialog.test_btn->width());
        for (QSpinBox* box : {dialog.port, dialog.interval, dialog.retries, dialog.retry_delay})
            QVERIFY2(box->width() < dialog.data_folder->width() / 2, qPrintable(QString::number(box->width())));
    }

    void spin_boxes_draw_their_arrows()
    {
        CredentialService credentials;
        SettingsDialog dialog(*db, credentials, window.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage image = dialog.interval->grab().toImage();
        // An up arrow is a peak: in the upper half of the button column, the topmost dark pixel of
        // each column is highest in the middle and lower towards both sides. Squeezed buttons draw
        // only straight bevel lines there.
        std::vector<int> tops;
        for (int x = image.width() - 22; x < image.width() - 1; ++x) {
            for (int y = 1; y < image.height() / 2; ++y) {
                if (image.pixelColor(x, y).lightness() < 160) {
                    tops.push_back(y);
                    break;
                }
            }
        }
        QVERIFY2(tops.size() >= 5, qPrintable(QString::number(tops.size())));
        const auto peak = std::min_element(tops.begin(), tops.end());
        QVERIFY(peak != tops.begin() && peak != tops.end() - 1);
        QVERIFY(*std::max_element(tops.begin(), tops.end()) - *peak >= 2);
    }

    void read_only_field_does_not_look_editable()
    {
        CredentialService credentials;
        SettingsDialog dialog(*db, credentials, window.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QPoint inside(4, 4);
        QCOMPARE(pixel_at(&dialog, dialog.email, inside), QColor(Qt::white));
        QVERIFY(pixel_at(&dialog, dialog.data_folder, inside) != QColor(Qt::white));
    }
};

QTEST_MAIN(TestStyle)
#include "test_style.moc"
