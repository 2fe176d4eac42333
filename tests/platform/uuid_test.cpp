/*
 * Generates 64 identifiers and checks each against the version-4 form. Counting them in a set then
 * requires all 64 to be distinct.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "support/uuid_form.h"

namespace kelvane {
namespace {

using test::is_uuid_v4;

TEST(RandomUuidV4, HasTheVersionAndVariantBitsAndDiffersEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = random_uuid_v4();
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kelvane
