/*
 * Widget and screen captures both go through one writing step, and a failure there or in creating
 * the directory is printed and latched in a flag that no later success resets.
 */
#include "demo/screenshots.h"

#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <iostream>

namespace corvane::demo {

Screenshots::Screenshots(QString directory) : directory_(std::move(directory)) {
  // mkpath also succeeds when the directory already exists.
  if (!QDir().mkpath(directory_)) {
    std::cerr << "demo: cannot create " << directory_.toStdString() << "\n";
    allSaved_ = false;
  }
}

void Screenshots::window(QWidget& window, const QString& name) { save(window.grab(), name); }

void Screenshots::screen(const QString& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  // With no primary screen a null pixmap is passed on, so save() records the failure.
  save(screen ? screen->grabWindow(0) : QPixmap(), name);
}

void Screenshots::save(const QPixmap& picture, const QString& name) {
  const QString path = directory_ + "/" + name + ".png";
  if (picture.isNull() || !picture.save(path, "PNG")) {
    std::cerr << "demo: cannot save the screenshot " << path.toStdString() << "\n";
    allSaved_ = false;
    return;
  }
  std::cout << "          screenshot: " << path.toStdString() << std::endl;
}

}  // namespace corvane::demo
