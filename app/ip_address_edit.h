// An IPv4 address control: four fields of 0 to 255 in one bordered box, enabled and disabled as
// one control, typed the way the operator types an address:
//   - a third digit moves to the next field, and a dot typed right after that move is swallowed
//     (it closes the part the move already closed), so "192.168.1.100" typed key by key lands as
//     typed;
//   - a dot moves to the next field; a field entered by a dot or by the move has its text
//     selected, so typing replaces it;
//   - a dotted address pasted into any field fills all four (fewer parts fill from that field on);
//   - a click into a field from outside it selects the field's text, so typing replaces it; a
//     digit typed into a full field with nothing selected starts the field afresh (at its end
//     it goes on into the next field);
//   - Backspace at the start of a field moves to the end of the previous one; Left at the
//     start and Right at the end walk into the neighbouring field; Home and End go to the start
//     and end of the field, and pressed there again to the start of the first field and the end
//     of the last one;
//   - a paste (Ctrl+V, Shift+Insert, the middle button) replaces the field it lands in;
//     "ADDRESS:PORT" (the form a listening line prints) fills the address and hands the port
//     on (portPasted);
// An empty field counts as 0; a value above 255 becomes 255 at once, in the field itself, with
// a beep and a tooltip saying what a field takes.
#pragma once

#include <array>
#include <cstdint>

#include <QFrame>
#include <QLineEdit>

namespace quill {

class CIpAddressEdit : public QFrame {
    Q_OBJECT

  public:
    explicit CIpAddressEdit(QWidget* parent);

    void SetAddress(const std::array<std::uint8_t, 4>& address);
    // The four fields, the leftmost first.
    std::array<std::uint8_t, 4> Address() const;
    QLineEdit& Field(int index) { return fields_[static_cast<std::size_t>(index)]; }

  signals:
    // A pasted "ADDRESS:PORT" carried this port text (digits, as pasted).
    void portPasted(const QString& port);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int IndexOf(const QObject* object) const;
    void EnterField(int index);  // focus with the whole text selected
    void OnEdited(int index);
    bool FillFromDotted(int index, const QString& text);
    // A paste into field `index`: it replaces that field's text (or fills several fields).
    void PasteInto(int index, const QString& text);
    bool HandleKey(int index, const QKeyEvent& key);
    void Clamp(int index);
    int dotWidth() const;

    std::array<QLineEdit, 4> fields_;
    QString before_[4];     // each field's text before the edit being reported
    int autoEntered_ = -1;  // the field the third-digit move entered, until the next key
    int clickedInto_ = -1;  // the field a left press has just focused, until its release
};

}  // namespace quill
