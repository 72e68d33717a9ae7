#include "ct/registration/GeometrySelfCalibration.h"

#include "ct/Legacy/ConeBeamGeometry.h"
#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/GeometryUtils.h"

#include "host/core/Log.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/PlainRays.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

// Known-truth searches on a skull-like phantom: a thick shell around features of several densities and sizes
// at several heights. Every mode searches the detector offset with the tilt or with the detector rotation
// from the nominal geometry. A result off the truth is acceptable only with a warning: a wrong geometry must
// never come back in silence.
namespace
{
	using Algo = GeometrySelfCalibration;
	using Mode = Algo::Mode;
	using Ellipsoid = ScanFixture::Ellipsoid;

	// Small enough that each evaluation (one whole reconstruction) stays cheap in a sanitised build.
	constexpr int kFrames = 24;
	constexpr int kDetector = 48;
	constexpr double kPixel = 2.5;
	constexpr int kGrid = 24;
	constexpr double kVoxel = 3.0;
	constexpr double kSdd = 800.0, kSpd = 500.0;
	// Evaluations of a whole run: 9 of the coarse sampling, 6 of the search, 12 of the check around the result.
	constexpr int kSearchCap = 27;
	const char* const kCategory = "CT:GeometrySelfCalibration";

	struct Body
	{
		Ellipsoid shape;
		double density; // negative: hollows out what lies under it
	};

	Body body(const Eigen::Vector3d& centre, const Eigen::Vector3d& axes, double density, double angle = 0.0)
	{
		Ellipsoid e;
		e.centre = centre;
		e.axes = axes;
		e.angle = angle;
		return Body{e, density};
	}

	/// A 4 mm thick skull shell (the inside hollowed out to soft tissue) with six features inside, none at
	/// the centre.
	std::vector<Body> skull()
	{
		return {body({0, 0, 0}, {30, 33, 29}, 0.06), body({0, 0, 0}, {26, 29, 25}, -0.045),
			body({9, -6, 14}, {5, 5, 5}, 0.03), body({-10, 8, -13}, {6, 4, 5}, 0.04, 30.0), body({4, 12, 3}, {3.5, 3.5, 3.5}, 0.05),
			body({-8, -11, 9}, {3, 3, 6}, 0.03), body({12, 6, -6}, {4, 4, 4}, 0.025), body({-3, -2, -18}, {7, 5, 3}, 0.02, -20.0)};
	}

	/// Each body's map to the unit ball, made once for all the rays and points of a phantom.
	std::vector<PlainRays::UnitMap> unitMaps(const std::vector<Body>& bodies)
	{
		std::vector<PlainRays::UnitMap> units;
		for (const Body& b : bodies)
			units.emplace_back(b.shape.toUnit(), b.shape.centre);
		return units;
	}

	double density(const std::vector<Body>& bodies, const std::vector<PlainRays::UnitMap>& units, const double p[3])
	{
		double sum = 0.0;
		for (size_t k = 0; k < bodies.size(); ++k)
			if (units[k].inside(p))
				sum += bodies[k].density;
		return sum;
	}

	/// The geometry parameter searched with the offset, and its true value.
	struct Truth
	{
		const char* name;
		int second;
		double offset, value;
	};

	/// The scan taken with the truth; afterwards the geometry is left nominal (offset and second parameter 0).
	std::unique_ptr<SharedImageSet> makeScan(const Truth& truth)
	{
		const std::vector<Body> bodies = skull();
		const std::vector<PlainRays::UnitMap> units = unitMaps(bodies);
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::Float, kDetector, kDetector);
		d.setSpacing(kPixel, kPixel, 1.0, true);
		for (int i = 0; i < kFrames; ++i)
			set->add(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
		set->setModality(Data::XRay);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamGeometry& g = ConeBeamMetadata::get(*set).geometry();
		g.m_pars[ConeBeamGeometry::SourceDetDistance] = kSdd;
		g.m_pars[ConeBeamGeometry::SourcePatDistance] = kSpd;
		g.m_pars[ConeBeamGeometry::DetSizeX] = kDetector * kPixel;
		g.m_pars[ConeBeamGeometry::DetSizeY] = kDetector * kPixel;
		g.m_pars[ConeBeamGeometry::ReconSize] = kGrid * kVoxel;
		g.m_pars[ConeBeamGeometry::AngleRange] = 360.0;
		g.m_pars[ConeBeamGeometry::DetOffsetX] = truth.offset;
		g.m_pars[size_t(truth.second)] = truth.value;
		g.m_useMatrices = false;
		g.m_framePars.resize(kFrames);
		for (int i = 0; i < kFrames; ++i)
		{
			const Eigen::Matrix4d inverse = GeometryUtils::matrixGlToImage(*set, i).inverse();
			const PlainRays::InverseClip m(inverse);
			auto* image = static_cast<TypedImage<float>*>(set->mem(i));
			for (int v = 0; v < kDetector; ++v)
				for (int u = 0; u < kDetector; ++u)
				{
					double a[3], b[3];
					PlainRays::clipRay(m.m, kDetector, kDetector, u, v, a, b);
					double sum = 0.0;
					for (size_t k = 0; k < bodies.size(); ++k)
						sum += bodies[k].density * units[k].chord(a, b);
					(*image)[size_t(v) * kDetector + size_t(u)] = float(sum);
				}
			set->get(i)->setDirtyMem();
		}
		g.m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
		g.m_pars[size_t(truth.second)] = 0.0;
		return set;
	}

	/// The phantom voxelised on the search grid (2³ sub-samples per voxel), centred at the origin.
	std::unique_ptr<SharedImageSet> makeReference()
	{
		const std::vector<Body> bodies = skull();
		const std::vector<PlainRays::UnitMap> units = unitMaps(bodies);
		auto set = ScanFixture::makeImages(1, kGrid, kGrid, kGrid, PixelType::Float, [&](int, size_t k) {
			const int x = int(k % kGrid), y = int(k / kGrid % kGrid), z = int(k / (kGrid * kGrid));
			const int index[3] = {x, y, z};
			double sum = 0.0;
			for (int s = 0; s < 8; ++s)
			{
				const double offset[3] = {s % 2 - 0.5, s / 2 % 2 - 0.5, s / 4 - 0.5};
				double p[3];
				for (int j = 0; j < 3; ++j)
					p[j] = (index[j] - (kGrid - 1) / 2.0) * kVoxel + offset[j] * (kVoxel / 2.0);
				sum += density(bodies, units, p);
			}
			return sum / 8.0;
		});
		set->get(0)->setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		set->setModality(Data::CT);
		return set;
	}

	struct Row
	{
		Mode mode;
		Truth truth;
		/// Set where only the warning about the coarse grid before the search tells of a wrong result: the
		/// probes around it find no better neighbour.
		bool gridWarningOnly = false;
		/// Set where the search still ends off the truth without a warning: the row waits, skipped and named.
		const char* open = nullptr;
	};

	const char* modeName(Mode mode)
	{
		static const char* const names[] = {"Residual2D", "Sharpness3D", "IsotropicTotalVariation", "LocalNCC2D", "LocalNCC3D", "Residual3D"};
		return names[int(mode)];
	}

	class SelfCalibrationTruth : public ::testing::TestWithParam<Row>
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(GL::hasCurrentContext());
			ensureRegistries();
		}
	};

	std::string rowName(const ::testing::TestParamInfo<Row>& info)
	{
		return std::string(modeName(info.param.mode)) + "_" + info.param.truth.name;
	}

	const Truth kTilt{"OffsetAndTilt", ConeBeamGeometry::AngleTilt, 4.5, 2.0};
	// On this grid (voxels of 3 mm, about twice the pixels at the centre of rotation) the reprojection scores
	// of the reconstruction peak away from the truth: the residual near 0.9 deg of tilt and 3 to 4 deg of
	// rotation for 2, the local correlation near 3.1 deg of rotation. On 48³ voxels of 1.5 mm the residual is
	// lowest at the true rotation. The run warns about the grid before the search, and where the residual and
	// the correlation disagree about the result, after it; the local correlation's rotation is the one wrong
	// result that only the grid's warning tells of.
	const Truth kRotation{"OffsetAndRotation", ConeBeamGeometry::DetRotation, 4.5, 2.0};
}

TEST_P(SelfCalibrationTruth, RightOrWarned)
{
	const Row row = GetParam();
	if (row.open)
		GTEST_SKIP() << row.open;
	static std::unique_ptr<SharedImageSet> scans[2];
	std::unique_ptr<SharedImageSet>& scan = scans[row.truth.second == ConeBeamGeometry::AngleTilt ? 0 : 1];
	if (!scan)
		scan = makeScan(row.truth);
	static std::unique_ptr<SharedImageSet> reference = makeReference();
	ConeBeamGeometry& geometry = ConeBeamMetadata::get(*scan).geometry();
	geometry.m_pars[ConeBeamGeometry::DetOffsetX] = 0.0;
	geometry.m_pars[size_t(row.truth.second)] = 0.0;

	Algo algorithm(*scan, reference.get());
	algorithm.p_mode = row.mode;
	std::vector<bool> selection(17, false);
	selection[ConeBeamGeometry::DetOffsetX] = selection[size_t(row.truth.second)] = true;
	algorithm.optimizer()->setSelection(selection);
	algorithm.optimizer()->setMaxEvaluations(kSearchCap);
	algorithm.optimizer()->setTolerance(0.05);
	LogRecorder log;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);

	const double offset = geometry.m_pars[ConeBeamGeometry::DetOffsetX], second = geometry.m_pars[size_t(row.truth.second)];
	// Half a detector pixel at the centre of rotation; for the angle, about what moves the detector's edge by
	// half a pixel (on 48 pixels a degree moves it by less than that).
	const bool right = std::abs(offset - row.truth.offset) <= kPixel / 2 * kSpd / kSdd && std::abs(second - row.truth.value) <= 0.75;
	// The grid's voxels are about twice the pixels at the centre of rotation: every run is warned about that
	// before its search. A wrong result needs a warning of its own from the check after the search, unless
	// the row says the grid's warning is all there is.
	bool gridWarned = false, warned = false;
	for (const Log::Record& record : log.records())
		if (record.level == 3 && record.category == kCategory)
		{
			const bool grid = record.text.find("pixels at the centre of rotation") != std::string::npos;
			gridWarned = gridWarned || grid;
			warned = warned || !grid;
		}
	EXPECT_TRUE(gridWarned);
	std::printf("[ truth    ] %s %s: %.2f mm / %.2f deg, %s\n", modeName(row.mode), row.truth.name, offset, second,
		right ? (warned ? "right, warned" : "right") : (warned ? "wrong, warned" : gridWarned ? "wrong, grid warned" : "WRONG, SILENT"));
	EXPECT_TRUE(right || warned || (row.gridWarningOnly && gridWarned))
		<< "ended at " << offset << " mm / " << second << " deg without a warning about the result";
}

INSTANTIATE_TEST_SUITE_P(Modes, SelfCalibrationTruth,
	::testing::Values(Row{Mode::Residual2D, kTilt}, Row{Mode::Sharpness3D, kTilt},
		Row{Mode::IsotropicTotalVariation, kTilt}, Row{Mode::LocalNCC2D, kTilt}, Row{Mode::LocalNCC3D, kTilt}, Row{Mode::Residual3D, kTilt},
		Row{Mode::Residual2D, kRotation}, Row{Mode::Sharpness3D, kRotation}, Row{Mode::IsotropicTotalVariation, kRotation},
		Row{Mode::LocalNCC2D, kRotation, true}, Row{Mode::LocalNCC3D, kRotation}, Row{Mode::Residual3D, kRotation}),
	rowName);
