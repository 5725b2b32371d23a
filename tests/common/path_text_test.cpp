/*
 * Checks the slash rules of path splitting, trimming, joining and containment against literal
 * paths; none is created on disk, so the expectations rest on text alone. Table rows print their
 * path when they fail.
 */
#include "common/path_text.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

struct Split {
  const char* path;
  const char* parent;
  const char* last;
  const char* trimmed;
};

TEST(PathText, ParentLastComponentAndTrim) {
  // Trimming cuts only the final slashes: "/h//Applications/" keeps its inner pair, while its
  // parent drops the whole run and becomes "/h". Slashes alone reduce to one, but the empty path
  // stays empty, with parent ".".
  const Split rows[] = {
      {"/h/Applications/Corvane.app", "/h/Applications", "Corvane.app", "/h/Applications/Corvane.app"},
      {"/h/Applications/Corvane.app/", "/h/Applications", "Corvane.app", "/h/Applications/Corvane.app"},
      {"/h/Applications//Corvane.app//", "/h/Applications", "Corvane.app", "/h/Applications//Corvane.app"},
      {"/h//Applications/", "/h", "Applications", "/h//Applications"},
      {"/Applications", "/", "Applications", "/Applications"},
      {"//Applications//", "/", "Applications", "//Applications"},
      {"/", "/", "/", "/"},
      {"///", "/", "/", "/"},
      {"Corvane.app", ".", "Corvane.app", "Corvane.app"},
      {"Corvane.app/", ".", "Corvane.app", "Corvane.app"},
      {"Applications/Corvane.app", "Applications", "Corvane.app", "Applications/Corvane.app"},
      {"", ".", "", ""},
  };
  for (const Split& row : rows) {
    EXPECT_EQ(parentDirectory(row.path), row.parent) << '"' << row.path << '"';
    EXPECT_EQ(lastComponent(row.path), row.last) << '"' << row.path << '"';
    EXPECT_EQ(withoutTrailingSlashes(row.path), row.trimmed) << '"' << row.path << '"';
  }
}

// A slash the base already ends in is reused, so "/" gives "/Applications", not "//Applications".
TEST(PathText, ChildAddsOneSlash) {
  EXPECT_EQ(child("/h/backups", "repair.lock"), "/h/backups/repair.lock");
  EXPECT_EQ(child("/h/backups/", "repair.lock"), "/h/backups/repair.lock");
  EXPECT_EQ(child("/", "Applications"), "/Applications");
  EXPECT_EQ(child("/h/Corvane.app", "Contents/MacOS/Corvane"), "/h/Corvane.app/Contents/MacOS/Corvane");
}

// A place contains itself. A shared prefix is not enough: "/h/Recovery2" begins with "/h/Recovery"
// yet lies outside it, because the next character is no slash.
TEST(PathText, LiesWithinComparesWholeComponents) {
  struct Row {
    const char* location;
    const char* place;
    bool within;
  };
  const Row rows[] = {
      {"/h/Recovery", "/h/Recovery", true},
      {"/h/Recovery/backup-1", "/h/Recovery", true},
      {"/h/Recovery/backup-1", "/h/Recovery/", true},
      {"/h/Recovery2", "/h/Recovery", false},
      {"/h", "/h/Recovery", false},
      {"/h/Recovery", "/", true},
      {"/h/Recovery", "///", true},
  };
  for (const Row& row : rows) EXPECT_EQ(liesWithin(row.location, row.place), row.within) << row.location << " in " << row.place;
}

}  // namespace
}  // namespace corvane
