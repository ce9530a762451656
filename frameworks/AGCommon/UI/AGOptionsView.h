// A header button with a list of option buttons that it opens and closes (the scan and clean
// options). The list drops down below the header button, inside this view (the view grows to hold
// it while open). Clicking an option closes the list; the option's own action then runs.
//
// Thread-safety: GUI thread only.
#pragma once

#include <QWidget>

#include <vector>

class AGButton;

class AGOptionsView : public QWidget {
  Q_OBJECT
 public:
  explicit AGOptionsView(QWidget* parent = nullptr);

  // Takes the buttons as children; the header keeps its own action, the arrow area of its right
  // end opens the list (the whole header when there are no options).
  void addHeaderButton(AGButton* header, const std::vector<AGButton*>& optionButtons);
  void showOptions();
  void hideOptions();
  bool optionsShown() const { return shown_; }
  AGButton* headerButton() const { return header_; }
  const std::vector<AGButton*>& optionButtons() const { return options_; }
  QWidget* arrowButton() const { return arrow_; }

 private:
  void relayout();
  AGButton* header_ = nullptr;
  QWidget* arrow_ = nullptr;
  std::vector<AGButton*> options_;
  bool shown_ = false;
  QSize headerSize_;
};
