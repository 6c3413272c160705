// An IPv4 address control: four fields of 0 to 255 in one bordered box, enabled and disabled as
// one control. Typing a dot (or a third digit) moves to the next field; an empty field counts as
// 0; a value above 255 becomes 255.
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
    void MoveTo(int index);
    void OnEdited(int index);
    int dotWidth() const;

    std::array<QLineEdit, 4> fields_;
};

}  // namespace quill
