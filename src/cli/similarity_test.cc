/*
 * Pins jaro_winkler at its limits, at known values and on both sides of 0.8, the score a
 * suggestion must exceed in the parser.
 */
#include "cli/similarity.h"

#include <gtest/gtest.h>

namespace karvelo::cli {
namespace {

TEST(SimilarityTest, JaroWinklerSimilarity) {
  EXPECT_DOUBLE_EQ(jaro_winkler("recv", "recv"), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("abc", ""), 0.0);
  EXPECT_DOUBLE_EQ(jaro_winkler("xyz", "recv"), 0.0);
  // Classic reference values.
  EXPECT_NEAR(jaro_winkler("MARTHA", "MARHTA"), 0.9611, 1e-4);
  // The X pair lies too far apart to match, leaving four matches.
  EXPECT_NEAR(jaro_winkler("DIXON", "DICKSONX"), 0.8133, 1e-4);
  EXPECT_GT(jaro_winkler("rcev", "recv"), 0.8);
  EXPECT_GT(jaro_winkler("snd", "send"), 0.8);
  EXPECT_LT(jaro_winkler("foo", "send"), 0.8);
}

}  // namespace
}  // namespace karvelo::cli
