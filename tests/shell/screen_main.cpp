// Runs the tests inside one QApplication on an Xvfb of their own, through the xcb platform, in
// the operator's language as scripts/demo sets it (the language list names Chinese, the locale
// itself is the neutral one). Listing the tests starts no X server.
#include <QCoreApplication>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "shell/toolkit_translation.h"
#include "tests/shell/x_server.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  setenv("LANGUAGE", "zh_CN", 1);
  setenv("LANG", "C.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  corvane::test::XApplication screen(argv[0]);
  corvane::installToolkitTranslation(*QCoreApplication::instance());
  return RUN_ALL_TESTS();
}
