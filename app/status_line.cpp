/*
 * Gives the status label an accessible interface: the constructor installs a factory once per
 * process, Qt consults it when it builds an interface, and for a CStatusLine it returns a
 * StatusLineAccessible that reads the label's current text on each query instead of keeping a
 * copy. SetText changes the label and then raises the events that make clients read it again.
 */
#include "app/status_line.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace quill {
namespace {

// The status line as assistive technology sees it: its text is its name and its text interface.
// Created by Qt only when an assistive client (or a test) asks, so it costs nothing at start-up.
class StatusLineAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
  public:
    explicit StatusLineAccessible(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::StatusBar) {}

    // Qt asks through this cast which interfaces the object has; answering the text interface with
    // this object lets clients read the text by ranges.
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TextInterface) {
            return static_cast<QAccessibleTextInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text type) const override {
        if (type == QAccessible::Name || type == QAccessible::Value) {
            return Text();
        }
        return QAccessibleWidget::text(type);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.readOnly = true;
        return state;
    }

    // The text interface: read-only text with no selection and no caret of its own.
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override { return 0; }
    void setCursorPosition(int) override {}
    // Clamps the range to the text: with "Upgrade Fail" (12 characters), (8, -1) gives "Fail", and
    // (-3, 40) becomes (0, 12), the whole text.
    QString text(int start, int end) const override {
        const QString all = Text();
        start = qBound(0, start, static_cast<int>(all.size()));
        end = end < 0 ? static_cast<int>(all.size())
                      : qBound(start, end, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
    int characterCount() const override { return static_cast<int>(Text().size()); }
    // The character's box starts at the width of the text before it and spans the label's height,
    // mapped to screen coordinates; an offset outside the text gives an empty rectangle.
    QRect characterRect(int offset) const override {
        const auto* label = static_cast<const QLabel*>(widget());
        const QString all = Text();
        if (offset < 0 || offset >= all.size()) {
            return {};
        }
        const QFontMetrics metrics = label->fontMetrics();
        const int x = metrics.horizontalAdvance(all.left(offset));
        const QRect local(x, 0, metrics.horizontalAdvance(all.at(offset)), label->height());
        return QRect(label->mapToGlobal(local.topLeft()), local.size());
    }
    // Takes a screen point and returns the first character whose right edge lies past it; -1 when
    // the point is beyond the last character or the text is empty.
    int offsetAtPoint(const QPoint& point) const override {
        const auto* label = static_cast<const QLabel*>(widget());
        const QPoint local = label->mapFromGlobal(point);
        const QString all = Text();
        const QFontMetrics metrics = label->fontMetrics();
        for (int i = 0; i < all.size(); ++i) {
            if (local.x() < metrics.horizontalAdvance(all.left(i + 1))) {
                return i;
            }
        }
        return -1;
    }
    void scrollToSubstring(int, int) override {}
    QString attributes(int offset, int* start, int* end) const override {
        *start = *end = offset;
        return {};
    }

  private:
    QString Text() const { return static_cast<const QLabel*>(widget())->text(); }
};

// Returns null for every other object so that Qt goes on to its other factories.
QAccessibleInterface* StatusLineFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("quill::CStatusLine") && object != nullptr &&
        object->isWidgetType()) {
        return new StatusLineAccessible(static_cast<QWidget*>(object));
    }
    return nullptr;
}

}  // namespace

CStatusLine::CStatusLine(QWidget* parent) : QLabel(parent) {
    // The static's initializer runs once, so the factory is installed only with the first status
    // line, however many are made.
    static const bool installed = [] {
        QAccessible::installFactory(StatusLineFactory);
        return true;
    }();
    (void)installed;
}

void CStatusLine::SetText(const QString& text) {
    if (text == this->text()) {
        return;
    }
    // The old text is kept for the text-update event, which reports the whole text replaced from
    // position 0.
    const QString before = this->text();
    setText(text);
    if (QAccessible::isActive()) {
        QAccessibleEvent named(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&named);
        QAccessibleTextUpdateEvent changed(this, 0, before, text);
        QAccessible::updateAccessibility(&changed);
    }
}

}  // namespace quill
