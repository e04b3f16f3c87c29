#pragma once

#include <QString>
#include <QWidget>

namespace bv::theme {

// Outside text (a device's name) as a tooltip: always rich text with the text escaped, so it
// shows exactly as written ("A & B", "<b>"), never read as markup and never as its escapes.
inline QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

// The tooltip above, and the same words, without the markup, for a screen reader (which reads a
// widget's tooltip as its description when it has none of its own).
inline void setPlainToolTip(QWidget* widget, const QString& text) {
    const QString tip = plainToolTip(text);
    if (widget->toolTip() != tip) widget->setToolTip(tip);
    if (widget->accessibleDescription() != text) widget->setAccessibleDescription(text);
}

}  // namespace bv::theme
