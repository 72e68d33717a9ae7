#include "tests/ct/CircularScanTestUtils.h"
#include "tests/ct/PluginTestUtils.h"

#include "ct/imagemath/CosProjectionAngle.h"
#include "ct/imagemath/ParkerWeights.h"
#include "ct/imagemath/WangWeights.h"
#include "ct/reconstruction/fdk/FDK.h"
#include "ct/reconstruction/fdk/FDKExpressions.h"
#include "ct/reconstruction/fdk/FrameCoverage.h"
#include "ct/reconstruction/operators/GlCBCTProjector.h"
#include "ct/reconstruction/operators/IdentityOperator.h"
#include "ct/reconstruction/problems/LeastSquaresProblem.h"
#include "ct/registry/Registries.h"
#include "ct/registry/Singleton.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/imagemath/ImageMath.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/Progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace
{
	/// A small scan of an off-axis ball, for the solver's bookkeeping.
	ScanTest::CircularScan smallScan(int frames = 24, double arc = 360.0)
	{
		ScanTest::CircularScan scan;
		scan.width = 48;
		scan.height = 16;
		scan.pixel = 2.4;
		scan.frames = frames;
		scan.arc = arc;
		return scan;
	}

	std::unique_ptr<SharedImageSet> ballProjections(const ScanTest::CircularScan& scan, PixelType type = PixelType::Float)
	{
		const Eigen::Vector3d centre(6.0, -3.0, 0.0);
		return scan.makeProjections(
			[&](int i, int u, int v) { return 0.02 * ScanTest::sphereChord(scan.source(i), scan.pixelPoint(i, u, v), centre, 9.0); }, type);
	}

	std::vector<double> valuesOf(const SharedImageSet& set)
	{
		set.get(0)->syncMem();
		const MemImage* mem = set.get(0)->mem();
		std::vector<double> v(mem->size());
		for (size_t k = 0; k < v.size(); ++k)
			v[k] = mem->valueDouble(k);
		return v;
	}

	double maxDifference(const std::vector<double>& a, const std::vector<double>& b)
	{
		double d = 0.0;
		for (size_t k = 0; k < a.size(); ++k)
			d = std::max(d, std::abs(a[k] - b[k]));
		return d;
	}

	struct Reconstruction
	{
		std::unique_ptr<SharedImageSet> projections;
		std::unique_ptr<SharedImageSet> volume;
		std::unique_ptr<LeastSquaresProblem> problem;
		std::unique_ptr<FDK> fdk;

		/// localize: the projector limits each draw to the slices its frames reach and sums the draws of one
		/// call in a running sum.
		/// type, scale: the volume's pixel type and the scale of its value mapping (stored = value · scale).
		explicit Reconstruction(std::unique_ptr<SharedImageSet> b, bool localize = false, PixelType type = PixelType::Float, double scale = 1.0)
			: projections(std::move(b))
			, volume(ScanTest::makeVolume(24, 2.0, 0.0))
		{
			PluginTest::ensurePlugin();
			if (type != PixelType::Float)
			{
				ImageDescriptor d = volume->get(0)->descriptor();
				d.pixelType = type;
				volume->get(0)->assign(std::shared_ptr<MemImage>(MemImage::create(d)));
				volume->get(0)->setScale(scale);
			}
			auto projector = std::make_unique<GlCBCTProjector>(*volume, *projections);
			projector->p_localizeBackprojection = localize;
			problem = std::make_unique<LeastSquaresProblem>(*volume, std::move(projector), *projections);
			fdk = std::make_unique<FDK>(*problem);
		}
	};
}

TEST(FDKSolver, RegisteredAndCompatibility)
{
	PluginTest::ensurePlugin();
	auto b = ballProjections(smallScan(4));
	auto x = ScanTest::makeVolume(8, 4.0);
	LeastSquaresProblem projector(*x, std::make_unique<GlCBCTProjector>(*x, *b), *b);
	LeastSquaresProblem identity(*x, std::make_unique<IdentityOperator>(*x), *x);
	EXPECT_TRUE(FDK::isCompatible(projector));
	EXPECT_FALSE(FDK::isCompatible(identity));
	const std::vector<std::string> ids = Singleton<SolverFactory>::instance().availableTypes();
	ASSERT_FALSE(ids.empty());
	EXPECT_EQ(ids.front(), "FDK");

	// A solver made on an unsuitable problem refuses to solve.
	LogRecorder log;
	FDK fdk(identity);
	EXPECT_EQ(fdk.solve(nullptr), Status::InvalidInput);
	EXPECT_TRUE(log.contains(4, "CT.Solver.FDK", "Problem not suitable for FDK."));
}

TEST(FDKSolver, RefusesUnsuitableInput)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	// Projections that are not cone-beam data.
	{
		auto plain = std::make_unique<SharedImageSet>();
		plain->add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8)));
		Reconstruction s(std::move(plain));
		LogRecorder log;
		EXPECT_EQ(s.fdk->solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, "CT.Solver.FDK", "Input to FDK solver must have ConeBeamData type"));
	}
	// A weighting mode outside 0 to 3, read from stored settings: refused with a message, volume unchanged.
	{
		Reconstruction s(ballProjections(smallScan(8)));
		Properties p;
		p.setParam("additionalWeights", 7);
		s.fdk->configure(&p);
		LogRecorder log;
		EXPECT_EQ(s.fdk->solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains("Unknown additional weights 7"));
		for (double v : valuesOf(*s.volume))
			ASSERT_EQ(v, 0.0);
	}
	// An empty projection set.
	{
		auto empty = std::make_unique<SharedImageSet>();
		CT::Utils::makeConeBeamData(*empty);
		Reconstruction s(std::move(empty));
		LogRecorder log;
		EXPECT_EQ(s.fdk->solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, "CT.Solver.FDK", "no selected frame"));
	}
}

TEST(FDKSolver, SettingsAndCouplings)
{
	Reconstruction s(ballProjections(smallScan(4)));
	FDK& fdk = *s.fdk;
	Properties written;
	fdk.configuration(&written);
	int weights = -1;
	EXPECT_TRUE(written.param("additionalWeights", weights));
	EXPECT_EQ(weights, 0);
	const Properties* filter = written.subProperties("Filter");
	ASSERT_NE(filter, nullptr);
	int mode = -1;
	double unused = 0.0;
	bool flag = false;
	EXPECT_TRUE(filter->param("Kernel mode", mode));
	EXPECT_FALSE(filter->param("Scaling", unused));
	EXPECT_FALSE(filter->param("Use Parker weights", flag));
	EXPECT_FALSE(filter->param("Use Wang weights", flag));
	EXPECT_EQ(fdk.additionalWeights.attribute("values"), "None, Parker, Wang, Parker+Wang");

	// The filter cache is configurable only in the whole-set mode.
	fdk.subsetSize = 0;
	EXPECT_EQ(fdk.filterCacheMaxCost.attribute("enabled"), "true");
	fdk.filterCacheMaxCost = 3;
	EXPECT_EQ(fdk.filterCache().cacheCapacity(), 3u);
	fdk.subsetSize = 10;
	EXPECT_EQ(fdk.filterCacheMaxCost.value(), 0);
	EXPECT_EQ(fdk.filterCacheMaxCost.attribute("enabled"), "false");
	EXPECT_EQ(fdk.filterCache().cacheCapacity(), 1u);
}

// Frames 0 to 9 of 20 selected, subsets of 4: {0..3}, {4..7}, {8, 9}; the caller's selection comes back.
TEST(FDKSolver, SubsetsFollowTheSelection)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	Reconstruction s(ballProjections(smallScan(20)));
	std::vector<int> all(10);
	for (int i = 0; i < 10; ++i)
		all[size_t(i)] = i;
	const Selection callers(all);
	s.projections->setSelection(callers);
	std::vector<std::vector<int>> subsets;
	SignalReceiver receiver;
	s.projections->signalSelectionChanged.connect(&receiver, [&]() { subsets.push_back(s.projections->selection().selectedIndices()); });
	s.fdk->subsetSize = 4;
	EXPECT_EQ(s.fdk->solve(nullptr), Status::Success);
	EXPECT_EQ(subsets, (std::vector<std::vector<int>>{{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}));
	EXPECT_EQ(s.projections->selection(), callers);

	// Cancelled from the start: no subset is begun, and the caller's selection still comes back.
	struct Cancelling : Progress
	{
		bool wasCanceled(const Task*) const override { return true; }
	} cancelling;
	subsets.clear();
	EXPECT_EQ(s.fdk->solve(&cancelling), Status::Cancelled);
	EXPECT_TRUE(subsets.empty());
	EXPECT_EQ(s.projections->selection(), callers);
}

// The whole-set mode weights like the subset mode, and projections the GPU cannot read are weighted on
// the GPU from a float copy: the three reconstructions of a short scan with Parker weights agree.
TEST(FDKSolver, WholeSetAndDoubleProjectionsWeightLikeSubsets)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = smallScan(30, 200.0 * 30 / 29);
	Reconstruction subsets(ballProjections(scan));
	subsets.fdk->additionalWeights = FDK::AdditionalWeights::Parker;
	subsets.fdk->subsetSize = 7;
	ASSERT_EQ(subsets.fdk->solve(nullptr), Status::Success);
	const std::vector<double> reference = valuesOf(*subsets.volume);
	EXPECT_NEAR(*std::max_element(reference.begin(), reference.end()), 0.02, 0.004);

	Reconstruction whole(ballProjections(scan));
	whole.fdk->additionalWeights = FDK::AdditionalWeights::Parker;
	whole.fdk->subsetSize = 0;
	ASSERT_EQ(whole.fdk->solve(nullptr), Status::Success);
	EXPECT_LT(maxDifference(valuesOf(*whole.volume), reference), 1e-5);

	Reconstruction unweighted(ballProjections(scan));
	unweighted.fdk->subsetSize = 0;
	ASSERT_EQ(unweighted.fdk->solve(nullptr), Status::Success);
	EXPECT_GT(maxDifference(valuesOf(*unweighted.volume), reference), 1e-3) << "the weights made a difference";

	Reconstruction doubles(ballProjections(scan, PixelType::Double));
	doubles.fdk->additionalWeights = FDK::AdditionalWeights::Parker;
	doubles.fdk->subsetSize = 7;
	ASSERT_EQ(doubles.fdk->solve(nullptr), Status::Success);
	EXPECT_LT(maxDifference(valuesOf(*doubles.volume), reference), 1e-5);
}

// Subsets of more frames than one draw reads: each subset's backprojection takes its work images (the
// partial sums of its draws) from those the solve keeps from one subset to the next, and a kept running sum
// must start at zero every time. Two subsets of 45 frames (two draws each on a renderer with 32 texture
// units) give the volume of one pass over all frames, with the draws over the whole volume and localised.
TEST(FDKSolver, SubsetsOfSeveralDrawsGiveTheWholeSetVolume)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = smallScan(90);
	Reconstruction whole(ballProjections(scan));
	whole.fdk->subsetSize = 0;
	ASSERT_EQ(whole.fdk->solve(nullptr), Status::Success);
	const std::vector<double> reference = valuesOf(*whole.volume);
	EXPECT_NEAR(*std::max_element(reference.begin(), reference.end()), 0.02, 0.004);

	for (bool localize : {false, true})
	{
		Reconstruction subsets(ballProjections(scan), localize);
		subsets.fdk->subsetSize = 45;
		ASSERT_EQ(subsets.fdk->solve(nullptr), Status::Success);
		EXPECT_LT(maxDifference(valuesOf(*subsets.volume), reference), 1e-5) << (localize ? "localised draws" : "whole-volume draws");
	}
}

// An integer volume is reconstructed like a float one, to its quantisation, also where the number of frames
// that see a voxel times the volume's scale is beyond the type's range (the normalisation's weights were a
// volume of the reconstruction's type and saturated there).
TEST(FDKSolver, IntegerVolumesNormaliseLikeFloatOnes)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = smallScan();
	Reconstruction reference(ballProjections(scan));
	ASSERT_EQ(reference.fdk->solve(nullptr), Status::Success);
	const std::vector<double> expected = valuesOf(*reference.volume);
	// 24 frames at 10^5 per unit: 2.4 million, beyond both 16-bit ranges; the ball's 0.02 stays within. A voxel
	// that few frames see has its step of 10^-5 multiplied by up to 24 in the normalisation.
	for (PixelType type : {PixelType::Short, PixelType::UShort})
	{
		Reconstruction integer(ballProjections(scan), false, type, 1e5);
		ASSERT_EQ(integer.fdk->solve(nullptr), Status::Success);
		const ImageDescriptor& d = integer.volume->get(0)->descriptor();
		std::vector<double> got = valuesOf(*integer.volume);
		for (double& v : got)
			v = d.storageToOriginal(v);
		for (size_t k = 0; k < got.size(); ++k)
		{
			// Unsigned voxels saturate at 0 where the reconstruction dips below it.
			const double want = type == PixelType::UShort ? std::max(expected[k], 0.0) : expected[k];
			ASSERT_NEAR(got[k], want, 1.5e-4) << "pixel type " << int(type) << ", voxel " << k;
		}
	}
}

// x := where w = 0 then x, else (x · N) / w, with N = 10, on the GPU and on the CPU.
TEST(FDKSolver, NormalisationTable)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const std::vector<double> w = {0.0, 10.0, 20.0, 5.0, -0.0, nan};
	const std::vector<double> expected = {3.0, 3.0, 1.5, 6.0, 3.0, nan};
	for (bool gpu : {true, false})
	{
		auto weights = std::make_unique<SharedImageSet>();
		auto wm = TypedImage<float>::create(6, 1, 1, 1);
		for (size_t k = 0; k < w.size(); ++k)
			wm->pointer()[k] = float(w[k]);
		weights->add(std::unique_ptr<MemImage>(std::move(wm)));
		auto volume = std::make_unique<SharedImageSet>();
		auto xm = TypedImage<float>::create(6, 1, 1, 1);
		std::fill(xm->pointer(), xm->pointer() + 6, 3.f);
		volume->add(std::unique_ptr<MemImage>(std::move(xm)));
		if (gpu)
		{
			ASSERT_NE(volume->get(0)->gl(), nullptr);
		}
		ASSERT_TRUE(FDKExpressions::normalize(*volume, *weights, 10));
		EXPECT_EQ(volume->get(0)->hasGl() != nullptr, gpu);
		const std::vector<double> v = valuesOf(*volume);
		for (size_t k = 0; k < w.size(); ++k)
		{
			if (std::isnan(expected[k]))
				EXPECT_TRUE(std::isnan(v[k])) << "gpu " << gpu << " w " << w[k];
			else
				EXPECT_DOUBLE_EQ(v[k], expected[k]) << "gpu " << gpu << " w " << w[k];
		}
	}
}

// The backprojected weights are kept between solves of one scan: later solves, with other projection
// values, give the normalised volume of the two-pass form, here computed in the test (an unnormalised
// solve, the weights summed over the frames that see each voxel by the projector, x · N / w where w is not
// 0); a new frame selection or
// volume grid makes the solver backproject them anew.
TEST(FDKSolver, KeptWeightsGiveTheTwoPassVolume)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const ScanTest::CircularScan scan = smallScan(30, 200.0 * 30 / 29);
	const auto twoPass = [&](double factor, const std::vector<int>& frames) {
		Reconstruction r(ballProjections(scan));
		if (!frames.empty())
			r.projections->setSelection(Selection(frames));
		r.fdk->additionalWeights = FDK::AdditionalWeights::Parker;
		r.fdk->subsetSize = 7;
		r.fdk->normalize = false;
		ImageMath::Array<SharedImageSet> b(r.projections.get());
		EXPECT_TRUE(b.tryAssign(b * ImageMath::Scalar<double>(factor)));
		EXPECT_EQ(r.fdk->solve(nullptr), Status::Success);
		auto weights = r.volume->clone();
		EXPECT_TRUE(FDKExpressions::fillZero(*weights));
		const CosProjectionAngle cos(*r.projections);
		const ParkerWeights parker(*r.projections);
		const WangWeights wang(*r.projections);
		const FDKWeightLeaves leaves{cos, parker, wang};
		const std::shared_ptr<ImageMath::ExprBase> w = FDKExpressions::weightsOnly(FDK::AdditionalWeights::Parker, leaves);
		const GlCBCTProjector projector(*r.volume, *r.projections);
		{
			const CBCTProjector::WeighBackprojection coverage(&projector, CBCTProjector::BackprojectionWeight::Coverage);
			EXPECT_EQ(projector.applyAdjoint(*w, *r.projections, *weights, nullptr), Status::Success);
		}
		std::vector<double> x = valuesOf(*r.volume);
		const std::vector<double> m = valuesOf(*weights);
		const double count = frames.empty() ? scan.frames : double(frames.size());
		for (size_t k = 0; k < x.size(); ++k)
			if (m[k] != 0.0)
				x[k] = x[k] * count / m[k];
		return x;
	};

	Reconstruction s(ballProjections(scan));
	s.fdk->additionalWeights = FDK::AdditionalWeights::Parker;
	s.fdk->subsetSize = 7;
	ASSERT_EQ(s.fdk->solve(nullptr), Status::Success);
	const std::vector<double> first = twoPass(1.0, {});
	EXPECT_LT(maxDifference(valuesOf(*s.volume), first), 1e-5);

	// Other values, same scan: the kept weights serve.
	ImageMath::Array<SharedImageSet> b(s.projections.get());
	ASSERT_TRUE(b.tryAssign(b * ImageMath::Scalar<double>(3.0)));
	ASSERT_TRUE(FDKExpressions::fillZero(*s.volume));
	ASSERT_EQ(s.fdk->solve(nullptr), Status::Success);
	const std::vector<double> tripled = twoPass(3.0, {});
	EXPECT_LT(maxDifference(valuesOf(*s.volume), tripled), 3e-5);

	// Another selection: the weights follow it.
	const std::vector<int> frames = {0, 2, 3, 5, 8, 9, 11, 14, 17, 20, 21, 25, 28};
	s.projections->setSelection(Selection(frames));
	ASSERT_TRUE(FDKExpressions::fillZero(*s.volume));
	ASSERT_EQ(s.fdk->solve(nullptr), Status::Success);
	const std::vector<double> selected = twoPass(3.0, frames);
	EXPECT_LT(maxDifference(valuesOf(*s.volume), selected), 3e-5);
	EXPECT_GT(maxDifference(selected, tripled), 1e-3) << "the selection made a difference";
}

namespace
{
	/// A projector that counts its backprojections.
	class CountingProjector : public GlCBCTProjector
	{
	public:
		using GlCBCTProjector::GlCBCTProjector;
		using GlCBCTProjector::applyAdjoint;
		Status applyAdjoint(const ImageMath::ExprBase& input, const SharedImageSet& x, SharedImageSet& y,
			const ImageMath::ExprBase* update) const override
		{
			++*calls;
			return GlCBCTProjector::applyAdjoint(input, x, y, update);
		}
		std::shared_ptr<int> calls = std::make_shared<int>(0);
	};

	/// How many selected frames of the scan see each voxel centre of the volume, worked out from the scan's
	/// own pinhole description: in front of the source, not beyond the detector plane, and projecting onto
	/// the detector's area (pixel edges included).
	std::vector<double> framesSeeingEachVoxel(const ScanTest::CircularScan& scan, const std::vector<int>& frames, const SharedImageSet& volume)
	{
		const SharedImage& v = *volume.get(0);
		const Eigen::Vector3i n = v.dimensions();
		const Eigen::Matrix4d pixelToWorld = v.pixelToWorldMatrix();
		// Per frame, the rows of world -> camera (x, y along the detector's columns and rows, z the depth
		// from the source), in plain numbers: the loop below runs over every voxel and frame.
		std::vector<std::array<double, 12>> cameras;
		for (int i : frames)
		{
			const Eigen::Matrix3d r = scan.rotation(i);
			const Eigen::Vector3d t = -r * scan.source(i);
			cameras.push_back({r(0, 0), r(0, 1), r(0, 2), t.x(), r(1, 0), r(1, 1), r(1, 2), t.y(), r(2, 0), r(2, 1), r(2, 2), t.z()});
		}
		const double focal = scan.sdd / scan.pixel;
		std::vector<double> counts(v.size(), 0.0);
		for (int z = 0; z < n.z(); ++z)
			for (int y = 0; y < n.y(); ++y)
				for (int x = 0; x < n.x(); ++x)
				{
					const Eigen::Vector4d world = pixelToWorld * Eigen::Vector4d(x, y, z, 1.0);
					const double p[3] = {world.x(), world.y(), world.z()};
					double& c = counts[(size_t(z) * n.y() + y) * n.x() + x];
					for (const std::array<double, 12>& m : cameras)
					{
						const double cx = m[0] * p[0] + m[1] * p[1] + m[2] * p[2] + m[3];
						const double cy = m[4] * p[0] + m[5] * p[1] + m[6] * p[2] + m[7];
						const double depth = m[8] * p[0] + m[9] * p[1] + m[10] * p[2] + m[11];
						if (!(depth > 0.0) || depth > scan.sdd)
							continue;
						const double u = scan.principalU() + focal * cx / depth;
						const double w = scan.principalV() + focal * cy / depth;
						if (u >= -0.5 && u <= scan.width - 0.5 && w >= -0.5 && w <= scan.height - 0.5)
							c += 1.0;
					}
				}
		return counts;
	}
}

// Without redundancy weights the normalisation divides by the number of frames that see each voxel. That
// number is counted from the geometry rather than backprojected: a cold solve backprojects once per subset
// and not once more for the normalisation. Checked on scans where the count varies over the volume (a
// volume wider and taller than the field of view, a short arc with an offset detector, a selection of frames
// with a turned and shifted volume): the count equals a plain loop over voxels and frames on the scan's own
// pinhole description, and the projector's backprojection of ones (what the solver used to backproject)
// except where single precision decides a voxel on a detector edge; the solve's volume is the unnormalised
// solve's times N over that count.
TEST(FDKSolver, CoverageIsCountedNotBackprojected)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	struct Row
	{
		const char* name;
		int frames;
		double arc;
		double offsetPixels;
		std::vector<int> selection;
		bool turned;
	};
	const std::vector<Row> rows = {{"full circle, volume wider than the field", 24, 360.0, 0.0, {}, false},
		{"short arc, offset detector", 24, 200.0, 7.5, {}, false},
		{"selected frames, turned and shifted volume", 24, 240.0, -4.0, {0, 1, 2, 5, 8, 13, 21}, true}};
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		ScanTest::CircularScan scan = smallScan(row.frames, row.arc);
		scan.offsetPixels = row.offsetPixels;
		std::vector<int> frames = row.selection;
		for (int i = 0; frames.size() < size_t(scan.frames) && row.selection.empty(); ++i)
			frames.push_back(i);
		const auto solve = [&](bool normalise, int* backprojections) {
			Reconstruction r(ballProjections(scan));
			// A grid wider than the detector's view at the axis (48 x 2.4 mm * 500/1000 = 57.6 mm) and taller
			// than its 16 rows: many voxels are seen by some frames only.
			r.volume = ScanTest::makeVolume(30, 2.3, 0.0);
			if (row.turned)
			{
				const Eigen::Affine3d placement =
					Eigen::Translation3d(4.0, -3.0, 2.5) * Eigen::AngleAxisd(0.35, Eigen::Vector3d(0.2, 0.1, 1.0).normalized());
				r.volume->get(0)->setMatrixToWorld(placement.matrix());
			}
			auto projector = std::make_unique<CountingProjector>(*r.volume, *r.projections);
			const std::shared_ptr<int> calls = projector->calls;
			r.problem = std::make_unique<LeastSquaresProblem>(*r.volume, std::move(projector), *r.projections);
			r.fdk = std::make_unique<FDK>(*r.problem);
			if (!row.selection.empty())
				r.projections->setSelection(Selection(row.selection));
			r.fdk->subsetSize = 0;
			r.fdk->normalize = normalise;
			EXPECT_EQ(r.fdk->solve(nullptr), Status::Success);
			if (backprojections)
				*backprojections = *calls;
			return r;
		};

		int calls = 0;
		Reconstruction normalised = solve(true, &calls);
		EXPECT_EQ(calls, 1) << "one backprojection for the whole set, none for the normalisation";
		// The volume lives on the GPU alone during the solve; its CPU copy is back and current after it.
		EXPECT_TRUE(normalised.volume->get(0)->hasMem() && normalised.volume->get(0)->isMemCurrent());

		const std::vector<double> counts = framesSeeingEachVoxel(scan, frames, *normalised.volume);
		size_t partial = 0;
		for (double c : counts)
			partial += c > 0.0 && c < double(frames.size()) ? 1 : 0;
		EXPECT_GT(partial, counts.size() / 10) << "the count must vary for the check to mean anything";
		const Eigen::Vector3i n = normalised.volume->get(0)->dimensions();
		std::vector<float> counted(counts.size(), -1.f);
		FrameCoverage::count(FrameCoverage::matrices(*normalised.projections, *normalised.volume, 0), n, normalised.volume->get(0)->extent(),
			counted.data());
		size_t differing = 0;
		for (size_t k = 0; k < counts.size(); ++k)
			differing += double(counted[k]) != counts[k] ? 1 : 0;
		EXPECT_EQ(differing, 0u);

		// The projector's backprojection of ones with the coverage weight counts the same frames.
		auto ones = normalised.volume->clone();
		ASSERT_TRUE(FDKExpressions::fillZero(*ones));
		{
			const CosProjectionAngle cos(*normalised.projections);
			const ParkerWeights parker(*normalised.projections);
			const WangWeights wang(*normalised.projections);
			const std::shared_ptr<ImageMath::ExprBase> one = FDKExpressions::weightsOnly(FDK::AdditionalWeights::None, FDKWeightLeaves{cos, parker, wang});
			const GlCBCTProjector projector(*ones, *normalised.projections);
			const CBCTProjector::WeighBackprojection coverage(&projector, CBCTProjector::BackprojectionWeight::Coverage);
			ASSERT_EQ(projector.applyAdjoint(*one, *normalised.projections, *ones, nullptr), Status::Success);
		}
		const std::vector<double> backprojected = valuesOf(*ones);
		differing = 0;
		for (size_t k = 0; k < counts.size(); ++k)
		{
			EXPECT_LE(std::abs(backprojected[k] - counts[k]), 1.0) << k;
			differing += backprojected[k] != counts[k] ? 1 : 0;
		}
		EXPECT_LE(differing, counts.size() / 1000) << "voxels whose count differs by an edge decided in single precision";

		if (&row != &rows.front())
			continue;
		// The solver divides by that count.
		Reconstruction plain = solve(false, nullptr);
		std::vector<double> expected = valuesOf(*plain.volume);
		for (size_t k = 0; k < expected.size(); ++k)
			if (counts[k] != 0.0)
				expected[k] *= double(frames.size()) / counts[k];
		double scale = 0.0;
		for (double e : expected)
			scale = std::max(scale, std::abs(e));
		EXPECT_LT(maxDifference(valuesOf(*normalised.volume), expected), 1e-5 * scale);
	}

	// Redundancy weights are not a count: they are still backprojected.
	Reconstruction parker(ballProjections(smallScan(24, 200.0)));
	auto projector = std::make_unique<CountingProjector>(*parker.volume, *parker.projections);
	const std::shared_ptr<int> calls = projector->calls;
	parker.problem = std::make_unique<LeastSquaresProblem>(*parker.volume, std::move(projector), *parker.projections);
	parker.fdk = std::make_unique<FDK>(*parker.problem);
	parker.fdk->additionalWeights = FDK::AdditionalWeights::Parker;
	parker.fdk->subsetSize = 0;
	EXPECT_EQ(parker.fdk->solve(nullptr), Status::Success);
	EXPECT_EQ(*calls, 2);
}

// A volume placed where no frame looks is refused before any pass, whether normalised or not, whatever the
// weights, and keeps its values; a volume half in view is reconstructed (CoverageIsCountedNotBackprojected).
TEST(FDKSolver, RefusesAVolumeNoFrameSees)
{
	ASSERT_TRUE(GL::hasCurrentContext());
	const struct
	{
		const char* name;
		bool normalise;
		FDK::AdditionalWeights weights;
	} cases[] = {
		{"normalised by the count", true, FDK::AdditionalWeights::None},
		{"not normalised", false, FDK::AdditionalWeights::None},
		{"normalised by backprojected weights", true, FDK::AdditionalWeights::Parker},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		Reconstruction r(ballProjections(smallScan(8)));
		Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
		far(0, 3) = 5000.0;
		r.volume->get(0)->setMatrixToWorld(far);
		r.fdk->normalize = c.normalise;
		r.fdk->additionalWeights = c.weights;
		LogRecorder log;
		EXPECT_EQ(r.fdk->solve(nullptr), Status::InvalidInput);
		EXPECT_TRUE(log.contains(4, "CT.Solver.FDK", "no frame sees the volume"));
		for (double v : valuesOf(*r.volume))
			ASSERT_EQ(v, 0.0);
	}
}
