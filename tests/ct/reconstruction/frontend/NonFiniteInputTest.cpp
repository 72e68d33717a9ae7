// Values and grids that no solver can compute with: the front end refuses them before the volume is made
// and before any solver runs, names the frames and the number of values at fault, and leaves frames out of
// the selection out of the count.

#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "host/core/Log.h"
#include "host/gl/GlInfo.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

namespace NonFiniteInputTest
{
	namespace
	{
		constexpr float kNonFiniteInputTestNaN = std::numeric_limits<float>::quiet_NaN();
		constexpr float kInf = std::numeric_limits<float>::infinity();

		/// Projections of a small circular scan, 8 x 8 pixels of value 1.
		std::unique_ptr<SharedImageSet> scan()
		{
			ScanFixture::CircularScan s;
			s.frames = 6;
			s.width = s.height = 8;
			return s.makeProjections(PixelType::Float, false, [](int, size_t) { return 1.0; });
		}

		void setPixel(SharedImageSet& set, int frame, int x, int y, float value)
		{
			SharedImage& image = *set.get(frame);
			static_cast<TypedImage<float>*>(image.mem())->pointer()[image.descriptor().index(x, y, 0, 0)] = value;
			image.setDirtyMem();
		}

		ImageDescriptorWorld smallGrid()
		{
			ImageDescriptor d(PixelType::Float, 8, 8, 8, 1);
			d.setSpacing(Eigen::Vector3d::Constant(2.0), true);
			return ImageDescriptorWorld(d);
		}

		/// A reference volume of 8³ voxels of value 0.
		std::unique_ptr<SharedImageSet> referenceVolume()
		{
			auto set = ScanFixture::makeImages(1, 8, 8, 8);
			set->get(0)->setSpacing(Eigen::Vector3d::Constant(2.0), true);
			set->setModality(Data::CT);
			return set;
		}

		struct Outcome
		{
			int status = Algorithm::Unknown;
			bool solverRan = false;
			std::string error; ///< the front end's error record, if any
		};

		Outcome reconstruct(SharedImageSet& projections, SharedImageSet* reference = nullptr, const char* solver = kAnyProblem)
		{
			ReconstructionAlgorithm algorithm(projections, reference);
			if (!reference)
				algorithm.setVolumeDescriptor(smallGrid(), true);
			algorithm.p_problem = std::string("LeastSquaresProblem");
			algorithm.p_solver = std::string(solver);
			EXPECT_NE(algorithm.solver(), nullptr);
			const int runs = ProbeSolver::runs;
			LogRecorder log;
			algorithm.compute();
			Outcome o;
			o.status = algorithm.status();
			o.solverRan = ProbeSolver::runs != runs;
			for (const Log::Record& r : log.records())
				if (r.level == Log::ERROR && r.category == "CT.ReconstructionAlgorithm")
					o.error = r.text;
			return o;
		}
	}

	TEST(NonFiniteInput, ProjectionsWithNaNOrInfiniteValuesAreRefusedNamingFramesAndCount)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ensureRegistries();
		struct Case
		{
			const char* name;
			std::function<void(SharedImageSet&)> spoil;
			const char* cause;
		};
		const Case cases[] = {
			{"one NaN pixel", [](SharedImageSet& s) { setPixel(s, 0, 5, 3, kNonFiniteInputTestNaN); },
			 "frame 0 holds 1 non-finite value (NaN or infinite)"},
			{"infinities in two frames",
			 [](SharedImageSet& s) {
				 setPixel(s, 2, 0, 0, kInf);
				 setPixel(s, 2, 7, 7, -kInf);
				 setPixel(s, 5, 4, 4, kInf);
			 },
			 "frames 2, 5 hold 3 non-finite values (NaN or infinite)"},
			{"NaN only in the GPU copy",
			 [](SharedImageSet& s) {
				 setPixel(s, 3, 1, 1, kNonFiniteInputTestNaN);
				 ASSERT_TRUE(s.get(3)->makeExclusive(Image::OpenGL));
			 },
			 "frame 3 holds 1 non-finite value (NaN or infinite)"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto projections = scan();
			c.spoil(*projections);
			const Outcome o = reconstruct(*projections);
			EXPECT_EQ(o.status, Algorithm::InvalidInput);
			EXPECT_FALSE(o.solverRan);
			EXPECT_NE(o.error.find(std::string("The projections cannot be reconstructed: ") + c.cause), std::string::npos) << o.error;
		}
	}

	TEST(NonFiniteInput, FramesLeftOutOfTheSelectionAreNotCheckedAndFiniteExtremesPass)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ensureRegistries();
		auto projections = scan();
		setPixel(*projections, 1, 2, 2, kNonFiniteInputTestNaN);
		// The largest finite float is a value, however unlikely; only NaN and infinity are refused.
		setPixel(*projections, 4, 2, 2, std::numeric_limits<float>::max());
		projections->setSelection(Selection(std::vector<int>{0, 2, 3, 4, 5}));
		const Outcome o = reconstruct(*projections);
		EXPECT_EQ(o.status, Algorithm::Success) << o.error;
		EXPECT_TRUE(o.solverRan);
	}

	TEST(NonFiniteInput, ReferenceVolumeWithUnusableGridOrValuesIsRefused)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ensureRegistries();
		struct Case
		{
			const char* name;
			std::function<void(SharedImage&)> spoil;
			const char* message;
		};
		const Case cases[] = {
			{"world matrix of NaN",
			 [](SharedImage& v) {
				 Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
				 m(0, 3) = std::numeric_limits<double>::quiet_NaN();
				 v.setMatrixToWorld(m);
			 },
			 "The volume grid is refused: its placement in the world is not a finite matrix."},
			{"spacing beyond any float", [](SharedImage& v) { EXPECT_TRUE(v.setSpacing(Eigen::Vector3d(1e300, 1.0, 1.0), true)); },
			 "The volume grid is refused: its spacing (1e+300, 1, 1) does not give a finite positive extent."},
			{"NaN voxel",
			 [](SharedImage& v) {
				 static_cast<TypedImage<float>*>(v.mem())->pointer()[17] = kNonFiniteInputTestNaN;
				 v.setDirtyMem();
			 },
			 "The initial reconstruction is refused: its frame 0 holds 1 non-finite value (NaN or infinite)."},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			auto projections = scan();
			auto reference = referenceVolume();
			c.spoil(*reference->get(0));
			const Outcome o = reconstruct(*projections, reference.get(), "FDK");
			EXPECT_EQ(o.status, Algorithm::InvalidInput);
			EXPECT_EQ(o.error, c.message);
		}
		// The same reference, unspoilt, is reconstructed into.
		auto projections = scan();
		auto reference = referenceVolume();
		const Outcome o = reconstruct(*projections, reference.get(), "FDK");
		EXPECT_EQ(o.status, Algorithm::Success) << o.error;
	}

	TEST(NonFiniteInput, FiniteValuesThatOverflowInTheSolverEndTheRunAsAFailure)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ensureRegistries();
		// ±3e38 is finite, but the ramp filter and the backprojection sum columns of alternating sign, which the
		// filter amplifies most, to values beyond single precision: FDK's volume would be infinite or NaN.
		auto projections = scan();
		for (int frame = 0; frame < projections->size(); ++frame)
			for (int x = 0; x < 8; ++x)
				for (int y = 0; y < 8; ++y)
					setPixel(*projections, frame, x, y, x % 2 == 0 ? 3e38f : -3e38f);
		const Outcome o = reconstruct(*projections, nullptr, "FDK");
		EXPECT_EQ(o.status, Algorithm::Error);
		EXPECT_NE(o.error.find("The reconstruction is not finite: its volume 0 holds "), std::string::npos) << o.error;

		// The same scan without the overflow reconstructs.
		auto plain = scan();
		const Outcome fine = reconstruct(*plain, nullptr, "FDK");
		EXPECT_EQ(fine.status, Algorithm::Success) << fine.error;
	}
}
