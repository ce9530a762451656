// The parental-control window's page while the mode is on. It holds the place of the main page (the
// guardian, the usage card, the risky-site and rest-reminder cards, the letter and the way out)
// until that page is built: the background, the product's mark and the line "青少年守护已开启".
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QWidget>

class AGPCMProductView;

class AGPCMMainViewController : public QWidget {
  Q_OBJECT
 public:
  explicit AGPCMMainViewController(QWidget* parent = nullptr);

  QLabel* titleLabel() const { return titleLabel_; }

 private:
  QLabel* titleLabel_;
};
