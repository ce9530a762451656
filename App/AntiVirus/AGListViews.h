// Views the antivirus console's pages and windows share: a list of row widgets (one column, no
// header or grid, fixed row height, no selection highlight, clear background, the product's
// scroller), a label with a font and a colour asset, a view with a white background, and the
// record windows' list frame (a column header strip in "color_gray" at alpha 0.2 above the list,
// and an empty view in the list's place, hidden).
//
// Thread-safety: GUI thread only.
#pragma once

#include <QLabel>
#include <QTableWidget>
#include <QWidget>

#include <initializer_list>
#include <utility>

QTableWidget* agMakeListTable(QWidget* parent, const char* name, int rowHeight);
QLabel* agMakeLabel(QWidget* parent, const char* name, int pixelSize, const char* colorName, int weight = QFont::Normal);
QWidget* agMakeWhiteView(QWidget* parent, const char* name, QRect frame);
void agSetWhiteBackground(QWidget* view);

struct AGListFrame {
  QWidget* headerView;
  QWidget* tableContentView;
  QTableWidget* tableView;
  QWidget* emptyView;
};
// header: the strip's frame; the list and the empty view take the parent's space below it down to
// listBottom. columns: the titles and their left edges in the strip.
AGListFrame agMakeListFrame(QWidget* parent, QRect header, int listBottom, int rowHeight,
                            std::initializer_list<std::pair<const char*, int>> columns, const QString& emptyText);
