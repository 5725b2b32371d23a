// corvane-update-recovery: the one-window repair tool. Everything it needs is built in; it
// reads no configuration. One option: `--package-file FILE` installs that package file (proved
// against the built-in catalogue as a download is) instead of downloading the package.
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "primitives/tools.h"
#include "shell/delegate.h"
#include "shell/qt_operator_dialogs.h"
#include "shell/toolkit_translation.h"

int main(int argc, char** argv) {
  // The toolkit takes its own options out of argv first.
  QApplication app(argc, argv);

  std::optional<std::string> packageFile;
  // The bytes as given: a file name need not be text.
  if (argc == 3 && std::string(argv[1]) == "--package-file" && argv[2][0] != '\0') {
    // As it was named, from the folder the program was started in: the name is not resolved.
    packageFile = std::filesystem::absolute(argv[2]).lexically_normal().string();
  } else if (argc != 1) {
    std::fputs("无法识别这些参数；用法为 corvane-update-recovery [--package-file 更新包文件]。\n", stderr);
    return 2;
  }

  corvane::installToolkitTranslation(app);

  corvane::QtOperatorDialogs dialogs;
  // The tools installed beside this program; found once, here, where the program starts.
  corvane::ShellEnvironment environment(corvane::Tools::installed());
  environment.packageFile = packageFile;
  corvane::Delegate delegate(dialogs, std::move(environment));
  QTimer::singleShot(0, &delegate, &corvane::Delegate::launchFinished);
  app.exec();
  return 0;
}
