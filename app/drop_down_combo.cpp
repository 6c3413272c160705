#include "app/drop_down_combo.h"

#include <QAbstractItemView>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWheelEvent>

namespace quill {

CDropDownCombo::CDropDownCombo(QWidget* parent) : QComboBox(parent) {
    setEditable(true);
    setInsertPolicy(QComboBox::NoInsert);  // Enter never adds the typed text as an entry
    setCompleter(nullptr);                 // no inline completion: the field shows what is typed
    setDuplicatesEnabled(true);
    // QComboBox picks the entry matching the typed text when the field loses focus; here typed
    // text never selects an entry, so that reaction is cut off.
    disconnect(lineEdit(), &QLineEdit::editingFinished, this, nullptr);
    connect(this, &QComboBox::activated, this, [this](int index) { selected_ = index; });
    connect(lineEdit(), &QLineEdit::textEdited, this, [this] { selected_ = -1; });
}

void CDropDownCombo::SelectEntry(int index) {
    setCurrentIndex(index);
    selected_ = index >= 0 && index < count() ? index : -1;
    if (selected_ >= 0) {
        setEditText(itemText(selected_));
    }
}

CSerialPortCombo::CSerialPortCombo(QWidget* parent) : CDropDownCombo(parent) {
    for (int i = 1; i <= kNamedPorts; ++i) {
        addItem(QString::fromStdString(NamedPortName(i)));
    }
    // The devices are read when the operator first reaches past the named ports (the list drops
    // down, or the arrow keys or the wheel walk it), not before the window's first frame.
}

void CSerialPortCombo::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        case Qt::Key_Down:
        case Qt::Key_Up:
        case Qt::Key_PageDown:
        case Qt::Key_PageUp:
        case Qt::Key_End:
            RefreshDevices();
            break;
        default:
            break;
    }
    CDropDownCombo::keyPressEvent(event);
}

void CSerialPortCombo::wheelEvent(QWheelEvent* event) {
    RefreshDevices();
    CDropDownCombo::wheelEvent(event);
}

QStringList CSerialPortCombo::ScanDevices(const DiscoveryRoots& roots) {
    QStringList devices;
    for (const SerialPortInfo& port : ListSerialPorts(roots)) {
        const QString node = QFileInfo(QString::fromStdString(port.device)).fileName();
        if (node.startsWith(QLatin1String(kNamedPortDeviceStem.data(),
                                          static_cast<qsizetype>(kNamedPortDeviceStem.size())))) {
            continue;
        }
        devices << QString::fromStdString(port.PreferredPath(roots.dev));
    }
    return devices;
}

void CSerialPortCombo::RebuildExtras(const QStringList& devices) {
    const QString selectedText = selected_ >= 0 ? itemText(selected_) : QString();
    const bool selectedIsExtra = selected_ >= kNamedPorts;
    const QString typed = currentText();

    QStringList extras = devices;
    for (const QString& path : pinned_) {
        if (!extras.contains(path)) {
            extras << path;
        }
    }
    QStringList current;
    for (int i = kNamedPorts; i < count(); ++i) {
        current << itemText(i);
    }
    if (current == extras) {
        return;
    }

    const QSignalBlocker block(this);
    while (count() > kNamedPorts) {
        removeItem(count() - 1);
    }
    for (const QString& path : extras) {
        addItem(path);
        setItemData(count() - 1, QFileInfo(path).fileName(), Qt::ToolTipRole);
    }
    if (selectedIsExtra) {
        const int again = findText(selectedText, Qt::MatchExactly | Qt::MatchCaseSensitive);
        selected_ = again >= kNamedPorts ? again : -1;
    }
    if (selected_ >= 0) {
        setCurrentIndex(selected_);
        setEditText(itemText(selected_));
    } else {
        setEditText(typed);
    }
}

int CSerialPortCombo::AppendPortEntry(const QString& path) {
    if (!pinned_.contains(path)) {
        pinned_ << path;
    }
    RebuildExtras(ScanDevices());
    return findText(path, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

void CSerialPortCombo::RefreshDevices() {
    RebuildExtras(ScanDevices());
}

void CSerialPortCombo::showPopup() {
    RefreshDevices();
    // The by-id names are long; let the list be wider than the field.
    view()->setMinimumWidth(qMax(width(), view()->sizeHintForColumn(0) + 24));
    QComboBox::showPopup();
}

}  // namespace quill
