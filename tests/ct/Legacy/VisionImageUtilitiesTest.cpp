/*
 * Checks the gradient, edge, point, normalisation and labelling helpers of Vision on small inputs
 * whose results follow by hand or from a plain reference formula. The tests share no state and can
 * run in any order. Within a test, though, buffers are reused between calls, so some checks depend
 * on what an earlier call left behind. Outputs are often filled with a marker value first, which
 * tells a pixel written as 0 from one never touched, and a refused call from one that ran.
 */
#include "ct/Legacy/Vision.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <numbers>

using namespace Ostrelan;

namespace
{

	// Plain reference: the 3×3 Sobel-type derivatives with weights 1/4, 1/2, 1/4.
	void referenceGradient(const TypedImage<uint8_t>& in, int x, int y, double& gx, double& gy)
	{
		// Widening to double before the sums keeps differences of bytes from being rounded or
		// wrapped.
		auto p = [&](int i, int j) { return double(in.at(i, j)); };
		// Right column minus left column, with no division by the pixel distance of 2: a ramp
		// rising by 1 per pixel gives 2. The caller must stay off the border, since all eight
		// neighbours are read.
		gx = 0.25 * (p(x + 1, y - 1) + 2 * p(x + 1, y) + p(x + 1, y + 1)) - 0.25 * (p(x - 1, y - 1) + 2 * p(x - 1, y) + p(x - 1, y + 1));
		gy = 0.25 * (p(x - 1, y + 1) + 2 * p(x, y + 1) + p(x + 1, y + 1)) - 0.25 * (p(x - 1, y - 1) + 2 * p(x, y - 1) + p(x + 1, y - 1));
	}
}

TEST(VisionImageUtilities, GradientMagnitudeAndAngle)
{
	const int W = 9, H = 7;
	TypedImage<uint8_t> in(W, H);
	std::mt19937 rng(3);
	for (size_t i = 0; i < in.size(); ++i)
		in[i] = uint8_t(rng() % 256);
	TypedImage<float> mag(W, H), angle(W, H);
	// The marker 7 makes the border checks below meaningful: they pass only if the call itself
	// writes zeros there.
	mag.fill(7.0f);
	angle.fill(7.0f);
	Vision::computeGradientMagnitude(&in, &mag, false, &angle);
	for (int y = 0; y < H; ++y)
		for (int x = 0; x < W; ++x)
		{
			if (x == 0 || y == 0 || x == W - 1 || y == H - 1)
			{
				EXPECT_EQ(mag.at(x, y), 0.0f);
				EXPECT_EQ(angle.at(x, y), 0.0f);
				continue;
			}
			double gx, gy;
			referenceGradient(in, x, y, gx, gy);
			EXPECT_NEAR(mag.at(x, y), std::hypot(gx, gy), 1e-3) << x << "," << y;
			EXPECT_NEAR(angle.at(x, y), std::atan2(gy, gx), 1e-5) << x << "," << y;
		}

	// Normalised: the interior spans [0, 1], the border stays 0.
	TypedImage<float> normalised(W, H);
	Vision::computeGradientMagnitude(&in, &normalised, true);
	float lo = 1e9f, hi = -1e9f;
	for (int y = 1; y < H - 1; ++y)
		for (int x = 1; x < W - 1; ++x)
		{
			lo = std::min(lo, normalised.at(x, y));
			hi = std::max(hi, normalised.at(x, y));
		}
	// The range has to come from the interior alone. If the border zeros counted towards the
	// minimum, the smallest interior magnitude would map above 0 unless it were 0 itself.
	EXPECT_NEAR(lo, 0.0f, 1e-6);
	EXPECT_NEAR(hi, 1.0f, 1e-6);
	EXPECT_EQ(normalised.at(0, 3), 0.0f);
}

TEST(VisionImageUtilities, GradientOfStepsAndDegenerateSizes)
{
	TypedImage<float> stepX(8, 6), stepY(8, 6);
	for (int y = 0; y < 6; ++y)
		for (int x = 0; x < 8; ++x)
		{
			stepX.at(x, y) = x >= 4 ? 10.0f : 0.0f;
			stepY.at(x, y) = y >= 3 ? 10.0f : 0.0f;
		}
	TypedImage<float> mag(8, 6), angle(8, 6);
	Vision::computeGradientMagnitude(&stepX, &mag, false, &angle);
	// At x = 3 the right column is 10 and the left 0, so gx = 0.25 · (10 + 20 + 10) = 10. The same
	// holds at x = 4, while at x = 2 both columns are still 0. A step therefore answers two pixels
	// wide.
	EXPECT_FLOAT_EQ(mag.at(3, 2), 10.0f);
	EXPECT_FLOAT_EQ(mag.at(4, 2), 10.0f);
	EXPECT_FLOAT_EQ(mag.at(2, 2), 0.0f);
	EXPECT_FLOAT_EQ(angle.at(3, 2), 0.0f);
	Vision::computeGradientMagnitude(&stepY, &mag, false, &angle);
	EXPECT_FLOAT_EQ(mag.at(3, 2), 10.0f);
	// The rise is along increasing y, so gx = 0 and gy = 10, and atan2(10, 0) is +π/2: angles are
	// measured with y pointing down the rows.
	EXPECT_FLOAT_EQ(angle.at(3, 2), float(std::numbers::pi / 2));

	// A constant image normalises to zeros.
	TypedImage<float> flat(5, 5);
	// Maximum and minimum magnitude are both 0 here, so scaling by the range would divide by zero.
	flat.fill(3.0f);
	TypedImage<float> flatMag(5, 5);
	Vision::computeGradientMagnitude(&flat, &flatMag, true);
	for (size_t i = 0; i < flatMag.size(); ++i)
		EXPECT_EQ(flatMag[i], 0.0f);

	// Two columns: no interior, everything 0.
	TypedImage<float> thin(2, 5), thinMag(2, 5);
	thin.fill(1.0f);
	thinMag.fill(5.0f);
	Vision::computeGradientMagnitude(&thin, &thinMag, true);
	for (size_t i = 0; i < thinMag.size(); ++i)
		EXPECT_EQ(thinMag[i], 0.0f);

	// Mismatched outputs are left alone.
	TypedImage<float> wrong(7, 6), wrongAngle(8, 5);
	wrong.fill(5.0f);
	Vision::computeGradientMagnitude(&stepX, &wrong, false);
	EXPECT_EQ(wrong[0], 5.0f);
	// The magnitude image fits this time and only the angle image does not. Pixel 0 lies on the
	// border and would become 0, so the 5 shows that both sizes are checked before anything is
	// written.
	mag.fill(5.0f);
	Vision::computeGradientMagnitude(&stepX, &mag, false, &wrongAngle);
	EXPECT_EQ(mag[0], 5.0f);
	// Nothing to compare: the call only has to return on a null input.
	Vision::computeGradientMagnitude(nullptr, &mag, false);
}

TEST(VisionImageUtilities, SubpixelEdgeLocation)
{
	const int W = 10, H = 7;
	TypedImage<float> mag(W, H), angle(W, H), out(W, H, 1, 2);
	const float profile[W] = {0, 0, 0, 0, 2, 10, 6, 0, 0, 0};
	for (int y = 0; y < H; ++y)
		for (int x = 0; x < W; ++x)
			mag.at(x, y) = profile[x];
	// Suppression happens in the magnitude image itself, in scan order, so earlier pixels
	// influence later ones. The angle image is left as constructed, and the expected values need
	// it to read 0, a gradient along x.
	Vision::computeSubpixelEdgeLocation(&mag, &angle, &out);
	// Along each row: frame 4 is no maximum (its right sample 9.2 is larger) and is suppressed first;
	// frame 5 then sees o = 0 (suppressed neighbours) and t = 0.8 · 6 = 4.8 at ±1.2.
	const double f = 10, o = 0, t = 4.8;
	// Parabola through (−1.2, o), (0, f) and (1.2, t), with 1.44 = 1.2². Here a = (2.4 − 10) /
	// 1.44 ≈ −5.278 and b = 2, so the vertex −b / (2a) puts the edge at about 5.189.
	const double a = ((t + o) / 2 - f) / 1.44, b = (t - f - 1.44 * a) / 1.2;
	const double edge = 5 - b / (2 * a);
	for (int y = 0; y < H; ++y)
		for (int x = 0; x < W; ++x)
		{
			// With H = 7 only rows 2 to 4 are visited; the others keep −1 in both channels, the
			// mark for no edge.
			const bool isEdge = x == 5 && y >= 2 && y <= H - 3;
			EXPECT_NEAR(out.at(x, y, 0, 0), isEdge ? edge : -1.0, 1e-5) << x << "," << y;
			EXPECT_NEAR(out.at(x, y, 0, 1), isEdge ? double(y) : -1.0, 1e-5) << x << "," << y;
		}
	EXPECT_EQ(mag.at(4, 3), 0.0f);
	// Frame 6 loses to its left sample, 0.8 · 10 + 0.2 · 0 = 8 against its own 6.
	EXPECT_EQ(mag.at(6, 3), 0.0f);
	EXPECT_EQ(mag.at(5, 3), 10.0f);
	EXPECT_EQ(mag.at(4, 1), 2.0f);  // outside the visited rows

	// A symmetric peak sits on its pixel; a plateau pixel equal to a sample is no maximum.
	TypedImage<float> sym(W, H), symOut(W, H, 1, 2);
	const float symProfile[W] = {0, 0, 0, 0, 10, 0, 0, 0, 0, 0};
	for (int y = 0; y < H; ++y)
		for (int x = 0; x < W; ++x)
			sym.at(x, y) = symProfile[x];
	Vision::computeSubpixelEdgeLocation(&sym, &angle, &symOut);
	EXPECT_NEAR(symOut.at(4, 3, 0, 0), 4.0f, 1e-6);
	TypedImage<float> flat(W, H), flatOut(W, H, 1, 2);
	flat.fill(1.0f);
	Vision::computeSubpixelEdgeLocation(&flat, &angle, &flatOut);
	// The centre must be strictly larger than its samples; equal ones suppress it.
	EXPECT_EQ(flatOut.at(4, 3, 0, 0), -1.0f);
	EXPECT_EQ(flat.at(4, 3), 0.0f);

	// A one-channel output is refused.
	TypedImage<float> single(W, H);
	single.fill(3.0f);
	Vision::computeSubpixelEdgeLocation(&mag, &angle, &single);
	EXPECT_EQ(single[0], 3.0f);
}

TEST(VisionImageUtilities, HomogenizePoints)
{
	Eigen::MatrixXd points(3, 3);
	// The values are given row by row, so the points are the columns (2, 4, 2), (1, 1, 1) and (5,
	// 6, 0). The zero weight of the last one cannot be divided out, which makes the result false
	// although the other columns are still converted.
	points << 2, 1, 5, 4, 1, 6, 2, 1, 0;
	EXPECT_FALSE(Vision::homogenizePoints(points));
	Eigen::MatrixXd expected(3, 3);
	expected << 1, 1, 5, 2, 1, 6, 1, 1, 0;  // the point at infinity stays as it is
	EXPECT_EQ(points, expected);
	Eigen::MatrixXd unit = Eigen::MatrixXd::Ones(3, 2);
	EXPECT_TRUE(Vision::homogenizePoints(unit));
	EXPECT_EQ(unit, Eigen::MatrixXd::Ones(3, 2));
}

TEST(VisionImageUtilities, NormalisePoints)
{
	Eigen::MatrixXd points(3, 4);
	points << 0, 2, 2, 0, 0, 0, 2, 2, 1, 1, 1, 1;
	Eigen::MatrixXd normalised;
	Eigen::Matrix3d T;
	ASSERT_TRUE(Vision::normalise2Dpts(points, normalised, T));
	Eigen::Matrix3d expected;
	// The corners of a 2×2 square have the centroid (1, 1) and all lie √2 from it. The mean
	// distance is already √2, so the scale is 1 and only the shift by −1 remains.
	expected << 1, 0, -1, 0, 1, -1, 0, 0, 1;
	EXPECT_TRUE(T.isApprox(expected, 1e-12));
	EXPECT_NEAR(normalised.row(0).mean(), 0.0, 1e-12);
	EXPECT_NEAR(normalised.row(1).mean(), 0.0, 1e-12);
	EXPECT_NEAR(normalised.topRows<2>().colwise().norm().mean(), std::sqrt(2.0), 1e-12);

	// Points keep their own homogeneous weight.
	Eigen::MatrixXd weighted = points;
	// Column 1 becomes (4, 0, 2), still the point (2, 0), so T must not change. Applying T gives
	// (4 − 2, 0 − 2, 2) = (2, −2, 2), with the weight 2 kept.
	weighted.col(1) *= 2.0;
	ASSERT_TRUE(Vision::normalise2Dpts(weighted, normalised, T));
	EXPECT_TRUE(T.isApprox(expected, 1e-12));
	EXPECT_TRUE(normalised.col(1).isApprox(Eigen::Vector3d(2, -2, 2), 1e-12));
	// The input must come through unchanged.
	EXPECT_EQ(weighted, [&] { Eigen::MatrixXd w = points; w.col(1) *= 2.0; return w; }());

	// Coincident points, a point at infinity and a wrong shape are refused with the identity.
	Eigen::MatrixXd same = Eigen::MatrixXd::Ones(3, 3);
	// Coincident points have a mean distance of 0, which leaves no finite scale. The output is
	// then a plain copy of the input, matching the identity.
	EXPECT_FALSE(Vision::normalise2Dpts(same, normalised, T));
	EXPECT_EQ(T, Eigen::Matrix3d::Identity());
	EXPECT_EQ(normalised, same);
	Eigen::MatrixXd infinite = points;
	infinite(2, 3) = 0.0;
	EXPECT_FALSE(Vision::normalise2Dpts(infinite, normalised, T));
	EXPECT_FALSE(Vision::normalise2Dpts(Eigen::MatrixXd::Ones(4, 3), normalised, T));
	EXPECT_FALSE(Vision::normalise2Dpts(Eigen::MatrixXd(3, 0), normalised, T));
}

TEST(VisionImageUtilities, NormalizeImage)
{
	TypedImage<uint8_t> in(4, 3);
	for (size_t i = 0; i < in.size(); ++i)
		in[i] = uint8_t(10 + 5 * i);
	TypedImage<float> out(4, 3);
	Vision::normalizeImage(&in, &out);
	// The input runs from 10 to 65, so each value maps to (v − 10) / 55.
	for (size_t i = 0; i < out.size(); ++i)
		EXPECT_FLOAT_EQ(out[i], float((5.0 * i) / 55.0));
	TypedImage<double> outDouble(4, 3);
	Vision::normalizeImage(&in, &outDouble);
	EXPECT_DOUBLE_EQ(outDouble[11], 1.0);

	TypedImage<uint8_t> constant(4, 3);
	constant.fill(9);
	out.fill(5.0f);
	Vision::normalizeImage(&constant, &out);
	for (size_t i = 0; i < out.size(); ++i)
		EXPECT_EQ(out[i], 0.0f);

	// A byte output cannot hold the range 0 to 1 and is left untouched, as is a float output of
	// the wrong size.
	TypedImage<uint8_t> bytes(4, 3);
	bytes.fill(7);
	Vision::normalizeImage(&in, &bytes);
	EXPECT_EQ(bytes[0], 7);
	TypedImage<float> small(3, 3);
	small.fill(5.0f);
	Vision::normalizeImage(&in, &small);
	EXPECT_EQ(small[0], 5.0f);
}

TEST(VisionImageUtilities, ConnectedComponents)
{
	// Three blobs of ones: a diagonal pair (one component with 8-connectivity), a 2×2 square and a
	// single pixel; the value 2 is background.
	const int W = 7, H = 5;
	const int pattern[H][W] = {{1, 0, 0, 0, 0, 0, 0},
							   {0, 1, 0, 0, 1, 1, 0},
							   {0, 0, 0, 0, 1, 1, 0},
							   {2, 2, 0, 0, 0, 0, 0},
							   {0, 0, 0, 1, 0, 0, 0}};
	auto fillWith = [&](auto& image)
	{
		// The parameter is a reference, so decay_t must strip it before value_type can be named.
		for (int y = 0; y < H; ++y)
			for (int x = 0; x < W; ++x)
				image.at(x, y) = typename std::decay_t<decltype(image)>::value_type(pattern[y][x]);
	};
	TypedImage<uint8_t> bytes(W, H);
	TypedImage<uint16_t> shorts(W, H);
	TypedImage<float> floats(W, H);
	fillWith(bytes);
	fillWith(shorts);
	fillWith(floats);
	for (const MemImage* image : std::initializer_list<const MemImage*>{&bytes, &shorts, &floats})
	{
		TypedImage<uint16_t> labels(W, H);
		// The last two arguments are the maximum count and the minimum size; 0 switches either
		// limit off.
		EXPECT_EQ(Vision::findConnectedComponents(image, &labels, 0, 0), 3);
		EXPECT_NE(labels.at(0, 0), 0);
		EXPECT_EQ(labels.at(0, 0), labels.at(1, 1));
		EXPECT_EQ(labels.at(4, 1), labels.at(5, 2));
		EXPECT_NE(labels.at(4, 1), labels.at(0, 0));
		EXPECT_EQ(labels.at(0, 3), 0);
		// Minimum size 2 drops the single pixel; a maximum count of 1 keeps the square only.
		EXPECT_EQ(Vision::findConnectedComponents(image, &labels, 0, 2), 2);
		EXPECT_EQ(labels.at(3, 4), 0);
		// Sizes are 2, 4 and 1, so the largest component survives and is numbered 1; the dropped
		// ones become background.
		EXPECT_EQ(Vision::findConnectedComponents(image, &labels, 1, 0), 1);
		EXPECT_EQ(labels.at(4, 2), 1);
		EXPECT_EQ(labels.at(0, 0), 0);
	}

	TypedImage<uint16_t> labels(W, H);
	labels.fill(9);
	TypedImage<double> doubles(W, H);
	TypedImage<int16_t> signedShorts(W, H);
	// Unsupported pixel types give −1, distinct from 0 components, and leave the labels as they
	// were.
	EXPECT_EQ(Vision::findConnectedComponents(&doubles, &labels, 0, 0), -1);
	EXPECT_EQ(Vision::findConnectedComponents(&signedShorts, &labels, 0, 0), -1);
	EXPECT_EQ(labels[0], 9);
}
