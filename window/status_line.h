#pragma once

#include <QLabel>

// The window's status line: a framed label along the bottom edge that
// assistive technology knows as the window's status bar, named by the text
// it shows, so that a screen reader's "read status bar" finds it and each
// new status is announced as the status bar's new name.
class StatusLine : public QLabel {
  Q_OBJECT

 public:
  using QLabel::QLabel;

  // Makes Qt's accessibility answer for status lines (once per process).
  static void InstallAccessibleInterface();
};
