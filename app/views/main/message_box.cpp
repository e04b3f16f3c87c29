#include "app/views/main/message_box.h"

#include "app/views/main/window_fit.h"

#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace bv {
namespace {

// Beside the title, a window manager's title bar holds an icon and up to three buttons; its font
// is its own, often bold and larger than the application's.
constexpr int kTitleBarControls = 140;
constexpr double kTitleFontAllowance = 1.25;

}  // namespace

QString appDialogTitle() {
    return QStringLiteral("Brindlecast Vezare");
}

void prepareAppMessageBox(QMessageBox* box) {
    box->setWindowTitle(appDialogTitle());
    // The box sets its own fixed width from its layout's minimum, so the room is reserved there.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        QFont titleFont = box->font();
        titleFont.setBold(true);
        int title = QFontMetrics(titleFont).horizontalAdvance(appDialogTitle());
        int room = static_cast<int>(title * kTitleFontAllowance) + kTitleBarControls;
        grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Fixed, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
    WorkAreaKeeper::keep(box);
}

QString wrappablePath(const QString& path, int lineLength, int before) {
    const QString shown = QDir::toNativeSeparators(path);
    const QChar separator = QDir::separator();
    QString wrapped, line;
    qsizetype used = before, from = 0;
    while (from < shown.size()) {
        qsizetype end = shown.indexOf(separator, from);
        end = end < 0 ? shown.size() : end + 1;  // the separator stays with its folder
        const QString part = shown.mid(from, end - from);
        if (!line.isEmpty() && used + line.size() + part.size() > lineLength) {
            wrapped += line + QLatin1Char('\n');
            line.clear();
            used = 0;
        }
        line += part;
        from = end;
    }
    return wrapped + line;
}

}  // namespace bv
