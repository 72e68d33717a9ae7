// Projection sets that no reconstruction can use: the front end refuses them before it makes or touches
// the volume and before any solver runs, and names the cause; with the faulty frame left out of the
// selection the same set is reconstructed.

#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/data/SourceDataComponent.h"
#include "host/core/Log.h"
#include "host/core/Platform.h"
#include "host/core/Properties.h"
#include "host/gl/GlInfo.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/MemImage.h"
#include "host/lib/SharedImageSet.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

namespace ImpossibleGeometryTest
{
	namespace
	{
		constexpr double kImpossibleGeometryTestNaN = std::numeric_limits<double>::quiet_NaN();

		/// Modern-geometry projections of a small circular scan, 8 x 8 pixels.
		std::unique_ptr<SharedImageSet> scan(int frames = 6)
		{
			ScanFixture::CircularScan s;
			s.frames = frames;
			s.width = s.height = 8;
			return s.makeProjections();
		}

		// Changes only the distance from the detector plane and keeps x and y. A usable source has
		// a negative z here: z = 150 is reported below as a source-detector distance of -150, and
		// z = 0 puts the source in the plane.
		void moveSource(SharedImageSet& set, int frame, double z)
		{
			auto& p = SourceDataComponent::get(set, frame)->p_locationSourceInDetectorSpace;
			p = Eigen::Vector3d(p.value().x(), p.value().y(), z);
		}

		/// Legacy-geometry projections whose parameter (numbered as in the legacy geometry) has the value.
		std::unique_ptr<SharedImageSet> legacy(int parameter, double value)
		{
			// The cases below use parameter 0 for the source-detector distance, 1 for the source
			// to iso-centre distance and 2 for the detector's pixel size in x. The other
			// parameters keep their usable values, so just one thing is wrong.
			auto set = TestSets::makeProjections(6, 8, 8, 1.0);
			ConeBeamGeometry g = TestSets::legacyGeometry(8.0, 8.0, true);
			g.m_pars[size_t(parameter)] = value;
			ConeBeamMetadata::get(*set).geometry() = g;
			return set;
		}

		// One row of the refusal table. The set is built by a function, so each case gets a fresh
		// one when its turn comes; cause is the text expected after the message's fixed beginning.
		struct Case
		{
			const char* name;
			std::function<std::unique_ptr<SharedImageSet>()> make;
			const char* cause;
		};

		ImageDescriptorWorld smallGrid()
		{
			ImageDescriptor d(PixelType::Float, 8, 8, 8, 1);
			// Eight voxels of spacing 2 give an extent of 16 along each axis, small enough for a
			// quick run.
			d.setSpacing(Eigen::Vector3d::Constant(2.0), true);
			return ImageDescriptorWorld(d);
		}
	}

	// Runs each unusable set through the whole front end and checks four things: the status, the
	// named cause, that the solver did not run and that no output was announced.
	TEST(ImpossibleGeometry, FrontEndRefusesBeforeAnySolverRuns)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ensureRegistries();
		const Case cases[] = {
			{"source on the detector plane",
			 [] {
				 auto set = scan();
				 moveSource(*set, 2, 0.0);
				 return set;
			 },
			 "the geometry of frame 2 is not usable: its source lies in the detector plane"},
			{"source behind the detector",
			 [] {
				 auto set = scan();
				 moveSource(*set, 1, 150.0);
				 return set;
			 },
			 "the geometry of frame 1 is not usable: its source lies behind the detector plane (source-detector distance -150)"},
			{"source position not a number",
			 [] {
				 auto set = scan();
				 moveSource(*set, 4, kImpossibleGeometryTestNaN);
				 return set;
			 },
			 "the geometry of frame 4 is not usable: its source position or world-to-detector matrix is not finite"},
			{"zero detector size", [] { return legacy(2, 0.0); },
			 "the geometry's \"detSizeX\" is 0; it must be a finite positive length"},
			{"distance not a number", [] { return legacy(0, kImpossibleGeometryTestNaN); },
			 "the geometry's \"sourceDetDistance\" is nan; it must be a finite positive length"},
			{"source behind the detector (legacy)", [] { return legacy(0, -1000.0); },
			 "the geometry's \"sourceDetDistance\" is -1000; it must be a finite positive length"},
			{"iso-centre beyond the detector (legacy)", [] { return legacy(1, 2000.0); },
			 "the geometry's \"sourcePatDistance\" 2000 is not less than its \"sourceDetDistance\" 1000; the iso-centre must "
			 "lie between the source and the detector"},
			{"zero frames",
			 [] {
				 // The empty set is still made cone-beam data, so that the missing frames are the
				 // cause reported.
				 auto set = std::make_unique<SharedImageSet>();
				 CT::Utils::makeConeBeamData(*set);
				 return set;
			 },
			 "the set holds no frame"},
			{"mismatched frame sizes",
			 [] {
				 auto set = scan();
				 // Only frame 3 gets a 6 x 8 image; the message compares it with frame 0, which
				 // keeps its 8 x 8 pixels.
				 set->get(3)->assign(MemImage::create(ImageDescriptor(PixelType::Float, 6, 8)));
				 return set;
			 },
			 "frame 3 is 6 x 8 x 1 pixels but frame 0 is 8 x 8 x 1; all frames must have one size"},
		};
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			std::unique_ptr<SharedImageSet> projections = c.make();
			ReconstructionAlgorithm algorithm(*projections);
			algorithm.setVolumeDescriptor(smallGrid(), true);
			algorithm.p_problem = std::string("LeastSquaresProblem");
			algorithm.p_solver = std::string(kAnyProblem);
			// Without a solver the run could not reach one anyway, and the unchanged run count
			// below would prove nothing.
			ASSERT_NE(algorithm.solver(), nullptr);
			int outputSignals = 0;
			algorithm.signalOutputChanged.connect(nullptr, [&] { ++outputSignals; });
			// The counter is static and shared by all tests that use the probe solver, so only its
			// change during this run counts.
			const int runs = ProbeSolver::runs;
			// Created after the set-up, so that only messages from compute are examined.
			LogRecorder log;
			algorithm.compute();
			EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
			EXPECT_TRUE(log.contains(Log::ERROR, "CT.ReconstructionAlgorithm", std::string("The projections cannot be reconstructed: ") + c.cause))
				<< (log.records().empty() ? std::string("no message") : log.records().back().text);
			EXPECT_EQ(ProbeSolver::runs, runs) << "the solver ran";
			EXPECT_EQ(outputSignals, 0) << "an output was announced";
			// Not handed out as a reconstruction either.
			EXPECT_NE(algorithm.reconstruction()->modality(), Data::CT);
		}
	}

	TEST(ImpossibleGeometry, FramesLeftOutOfTheSelectionDoNotCount)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		ensureRegistries();
		auto projections = scan();
		moveSource(*projections, 2, 0.0);
		// Lists five of the six frames and leaves out frame 2, the one with its source in the
		// detector plane.
		projections->setSelection(Selection(std::vector<int>{0, 1, 3, 4, 5}));
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.setVolumeDescriptor(smallGrid(), true);
		algorithm.p_problem = std::string("LeastSquaresProblem");
		// A real solver rather than the probe, so success means that the remaining five frames
		// were actually reconstructed.
		algorithm.p_solver = std::string("FDK");
		ASSERT_NE(algorithm.solver(), nullptr);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success) << (log.records().empty() ? std::string() : log.records().back().text);
		EXPECT_EQ(log.count("CT.ReconstructionAlgorithm"), 0u);

		// The same set with every frame taking part is refused.
		projections->setSelection(Selection());
		// The same algorithm object is run again: its earlier success must not stand in for a new
		// check of the frames now selected.
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ReconstructionAlgorithm", "frame 2 is not usable"));
	}

	TEST(ImpossibleGeometry, GridTooLargeIsRefusedBeforeAnyAllocationWithItsFigures)
	{
		ASSERT_TRUE(GL::hasCurrentContext());
		// 100000 x 512 x 512 voxels of 4 bytes are 104857600000 bytes. A machine with that much
		// memory need not refuse the grid, so the expected message would be missing.
		if (Platform::physicalMemoryBytes() >= 104857600000ull)
			GTEST_SKIP() << "this machine could hold the grid";
		ensureRegistries();
		auto projections = scan();
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.setVolumeDescriptor(smallGrid(), false);
		// The address of the volume and a copy of the grid are kept to show later that each
		// refusal left both as they were.
		const SharedImage* volume = algorithm.reconstruction()->get(0);
		const ImageDescriptorWorld before = algorithm.volumeDescriptor();

		// As the command line gives it ("VolumeDescriptor/width=100000" on the default 512-voxel grid):
		// 100000 x 512 x 512 float voxels.
		Properties settings;
		// Starts from the complete current settings and changes only the three sizes, so nothing
		// but the grid's size can cause the refusal.
		algorithm.configuration(&settings);
		settings.setParam("VolumeDescriptor/width", 100000);
		settings.setParam("VolumeDescriptor/height", 512);
		settings.setParam("VolumeDescriptor/slices", 512);
		LogRecorder log;
		algorithm.configure(&settings);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ReconstructionAlgorithm",
			"The volume grid 100000 x 512 x 512 is refused: its 26214400000 voxels would need 104857600000 bytes, more than the"))
			<< (log.records().empty() ? std::string("no message") : log.records().back().text);
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(before));
		EXPECT_EQ(algorithm.reconstruction()->get(0), volume) << "the volume was rebuilt";

		// The same through setVolumeDescriptor, and for a grid that fits in memory but not into one GPU image.
		ImageDescriptor huge(PixelType::Float, 100000, 512, 512, 1);
		// Refused for memory like the grid given to configure, this time without going through the
		// settings.
		algorithm.setVolumeDescriptor(ImageDescriptorWorld(huge), false);
		const int largest = GL::getInt(0x8073); // the largest 3-D texture
		ASSERT_GT(largest, 0);
		// One voxel past the limit along a single axis keeps the memory need tiny: with a limit of
		// 16384 it would be 16385 x 4 x 4 x 4 = 1048640 bytes. Only the GPU's limit can then be
		// the reason.
		algorithm.setVolumeDescriptor(ImageDescriptorWorld(ImageDescriptor(PixelType::Float, largest + 1, 4, 4, 1)), false);
		EXPECT_TRUE(log.contains(Log::ERROR, "CT.ReconstructionAlgorithm",
			"is refused: the GPU holds images of at most " + std::to_string(largest) + " voxels along an axis"));
		// One message per refused grid: from configure, from the same size set directly and from
		// the axis limit.
		EXPECT_EQ(log.count("CT.ReconstructionAlgorithm"), 3u);
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(before));
		EXPECT_EQ(algorithm.reconstruction()->get(0), volume);
	}
}
