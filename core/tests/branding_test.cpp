/*
 * Checks that `brand_json` returns the built-in brand text exactly, that `brand` parses each field
 * from it, and that each call to `brand` builds an independent value.
 */
#include "branding.h"

#include <gtest/gtest.h>

namespace brindlex {
namespace {

TEST(Branding, BuiltInTextIsTwoSpaceIndentedInKeyOrder) {
  // The comparison is byte-exact: two-space indent, keys in written order, numbers unquoted and a
  // trailing newline.
  EXPECT_EQ(brand_json(),
            "{\n"
            "  \"name\": \"Brindlex\",\n"
            "  \"product\": \"brindlex\",\n"
            "  \"slug\": \"brindlex\",\n"
            "  \"bundleId\": \"app.brindlex.server\",\n"
            "  \"minecraft\": \"1.21.1\",\n"
            "  \"dataVersion\": 3955,\n"
            "  \"createVersion\": \"6.0.10\",\n"
            "  \"loader\": \"neoforge\"\n"
            "}\n");
}

TEST(Branding, ParsesEveryField) {
  Brand b = brand();
  EXPECT_EQ(b.name, "Brindlex");
  EXPECT_EQ(b.slug, "brindlex");
  EXPECT_EQ(b.bundleId, "app.brindlex.server");
  EXPECT_EQ(b.minecraft, "1.21.1");
  EXPECT_EQ(b.dataVersion, 3955);
  EXPECT_EQ(b.createVersion, "6.0.10");
  EXPECT_EQ(b.loader, "neoforge");
}

TEST(Branding, EachCallIsAFreshValue) {
  Brand first = brand();
  EXPECT_EQ(first, brand());
  // Changing a returned copy must leave later `brand()` results untouched.
  first.name = "changed";
  first.dataVersion = 1;
  EXPECT_EQ(brand().name, "Brindlex");
  EXPECT_EQ(brand().dataVersion, 3955);
}

}  // namespace
}  // namespace brindlex
