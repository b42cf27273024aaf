// Sampling, cutting and look-ups of edge curves, and the numeric helpers.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "planning/cubic_bezier.h"
#include "planning/numeric.h"

namespace qlm {
namespace algorithm {
namespace {

// Only fills in the fields. The sample lists stay empty until the caller runs cal, and a
// percentage for cutting has to be set before that.
CubicBezier makeCurve(int32_t type, Point start, Point end, Point c1 = {}, Point c2 = {}, Point arc = {}) {
  CubicBezier c;
  c.type = type;
  c.start = start;
  c.end = end;
  c.control1 = c1;
  c.control2 = c2;
  c.arcPoint = arc;
  c.density = 1000.0;
  return c;
}

TEST(CubicBezier, SampleCountsPerCurveKind) {
  const double L = 0.5125;  // 20.5 intervals at 25 m per 1000: the integer part is 20
  // The point count is the number of intervals plus one. Straights and arcs get an interval per
  // 0.01 m: 0.05 m gives 5 intervals and 6 points, and the half circle of length 3.14 gives 314
  // and 315. Intervals are capped at 1000 and raised to at least 3, while an unknown kind yields
  // its start point alone.
  struct Case {
    const char* what;
    CubicBezier curve;
    size_t points;
    double maxCurvature;
  } cases[] = {
      {"straight 0.05 m", makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {0.05, 0}), 6, 0.0},
      {"straight 20 m is capped", makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {20, 0}), 1001, 0.0},
      {"straight 0.001 m is raised to 3", makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {0.001, 0}), 4, 0.0},
      {"cubic Bezier on a line", makeCurve(CubicBezier::TYPE_BEZIER, {0, 0}, {L, 0}, {L / 3, 0}, {2 * L / 3, 0}), 21,
       0.0},
      {"degenerate Bezier on a line",
       makeCurve(CubicBezier::TYPE_DEGENERATE, {0, 0}, {L, 0}, {L / 3, 0}, {2 * L / 3, 0}), 21, 0.0},
      {"arc through collinear points", makeCurve(CubicBezier::TYPE_ARC, {0, 0}, {2, 0}, {}, {}, {1, 0}), 1001, 0.0},
      {"half circle of radius 1", makeCurve(CubicBezier::TYPE_ARC, {0, 0}, {2, 0}, {}, {}, {1, 1}), 315, 1.0},
      {"unknown kind", makeCurve(7, {1, 2}, {3, 4}), 1, 0.0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.curve.sampleCount(CubicBezier::DEFAULT_MAX_SAMPLES), c.points) << c.what;  // told before sampling
    c.curve.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
    EXPECT_TRUE(c.curve.computed) << c.what;
    EXPECT_EQ(c.curve.points.size(), c.points) << c.what;
    EXPECT_EQ(c.curve.headings.size(), c.points) << c.what;
    EXPECT_EQ(c.curve.lengths.size(), c.points) << c.what;
    EXPECT_EQ(c.curve.pathPoints.size(), c.points) << c.what;
    EXPECT_NEAR(c.curve.maxCurvature, c.maxCurvature, 1e-9) << c.what;
    EXPECT_EQ(c.curve.points.front(), c.curve.start) << c.what;
    // A curve with a single sample has only its start, so the check of the end would fail for the
    // unknown kind.
    if (c.points > 1) {
      EXPECT_EQ(c.curve.points.back(), c.curve.end) << c.what;
    }
  }
}

TEST(CubicBezier, ArcRunsClockwiseThroughItsPointWithEndHeadings) {
  // The circle has its centre at (1, 0) and radius 1, so the curvature is 1 throughout. Its 315
  // samples put index 157 exactly halfway, at the top point (1, 1).
  CubicBezier arc = makeCurve(CubicBezier::TYPE_ARC, {0, 0}, {2, 0}, {}, {}, {1, 1});
  arc.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
  EXPECT_NEAR(arc.minCurvature, 1.0, 1e-9);
  const Point mid = arc.points[arc.points.size() / 2];
  EXPECT_NEAR(mid.x, 1.0, 0.01);
  EXPECT_NEAR(mid.y, 1.0, 0.01);
  // Start heading (start -> control1) points up, end heading (control2 -> end) down.
  EXPECT_NEAR(arc.control1.x, 0.0, 1e-9);
  EXPECT_NEAR(arc.control1.y, 1.0, 1e-9);
  EXPECT_NEAR(arc.control2.x, 2.0, 1e-9);
  EXPECT_NEAR(arc.control2.y, 1.0, 1e-9);
  // The length is summed over short chords and so falls slightly below the true arc length, which
  // is why the tolerance is wider here.
  EXPECT_NEAR(arc.getTotalLength(), PI, 1e-3);

  // On a straight, cal sets the control points to the opposite ends. Start to control1 and
  // control2 to end then both give the line's direction, so headings can be read as for an arc.
  CubicBezier line = makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {3, 0});
  line.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
  EXPECT_EQ(line.control1, line.end);
  EXPECT_EQ(line.control2, line.start);
}

TEST(CubicBezier, CurvedBezierHasPositiveCurvature) {
  // The first control point lies along x from the start and the second lies straight below the
  // end, so the curve leaves at heading 0 and arrives at a quarter turn.
  CubicBezier c = makeCurve(CubicBezier::TYPE_BEZIER, {0, 0}, {2, 2}, {1, 0}, {2, 1});
  c.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
  EXPECT_GT(c.maxCurvature, 0.1);
  EXPECT_LE(c.minCurvature, c.maxCurvature);
  EXPECT_NEAR(c.headings.front(), 0.0, 0.05);
  EXPECT_NEAR(c.headings.back(), PI / 2, 0.05);
}

TEST(CubicBezier, CutKeepsSamplesUpToPercentage) {
  CubicBezier c = makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {0.05, 0});
  // Set before cal, which does the cutting itself. Half of 0.05 m is 0.025 m, so the samples at 0,
  // 0.01 and 0.02 m stay.
  c.percentage = 0.5;
  c.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
  EXPECT_EQ(c.points.size(), 3u);
  EXPECT_EQ(c.lengths.size(), 3u);
  EXPECT_EQ(c.pathPoints.size(), 3u);
  EXPECT_EQ(c.pathLengths.size(), 3u);
  // Cutting leaves both heading lists at full length. Their size must not be used as the number of
  // points of a cut curve.
  EXPECT_EQ(c.headings.size(), 6u);
  EXPECT_EQ(c.pathHeadings.size(), 6u);

  CubicBezier empty;
  empty.percentage = 0.5;
  empty.cutPathbyPercentage();  // nothing to cut, no crash
  EXPECT_TRUE(empty.points.empty());
}

TEST(CubicBezier, LookUps) {
  CubicBezier c = makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {0.05, 0});
  c.cal(CubicBezier::DEFAULT_MAX_SAMPLES);  // samples every 0.01 m
  // The look-up returns the last sample that is not past the wanted length: 0.5 means 0.025 m,
  // which gives index 2 at 0.02 m. Fractions outside 0 to 1 are clamped to the first or last
  // sample.
  struct Case {
    double fraction;
    int index;
  } cases[] = {{1.5, 5}, {-0.1, 0}, {0.0, 0}, {0.5, 2}, {1.0, 5}};
  for (const auto& k : cases) EXPECT_EQ(c.getIndexByPercentage(k.fraction), k.index) << k.fraction;
  EXPECT_EQ(c.getPointByPercentage(2.0), c.end);
  // The length is that of the nearest sample, with nothing interpolated: (0.031, 0.2) is nearest
  // to the sample at 0.03 m, however far it lies to the side.
  EXPECT_NEAR(c.getLengthByPoint({0.031, 0.2}), 0.03, 1e-12);
  EXPECT_NEAR(c.getTotalLength(), 0.05, 1e-12);

  // The nearest-point searches need only filled lists, so the points are set by hand and cal is
  // not run.
  CubicBezier manual;
  manual.points = {{0, 0}, {1, 0}, {2, 0}};
  manual.pathPoints = manual.points;
  EXPECT_EQ(manual.getNearestIndex({0.5, 0}), 0);  // equally near: the first wins
  EXPECT_EQ(manual.getNearestPathIndex({1.6, 0}), 2);
  EXPECT_EQ(manual.getNearestIndex({2e6, 0}), -1);  // nothing nearer than the search bound

  // On a curve without samples the nearest search reports -1, but the look-up by percentage
  // returns 0, which is no valid index into an empty list. Callers have to check for samples
  // themselves.
  CubicBezier none;
  EXPECT_EQ(none.getNearestIndex({0, 0}), -1);
  EXPECT_EQ(none.getIndexByPercentage(2.0), 0);
  EXPECT_EQ(none.getTotalLength(), 0.0);
  EXPECT_EQ(none.getLengthByPoint({0, 0}), 0.0);
  EXPECT_EQ(none.getPointByPercentage(0.5), none.start);
}

// The look-up as a walk of every sample, kept as the reference.
int indexByWalk(const CubicBezier& c, double fraction) {
  // A NaN fraction passes both range checks, since comparisons with NaN are false. The limit then
  // is NaN too, no length exceeds it and the walk ends on the last sample. A quicker look-up has
  // to give the same answer.
  if (fraction < 0.0) return 0;
  if (fraction > 1.0) return c.points.empty() ? 0 : static_cast<int>(c.points.size()) - 1;
  if (c.lengths.empty()) return 0;
  const double limit = fraction * c.lengths.back();
  int index = 0;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    // Only a greater length stops the walk, so among samples of equal length the last one wins.
    // With every sample on one spot all lengths are 0 and even fraction 0 gives the last index.
    if (c.lengths[i] > limit) break;
    index = static_cast<int>(i);
  }
  return index;
}

// Generated curves of every kind, cut or whole, long and short, with
// samples on one spot, NaN and infinite coordinates; fractions at, just
// above and just below every sample's share of the length, and the odd
// ones (NaN, infinities, signed zeros, denormals, out of range).
TEST(CubicBezier, IndexByPercentageAgreesWithTheWalkOfEverySample) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The fixed seed repeats the same draws on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coordinate(-30.0, 30.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<CubicBezier> curves = {
      makeCurve(CubicBezier::TYPE_STRAIGHT, {1, 1}, {1, 1}),  // every sample on one spot
      makeCurve(CubicBezier::TYPE_BEZIER, {0, 0}, {3, 0}, {nan, 0}, {2, 0}),
      makeCurve(CubicBezier::TYPE_STRAIGHT, {0, 0}, {inf, 0}),
      makeCurve(CubicBezier::TYPE_STRAIGHT, {-1e300, 0}, {1e300, 0}),  // lengths overflow to infinity
      makeCurve(CubicBezier::TYPE_ARC, {0, 0}, {2, 0}, {}, {}, {1, 1}),
      makeCurve(7, {1, 2}, {3, 4}),
  };
  const int kinds[] = {CubicBezier::TYPE_STRAIGHT, CubicBezier::TYPE_BEZIER, CubicBezier::TYPE_DEGENERATE,
                       CubicBezier::TYPE_ARC};
  for (int i = 0; i < 200; ++i) {
    // Every third curve is shrunk to coordinates within 0.3 of the origin, which gives short
    // curves with few samples.
    const double scale = i % 3 == 0 ? 0.01 : 1.0;
    auto point = [&] { return Point{coordinate(rng) * scale, coordinate(rng) * scale}; };
    // Kind, scale and cut repeat every 4, 3 and 5 curves. These numbers share no factor, so any 60
    // curves in a row contain each combination.
    CubicBezier c = makeCurve(kinds[i % 4], point(), point(), point(), point(), point());
    if (i % 5 == 0) c.percentage = unit(rng);
    curves.push_back(c);
  }
  int cut = 0;
  size_t checked = 0;
  for (CubicBezier& c : curves) {
    c.cal(CubicBezier::DEFAULT_MAX_SAMPLES);
    cut += c.percentage < 1.0;
    std::vector<double> fractions = {nan, -nan, inf, -inf, 0.0, -0.0, 1.0, 2.0, -1.0,
                                     std::numeric_limits<double>::denorm_min(), 0.5, std::nextafter(1.0, 0.0)};
    const double total = c.lengths.empty() ? 0.0 : c.lengths.back();
    for (const double length : c.lengths) {
      // A total of zero makes this 0/0, hence NaN, and an infinite total does the same for
      // infinite lengths. Those values are wanted as fractions too.
      const double share = length / total;
      fractions.push_back(share);
      // Multiplying the share by the total again may round to either side of the sample's length.
      // The neighbouring values test both sides of the step where the index changes.
      fractions.push_back(std::nextafter(share, inf));
      fractions.push_back(std::nextafter(share, -inf));
    }
    for (const double f : fractions) {
      ASSERT_EQ(c.getIndexByPercentage(f), indexByWalk(c, f))
          << "fraction " << f << " samples " << c.lengths.size() << " total " << total;
      ++checked;
    }
  }
  // Guards against a test that passes without testing: some curves must really have been cut and
  // enough fractions compared.
  EXPECT_GT(cut, 0);
  EXPECT_GT(checked, 50000u);
}

TEST(CubicBezier, QuinticValuesAtInnerParameters) {
  CubicBezier c;
  std::vector<double> out{42.0};
  // Five intervals have four inner parameters, 0.2 to 0.8, and the end values are left out. The
  // results are 1, 2, 3 and 4, and the old 42.0 must be gone.
  c.bezierPoints(0, 1, 2, 3, 4, 5, 5, out);  // equally spaced control values give t * 5
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], static_cast<double>(i + 1), 1e-12);
  // A single interval has no inner parameter, so the four values of the call before are cleared
  // and nothing is added.
  c.bezierPoints(0, 1, 2, 3, 4, 5, 1, out);
  EXPECT_TRUE(out.empty());
}

TEST(Numeric, NormalizeAngle) {
  // The result lies from -PI up to but not including PI, so PI itself turns into -PI. Several
  // turns are removed at once: 3 * PI also ends at -PI.
  struct Case {
    double in;
    double out;
  } cases[] = {{PI, -PI}, {-PI, -PI}, {3 * PI, -PI}, {0.5, 0.5}, {-1.5 * PI, 0.5 * PI}, {7.0, 7.0 - 2 * PI}};
  for (const auto& c : cases) EXPECT_NEAR(normalizeAngle(c.in), c.out, 1e-12) << c.in;
}

TEST(Numeric, ConversionsAndTexts) {
  EXPECT_NEAR(deg2rad(180.0), PI, 1e-12);
  EXPECT_NEAR(rad2deg(PI / 2), 90.0, 1e-12);
  const Point v = polarVector(2.0, PI / 2);
  EXPECT_NEAR(v.x, 0.0, 1e-12);
  EXPECT_NEAR(v.y, 2.0, 1e-12);
  // The leading number is read and the rest ignored. Text without a number gives 0, which cannot
  // be told from a real 0, and a value too large for an int stops at INT_MAX instead of wrapping.
  EXPECT_EQ(stringToInt("12abc"), 12);
  EXPECT_EQ(stringToInt("x"), 0);
  EXPECT_EQ(stringToInt("99999999999"), INT_MAX);
  EXPECT_EQ(stringToDouble("2.5m"), 2.5);
  EXPECT_EQ(stringToDouble(""), 0.0);
  // The result moves with the clock, so only a lower bound can be checked.
  EXPECT_GT(currentTimeSec(), 1600000000);
}

}  // namespace
}  // namespace algorithm
}  // namespace qlm
