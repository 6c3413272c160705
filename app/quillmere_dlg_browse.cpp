// The main window's Browse: the file dialog that picks the firmware file.
#include "app/quillmere_dlg.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QTreeView>

namespace quill {
namespace {

const QString kAllFilesFilter = QStringLiteral("All File(*.*)");

}  // namespace

void CQuillmereDlg::OnBrowse() {
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("IDD_OPEN_FILE"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);  // the named file need not exist
    dialog.setNameFilters({QStringLiteral("Binary(*.bin)"), kAllFilesFilter});
    dialog.selectNameFilter(QStringLiteral("Binary(*.bin)"));
    dialog.setDefaultSuffix(QStringLiteral("bin"));
    // "*.*" matches only names with a dot on Linux, and firmware files often have none: under
    // that filter the list shows every file. The dialog's own widgets are used so that the
    // filter can be widened; a desktop's native dialog would apply the pattern as written.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& filter) {
        if (filter == kAllFilesFilter) {
            if (auto* model = dialog.findChild<QFileSystemModel*>()) {
                model->setNameFilters({QStringLiteral("*")});
            }
        }
    });
    // In the detail view the size, type and date columns take the width of what they show, so
    // "74.0 KiB" and the dates are never cut; the name column takes what is left.
    if (auto* tree = dialog.findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = tree->header();
        for (int column = 1; column < header->count(); ++column) {
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return;
    }
    // The typing limit does not apply: a longer path lands in the field whole.
    filePath_.setText(QFileInfo(dialog.selectedFiles().front()).absoluteFilePath());
}

}  // namespace quill
