// The point-set fits of the grid correction, against maps built in the test and a closed-form reference.

#include "ct/grid/GridBasedDistortionCorrectionUtils.h"
#include "host/core/Log.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <random>

using namespace Ostrelan;
using namespace Ostrelan::CT;
namespace Grid = Ostrelan::CT::GridBasedDistortionCorrectionUtils;

namespace
{
	using Points = std::vector<Eigen::Vector2d>;

	Eigen::Matrix2d rotation(double degrees)
	{
		const double a = degrees * std::numbers::pi / 180.0;
		Eigen::Matrix2d r;
		// Eigen fills the matrix row by row, so 90 degrees takes (1, 0) to (0, 1).
		r << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
		return r;
	}

	/// Scattered points that are not all on a line.
	Points scattered(int n, unsigned seed = 7)
	{
		// A fixed seed makes each call repeatable. The braces around the two draws below matter:
		// they fix the evaluation from left to right, which parentheses would not.
		std::mt19937 engine(seed);
		std::uniform_real_distribution<double> u(-50.0, 50.0);
		Points p;
		for (int i = 0; i < n; ++i)
			p.push_back(Eigen::Vector2d{u(engine), u(engine)});
		return p;
	}

	Points mapped(const Points& from, const std::function<Eigen::Vector2d(const Eigen::Vector2d&)>& f)
	{
		Points to;
		for (const Eigen::Vector2d& p : from)
			to.push_back(f(p));
		return to;
	}

	/// The 2-D least-squares similarity in closed form (no SVD): the angle of Σ p × q against Σ p · q, the
	/// ratio of the spreads; a negative cross-covariance determinant means the best orthogonal map is a
	/// reflection, which is then fitted to the mirrored `from` points.
	Grid::Similarity referenceSimilarity(const Points& from, const Points& to)
	{
		Eigen::Vector2d cf = Eigen::Vector2d::Zero(), ct = Eigen::Vector2d::Zero();
		for (size_t i = 0; i < from.size(); ++i)
		{
			cf += from[i];
			ct += to[i];
		}
		cf /= double(from.size());
		ct /= double(to.size());
		double dot = 0.0, cross = 0.0, sf = 0.0, st = 0.0;
		Eigen::Matrix2d h = Eigen::Matrix2d::Zero();
		for (size_t i = 0; i < from.size(); ++i)
		{
			const Eigen::Vector2d p = from[i] - cf, q = to[i] - ct;
			// Sums q pᵀ over the centred pairs. Its trace is the sum of the dot products, and the
			// difference of its off-diagonal entries is the sum of the cross products.
			h += q * p.transpose();
			sf += p.squaredNorm();
			st += q.squaredNorm();
		}
		Eigen::Matrix2d mirror = Eigen::Matrix2d::Identity();
		if (h.determinant() < 0.0)
			mirror(1, 1) = -1.0;
		// Multiplying from the right by the mirror equals summing over mirrored `from` points, so
		// the angle below is that of a pure rotation. The mirror is put back when r is formed.
		const Eigen::Matrix2d hm = h * mirror;
		dot = hm(0, 0) + hm(1, 1);
		// For the single pair p = (1, 0), q = (0, 1) the dot sum is 0 and the cross sum is 1,
		// which gives 90 degrees.
		cross = hm(1, 0) - hm(0, 1);
		const double angle = std::atan2(cross, dot) * 180.0 / std::numbers::pi;
		const Eigen::Matrix2d r = rotation(angle) * mirror;
		// The scale depends on the two spreads alone, not on how well the pairs agree. Targets
		// spread twice as far give st = 4 sf and so a scale of 2.
		const double s = std::sqrt(st / sf);
		// This translation carries the centroid of `from` onto the centroid of `to`.
		return {r, s, ct - s * r * cf};
	}

	void expectSimilarity(const Grid::Similarity& got, const Grid::Similarity& want, double tolerance)
	{
		// Compares the largest absolute deviation with "less or equal", so a tolerance of 0
		// demands identical values.
		EXPECT_LE((std::get<0>(got) - std::get<0>(want)).cwiseAbs().maxCoeff(), tolerance) << std::get<0>(got);
		EXPECT_NEAR(std::get<1>(got), std::get<1>(want), tolerance);
		EXPECT_LE((std::get<2>(got) - std::get<2>(want)).cwiseAbs().maxCoeff(), tolerance) << std::get<2>(got).transpose();
	}

	bool allNaN(const Grid::Similarity& s)
	{
		// NaN is unequal to itself, so a comparison with an expected tuple could not detect this
		// result.
		return std::get<0>(s).array().isNaN().all() && std::isnan(std::get<1>(s)) && std::get<2>(s).array().isNaN().all();
	}
}

TEST(GridFits, KnownMapsAreRecovered)
{
	const Points from = scattered(12);
	Eigen::Matrix3d affine;
	affine << 1.3, -0.4, 12.5, 0.25, 0.8, -7.0, 0.0, 0.0, 1.0;
	const Eigen::Vector2d t(4.0, -9.5);

	// One set of targets with the fits it must yield; an empty optional skips that fit's check.
	struct Row
	{
		const char* name;
		Points to;
		std::optional<Eigen::Matrix3d> affine;	 // the map the affine fit must give
		std::optional<Grid::Similarity> similar; // the similarity fit must give
		double determinant = 1.0;				 // of the similarity's R
	};
	// The lambdas call eval() so that they return plain vectors and not Eigen expressions that
	// refer to temporaries already gone.
	std::vector<Row> rows = {
		{"affine", mapped(from, [&](const Eigen::Vector2d& p) { return (affine * p.homogeneous()).head<2>().eval(); }), affine, {}},
		{"similarity 30 deg, 1.7", mapped(from, [&](const Eigen::Vector2d& p) { return (1.7 * rotation(30.0) * p + t).eval(); }), {},
		 Grid::Similarity{rotation(30.0), 1.7, t}},
		{"mirror", mapped(from, [](const Eigen::Vector2d& p) { return Eigen::Vector2d(-p.x(), p.y()); }), {},
		 Grid::Similarity{Eigen::Vector2d(-1.0, 1.0).asDiagonal().toDenseMatrix(), 1.0, Eigen::Vector2d::Zero()}, -1.0},
	};
	// Turns beyond 90 degrees in both directions show whether the fit finds the right quadrant.
	for (const double degrees : {0.0, 45.0, 170.0, -100.0})
		rows.push_back({"twice, turned", mapped(from, [&](const Eigen::Vector2d& p) { return (2.0 * rotation(degrees) * p).eval(); }),
						{}, Grid::Similarity{rotation(degrees), 2.0, Eigen::Vector2d::Zero()}});

	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		if (row.affine)
		{
			const Eigen::Matrix3d m = Grid::fitAffineMatrix(from, row.to);
			EXPECT_LT((m - *row.affine).cwiseAbs().maxCoeff(), 1e-9) << m;
			EXPECT_EQ(m.row(2), Eigen::RowVector3d(0.0, 0.0, 1.0));
		}
		if (row.similar)
		{
			// Tuple order: rotation, scale, translation.
			const auto [r, s, tr] = Grid::fitScaleAndRotation(from, row.to);
			expectSimilarity({r, s, tr}, *row.similar, 1e-9);
			EXPECT_NEAR(r.determinant(), row.determinant, 1e-12);
			// Any similarity is an affine map too.
			Eigen::Matrix3d expected = Eigen::Matrix3d::Identity();
			// Scale times rotation in the upper left block and the translation in the last column
			// write the similarity as an affine matrix.
			expected.topLeftCorner<2, 2>() = std::get<1>(*row.similar) * std::get<0>(*row.similar);
			expected.topRightCorner<2, 1>() = std::get<2>(*row.similar);
			EXPECT_LT((Grid::fitAffineMatrix(from, row.to) - expected).cwiseAbs().maxCoeff(), 1e-9);
		}
	}
}

TEST(GridFits, AffineFitOfTwoPairsIsTheMinimumNormSolution)
{
	const Points from = {{1.0, 2.0}, {-3.0, 0.5}}, to = {{4.0, -1.0}, {2.5, 7.0}};
	// Two pairs give four equations for six unknowns, so infinitely many maps fit exactly and the
	// pseudo-inverse picks the one of least norm. The unknowns are the upper two matrix rows in
	// order, and each pair adds one row for x and one for y: (1, 2) to (4, -1) demands p0 + 2 p1 +
	// p2 = 4 and p3 + 2 p4 + p5 = -1.
	Eigen::MatrixXd a(4, 6);
	a << 1.0, 2.0, 1.0, 0.0, 0.0, 0.0, //
		0.0, 0.0, 0.0, 1.0, 2.0, 1.0,  //
		-3.0, 0.5, 1.0, 0.0, 0.0, 0.0, //
		0.0, 0.0, 0.0, -3.0, 0.5, 1.0;
	const Eigen::Vector4d b(4.0, -1.0, 2.5, 7.0);
	const Eigen::VectorXd p = a.completeOrthogonalDecomposition().pseudoInverse() * b;

	const Eigen::Matrix3d m = Grid::fitAffineMatrix(from, to);
	Eigen::Matrix3d expected;
	expected << p[0], p[1], p[2], p[3], p[4], p[5], 0.0, 0.0, 1.0;
	EXPECT_LT((m - expected).cwiseAbs().maxCoeff(), 1e-9) << m;
	for (int i = 0; i < 2; ++i)
		EXPECT_LT(((m * from[i].homogeneous()).head<2>() - to[i]).norm(), 1e-9);
}

TEST(GridFits, DegenerateInputFollowsTheArithmetic)
{
	// All `from` points equal: no spread to divide by.
	const Points same(5, Eigen::Vector2d(3.0, 4.0));
	// The spread of equal points is exactly zero here. Scattered targets make the scale a positive
	// number over 0, hence infinity; equal targets make it 0 / 0, hence NaN.
	EXPECT_TRUE(std::isinf(std::get<1>(Grid::fitScaleAndRotation(same, scattered(5)))));
	EXPECT_TRUE(std::isnan(std::get<1>(Grid::fitScaleAndRotation(same, same))));
}

TEST(GridFits, ListsOfDifferentLengthsGiveNaNAndAnError)
{
	const Points from = scattered(6), shorter = scattered(4, 3);
	for (const bool longerFirst : {true, false})
	{
		SCOPED_TRACE(longerFirst ? "from longer" : "to longer");
		const Points& a = longerFirst ? from : shorter;
		const Points& b = longerFirst ? shorter : from;
		// A fresh recorder for each order of the lists, so the count of three below means one
		// error from each of the three fits.
		LogRecorder log(Log::ERROR);
		const Eigen::Matrix3d m = Grid::fitAffineMatrix(a, b);
		EXPECT_TRUE(m.topRows<2>().array().isNaN().all());
		EXPECT_EQ(m.row(2), Eigen::RowVector3d(0.0, 0.0, 1.0));
		EXPECT_TRUE(allNaN(Grid::fitScaleAndRotation(a, b)));
		EXPECT_TRUE(allNaN(Grid::fitScaleAndRotationRobust(a, b)));
		EXPECT_EQ(log.count(""), 3u);
		EXPECT_TRUE(log.contains(Log::ERROR, "", "differ in length (" + std::to_string(a.size()) + " and " +
														std::to_string(b.size()) + ")"));
	}
}

TEST(GridFits, RobustFitFindsTheInliersSimilarity)
{
	const Eigen::Matrix2d r = rotation(-23.0);
	const double s = 0.85;
	const Eigen::Vector2d t(31.0, -12.0);
	const Points inliers = scattered(20);
	Points from, to;
	// 20 exact pairs, 8 gross outliers spread among them.
	std::mt19937 engine(11);
	std::uniform_real_distribution<double> far(200.0, 400.0);
	size_t next = 0;
	for (size_t i = 0; i < 28; ++i)
	{
		// Picks two of every seven indices: 3, 5, 10, 12, 17, 19, 24 and 26. That leaves 28 - 8 =
		// 20 places, exactly the number of inliers, which the assertion on next confirms.
		if (i % 7 == 3 || i % 7 == 5)
		{
			from.push_back(Eigen::Vector2d{far(engine), -far(engine)});
			to.push_back(Eigen::Vector2d{-far(engine), far(engine)});
		}
		else
		{
			from.push_back(inliers[next++]);
			to.push_back(s * r * from.back() + t);
		}
	}
	ASSERT_EQ(next, 20u);
	ASSERT_EQ(from.size(), 28u);
	// The inlier pairs are exact, so the tight tolerance holds only if no outlier has a part in
	// the result.
	expectSimilarity(Grid::fitScaleAndRotationRobust(from, to), {r, s, t}, 1e-9);
}

TEST(GridFits, RobustFitComesFromThreePairsAndRepeats)
{
	const Eigen::Matrix2d r = rotation(12.0);
	const Eigen::Vector2d t(-3.0, 8.0);
	const Points from = scattered(15, 5);
	std::mt19937 engine(13);
	std::normal_distribution<double> noise(0.0, 0.3);
	Points to;
	for (const Eigen::Vector2d& p : from)
		to.push_back(1.2 * r * p + t + Eigen::Vector2d{noise(engine), noise(engine)});

	// The draws are seeded alike on every call: a second call gives the same result, bit for bit.
	const Grid::Similarity robust = Grid::fitScaleAndRotationRobust(from, to);
	expectSimilarity(Grid::fitScaleAndRotationRobust(from, to), robust, 0.0);

	// Close to the truth, yet not the fit of all (inlier) pairs ...
	EXPECT_NEAR(std::get<1>(robust), 1.2, 0.05);
	const Grid::Similarity all = Grid::fitScaleAndRotation(from, to);
	// Guards the test's premise: if the robust result equalled the fit of all pairs, the search
	// for a three-pair sample would say little.
	EXPECT_GT(std::abs(std::get<1>(robust) - std::get<1>(all)) + (std::get<2>(robust) - std::get<2>(all)).norm(), 1e-6);
	// ... but exactly the fit of one three-pair sample.
	bool fromSample = false;
	// Tries all 15 · 14 · 13 / 6 = 455 triples until one matches. The closed-form reference does
	// the fitting, so the check does not lean on the code under test.
	for (size_t i = 0; i < from.size() && !fromSample; ++i)
		for (size_t j = i + 1; j < from.size() && !fromSample; ++j)
			for (size_t k = j + 1; k < from.size() && !fromSample; ++k)
			{
				const Grid::Similarity three = referenceSimilarity({from[i], from[j], from[k]}, {to[i], to[j], to[k]});
				fromSample = (std::get<0>(three) - std::get<0>(robust)).cwiseAbs().maxCoeff() < 1e-9 &&
							 std::abs(std::get<1>(three) - std::get<1>(robust)) < 1e-9 &&
							 (std::get<2>(three) - std::get<2>(robust)).cwiseAbs().maxCoeff() < 1e-9;
			}
	EXPECT_TRUE(fromSample);
}

TEST(GridFits, RobustFitOnTooFewOrUnusablePairs)
{
	for (const size_t n : {0u, 1u, 2u})
	{
		SCOPED_TRACE(n);
		const Points p = scattered(int(n));
		LogRecorder log(Log::ERROR);
		const auto [r, s, t] = Grid::fitScaleAndRotationRobust(p, p);
		EXPECT_EQ(r, Eigen::Matrix2d::Identity());
		// With fewer than three pairs the NaN scale marks the result as unusable, although
		// rotation and translation look like an identity map.
		EXPECT_TRUE(std::isnan(s));
		EXPECT_EQ(t, Eigen::Vector2d::Zero());
		EXPECT_TRUE(log.contains(Log::ERROR, "", "at least three point pairs"));
	}
	// Every residual NaN: no trial scores, so the start value is returned.
	Points nan(5, Eigen::Vector2d::Constant(std::numeric_limits<double>::quiet_NaN()));
	const auto [r, s, t] = Grid::fitScaleAndRotationRobust(nan, nan);
	EXPECT_EQ(r, Eigen::Matrix2d::Identity());
	// A scale of 0, not NaN, sets this case apart from the one with too few pairs.
	EXPECT_EQ(s, 0.0);
	EXPECT_EQ(t, Eigen::Vector2d::Zero());
}

TEST(GridFits, SimilarityMatchesTheClosedFormOnNoisyPairs)
{
	const Points from = scattered(30, 17);
	std::mt19937 engine(19);
	std::normal_distribution<double> noise(0.0, 2.0);
	for (const bool mirrored : {false, true})
	{
		Points to;
		for (const Eigen::Vector2d& p : from)
		{
			// Swapping x and y is a reflection, which sends the reference through its mirrored
			// branch.
			const Eigen::Vector2d q = mirrored ? Eigen::Vector2d(p.y(), p.x()) : p;
			to.push_back(0.6 * rotation(77.0) * q + Eigen::Vector2d(1.0, 2.0) + Eigen::Vector2d{noise(engine), noise(engine)});
		}
		// Noise moves the best fit away from the map used to build the pairs, so the result is
		// held against the closed form and not against 0.6 and 77 degrees.
		expectSimilarity(Grid::fitScaleAndRotation(from, to), referenceSimilarity(from, to), 1e-9);
	}
}
