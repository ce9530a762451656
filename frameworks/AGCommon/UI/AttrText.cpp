/*
 * Collects styled runs of text and renders them as plain text or as rich text for a label. Runs
 * stay in the order they were appended and are not merged; toHtml() turns each into its own
 * fragment and wraps the whole in one paragraph when a run sets line spacing.
 */
#include "frameworks/AGCommon/UI/AttrText.h"

#include "frameworks/AGCommon/UI/AGAssets.h"
#include "frameworks/AGCommon/UI/AGColor.h"

AttrText& AttrText::append(const QString& text, AttrStyle style) {
  // Empty text adds no run, so isEmpty() still holds after appending an empty string.
  if (!text.isEmpty()) runs_.push_back({text, std::move(style)});
  return *this;
}

AttrText& AttrText::append(const AttrText& other) {
  runs_.insert(runs_.end(), other.runs_.begin(), other.runs_.end());
  return *this;
}

QString AttrText::plainText() const {
  QString s;
  for (auto& r : runs_) s += r.text;
  return s;
}

QString AttrText::toHtml() const {
  double spacing = 0;
  // Spacing belongs to the paragraph, so the largest value among the runs applies to the whole
  // text.
  for (auto& r : runs_) spacing = std::max(spacing, r.style.lineSpacing);
  QString html;
  for (auto& r : runs_) {
    QString css;
    QColor color = r.style.color ? *r.style.color : QColor();
    // A colour name wins over a colour value when a run has both.
    if (!r.style.colorName.isEmpty()) color = AGAssets::color(r.style.colorName);
    if (color.isValid()) css += "color:" + colorHexString(color) + ";";
    if (r.style.pixelSize > 0) css += QString("font-size:%1px;").arg(r.style.pixelSize);
    if (r.style.weight != QFont::Normal) css += QString("font-weight:%1;").arg(r.style.weight);
    // Escaping comes first; done after the replacement, it would turn the inserted line breaks
    // into visible text.
    QString body = r.text.toHtmlEscaped().replace("\n", "<br/>");
    QString span = css.isEmpty() ? body : "<span style=\"" + css + "\">" + body + "</span>";
    if (!r.style.link.isEmpty()) {
      // The colour is repeated on the anchor to override the default link colour and underline;
      // without a valid colour the default look stays.
      QString style = color.isValid() ? " style=\"color:" + colorHexString(color) + ";text-decoration:none;\"" : QString();
      span = "<a href=\"" + r.style.link.toHtmlEscaped() + "\"" + style + ">" + span + "</a>";
    }
    html += span;
  }
  if (spacing > 0) html = QString("<p style=\"line-height:%1px;margin:0\">").arg(int(spacing)) + html + "</p>";
  return html;
}

AttrText AttrText::hyperlinkFromString(const QString& text, const QString& url, AttrStyle style) {
  style.link = url;
  return AttrText(text, std::move(style));
}
