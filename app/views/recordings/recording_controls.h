#pragma once

#include "app/views/recordings/recording_selection.h"

#include <QAbstractButton>
#include <QWidget>

#include <functional>

class QPainter;

namespace bv {

// The 17 × 17 check box: `accent` fill and outline with a white check (or a minus when mixed),
// else white with a light grey outline.
void paintSelectionBox(QPainter& painter, const QPointF& topLeft, CheckState state);

// "Select all", its check box and the number of visible recordings; the whole row is the button.
class SelectAllButton : public QAbstractButton {
  public:
    explicit SelectAllButton(QWidget* parent = nullptr);
    void setContent(CheckState state, int count);
    CheckState state() const { return state_; }
    QString countText() const;
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    CheckState state_ = CheckState::off;
    int count_ = 0;
};

// The All / Unsent / Sent segments; the chosen one is filled `accent`.
class FilterPicker : public QWidget {
  public:
    explicit FilterPicker(QWidget* parent = nullptr);
    void setFilter(RecordingFilter filter);
    RecordingFilter filter() const { return filter_; }
    std::function<void(RecordingFilter)> changed;

  protected:
    void paintEvent(QPaintEvent*) override;

  private:
    RecordingFilter filter_ = RecordingFilter::all;
    QList<QAbstractButton*> segments_;
};

}  // namespace bv
