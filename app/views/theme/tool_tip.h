#pragma once

#include <QString>

namespace bv::theme {

// Outside text (a device's name) as a tooltip: always rich text with the text escaped, so it
// shows exactly as written ("A & B", "<b>"), never read as markup and never as its escapes.
inline QString plainToolTip(const QString& text) {
    if (text.isEmpty()) return text;
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace bv::theme
