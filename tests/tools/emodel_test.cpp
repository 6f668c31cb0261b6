// The call-quality estimate against values worked by hand from the E-model
// (R = 93.2 - Id - Ie,eff; Id = 0.024 d + 0.11 (d - 177.3) above 177.3 ms,
// d the one-way delay plus twice the jitter; Ie,eff = Ie + (95 - Ie) Ppl /
// (Ppl + Bpl); MOS = 1 + 0.035 R + R (R - 60) (100 - R) 7e-6).
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "emodel.h"

namespace {

struct QualityCase {
  const char* name;
  const char* codec;
  double delay_ms, jitter_ms, send_loss, recv_loss;
  double r, mos;
};

std::string QualityName(const ::testing::TestParamInfo<QualityCase>& info) { return info.param.name; }
void PrintTo(const QualityCase& c, std::ostream* os) { *os << c.name; }

class EModelTest : public ::testing::TestWithParam<QualityCase> {};

TEST_P(EModelTest, MatchesTheWorkedValue) {
  const QualityCase& c = GetParam();
  const CodecImpairment* codec = FindCodec(c.codec);
  ASSERT_NE(codec, nullptr);
  CallQuality q = EstimateCallQuality(c.delay_ms, c.jitter_ms, c.send_loss, c.recv_loss, *codec);
  EXPECT_NEAR(q.r, c.r, 0.001);
  EXPECT_NEAR(q.mos, c.mos, 0.0005);
}

INSTANTIATE_TEST_SUITE_P(
    Worked, EModelTest,
    ::testing::Values(QualityCase{"NoImpairment", "g711", 0, 0, 0, 0, 93.2, 4.4093},
                      QualityCase{"DelayAndJitterBelowTheKnee", "g711", 100, 20, 0, 0, 89.84, 4.3351},
                      QualityCase{"DelayAboveTheKnee", "g711", 200, 0, 0, 0, 85.903, 4.2262},
                      QualityCase{"SmallLossWithConcealment", "g711", 20, 5, 2, 0, 85.4689, 4.2128},
                      // The worse direction decides.
                      QualityCase{"LossOnTheWayBack", "g711", 20, 5, 1, 2, 85.4689, 4.2128},
                      QualityCase{"G729aMixed", "g729a", 150, 10, 1, 0, 73.92, 3.775},
                      QualityCase{"HeavyDelayAndLoss", "g711", 400, 0, 20, 0, 16.9744, 1.1696},
                      QualityCase{"LossWithoutConcealment", "g711-noplc", 50, 0, 0, 5, 40.9247, 2.1095},
                      QualityCase{"RBelowZeroIsMosOne", "g711", 1000, 0, 0, 0, -21.297, 1.0}),
    QualityName);

TEST(EModelMappingTest, MosStaysWithinOneAndFourAndAHalf) {
  EXPECT_EQ(MosFromR(-5), 1.0);
  EXPECT_EQ(MosFromR(0), 1.0);
  EXPECT_EQ(MosFromR(100), 4.5);
  EXPECT_EQ(MosFromR(120), 4.5);
  EXPECT_EQ(FindCodec("opus"), nullptr);
  EXPECT_STREQ(DefaultCodec().name, "g711");
}

}  // namespace

namespace {

// The full model: G.107's defaults give R 93.2; the absolute delay's
// impairment, worked by hand at Ta = 200 ms (X = 1), is 25 (2^(1/6) -
// 3 (1 + 3^-6)^(1/6) + 2); clustered loss (BurstR 2) weighs more than
// random loss of the same rate, and the worse direction decides.
TEST(EModelFullTest, DefaultsDelayAndBurstiness) {
  const CodecImpairment& g711 = DefaultCodec();
  const double r0 = EModelFullR(EModelInput{0, 0, 1}, g711);
  EXPECT_NEAR(r0, 93.2, 0.05);
  const double idd200 = 25 * (std::pow(2.0, 1.0 / 6) - 3 * std::pow(1 + std::pow(3.0, -6), 1.0 / 6) + 2);
  // From 100 to 200 ms the absolute delay's term grows by that, and the
  // talker echo's (TELR 65 dB, T = Ta) by less than 2.5 more.
  const double d100 = r0 - EModelFullR(EModelInput{100, 0, 1}, g711);
  const double d200 = r0 - EModelFullR(EModelInput{200, 0, 1}, g711);
  EXPECT_GT(d200 - d100, idd200);
  EXPECT_LT(d200 - d100, idd200 + 2.5);
  const double random = EModelFullR(EModelInput{0, 2, 1}, g711);
  EXPECT_NEAR(r0 - random, 95 * 2 / (2 + 25.1), 1e-9);
  const double bursty = EModelFullR(EModelInput{0, 2, 2}, g711);
  EXPECT_NEAR(r0 - bursty, 95 * 2 / (2 / 2.0 + 25.1), 1e-9);
  CallInputs in;
  in.delay_ms = 20;
  in.loss_back_pct = 18.2;
  in.burst_back = 9;
  const FullCallQuality q = EstimateFullCallQuality(in, g711);
  EXPECT_DOUBLE_EQ(q.ppl_pct, 18.2);
  EXPECT_DOUBLE_EQ(q.burst_ratio, 9);
  EXPECT_LT(q.mos, 2.0) << "bursts of lost echoes make a bad call";
}

}  // namespace
