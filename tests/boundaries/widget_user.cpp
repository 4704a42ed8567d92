// Uses a widget. Built against a core or capture library this must fail: those modules
// neither see Qt Widgets' headers nor link it.
#include <QWidget>

int main() {
  QWidget* widget = new QWidget;
  delete widget;
  return 0;
}
