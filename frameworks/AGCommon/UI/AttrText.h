// An attributed text: runs of text, each with its colour (a named colour or a value), pixel size,
// weight and, for a link, its address. Views show it through toHtml() in a rich-text label; tests
// assert the runs.
//
//   AttrText t;
//   t.append("已选择文件数：", AttrStyle::named("color_black", 12));
//   t.append("3", AttrStyle::named("color_blue", 12));
//   label->setText(t.toHtml());
//
// Run texts are plain text: toHtml() escapes them, so a file name can never inject markup.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include <optional>
#include <vector>

struct AttrStyle {
  // A named colour at a pixel size and weight.
  static AttrStyle named(const QString& colorName, int pixelSize = 0, int weight = QFont::Normal) {
    AttrStyle s;
    s.colorName = colorName;
    s.pixelSize = pixelSize;
    s.weight = weight;
    return s;
  }

  QString colorName;              // a colour of AGAssets; empty: color (or the label's own colour)
  std::optional<QColor> color;
  int pixelSize = 0;              // 0: the label's font size
  int weight = QFont::Normal;
  QString link;                   // an address: the run is a link
  double lineSpacing = 0;         // extra space between lines in pixels (paragraph attribute)
};

struct AttrRun {
  QString text;
  AttrStyle style;
  bool operator==(const AttrRun& o) const {
    return text == o.text && style.colorName == o.style.colorName && style.color == o.style.color &&
           style.pixelSize == o.style.pixelSize && style.weight == o.style.weight && style.link == o.style.link;
  }
};

class AttrText {
 public:
  AttrText() = default;
  AttrText(const QString& text, AttrStyle style = {}) { append(text, std::move(style)); }

  AttrText& append(const QString& text, AttrStyle style = {});
  AttrText& append(const AttrText& other);

  const std::vector<AttrRun>& runs() const { return runs_; }
  QString plainText() const;
  bool isEmpty() const { return runs_.empty(); }
  // Rich text for a QLabel ("\n" becomes a line break).
  QString toHtml() const;

  // The shared framework's hyperlinkFromString:withURL: a text that links to url.
  static AttrText hyperlinkFromString(const QString& text, const QString& url, AttrStyle style = {});

 private:
  std::vector<AttrRun> runs_;
};
