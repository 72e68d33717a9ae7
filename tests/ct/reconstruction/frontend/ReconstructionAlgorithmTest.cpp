/*
 * Exercises the reconstruction front end from its settings through to the volume it hands over.
 * Grids and the problem and solver ids go in as parameters or as a configuration block; the
 * algorithm builds matching objects and images, and compute runs the solver on them. The cases
 * follow that path: default and given grids, the coupling of problem and solver, saving and
 * restoring, allocation on the GPU, running, and ownership after takeOutput. Solvers are small
 * probes whose static members steer the result and record what they were given, so they are reset
 * before each case.
 */
#include "ct/reconstruction/frontend/ReconstructionAlgorithm.h"

#include "ct/data/ConeBeamMetadata.h"
#include "ct/reconstruction/problems/LeastSquaresIsotropicTV.h"
#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/CroppingMask.h"
#include "host/lib/DataList.h"
#include "host/lib/DisplayOptions2d.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/MemImage.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/CircularScanFixture.h"
#include "tests/ct/data/ConeBeamTestSets.h"
#include "tests/ct/reconstruction/frontend/FrontEndTestSolvers.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::FrontEndTest;

namespace ReconstructionAlgorithmTest
{
	namespace
	{
		// Puts a comma between names and none at the ends, so a whole choice list can be compared
		// as one string. The order of the names therefore counts too.
		std::string joined(const std::vector<std::string>& names)
		{
			std::string text;
			for (size_t i = 0; i < names.size(); ++i)
				text += (i ? "," : "") + names[i];
			return text;
		}

		// Name and value must match in the same pair, so false can mean that the attribute is
		// absent or that it holds another value.
		bool hasAttribute(const Properties& block, const std::string& key, const std::string& name, const std::string& value)
		{
			for (const auto& [n, v] : block.paramAttributes(key))
				if (n == name && v == value)
					return true;
			return false;
		}

		std::string allSolverChoices() { return joined(Singleton<SolverFactory>::instance().availableTypes()) + ",none"; }

		// Builds the expected list in the order the parameter shows it: the ids the factory finds
		// fitting for this problem, then "none" at the end.
		std::string compatibleSolverChoices(OptimizationProblem& problem)
		{
			std::vector<std::string> names = Singleton<SolverFactory>::instance().compatibleTypes(problem);
			names.push_back("none");
			return joined(names);
		}

		/// Modern-geometry projections of a small circular scan.
		std::unique_ptr<SharedImageSet> modernProjections(int frames = 16)
		{
			ScanFixture::CircularScan scan;
			scan.frames = frames;
			scan.width = scan.height = 8;
			return scan.makeProjections();
		}

		// The position is the centre of the box: cube(16, 2.0, (3, 0, -1)) spans 32 mm per axis,
		// so x runs from -13 to 19.
		ImageDescriptorWorld cube(int n, double spacing, const Eigen::Vector3d& centre = Eigen::Vector3d::Zero(),
								  PixelType type = PixelType::Float)
		{
			ImageDescriptor d(type, n, n, n, 1);
			d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
			Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity();
			toWorld.block<3, 1>(0, 3) = centre;
			return ImageDescriptorWorld(d, toWorld);
		}

		/// A CT volume set of one or more float images of n^3 voxels.
		std::unique_ptr<SharedImageSet> ctVolumes(int images, int n, double spacing)
		{
			auto set = ScanFixture::makeImages(images, n, n, n);
			for (int i = 0; i < images; ++i)
				set->get(i)->setSpacing(Eigen::Vector3d::Constant(spacing), true);
			// The modality is set on the set as a whole, after its images have been given their
			// spacing.
			set->setModality(Data::CT);
			return set;
		}

		class ReconstructionAlgorithmTest : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				// Volumes are created on the GPU, so without a current context the cases could not
				// run; the fatal assertion stops the case here.
				ASSERT_TRUE(GL::hasCurrentContext());
				ensureRegistries();
				// These are static and outlive a test. One case below leaves the result at
				// Cancelled, and a later one that expects status 0 would fail without this reset.
				ProbeSolver::result = Status::Success;
				ProbeSolver::lastProgress = nullptr;
			}
		};
	}

	TEST_F(ReconstructionAlgorithmTest, NewAlgorithmHasNoProblemNoSolverAndTheDefaultGrids)
	{
		auto projections = modernProjections(16);
		// Pins the precondition: the size starts at zero, so the 512 read back below must have
		// been filled in by the constructor.
		ASSERT_EQ(ConeBeamMetadata::get(*projections).p_reconSize.value(), 0.0);
		ReconstructionAlgorithm algorithm(*projections);

		EXPECT_EQ(ConeBeamMetadata::get(*projections).p_reconSize.value(), 512.0);
		EXPECT_EQ(algorithm.p_problem.value(), "none");
		EXPECT_EQ(algorithm.p_solver.value(), "none");
		EXPECT_EQ(algorithm.problem(), nullptr);
		EXPECT_EQ(algorithm.solver(), nullptr);
		EXPECT_EQ(algorithm.p_problem.attribute("values"),
			joined(Singleton<OptimizationProblemFactory>::instance().availableTypes()) + ",none");
		EXPECT_EQ(algorithm.p_solver.attribute("values"), allSolverChoices());
		EXPECT_EQ(algorithm.p_problem.attribute("label"), "Problem");
		EXPECT_EQ(algorithm.p_regionOfInterestEnabled.attribute("label"), "ROI");

		const ImageDescriptorWorld& volume = algorithm.volumeDescriptor();
		// 512 voxels of 1 mm cover the default size of 512 mm. The outer grid has 128 cells of 8
		// mm, which is 1024 mm, twice as wide.
		EXPECT_EQ(volume.dimensions(), Eigen::Vector3i(512, 512, 512));
		EXPECT_EQ(volume.pixelType, PixelType::Float);
		EXPECT_EQ(volume.spacing, Eigen::Vector3d::Ones());
		EXPECT_TRUE(volume.matrixToWorld().isIdentity());
		const ImageDescriptorWorld& outer = algorithm.outerRegionVolumeDescriptor();
		EXPECT_EQ(outer.dimensions(), Eigen::Vector3i(128, 128, 128));
		EXPECT_EQ(outer.spacing, Eigen::Vector3d::Constant(8.0));
		EXPECT_TRUE(outer.matrixToWorld().isIdentity());

		// Without a solver nothing is run and no volume is made.
		LogRecorder log;
		algorithm.compute();
		EXPECT_TRUE(log.contains(4, "", "No solver set"));
		EXPECT_EQ(algorithm.status(), 1);
		// Choosing a problem creates it at once but must not allocate the volume, which would be
		// costly at the default grid.
		algorithm.p_problem = std::string("LeastSquaresProblem");
		ASSERT_NE(algorithm.problem(), nullptr);
		EXPECT_TRUE(algorithm.problem()->currentSolution().empty()) << "the 512^3 volume was made before it was needed";
	}

	TEST_F(ReconstructionAlgorithmTest, ReconstructionSizeSetsTheVolumeAndOuterSpacing)
	{
		auto projections = modernProjections(4);
		// Has to be set before construction, where the default grids are worked out. 256 mm over
		// 512 voxels gives 0.5 mm, and the outer cells stay eight times as wide at 4 mm.
		ConeBeamMetadata::get(*projections).p_reconSize = 256.0;
		ReconstructionAlgorithm algorithm(*projections);
		EXPECT_EQ(algorithm.volumeDescriptor().spacing, Eigen::Vector3d::Constant(0.5));
		EXPECT_EQ(algorithm.outerRegionVolumeDescriptor().spacing, Eigen::Vector3d::Constant(4.0));
	}

	TEST_F(ReconstructionAlgorithmTest, LegacyGeometryPlacesTheVolumeAtTheIsoCentreWithWorldAxes)
	{
		auto projections = TestSets::makeProjections(4, 8, 8);
		// A reference into the metadata, so the geometry assigned here is the one the algorithm
		// sees, and isoMatrix further down reads it after the constructor has completed it.
		ConeBeamGeometry& geometry = ConeBeamMetadata::get(*projections).geometry();
		geometry = TestSets::legacyGeometry();
		// A zero here is replaced by 512 during construction, as the first check afterwards shows.
		geometry.m_pars[8] = 0.0;
		ReconstructionAlgorithm algorithm(*projections);

		EXPECT_EQ(ConeBeamMetadata::get(*projections).geometry().m_pars[8], 512.0);
		const Eigen::Matrix4d inverseIso = geometry.isoMatrix().inverse();
		const Eigen::Matrix4d& toWorld = algorithm.volumeDescriptor().matrixToWorld();
		// Only the translation of the inverse iso matrix reaches the volume; its rotation is
		// dropped, which keeps the voxel axes along the world axes. The outer grid keeps its place
		// at the world origin.
		EXPECT_TRUE((toWorld.block<3, 3>(0, 0).isIdentity()));
		EXPECT_TRUE(toWorld.col(3).isApprox(inverseIso.col(3)));
		EXPECT_TRUE(algorithm.outerRegionVolumeDescriptor().matrixToWorld().isIdentity());
	}

	TEST_F(ReconstructionAlgorithmTest, InitialReconstructionGivesTheGrids)
	{
		auto projections = modernProjections(4);
		ConeBeamMetadata::get(*projections).p_reconSize = 64.0;
		{
			auto initial = ctVolumes(1, 16, 2.0);
			ReconstructionAlgorithm algorithm(*projections, initial.get());
			EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(initial->get(0)->descriptorWorld()));
			EXPECT_FALSE(algorithm.p_regionOfInterestEnabled.value());
			// g = 64 / 16 = 4; 16 voxels over 128 cells is less than one voxel a cell: one voxel per cell.
			EXPECT_EQ(algorithm.outerRegionVolumeDescriptor().spacing, Eigen::Vector3d::Constant(8.0));
			SharedImageSet* output = algorithm.reconstruction();
			ASSERT_EQ(output->size(), 1);
			// The grid is copied but the image is not: the output is an image of its own, so the
			// one passed in is not the one being reconstructed.
			EXPECT_NE(output->get(0), initial->get(0));
			EXPECT_EQ(output->get(0)->dimensions(), Eigen::Vector3i(16, 16, 16));
		}
		{
			// An initial set without images gives no grid: the defaults hold.
			SharedImageSet empty;
			empty.setModality(Data::CT);
			LogRecorder log;
			ReconstructionAlgorithm algorithm(*projections, &empty);
			EXPECT_TRUE(log.contains(3, "CT.ReconstructionAlgorithm", "holds no image"));
			EXPECT_EQ(algorithm.initReconstruction(), nullptr);
			EXPECT_EQ(algorithm.volumeDescriptor().dimensions(), Eigen::Vector3i(512, 512, 512));
		}
		{
			// With two images the first gives the volume grid and the second the outer region,
			// which is then switched on without being asked for. The 5 mm spacing differs from the
			// first image's 2 mm, so a mix-up would show.
			auto initial = ctVolumes(2, 16, 2.0);
			initial->get(1)->setSpacing(Eigen::Vector3d::Constant(5.0), true);
			ReconstructionAlgorithm algorithm(*projections, initial.get());
			EXPECT_TRUE(algorithm.p_regionOfInterestEnabled.value());
			EXPECT_EQ(algorithm.outerRegionVolumeDescriptor().spacing, Eigen::Vector3d::Constant(5.0));
			SharedImageSet* output = algorithm.reconstruction();
			ASSERT_EQ(output->size(), 2);
			EXPECT_EQ(output->get(1)->spacing(), Eigen::Vector3d::Constant(5.0));

			Properties settings;
			algorithm.configuration(&settings);
			// Grids that come from an initial reconstruction are fixed by its images, so these
			// keys are marked read-only in both blocks.
			for (const char* block : {"VolumeDescriptor", "ROIVolumeDescriptor"})
				for (const char* key : {"type", "width", "height", "slices", "spacing", "center"})
					EXPECT_TRUE(hasAttribute(*settings.subProperties(block), key, "read-only", "true")) << block << "/" << key;
		}
	}

	// Each row is a sequence of settings; after it, "problem", "solver" and the solver choices must read as given.
	TEST_F(ReconstructionAlgorithmTest, ProblemAndSolverChoicesFollowEachOther)
	{
		struct Row
		{
			const char* name;
			std::vector<std::pair<std::string, std::string>> settings;
			std::string solver; ///< expected "solver"; "*first" = the first compatible id
			bool hasProblem;
			std::string solverType; ///< id whose class the solver must be, empty for none
		};
		// The rows rest on three rules: a change of problem resets the solver, a solver that does
		// not fit is replaced by the first that does, and without a problem the solver falls back
		// to "none".
		const std::vector<Row> rows = {
			{"problem alone", {{"problem", "LeastSquaresProblem"}}, "none", true, ""},
			{"problem then solver", {{"problem", "LeastSquaresProblem"}, {"solver", kLeastSquaresOnly}}, kLeastSquaresOnly, true,
				kLeastSquaresOnly},
			{"a new problem drops the solver",
				{{"problem", "LeastSquaresProblem"}, {"solver", kAnyProblem}, {"problem", "LeastSquaresIsotropicTV"}}, "none", true, ""},
			{"the same problem again drops nothing",
				{{"problem", "LeastSquaresProblem"}, {"solver", kAnyProblem}, {"problem", "LeastSquaresProblem"}}, kAnyProblem, true,
				kAnyProblem},
			{"an unfitting solver gives way to the first fitting one",
				{{"problem", "LeastSquaresIsotropicTV"}, {"solver", kLeastSquaresOnly}}, "*first", true, "*first"},
			{"an unknown solver gives way to the first fitting one", {{"problem", "LeastSquaresProblem"}, {"solver", "NoSuchSolver"}},
				"*first", true, "*first"},
			{"a solver without problem snaps back", {{"solver", kAnyProblem}}, "none", false, ""},
			{"an unknown problem offers no solver", {{"problem", "NoSuchProblem"}, {"solver", kAnyProblem}}, "none", false, ""},
			{"back to no problem", {{"problem", "LeastSquaresProblem"}, {"solver", kAnyProblem}, {"problem", "none"}}, "none", false, ""},
		};
		auto projections = modernProjections(4);
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.name);
			// A new algorithm per row, so no choice from an earlier row leaks into the next; only
			// the projections are shared.
			ReconstructionAlgorithm algorithm(*projections);
			int solverSignals = 0;
			algorithm.p_solver.signalValueChanged.connect(nullptr, [&] { ++solverSignals; });
			// The conditional yields a reference to one of the two parameters, so the assignment
			// goes through the real parameter and sets off its handlers. Settings are applied
			// strictly in the order listed.
			for (const auto& [key, value] : row.settings)
				(key == "problem" ? algorithm.p_problem : algorithm.p_solver) = value;

			ASSERT_EQ(algorithm.problem() != nullptr, row.hasProblem);
			std::string solver = row.solver;
			// Looked up only now, because the first fitting id depends on the registered solvers
			// and on the problem that the settings have just created.
			if (solver == "*first")
				solver = Singleton<SolverFactory>::instance().compatibleTypes(*algorithm.problem()).front();
			EXPECT_EQ(algorithm.p_solver.value(), solver);
			EXPECT_EQ(algorithm.solver() != nullptr, !row.solverType.empty());
			// Three cases for the offered list. With a problem it holds the fitting ids. With
			// "none" chosen it holds every solver id. With an unknown problem id there is nothing
			// to fit, so only "none" is left.
			if (algorithm.problem())
				EXPECT_EQ(algorithm.p_solver.attribute("values"), compatibleSolverChoices(*algorithm.problem()));
			else if (algorithm.p_problem.value() == "none")
				EXPECT_EQ(algorithm.p_solver.attribute("values"), allSolverChoices());
			else
				EXPECT_EQ(algorithm.p_solver.attribute("values"), "none");
			// Only the row that sets nothing but a solver gets here. Its value changes twice, to
			// the chosen id and back to "none", yet listeners hear of one change.
			if (row.settings.size() == 1 && row.settings[0].first == "solver")
			{
				EXPECT_EQ(solverSignals, 1) << "the snap back to none is silent: only the setting itself is announced";
			}
		}
		// The choices shrink to what fits the problem.
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.p_problem = std::string("LeastSquaresIsotropicTV");
		const std::string values = algorithm.p_solver.attribute("values");
		// The solver limited to least squares must vanish from the list for the TV problem, while
		// the general one stays.
		EXPECT_EQ(values.find(kLeastSquaresOnly), std::string::npos);
		EXPECT_NE(values.find(kAnyProblem), std::string::npos);
		EXPECT_TRUE(values.ends_with("none"));
	}

	TEST_F(ReconstructionAlgorithmTest, ConfigurationRestoresProblemSolverAndTheirKeys)
	{
		auto projections = modernProjections(4);
		ReconstructionAlgorithm first(*projections);
		first.p_problem = std::string("LeastSquaresProblem");
		first.p_solver = std::string(kAnyProblem);
		// The cast relies on kAnyProblem creating a ProbeSolver. Both 11 and the cropFan flag are
		// set by hand so that the restored solver can be told from a newly made one.
		static_cast<ProbeSolver*>(first.solver())->p_probeKey = 11;
		first.solver()->cropFan = true;
		// Deferred, so the grid is recorded for the configuration without a volume being made for
		// it here.
		first.setVolumeDescriptor(cube(16, 2.0, Eigen::Vector3d(1.0, -2.0, 3.5)), true);

		Properties settings;
		first.configuration(&settings);
		EXPECT_EQ(settings.paramNames().size() >= 4, true);
		int probeKey = 0;
		// The solver's keys are read from the top level and not from a block of their own, whereas
		// the problem has the block "OptimizationProblem".
		ASSERT_TRUE(settings.param("probeKey", probeKey)) << "the solver's keys sit beside the algorithm's";
		EXPECT_EQ(probeKey, 11);
		const Properties* problemBlock = settings.subProperties("OptimizationProblem");
		ASSERT_NE(problemBlock, nullptr);
		EXPECT_EQ(problemBlock->attributes(), (Properties::Attributes{{"collapsible", "true"}}));
		const Properties* volumeBlock = settings.subProperties("VolumeDescriptor");
		ASSERT_NE(volumeBlock, nullptr);
		// These keys are hidden, not left out, so they are still part of the block that is saved.
		// Width stands for the keys that remain visible and editable.
		for (const char* key : {"channels", "shift", "scale", "metric"})
			EXPECT_TRUE(hasAttribute(*volumeBlock, key, "hidden", "true")) << key;
		EXPECT_FALSE(hasAttribute(*volumeBlock, "width", "hidden", "true"));
		EXPECT_FALSE(hasAttribute(*volumeBlock, "width", "read-only", "true"));
		const Properties* outerBlock = settings.subProperties("ROIVolumeDescriptor");
		ASSERT_NE(outerBlock, nullptr);
		EXPECT_EQ(outerBlock->attributes(), (Properties::Attributes{{"hidden", "true"}})) << "hidden while the outer region is off";

		ReconstructionAlgorithm second(*projections);
		int volumeSignals = 0;
		// Connected before configure, so the count covers the whole restore. It must come to
		// exactly one although problem, solver and grid all change.
		second.signalVolumeChanged.connect(nullptr, [&] { ++volumeSignals; });
		second.configure(&settings);
		EXPECT_EQ(second.p_problem.value(), "LeastSquaresProblem");
		EXPECT_EQ(second.p_solver.value(), kAnyProblem);
		ASSERT_NE(second.solver(), nullptr);
		EXPECT_EQ(static_cast<ProbeSolver*>(second.solver())->p_probeKey.value(), 11);
		EXPECT_TRUE(second.solver()->cropFan.value());
		EXPECT_TRUE(second.volumeDescriptor().isApprox(first.volumeDescriptor()));
		EXPECT_EQ(volumeSignals, 1);

		Properties again;
		second.configuration(&again);
		// The round trip closes here: what the second algorithm writes equals what it was given,
		// attributes and nested blocks included as far as Properties compares them.
		EXPECT_EQ(again, settings);
	}

	TEST_F(ReconstructionAlgorithmTest, CatalogueTestAndCreation)
	{
		auto projections = modernProjections(4);
		auto volume = ctVolumes(1, 4, 1.0);
		auto xray = modernProjections(4);
		// X-ray images without cone-beam metadata. They have the right modality, so the refusal of
		// this set shows that modality alone is not enough.
		auto bare = std::make_unique<SharedImageSet>();
		bare->add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8)));
		bare->add(MemImage::create(ImageDescriptor(PixelType::Float, 8, 8)));
		bare->setModality(Data::XRay);

		struct Row
		{
			const char* name;
			// Plain pointers: the sets above own the data and must outlive the rows and the
			// algorithms made from them.
			std::vector<Data*> data;
			bool accepted;
			SharedImageSet* initial;
		};
		const std::vector<Row> rows = {
			{"projections", {projections.get()}, true, nullptr},
			{"projections and volume", {projections.get(), volume.get()}, true, volume.get()},
			{"volume and projections", {volume.get(), projections.get()}, true, volume.get()},
			{"nothing", {}, false, nullptr},
			{"three items", {projections.get(), volume.get(), volume.get()}, false, nullptr},
			{"two projection sets", {projections.get(), xray.get()}, false, nullptr},
			{"no cone-beam metadata", {bare.get()}, false, nullptr},
			{"volume alone", {volume.get()}, false, nullptr},
		};
		for (const Row& row : rows)
		{
			SCOPED_TRACE(row.name);
			DataList data(row.data);
			// With a null output the call only answers whether the data fit. The same question is
			// then asked with a place for the result, and both answers must agree.
			EXPECT_EQ(ReconstructionAlgorithm::createCompatible(data, nullptr), row.accepted);
			Algorithm* created = nullptr;
			EXPECT_EQ(ReconstructionAlgorithm::createCompatible(data, &created), row.accepted);
			// Takes ownership before the fatal assertion below, so a failing row does not leak the
			// algorithm.
			std::unique_ptr<Algorithm> owned(created);
			ASSERT_EQ(created != nullptr, row.accepted);
			// For a refused row the pointer is null, the cast yields null as well, and the checks
			// inside are skipped.
			if (auto* reconstruction = dynamic_cast<ReconstructionAlgorithm*>(created))
			{
				EXPECT_EQ(&reconstruction->measurements(), projections.get());
				EXPECT_EQ(reconstruction->initReconstruction(), row.initial);
			}
		}
	}

	TEST_F(ReconstructionAlgorithmTest, VolumeAndOuterRegionImagesFollowTheGrids)
	{
		auto projections = modernProjections(4);
		ReconstructionAlgorithm algorithm(*projections);
		int parameterSignals = 0, volumeSignals = 0;
		algorithm.signalParametersChanged.connect(nullptr, [&] { ++parameterSignals; });
		algorithm.signalVolumeChanged.connect(nullptr, [&] { ++volumeSignals; });

		const ImageDescriptorWorld grid = cube(16, 2.0, Eigen::Vector3d(3.0, 0.0, -1.0));
		// With false the change takes effect at once: the listener is called and the image is
		// there without a compute.
		algorithm.setVolumeDescriptor(grid, false);
		EXPECT_EQ(parameterSignals, 1);
		SharedImageSet* output = algorithm.reconstruction();
		ASSERT_EQ(output->size(), 1);
		EXPECT_TRUE(output->get(0)->descriptorWorld().isApprox(grid));
		EXPECT_NE(output->get(0)->hasGl(), nullptr);
		EXPECT_FALSE(output->get(0)->hasMem()) << "the volume lives on the GPU only";

		// An approximately equal grid changes nothing.
		ImageDescriptorWorld same = grid;
		// Off by one part in 10^9, which isApprox treats as equal. The signal count staying at 1
		// shows that the volume is not remade for rounding noise.
		same.setSpacing(Eigen::Vector3d::Constant(2.0 * (1 + 1e-9)), true);
		algorithm.setVolumeDescriptor(same, false);
		EXPECT_EQ(parameterSignals, 1);

		// The outer region: 16 voxels of 2 mm, requested 16 cells of 4 mm around the centre of the world. The
		// request is recorded while the region is off.
		algorithm.setOuterRegionVolumeDescriptor(cube(16, 4.0), false);
		EXPECT_EQ(output->size(), 1);
		// Switching the region on is what creates image 1, from the request recorded above, and it
		// is announced once through signalVolumeChanged.
		algorithm.p_regionOfInterestEnabled = true;
		EXPECT_EQ(volumeSignals, 1);
		ASSERT_EQ(output->size(), 2);
		// Refers into the set, so it is valid only until the region is switched off below, where
		// image 1 is removed.
		const SharedImage& outer = *output->get(1);
		EXPECT_EQ(outer.modality(), Data::CT);
		EXPECT_EQ(output->get(0)->modality(), Data::AnyModality);
		EXPECT_EQ(outer.spacing(), Eigen::Vector3d::Constant(4.0));
		auto mask = std::dynamic_pointer_cast<CroppingMask>(outer.mask());
		ASSERT_NE(mask, nullptr);
		EXPECT_TRUE(mask->inverted());
		EXPECT_EQ(mask->dimensions(), outer.dimensions());
		const auto [lower, upper] = mask->border();
		// The volume is 16 * 2 = 32 mm wide, which is 8 cells of 4 mm; the rest of the outer image
		// is border.
		EXPECT_EQ(lower + upper + Eigen::Vector3i::Constant(8), outer.dimensions());
		// On x the volume spans [-13, 19] and the request [-32, 32], so the borders are ceil(19 /
		// 4) = 5 and ceil(13 / 4) = 4, giving 5 + 8 + 4 = 17. On y both borders are 4, giving 16.
		// On z they are 4 and 5.
		EXPECT_EQ(outer.dimensions(), Eigen::Vector3i(17, 16, 17));
		// The mask's inner box is exactly the volume.
		const Eigen::Vector3d innerLow = outer.matrixToWorld().block<3, 1>(0, 3) -
										 outer.extent() / 2 + lower.cast<double>() * 4.0;
		EXPECT_TRUE(innerLow.isApprox(Eigen::Vector3d(3.0, 0.0, -1.0) - Eigen::Vector3d::Constant(16.0)));
		ASSERT_NE(outer.mem(), nullptr);
		const auto* values = static_cast<const TypedImage<float>*>(outer.mem());
		// Samples the 17 * 16 * 17 = 4624 cells in steps of 97, which is 48 reads, to check that
		// the region starts at zero.
		for (size_t k = 0; k < values->size(); k += 97)
			ASSERT_EQ(values->pointer()[k], 0.f);

		// Off: image 1 goes, the requested region stays.
		algorithm.p_regionOfInterestEnabled = false;
		EXPECT_EQ(output->size(), 1);
		EXPECT_EQ(volumeSignals, 1);
		// Still the 16 cells that were requested, not the 17 of the derived image: the request is
		// kept apart from the grid made from it.
		EXPECT_EQ(algorithm.outerRegionVolumeDescriptor().dimensions(), Eigen::Vector3i(16, 16, 16));

		// A deferred change waits for compute.
		algorithm.p_problem = std::string("LeastSquaresProblem");
		algorithm.p_solver = std::string(kAnyProblem);
		// With true the new grid is only noted. The image keeps its 16 voxels until compute, which
		// has to remake it before the solver runs.
		algorithm.setVolumeDescriptor(cube(8, 4.0), true);
		EXPECT_EQ(output->get(0)->dimensions(), Eigen::Vector3i(16, 16, 16));
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_EQ(output->get(0)->dimensions(), Eigen::Vector3i(8, 8, 8));
	}

	// The output carries the grey window 2-D views show it with (level 0, window 1), from construction on.
	// An integer volume gets "shiftAndScale" as its value mapping on both copies, which are in step.
	TEST_F(ReconstructionAlgorithmTest, DisplayWindowAndIntegerVolumes)
	{
		auto projections = modernProjections(4);
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.setVolumeDescriptor(cube(8, 2.0), false);
		const DisplayOptions2d* display = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*algorithm.reconstruction());
		ASSERT_NE(display, nullptr);
		EXPECT_EQ(display->level(), 0.0);
		EXPECT_EQ(display->window(), 1.0);
		// Changes the window on purpose, so that the range read at the end shows whether a new
		// volume brings the default window back.
		LazyInstantiatedDataComponent<DisplayOptions2d>::get(*algorithm.reconstruction()).setWindow(7.0);

		// Set before the grid, because the volume made by the next call has to carry this mapping.
		algorithm.p_shiftAndScale = Eigen::Vector2d(1024.0, 0.5);
		algorithm.setVolumeDescriptor(cube(8, 2.0, Eigen::Vector3d::Zero(), PixelType::Short), false);
		SharedImage& volume = *algorithm.reconstruction()->get(0);
		EXPECT_EQ(volume.descriptor().pixelType, PixelType::Short);
		EXPECT_TRUE(volume.isGlCurrent());
		ASSERT_TRUE(volume.isMemCurrent()) << "the CPU copy is synchronised";
		EXPECT_EQ(volume.mem()->descriptor().shift, 1024.0);
		EXPECT_EQ(volume.mem()->descriptor().scale, 0.5);
		EXPECT_EQ(volume.hasGl()->shift(), 1024.0);
		EXPECT_EQ(volume.hasGl()->scale(), 0.5);
		// Looked up again, since the pointer from before belongs to the state prior to the new
		// volume. Level 0 and window 1 give the range 0 - 0.5 to 0 + 0.5, so the 7.0 set above is
		// gone.
		display = LazyInstantiatedDataComponent<DisplayOptions2d>::find(*algorithm.reconstruction());
		ASSERT_NE(display, nullptr);
		EXPECT_EQ(display->range(), std::make_pair(-0.5, 0.5));
	}

	TEST_F(ReconstructionAlgorithmTest, GridsTheGpuCannotHoldAreRefused)
	{
		auto projections = modernProjections(4);
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.setVolumeDescriptor(cube(8, 1.0), false);
		// A copy is needed: volumeDescriptor returns a reference, and a comparison through it
		// would set the grid against itself.
		const ImageDescriptorWorld before = algorithm.volumeDescriptor();
		LogRecorder log;
		// One grid has a pixel type that is refused, the next a height of zero. Each must leave
		// the old grid in place and write one log entry, hence the count of 2.
		algorithm.setVolumeDescriptor(cube(8, 1.0, Eigen::Vector3d::Zero(), PixelType::Double), false);
		algorithm.setVolumeDescriptor(ImageDescriptorWorld(ImageDescriptor(PixelType::Float, 8, 0, 8)), false);
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(before));
		EXPECT_EQ(log.count("CT.ReconstructionAlgorithm"), 2u);

		Properties settings;
		algorithm.configuration(&settings);
		// The same rule has to hold for a grid that arrives through a configuration: zero slices
		// are refused and the existing 8 voxel volume stays.
		settings.subProperties("VolumeDescriptor")->setParam("slices", 0);
		algorithm.configure(&settings);
		EXPECT_TRUE(algorithm.volumeDescriptor().isApprox(before));
		EXPECT_EQ(algorithm.reconstruction()->get(0)->dimensions(), Eigen::Vector3i(8, 8, 8));
	}

	TEST_F(ReconstructionAlgorithmTest, ComputeRunsTheSolverAndHandsOverTheVolume)
	{
		auto projections = modernProjections(4);
		// Held by pointer so that the algorithm can be destroyed at a chosen moment, before the
		// set it has handed over.
		auto owner = std::make_unique<ReconstructionAlgorithm>(*projections);
		ReconstructionAlgorithm& algorithm = *owner;
		algorithm.setVolumeDescriptor(cube(8, 2.0), false);
		algorithm.p_problem = std::string("LeastSquaresProblem");
		algorithm.p_solver = std::string(kAnyProblem);
		int outputSignals = 0;
		algorithm.signalOutputChanged.connect(nullptr, [&] { ++outputSignals; });
		Progress progress;
		algorithm.setProgress(&progress);

		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_EQ(ProbeSolver::lastProgress, &progress);
		EXPECT_EQ(outputSignals, 1);
		SharedImageSet* output = algorithm.reconstruction();
		EXPECT_EQ(output->modality(), Data::CT);
		ASSERT_NE(output->get(0)->mem(), nullptr);
		// The result is read from the CPU copy, so compute must have brought it over from the GPU.
		// Voxel 100 of the 512 stands for the whole volume.
		EXPECT_EQ(static_cast<const TypedImage<float>*>(output->get(0)->mem())->pointer()[100], ProbeSolver::startValue);

		// A failing run leaves status 1 and still announces the volume.
		ProbeSolver::result = Status::Cancelled;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 1);
		EXPECT_EQ(outputSignals, 2);

		OwningDataList taken = algorithm.takeOutput();
		ASSERT_EQ(taken.size(), 1);
		EXPECT_EQ(taken.get(0), output);
		// Handing over passes ownership but not the object: the algorithm goes on pointing at the
		// same set. It is given away once, so a second takeOutput finds nothing.
		EXPECT_EQ(algorithm.reconstruction(), output);
		EXPECT_TRUE(algorithm.takeOutput().empty());
		// Handed over, the set may be deleted under the algorithm, which lets go of it then.
		EXPECT_TRUE(algorithm.survivesDataDeletion(output));
		EXPECT_TRUE(algorithm.survivesDataDeletion(projections.get()));
		// The algorithm goes before the set it handed over.
		owner.reset();
	}

	// The handed-over set deleted by its owner: the algorithm never writes into it again; a new set with the
	// same grid takes its place, problem and solver (with their settings) are made anew on it, the next run
	// fills it and it is handed over again.
	TEST_F(ReconstructionAlgorithmTest, ADeletedHandedOverVolumeIsLetGoAndTheNextRunMakesANewOne)
	{
		auto projections = modernProjections(4);
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.setVolumeDescriptor(cube(8, 2.0), false);
		algorithm.p_problem = std::string("LeastSquaresProblem");
		algorithm.p_solver = std::string(kAnyProblem);
		Properties before;
		algorithm.configuration(&before);
		before.setParam("probeKey", 11);
		algorithm.configure(&before);
		// Read back after configuring, so that the later comparison is between two blocks written
		// by the algorithm itself and already holds the probe key 11.
		algorithm.configuration(&before);
		// Dropping before a hand-over changes nothing.
		SharedImageSet* owned = algorithm.reconstruction();
		// Until takeOutput the algorithm is the owner, so the call must leave the set alone, and
		// deleting it from outside is not something the algorithm would survive.
		algorithm.dropReconstruction();
		EXPECT_EQ(algorithm.reconstruction(), owned);
		EXPECT_FALSE(algorithm.survivesDataDeletion(owned));

		algorithm.compute();
		ASSERT_EQ(algorithm.status(), 0);
		OwningDataList taken = algorithm.takeOutput();
		ASSERT_EQ(taken.size(), 1);
		// The rebuild is told by what the objects are, not by their addresses, which the allocator may reuse.
		ASSERT_NE(algorithm.solver(), nullptr);
		// The serial tells one ProbeSolver from another, and a later one has a higher number. It
		// is read now, before the solver is replaced.
		const int oldSolver = static_cast<const ProbeSolver*>(algorithm.solver())->serial;
		EXPECT_TRUE(algorithm.survivesDataDeletion(algorithm.reconstruction())) << "the handed-over set is the host's";
		int solverSignals = 0;
		// Connected after the solver was chosen, so what it counts comes from the rebuild that
		// follows the deletion.
		algorithm.p_solver.signalValueChanged.connect(nullptr, [&] { ++solverSignals; });
		std::unique_ptr<Data> first = taken.extractFirst();
		// The actual deletion. Nothing is called on the algorithm here, so it must notice by
		// itself that its set is gone before the next access.
		first.reset();

		SharedImageSet* fresh = algorithm.reconstruction();
		ASSERT_NE(fresh, nullptr);
		// A set the algorithm owns again: made after the hand-over, so not the deleted one.
		EXPECT_FALSE(algorithm.survivesDataDeletion(fresh));
		ASSERT_EQ(fresh->size(), 1);
		EXPECT_EQ(fresh->get(0)->dimensions(), Eigen::Vector3i(8, 8, 8));
		ASSERT_NE(algorithm.solver(), nullptr);
		EXPECT_GT(static_cast<const ProbeSolver*>(algorithm.solver())->serial, oldSolver);
		EXPECT_GE(solverSignals, 1);
		Properties after;
		algorithm.configuration(&after);
		// Problem, solver, grid and the probe key must come through the rebuild unchanged;
		// otherwise the user's settings would be lost with the deleted volume.
		EXPECT_TRUE(after == before);
		int probeKey = 0;
		EXPECT_TRUE(after.param("probeKey", probeKey));
		EXPECT_EQ(probeKey, 11);

		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_EQ(static_cast<const TypedImage<float>*>(fresh->get(0)->mem())->pointer()[100], ProbeSolver::startValue);
		OwningDataList again = algorithm.takeOutput();
		ASSERT_EQ(again.size(), 1);
		// Handing over starts afresh with the new set: it is given out again although takeOutput
		// had already been called once for the old one.
		EXPECT_EQ(again.get(0), fresh);
	}

	TEST_F(ReconstructionAlgorithmTest, ProjectorSettingsCarryOverToTheNextProblem)
	{
		auto projections = modernProjections(4);
		ReconstructionAlgorithm algorithm(*projections);
		algorithm.p_problem = std::string("LeastSquaresProblem");
		Properties settings;
		algorithm.configuration(&settings);
		// The projector settings sit two levels down, in the data term of the problem. The pointer
		// leads into the settings block, so the change reaches the algorithm only through
		// configure.
		Properties* dataTerm = settings.subProperties("OptimizationProblem")->subProperties("DataTerm");
		ASSERT_NE(dataTerm, nullptr);
		ASSERT_TRUE(dataTerm->contains("localizeBackprojection"));
		dataTerm->setParam("localizeBackprojection", true);
		algorithm.configure(&settings);

		// Replaces the problem object with one of another type, so the flag can survive only if it
		// is carried from the old data term to the new one.
		algorithm.p_problem = std::string("LeastSquaresIsotropicTV");
		Properties after;
		algorithm.configuration(&after);
		// Starts as false, so the true expected below has to come from the configuration that was
		// read.
		bool localize = false;
		ASSERT_TRUE(after.subProperties("OptimizationProblem")->subProperties("DataTerm")->param("localizeBackprojection", localize));
		EXPECT_TRUE(localize);
	}
}
