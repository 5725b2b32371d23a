// Pictures of the demo's windows, saved as PNG files in one directory and named on standard
// output as they are taken. Main thread only.
#pragma once

#include <QString>

class QPixmap;
class QWidget;

namespace corvane::demo {

class Screenshots {
 public:
  // `directory` is created when missing.
  explicit Screenshots(QString directory);

  // Saves `window` as the toolkit draws it now (its content area, without a frame) as
  // <directory>/<name>.png.
  void window(QWidget& window, const QString& name);

  // Saves the whole screen, as the display server shows it, as <directory>/<name>.png.
  void screen(const QString& name);

  // Whether every picture so far was saved; a failed one is reported on standard error.
  bool allSaved() const { return allSaved_; }

 private:
  void save(const QPixmap& picture, const QString& name);

  QString directory_;
  bool allSaved_ = true;
};

}  // namespace corvane::demo
