/*
 * Shows the progress of a batch of files as a column of rows that are kept between updates. Each
 * call of setRows() brings the complete state: it rebuilds the rows only when the number of names
 * changes, then writes text, colour and fraction into the widgets already there. The wording comes
 * from fileStateText(), the bar from the same state and failure flag, so the two agree. The
 * accessors read back what the rows currently hold.
 */
#include "app/views/send/file_rows.h"

#include "app/views/theme/components.h"
#include "app/views/theme/elided_label.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"
#include "platform/text/date_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace bv {

// A finished file stays "Done" even when the batch failed; the failure only changes the words for
// files that were waiting or under way.
std::string fileStateText(const FileState& state, uint64_t size,
                          const std::optional<std::string>& speed, bool failed) {
    switch (state.kind) {
        case FileState::Kind::done:
            return "Done";
        case FileState::Kind::waiting:
            return failed ? "Not sent" : "Waiting";
        case FileState::Kind::active:
            if (failed) return "Stopped";
            // The speed is one value for the whole call, so every active row shows the same rate.
            return speed ? *speed : platform::byteCountText(static_cast<int64_t>(size));
    }
    return {};
}

FileRows::FileRows(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("file-rows"));
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
}

void FileRows::rebuild(size_t count) {
    for (auto& row : rows_) {
        delete row.separator;
        // The box is the parent of the name, state and bar, so deleting it frees all three, and Qt
        // drops it from the column. The separator belongs to this widget instead and is deleted on
        // its own; in the first row it is null, which delete accepts.
        delete row.name->parentWidget();
    }
    rows_.clear();
    for (size_t i = 0; i < count; ++i) {
        Row row;
        // Separators stand only between rows: three files get two.
        if (i > 0) {
            row.separator = new QWidget(this);
            row.separator->setFixedHeight(theme::dividerThickness);
            row.separator->setAutoFillBackground(true);
            QPalette colours = row.separator->palette();
            colours.setColor(QPalette::Window, theme::divider);
            row.separator->setPalette(colours);
            column_->addWidget(row.separator);
        }
        auto* box = new QWidget(this);
        auto* stack = new QVBoxLayout(box);
        stack->setContentsMargins(0, theme::rowPadding, 0, theme::rowPadding);
        stack->setSpacing(theme::sendPage::fileLineGap);
        auto* line = new QHBoxLayout();
        line->setSpacing(theme::sendPage::fileNameGap);
        row.name = new theme::ElidedLabel(Qt::ElideMiddle, box);
        row.name->setFont(theme::systemFont(13));
        QPalette ink = row.name->palette();
        ink.setColor(QPalette::WindowText, theme::ink);
        row.name->setPalette(ink);
        line->addWidget(row.name, 1);
        line->addSpacing(theme::sendPage::fileStateGap);
        row.state = new QLabel(box);
        row.state->setTextFormat(Qt::PlainText);
        row.state->setFont(theme::systemFont(11.5));
        QPalette tertiary = row.state->palette();
        tertiary.setColor(QPalette::WindowText, theme::inkTertiary);
        row.state->setPalette(tertiary);
        line->addWidget(row.state);
        stack->addLayout(line);
        row.bar = new theme::BarMeter(0, theme::sendPage::fileBarHeight, theme::accent, box);
        stack->addWidget(row.bar);
        column_->addWidget(box);
        rows_.push_back(row);
    }
}

void FileRows::setRows(const std::vector<std::string>& names, const std::vector<uint64_t>& sizes,
                       const std::vector<FileState>& states,
                       const std::optional<std::string>& speed, bool failed) {
    // Only the number of names decides this. Three names replaced by three others reuse the rows
    // and just get new text.
    if (rows_.size() != names.size()) rebuild(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        Row& row = rows_[i];
        FileState state = i < states.size() ? states[i] : FileState::waiting();
        uint64_t size = i < sizes.size() ? sizes[i] : 0;
        QString name = QString::fromStdString(names[i]);
        if (row.name->text() != name) row.name->setText(name);
        row.state->setText(QString::fromStdString(fileStateText(state, size, speed, failed)));
        double fraction = 0;
        // After a failure a waiting row has a red colour at fraction 0 and an active one keeps the
        // fraction it reached; a finished row is turned green below in either case.
        QColor color = failed ? theme::danger : theme::accent;
        if (state.kind == FileState::Kind::done) {
            fraction = 1.0;
            color = theme::success;
        } else if (state.kind == FileState::Kind::active) {
            fraction = state.fraction;
        }
        // A new row holds an invalid QColor, so its first pass replaces the bar that rebuild()
        // made, even when the colour wanted is the accent. From then on the bar is replaced only
        // when the colour changes, for example once when the file is done.
        if (color != row.color) {
            // The meter's colour is fixed at construction: replace it in place.
            auto* old = row.bar;
            row.bar = new theme::BarMeter(fraction, theme::sendPage::fileBarHeight, color,
                                          old->parentWidget());
            // The layout hands back the item that held the old meter; it is ours to delete.
            delete old->parentWidget()->layout()->replaceWidget(old, row.bar);
            delete old;
            row.color = color;
        }
        row.bar->setFraction(fraction);
    }
}

// The accessors use at(), so a row outside the range throws std::out_of_range; a negative one does
// too, as it becomes a huge size_t.
QString FileRows::nameAt(int row) const {
    return rows_.at(static_cast<size_t>(row)).name->text();
}
QString FileRows::stateTextAt(int row) const {
    return rows_.at(static_cast<size_t>(row)).state->text();
}
double FileRows::fractionAt(int row) const {
    return rows_.at(static_cast<size_t>(row)).bar->fraction();
}
QColor FileRows::barColorAt(int row) const {
    return rows_.at(static_cast<size_t>(row)).color;
}

}  // namespace bv
