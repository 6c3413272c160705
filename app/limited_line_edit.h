// The window's line edit with a typing limit (the firmware path box).
#pragma once

#include <QLineEdit>
#include <QString>

namespace quill {

// A line edit that limits what the operator can type or paste to `limit` characters, while text
// put in by the program (Browse) may be longer and can still be shortened by editing. An edit
// that would grow the text past the limit is undone whole.
class CLimitedLineEdit : public QLineEdit {
    Q_OBJECT

  public:
    CLimitedLineEdit(QWidget* parent, int limit);
    int typingLimit() const { return limit_; }

  private:
    void OnEdited(const QString& edited);

    int limit_;
    QString before_;  // the text before the edit being reported
};

}  // namespace quill
