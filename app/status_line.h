// The status line IDC_STATUS: a one-line label whose text is the outcome of the last run.
//
// Assistive technology reads the text itself: the line's accessible name and its text interface
// are the text shown, its role is a status bar, and every change of the text is announced (a
// name-changed and a text-changed event). The reason behind the outcome stays in the accessible
// description and the tooltip, which the window sets.
#pragma once

#include <QLabel>
#include <QString>

namespace quill {

class CStatusLine : public QLabel {
    Q_OBJECT

  public:
    explicit CStatusLine(QWidget* parent);

    // Replaces the text and announces the change to assistive clients (only when it changed).
    void SetText(const QString& text);
};

}  // namespace quill
