/*
 * Hooks a factory into Qt's accessibility so that a StatusLine is presented as a status bar named
 * by its current text.
 */
#include "window/status_line.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

class StatusBarAccessible : public QAccessibleWidget {
 public:
  explicit StatusBarAccessible(QLabel* line) : QAccessibleWidget(line, QAccessible::StatusBar) {}

  QString text(QAccessible::Text t) const override {
    // An accessible name set on the widget wins; otherwise the label's text is read afresh at each
    // query.
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return static_cast<const QLabel*>(widget())->text();
    return QAccessibleWidget::text(t);
  }
};

QAccessibleInterface* StatusLineFactory(const QString& className, QObject* object) {
  // Null lets Qt go on to its other factories.
  if (className != QLatin1String("StatusLine") || !object->isWidgetType()) return nullptr;
  return new StatusBarAccessible(static_cast<StatusLine*>(object));
}

}  // namespace

void StatusLine::InstallAccessibleInterface() {
  static const bool installed = [] {
    QAccessible::installFactory(StatusLineFactory);
    return true;
  }();
  (void)installed;
}
