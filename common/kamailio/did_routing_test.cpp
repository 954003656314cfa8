#include "common/kamailio/did_routing.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// The definitions' file is read at build time and split at run time: each
// view comes out whole, under the name Kamailio's configuration loads.
TEST(DidStructuresTest, TheDefinitionsFileGivesTheThreeViewsWhole) {
  const auto& views = DidStructures();
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].name, "zarn_did_exact");
  EXPECT_EQ(views[1].name, "zarn_did_prefix");
  EXPECT_EQ(views[2].name, "zarn_did_glob");
  for (const auto& view : views) {
    EXPECT_TRUE(view.select.starts_with("SELECT ")) << view.name;
    EXPECT_EQ(view.select.find(';'), std::string::npos) << view.name;
    EXPECT_EQ(view.select.find("--"), std::string::npos) << view.name << ": a comment in it";
    EXPECT_NE(view.select.find("FROM dialplan"), std::string::npos) << view.name;
  }
}

}  // namespace
}  // namespace zarn
