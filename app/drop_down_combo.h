// Editable combo boxes with a drop-down list, whose "selected entry" follows the dialog rule:
// an entry is selected when the program selects it or the operator picks it from the list;
// typing into the field leaves no entry selected until the operator picks one again. The typed
// text itself is never read.
#pragma once

#include <QComboBox>
#include <QString>
#include <QStringList>

#include "link/port_discovery.h"
#include "link/serial_names.h"

namespace quill {

class CDropDownCombo : public QComboBox {
    Q_OBJECT

  public:
    explicit CDropDownCombo(QWidget* parent);

    // Makes `index` the selected entry and shows its text in the field (-1: none).
    void SelectEntry(int index);
    // The selected entry, -1 when there is none.
    int SelectedIndex() const { return selected_; }

  protected:
    int selected_ = -1;
};

// The serial port list: "COM1" to "COM20", then the serial devices present on the system.
class CSerialPortCombo : public CDropDownCombo {
    Q_OBJECT

  public:
    static constexpr int kNamedPorts = kNamedSerialPorts;

    explicit CSerialPortCombo(QWidget* parent);

    // Re-reads the devices present and rebuilds the entries after COM20, keeping the selected
    // entry selected when its device is still there (and leaving typed text alone).
    void RefreshDevices();
    // Adds a device path entry that stays across refreshes (tests, links made by other tools).
    // Returns its index.
    int AppendPortEntry(const QString& path);

    // The serial devices present (USB adapters and modems; on-board ports already have their COM
    // names), each as the path the serial transport opens as it stands: the /dev/serial/by-id
    // link when the device has one, which names the adapter, else the device node.
    static QStringList ScanDevices(const DiscoveryRoots& roots = {});

    void showPopup() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void RebuildExtras(const QStringList& devices);

    QStringList pinned_;
};

}  // namespace quill
