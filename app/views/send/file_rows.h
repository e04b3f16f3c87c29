#pragma once

#include "app/send/send_types.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace bv {

namespace theme {
class BarMeter;
class ElidedLabel;
}  // namespace theme

// A row's right-hand text: "Done"; "Waiting" ("Not sent" after a failure); the rate (else the
// size) while active ("Stopped" after a failure).
std::string fileStateText(const FileState& state, uint64_t size,
                          const std::optional<std::string>& speed, bool failed);

// One row per file: the name, its state text and a bar (green when done, red after a failure,
// else `accent`). A missing size counts as 0, a missing state as waiting. setRows() keeps the
// rows when their number stays, so a progress tick redraws without relayout.
class FileRows : public QWidget {
  public:
    explicit FileRows(QWidget* parent = nullptr);
    void setRows(const std::vector<std::string>& names, const std::vector<uint64_t>& sizes,
                 const std::vector<FileState>& states, const std::optional<std::string>& speed,
                 bool failed);

    int rowCount() const { return static_cast<int>(rows_.size()); }
    QString nameAt(int row) const;
    QString stateTextAt(int row) const;
    double fractionAt(int row) const;
    QColor barColorAt(int row) const;

  private:
    struct Row {
        QWidget* separator = nullptr;
        theme::ElidedLabel* name = nullptr;
        QLabel* state = nullptr;
        theme::BarMeter* bar = nullptr;
        QColor color;
    };
    void rebuild(size_t count);

    QVBoxLayout* column_;
    std::vector<Row> rows_;
};

}  // namespace bv
