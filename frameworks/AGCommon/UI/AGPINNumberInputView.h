// A masked entry of a fixed number of digits, one field per digit. Typing a digit fills the
// current field and moves on; Backspace clears the previous one; other characters are refused.
// When the last field is filled, the delegate receives the whole text (pinNumberInputFinished).
// Digits are always masked, never logged, and clear() wipes every field (callers clear after each
// attempt).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLineEdit>
#include <QSize>
#include <QWidget>

#include <vector>

class AGPINNumberInputView;

class AGPINNumberInputViewDelegate {
 public:
  virtual ~AGPINNumberInputViewDelegate() = default;
  virtual void pinNumberInputFinished(AGPINNumberInputView* view, const QString& text) = 0;
};

class AGPINNumberInputView : public QWidget {
  Q_OBJECT
 public:
  explicit AGPINNumberInputView(QWidget* parent = nullptr);

  void setCount(int count);
  int count() const { return int(fields_.size()); }
  void setTextFieldSize(QSize size);
  QLineEdit* getFirstTextField() const { return fields_.empty() ? nullptr : fields_.front(); }
  QLineEdit* textField(int index) const { return index >= 0 && index < count() ? fields_[size_t(index)] : nullptr; }
  void setDelegate(AGPINNumberInputViewDelegate* delegate) { delegate_ = delegate; }
  // The digits entered so far.
  QString text() const;
  void clear();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void relayout();
  void finishIfComplete();
  std::vector<QLineEdit*> fields_;
  QSize fieldSize_{40, 48};
  int spacing_ = 10;
  AGPINNumberInputViewDelegate* delegate_ = nullptr;
};
