// An IPv4 address control: four fields of 0 to 255 in one bordered box, enabled and disabled as
// one control, typed the way the operator types an address:
//   - a third digit moves to the next field, and a dot typed right after that move is swallowed
//     (it closes the part the move already closed), so "192.168.1.100" typed key by key lands as
//     typed;
//   - a dot moves to the next field; a field entered by a dot or by the move has its text
//     selected, so typing replaces it;
//   - a dotted address pasted into any field fills all four (fewer parts fill from that field on);
//   - Backspace at the start of a field moves to the end of the previous one.
// An empty field counts as 0; a value above 255 becomes 255.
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

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int IndexOf(const QObject* object) const;
    void EnterField(int index);  // focus with the whole text selected
    void OnEdited(int index);
    bool FillFromDotted(int index, const QString& text);
    int dotWidth() const;

    std::array<QLineEdit, 4> fields_;
    QString before_[4];     // each field's text before the edit being reported
    int autoEntered_ = -1;  // the field the third-digit move entered, until the next key
};

}  // namespace quill
