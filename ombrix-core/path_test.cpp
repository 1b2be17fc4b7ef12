#include "ombrix-core/path.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ombrix_core::path {
namespace {

TEST(RelPath, CanonicalForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},         {"/", ""},           {".", ""},        {"..", ""},      {"a//b/./c/", "a/b/c"},
      {"/a/b", "a/b"},  {"a/../b", "a/b"},   {"../../x", "x"}, {"...", "..."},  {".hidden", ".hidden"},
      {"a\\b", "a\\b"}, {" a ", " a "},
  };
  for (const auto& c : cases) EXPECT_EQ(RelPath(c.in).str(), c.out) << "input '" << c.in << "'";
}

TEST(RelPath, JoinNameParent) {
  EXPECT_EQ(RelPath().join("x").str(), "x");
  EXPECT_EQ(RelPath("a").join("b/c").str(), "a/b/c");
  EXPECT_EQ(RelPath("a").join("").str(), "a");
  EXPECT_EQ(RelPath("a").join("..").str(), "a");
  EXPECT_EQ(RelPath().join("/x/").str(), "x");
  EXPECT_EQ(RelPath("a").join("b/./c/").str(), "a/b/c");

  EXPECT_EQ(RelPath("a/b").name(), "b");
  EXPECT_EQ(RelPath("a").name(), "a");
  EXPECT_EQ(RelPath().name(), "");

  EXPECT_EQ(RelPath("a/b/c").parent(), RelPath("a/b"));
  EXPECT_EQ(RelPath("a").parent(), std::nullopt);
  EXPECT_EQ(RelPath().parent(), std::nullopt);
  EXPECT_EQ(RelPath("a").parent_or_root(), RelPath());
  EXPECT_EQ(RelPath().parent_or_root(), RelPath());
}

TEST(RelPath, DescendantsAndTheRoot) {
  EXPECT_TRUE(RelPath("a/b").is_descendant_of(RelPath("a")));
  EXPECT_TRUE(RelPath("a/b/c").is_descendant_of(RelPath("a")));
  EXPECT_FALSE(RelPath("a").is_descendant_of(RelPath("a")));
  EXPECT_FALSE(RelPath("ab/c").is_descendant_of(RelPath("a")));
  EXPECT_FALSE(RelPath("a").is_descendant_of(RelPath("a/b")));
  // The root is an ancestor of nothing but itself.
  EXPECT_FALSE(RelPath("a").is_descendant_of(RelPath()));
  EXPECT_TRUE(RelPath().is_within(RelPath()));
  EXPECT_FALSE(RelPath("a").is_within(RelPath()));
}

TEST(RelPath, RemoteFormsAndOrder) {
  EXPECT_EQ(RelPath().as_dir(), "/");
  EXPECT_EQ(RelPath("a/b").as_dir(), "/a/b/");
  EXPECT_EQ(RelPath("a/b").as_file(), "/a/b");
  EXPECT_EQ(RelPath().as_file(), "/");

  std::set<RelPath> sorted{RelPath("a0"), RelPath("a/b"), RelPath("a-b"), RelPath("a"), RelPath("\xc3\xa9")};
  std::vector<std::string> order;
  for (const auto& p : sorted) order.push_back(p.str());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-b", "a/b", "a0", "\xc3\xa9"}));  // bytes above 0x7f sort last
}

}  // namespace
}  // namespace ombrix_core::path
