/*
 * Handles digit entry across a row of single-character fields from one place: this view filters
 * the key presses of all its fields, so they don't edit themselves through typing. A digit goes
 * into the first empty field, focus moves on, and once no field is empty the delegate gets the
 * joined text. Changing the count replaces the fields, losing what was entered.
 */
#include "frameworks/AGCommon/UI/AGPINNumberInputView.h"

#include <QKeyEvent>

#include "frameworks/AGCommon/UI/AGGeometry.h"

AGPINNumberInputView::AGPINNumberInputView(QWidget* parent) : QWidget(parent) { setCount(6); }

void AGPINNumberInputView::setCount(int count) {
  for (QLineEdit* f : fields_) delete f;
  fields_.clear();
  for (int i = 0; i < std::max(0, count); ++i) {
    auto* f = new QLineEdit(this);
    f->setObjectName(QString("pinField%1").arg(i));
    f->setEchoMode(QLineEdit::Password);
    f->setMaxLength(1);
    f->setAlignment(Qt::AlignCenter);
    f->setFont(agSystemFont(22));
    f->setContextMenuPolicy(Qt::NoContextMenu);
    f->installEventFilter(this);
    f->show();
    fields_.push_back(f);
  }
  relayout();
}

void AGPINNumberInputView::setTextFieldSize(QSize size) {
  fieldSize_ = size;
  relayout();
}

void AGPINNumberInputView::relayout() {
  int x = 0;
  for (QLineEdit* f : fields_) {
    AGFrame(f).left(x).top(0).size(fieldSize_);
    x += fieldSize_.width() + spacing_;
  }
  // Takes off the spacing added after the last field: six 40-pixel fields with gaps of 10 give
  // 290. With no fields, max() stops the width at 0.
  resize(std::max(0, x - spacing_), fieldSize_.height());
}

QString AGPINNumberInputView::text() const {
  QString s;
  for (QLineEdit* f : fields_) s += f->text();
  return s;
}

void AGPINNumberInputView::clear() {
  for (QLineEdit* f : fields_) {
    f->clear();
  }
  if (!fields_.empty()) fields_.front()->setFocus();
}

void AGPINNumberInputView::finishIfComplete() {
  QString t = text();
  // A field holds at most one character, so the length equals the count only when each one is
  // filled.
  if (t.size() == count() && delegate_) delegate_->pinNumberInputFinished(this, t);
}

bool AGPINNumberInputView::eventFilter(QObject* watched, QEvent* event) {
  auto* field = qobject_cast<QLineEdit*>(watched);
  if (!field || event->type() != QEvent::KeyPress) return QWidget::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  auto it = std::find(fields_.begin(), fields_.end(), field);
  size_t index = size_t(it - fields_.begin());
  if (key->key() == Qt::Key_Backspace) {
    // After typing two digits the focus is on the empty third field, so Backspace clears the
    // second and moves there. A filled field, or the first one, is cleared in place.
    if (field->text().isEmpty() && index > 0) {
      fields_[index - 1]->clear();
      fields_[index - 1]->setFocus();
    } else {
      field->clear();
    }
    return true;
  }
  QString t = key->text();
  // isDigit() also accepts digits of other scripts; the limit of 128 leaves 0 to 9.
  if (t.size() == 1 && t[0].isDigit() && t[0].unicode() < 128) {
    // The first empty field takes the digit, so the entry always fills from the left.
    for (QLineEdit* f : fields_) {
      // If no field is empty the digit is dropped and the delegate is not called again.
      if (f->text().isEmpty()) {
        f->setText(t);
        size_t at = size_t(std::find(fields_.begin(), fields_.end(), f) - fields_.begin());
        if (at + 1 < fields_.size()) fields_[at + 1]->setFocus();
        // Runs after the focus has moved, so a delegate that calls clear() leaves the focus on the
        // first field.
        finishIfComplete();
        break;
      }
    }
    return true;
  }
  // Navigation keys pass; every other character is refused.
  switch (key->key()) {
    case Qt::Key_Tab: case Qt::Key_Backtab: case Qt::Key_Left: case Qt::Key_Right: return false;
    // This also swallows Return and key shortcuts such as Ctrl+V before the field sees them.
    default: return true;
  }
}
