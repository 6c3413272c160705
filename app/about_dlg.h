// The About box IDD_ABOUTBOX: icon, name and version, one more line, and "确定".
// Enter, Escape, "确定" and the close box close it; it does nothing else.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "app/dialog_units.h"

namespace quill {

class CAboutDlg : public QDialog {
    Q_OBJECT

  public:
    explicit CAboutDlg(QWidget* parent);

    const DialogUnits& units() const { return units_; }

  private:
    DialogUnits units_;
    QLabel icon_;
    QLabel version_;
    QLabel line_;
    QPushButton ok_;
};

}  // namespace quill
