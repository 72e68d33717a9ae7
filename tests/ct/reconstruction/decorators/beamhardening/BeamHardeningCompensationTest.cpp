// BeamHardeningCompensation: settings and handlers, the term reconstruction, the cost against plain
// loops, and whole runs on analytic cylinder phantoms (single material: cupping of a bent water
// cylinder; dual material: a water cylinder with a bone insert).

#include "ct/reconstruction/decorators/beamhardening/BeamHardeningCompensation.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/OptimizerNL.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/TypedImage.h"
#include "tests/ct/PluginTestUtils.h"
#include "tests/ct/reconstruction/decorators/beamhardening/BeamHardeningTestUtils.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::BeamHardeningTest;

namespace BeamHardeningCompensationTest
{
	namespace
	{
		constexpr double kWater = 0.02;	 ///< single material: water cylinder (1/mm), radius 20 mm
		constexpr double kRadius = 20.0;
		constexpr double kBend = 0.2;	  ///< measured p − 0.2·p²

		/// The bent projections of the water cylinder.
		std::unique_ptr<SharedImageSet> bentWater(int frames = 48)
		{
			const ScanFixture::Ellipsoid water = cylinder(kRadius);
			return projections(scan(frames), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
				const double p = kWater * water.chord(a, b);
				return p - kBend * p * p;
			});
		}

		std::string attribute(const Properties::Attributes& attributes, const std::string& name)
		{
			for (const auto& [n, v] : attributes)
				if (n == name)
					return v;
			return "<none>";
		}

		/// The sets of an output list, in order.
		std::vector<std::unique_ptr<SharedImageSet>> sets(OwningDataList list)
		{
			std::vector<std::unique_ptr<SharedImageSet>> result;
			while (auto set = list.extractFirstImage())
				result.push_back(std::move(set));
			return result;
		}

		class BeamHardeningCompensationTest : public ::testing::Test
		{
		protected:
			void SetUp() override
			{
				ASSERT_TRUE(GL::hasCurrentContext());
				PluginTest::ensurePlugin();
			}
		};
	}

	TEST_F(BeamHardeningCompensationTest, AcceptsOneConeBeamSetAndWritesItsSettings)
	{
		auto set = bentWater(4);
		SharedImageSet plain;
		plain.add(std::unique_ptr<MemImage>(TypedImage<float>::create(4, 4, 1, 1)));
		plain.add(std::unique_ptr<MemImage>(TypedImage<float>::create(4, 4, 1, 1)));
		EXPECT_TRUE(BeamHardeningCompensation::createCompatible(DataList({set.get()}), nullptr));
		EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList({set.get(), &plain}), nullptr));
		EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList({&plain}), nullptr));
		EXPECT_FALSE(BeamHardeningCompensation::createCompatible(DataList(), nullptr));

		BeamHardeningCompensation algorithm(*set);
		ASSERT_NE(algorithm.getReconAlgorithm(), nullptr);
		const ImageDescriptor grid = algorithm.getReconAlgorithm()->volumeDescriptor().descriptor();
		EXPECT_EQ(grid.dimensions(), Eigen::Vector3i(128, 128, 50));
		EXPECT_EQ(grid.pixelType, PixelType::Float);
		EXPECT_EQ(grid.spacing, Eigen::Vector3d::Ones());

		std::vector<std::string> order;
		for (const ParameterBase* p : algorithm.parameters())
			order.push_back(p->name());
		EXPECT_EQ(order, (std::vector<std::string>{"reconAlgorithm", "debugOutput", "mode", "dualMaterialLowerThreshold",
							 "dualMaterialUpperThreshold", "N", "lambda", "useThirdOrder", "sliceRatio", "edgeThreshold",
							 "ignoreMixedTerms", "outputFile", "inPlace", "downsample"}));

		algorithm.setOptimizer(std::make_shared<OptimizerNL>(3, 34));
		Properties settings;
		algorithm.configuration(&settings);
		struct Row
		{
			const char* key;
			const char* value;
		};
		const Row defaults[] = {{"debugOutput", "0"}, {"mode", "0"}, {"dualMaterialLowerThreshold", "0.35"}, {"dualMaterialUpperThreshold", "0.45"},
			{"N", "4"}, {"lambda", "0.01"}, {"useThirdOrder", "0"}, {"sliceRatio", "0.2"}, {"edgeThreshold", "0.1"}, {"ignoreMixedTerms", "1"},
			{"outputFile", ""}, {"inPlace", "0"}, {"downsample", "0"}};
		for (const Row& row : defaults)
		{
			std::string value, fallback;
			ASSERT_TRUE(settings.param(row.key, value)) << row.key;
			EXPECT_EQ(value, row.value) << row.key;
			EXPECT_TRUE(settings.paramDefault(row.key, fallback)) << row.key << " writes its default";
		}
		EXPECT_EQ(attribute(settings.paramAttributes("sliceRatio"), "min"), "0.000000");
		EXPECT_EQ(attribute(settings.paramAttributes("sliceRatio"), "max"), "0.500000");
		EXPECT_EQ(attribute(settings.paramAttributes("edgeThreshold"), "max"), "1.000000");
		EXPECT_EQ(attribute(settings.paramAttributes("N"), "min"), "4");
		EXPECT_EQ(attribute(settings.paramAttributes("N"), "max"), "6");
		EXPECT_EQ(attribute(settings.paramAttributes("mode"), "values"), "SingleMaterial, DualMaterial");
		EXPECT_EQ(settings.paramType("mode"), 8);
		EXPECT_EQ(attribute(settings.paramAttributes("outputFile"), "type"), "OpenFile");
		EXPECT_EQ(attribute(settings.paramAttributes("outputFile"), "filter"), "Any files (*);;Text files (*.txt)");
		EXPECT_EQ(settings.paramType("outputFile"), 10);
		for (const char* block : {"reconAlgorithm", "Optimizer"})
		{
			const Properties* sub = settings.subProperties(block);
			ASSERT_NE(sub, nullptr) << block;
			EXPECT_EQ(attribute(sub->attributes(), "hidden"), "true") << block;
		}

		// Read back into a second algorithm.
		settings.setParam("N", 6);
		settings.setParam("outputFile", std::string("coefficients.txt"));
		BeamHardeningCompensation second(*set);
		second.configure(&settings);
		EXPECT_EQ(second.p_N.value(), 6);
		EXPECT_EQ(second.p_outputFile.value(), "coefficients.txt");
	}

	TEST_F(BeamHardeningCompensationTest, HandlersKeepTheOptimiserInStep)
	{
		auto set = bentWater(4);
		struct Case
		{
			const char* what;
			std::function<void(BeamHardeningCompensation&, Optimizer&)> change;
			int n;
			std::vector<bool> selection;
		};
		const Case cases[] = {
			{"dual material with the default switches", [](BeamHardeningCompensation& a, Optimizer&) { a.p_mode = BeamHardeningCompensation::DualMaterial; }, 2,
				{false, true}},
			{"back to single material keeps N",
				[](BeamHardeningCompensation& a, Optimizer&) {
					a.p_mode = BeamHardeningCompensation::DualMaterial;
					a.p_mode = BeamHardeningCompensation::SingleMaterial;
				},
				2, {false, true}},
			{"dual material with every term", [](BeamHardeningCompensation& a, Optimizer&) {
				 a.p_useThirdOrder = true;
				 a.p_ignoreMixedTerms = false;
				 a.p_mode = BeamHardeningCompensation::DualMaterial;
			 }, 7, {false, true, true, true, true, true, true}},
			{"N 6 with a selection of another length", [](BeamHardeningCompensation& a, Optimizer& o) {
				 o.setSelection({true, false});
				 a.p_N = 6;
			 }, 6, {false, true, true, true, true, true}},
			{"N 6 with a selection of 6 entries", [](BeamHardeningCompensation& a, Optimizer& o) {
				 o.setSelection({true, false, true, false, true, false});
				 a.p_N = 6;
			 }, 6, {false, false, true, false, true, false}},
		};
		for (const Case& c : cases)
		{
			BeamHardeningCompensation algorithm(*set);
			auto optimizer = std::make_shared<OptimizerNL>(3, 34);
			algorithm.setOptimizer(optimizer);
			c.change(algorithm, *optimizer);
			EXPECT_EQ(algorithm.p_N.value(), c.n) << c.what;
			std::vector<std::string> names;
			for (int i = 0; i < c.n; ++i)
				names.push_back("c_" + std::to_string(i));
			EXPECT_EQ(optimizer->paramNames(), names) << c.what;
			EXPECT_EQ(optimizer->dimension(), c.n) << c.what;
			EXPECT_EQ(optimizer->selection(), c.selection) << c.what;
		}
		// Without an optimiser the handlers leave N alone.
		BeamHardeningCompensation bare(*set);
		bare.p_mode = BeamHardeningCompensation::DualMaterial;
		EXPECT_EQ(bare.p_N.value(), 4);
	}

	TEST_F(BeamHardeningCompensationTest, ReconstructTermPutsTheInputImagesBack)
	{
		auto set = bentWater(6);
		BeamHardeningCompensation algorithm(*set);
		ReconstructionAlgorithm* embedded = algorithm.getReconAlgorithm();
		embedded->setVolumeDescriptor(grid(24, 4), false);
		const SharedImageSet& decorated = embedded->measurements();
		ASSERT_NE(&decorated, set.get());
		for (int frames : {6, 2})
		{
			auto term = set->clone();
			while (term->size() > frames)
				term->remove(term->size() - 1, 1);
			auto volume = algorithm.reconstructTerm(*term);
			ASSERT_NE(volume, nullptr) << frames;
			EXPECT_EQ(volume->get(0)->descriptor().dimensions(), Eigen::Vector3i(24, 24, 4));
			ASSERT_EQ(decorated.size(), 6);
			for (int i = 0; i < 6; ++i)
				EXPECT_EQ(decorated.get(i), set->get(i)) << "frame " << i << " after a term of " << frames << " frames";
		}
	}

	namespace
	{
		const ImageDescriptorWorld kSingleGrid = grid(48, 8);

		/// A single-material compensation of the bent water cylinder on the small grid.
		std::unique_ptr<BeamHardeningCompensation> singleMaterial(SharedImageSet& set, int n)
		{
			auto algorithm = std::make_unique<BeamHardeningCompensation>(set);
			algorithm->getReconAlgorithm()->setVolumeDescriptor(kSingleGrid, false);
			algorithm->p_N = n;
			return algorithm;
		}

		/// (edge − centre) / edge of the reconstruction inside the cylinder.
		double cupping(SharedImageSet& projections)
		{
			auto volume = reconstruct(projections, kSingleGrid);
			EXPECT_NE(volume, nullptr);
			if (!volume)
				return 0.0;
			const double centre = ringMean(*volume, 0.0, 5.0), edge = ringMean(*volume, 14.0, 17.0);
			return (edge - centre) / edge;
		}

		std::vector<double> numbers(const std::string& line)
		{
			std::istringstream in(line);
			std::vector<double> values;
			double v = 0.0;
			while (in >> v)
				values.push_back(v);
			return values;
		}
	}

	TEST_F(BeamHardeningCompensationTest, SingleMaterialFlattensTheCuppingAndWritesTheCoefficients)
	{
		auto set = bentWater();
		auto algorithm = singleMaterial(*set, 4);
		const std::string relative = "bhc_single_coefficients_test.txt";
		std::filesystem::remove(relative);
		algorithm->p_outputFile = relative;
		LogRecorder log;
		algorithm->compute();
		ASSERT_EQ(algorithm->status(), Algorithm::Success);
		EXPECT_EQ(algorithm->termReconstructions().size(), 4u);
		EXPECT_TRUE(log.contains(2, BeamHardeningCompensation::kCategory, "Air label: 1"));
		EXPECT_TRUE(log.contains(2, BeamHardeningCompensation::kCategory, "Phantom label: 2"));

		// The relative name was taken in the working folder, made absolute.
		const std::filesystem::path file = std::filesystem::absolute(relative);
		std::ifstream in(file);
		ASSERT_TRUE(in.good());
		std::stringstream whole;
		whole << in.rdbuf();
		std::filesystem::remove(file);
		const std::string text = whole.str();
		const size_t lineEnd = text.find('\n');
		ASSERT_NE(lineEnd, std::string::npos);
		const std::string first = text.substr(0, lineEnd), second = text.substr(lineEnd + 1);
		EXPECT_EQ(second.find('\n'), std::string::npos) << "the second line has no line end";
		EXPECT_EQ(first.rfind("0 ", 0), 0u) << first;
		EXPECT_EQ(first.back(), ' ');
		const std::vector<double> c = numbers(first);
		ASSERT_EQ(c.size(), 4u);
		EXPECT_NEAR(c[0] + c[1] + c[2] + c[3], 1.0, 1e-5);
		ASSERT_EQ(numbers(second).size(), 1u);

		OwningDataList output = algorithm->takeOutput();
		std::unique_ptr<SharedImageSet> corrected = output.extractFirstImage();
		ASSERT_NE(corrected, nullptr);
		EXPECT_TRUE(output.empty()) << "one set without debug output";
		ASSERT_EQ(corrected->size(), set->size());
		EXPECT_EQ(corrected->get(0)->descriptor().pixelType, PixelType::Float);
		// The corrected set is the polynomial of the measured projections, pixel by pixel.
		for (int frame : {0, 17})
			for (size_t k : {size_t(0), size_t(8 * 72 + 36), size_t(5 * 72 + 40)})
			{
				const double m = set->get(frame)->mem()->valueDouble(k);
				const double expected = c[0] + c[1] * m + c[2] * m * m + c[3] * m * m * m;
				EXPECT_NEAR(corrected->get(frame)->mem()->valueDouble(k), expected, 1e-4 + 1e-3 * std::abs(expected));
			}

		const double before = cupping(*set), after = cupping(*corrected);
		EXPECT_GT(before, 0.03) << "the bent projections cup";
		EXPECT_LE(std::abs(after), 0.5 * before) << "before " << before << ", after " << after;
	}

	TEST_F(BeamHardeningCompensationTest, TheDefaultSettingsRun)
	{
		// Opened and computed as it comes (only the grid made small), the compensation succeeds.
		auto set = bentWater(12);
		BeamHardeningCompensation algorithm(*set);
		algorithm.getReconAlgorithm()->setVolumeDescriptor(kSingleGrid, false);
		LogRecorder log;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_FALSE(log.contains(4, BeamHardeningCompensation::kCategory, "\"N\""));
		EXPECT_EQ(algorithm.termReconstructions().size(), size_t(algorithm.p_N.value()));
	}

	TEST_F(BeamHardeningCompensationTest, RunsThatCannotSucceedStopEarlyAndLeaveNothing)
	{
		auto set = bentWater(12);
		const std::string file = (std::filesystem::temp_directory_path() / "bhc_refused_test.txt").string();
		std::filesystem::remove(file);
		struct Case
		{
			const char* what;
			std::function<void(BeamHardeningCompensation&)> setUp;
			const char* message;
		};
		const Case cases[] = {
			{"N 3 in single material", [](BeamHardeningCompensation& a) { a.p_N = 3; }, "\"N\" (the number of model terms) takes 4 or 6; it is "},
			{"N 1 in single material", [](BeamHardeningCompensation& a) { a.p_N = 1; }, "\"N\" (the number of model terms) takes 4 or 6; it is "},
			{"thresholds the wrong way round", [](BeamHardeningCompensation& a) {
				 a.p_mode = BeamHardeningCompensation::DualMaterial;
				 a.p_dualMaterialLowerThreshold = 0.5f;
				 a.p_dualMaterialUpperThreshold = 0.5f;
			 }, "must lie above \"dualMaterialLowerThreshold\""},
			{"a reconstruction that fails", [](BeamHardeningCompensation& a) {
				 a.p_N = 4;
				 a.getReconAlgorithm()->p_solver = std::string("none");
			 }, "Reconstruction failed!"},
		};
		for (const Case& c : cases)
		{
			auto algorithm = singleMaterial(*set, 4);
			algorithm->p_outputFile = file;
			c.setUp(*algorithm);
			LogRecorder log;
			algorithm->compute();
			EXPECT_EQ(algorithm->status(), 1) << c.what;
			EXPECT_TRUE(log.contains(4, BeamHardeningCompensation::kCategory, c.message)) << c.what;
			EXPECT_TRUE(algorithm->termReconstructions().empty()) << c.what;
			EXPECT_FALSE(std::filesystem::exists(file)) << c.what;
			EXPECT_TRUE(algorithm->takeOutput().empty()) << c.what;
		}

		// All-zero projections give a constant edge image: the dual run cannot normalise it.
		auto zeros = projections(scan(12), [](const Eigen::Vector3d&, const Eigen::Vector3d&) { return 0.0; });
		auto algorithm = singleMaterial(*zeros, 4);
		algorithm->p_mode = BeamHardeningCompensation::DualMaterial;
		LogRecorder log;
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), 1);
		EXPECT_TRUE(log.contains(4, BeamHardeningCompensation::kCategory, "The edge image is constant inside the crop region"));
		EXPECT_TRUE(algorithm->takeOutput().empty());
	}

	// The coefficient file: a path that can never be a regular file is refused as it is configured (a pipe
	// would block the write for good), and a write that fails after the search fails the run before the
	// projections are corrected: in place, they keep their values, and nothing is handed out.
	TEST_F(BeamHardeningCompensationTest, ACoefficientFileThatCannotBeWrittenIsRefusedOrFailsTheRun)
	{
		const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("bhc_output_" + std::to_string(::getpid()));
		std::filesystem::remove_all(folder);
		std::filesystem::create_directories(folder);
		const std::string fifo = (folder / "pipe").string();
		ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
		auto set = bentWater(12);
		for (const std::string& path : {fifo, folder.string(), (folder / "missing" / "c.txt").string(), std::string("/dev/null")})
		{
			SCOPED_TRACE(path);
			BeamHardeningCompensation algorithm(*set);
			Properties settings;
			settings.setParam("outputFile", path);
			LogRecorder log;
			algorithm.configure(&settings);
			EXPECT_EQ(algorithm.p_outputFile.value(), "") << "the path before stays";
			EXPECT_TRUE(log.contains(4, BeamHardeningCompensation::kCategory, "The output file " + path + " is not taken"));
		}
		// A file in an existing folder is taken.
		BeamHardeningCompensation taken(*set);
		Properties settings;
		settings.setParam("outputFile", (folder / "c.txt").string());
		taken.configure(&settings);
		EXPECT_EQ(taken.p_outputFile.value(), (folder / "c.txt").string());

		// A folder where the file should go, found only when the run writes.
		auto algorithm = singleMaterial(*set, 4);
		algorithm->p_inPlace = true;
		algorithm->p_outputFile = folder.string();
		const double before = set->get(3)->mem()->valueDouble(8 * 72 + 36);
		LogRecorder log;
		algorithm->compute();
		EXPECT_EQ(algorithm->status(), 1);
		EXPECT_TRUE(log.contains(4, BeamHardeningCompensation::kCategory, "Cannot write the output file " + folder.string() + ": it is a folder"));
		EXPECT_TRUE(algorithm->takeOutput().empty());
		EXPECT_EQ(set->get(3)->mem()->valueDouble(8 * 72 + 36), before) << "the projections are not corrected";
		std::filesystem::remove_all(folder);
	}

	TEST_F(BeamHardeningCompensationTest, CostCombinesTheFirstNTermsAndRefusesWithoutThem)
	{
		auto set = bentWater(24);
		auto algorithm = singleMaterial(*set, 4);
		{
			LogRecorder log;
			const double none[] = {0.0, 1.0};
			EXPECT_EQ(algorithm->evaluate(2, none, nullptr), std::numeric_limits<double>::infinity());
			EXPECT_TRUE(log.contains(4, BeamHardeningCompensation::kCategory, "No reconstruction have been created previously!"));
		}
		algorithm->compute();
		ASSERT_EQ(algorithm->status(), Algorithm::Success);
		const double unit[] = {0.0, 1.0, 0.0, 0.0};
		const double plain = algorithm->evaluate(4, unit, nullptr);
		const double mixed[] = {0.5, 1.0, 7.0, 7.0};
		const double firstTwo = algorithm->evaluate(2, mixed, nullptr);

		// Switched on after the run, the debug output hands over the phantom and air masks, the four term
		// volumes, the combination and the corrected set (no term projections were kept).
		algorithm->p_debugOutput = true;
		std::vector<std::unique_ptr<SharedImageSet>> out = sets(algorithm->takeOutput());
		ASSERT_EQ(out.size(), 2u + 4u + 1u + 1u);
		const MemImage* phantom = out[0]->get(0)->mem();
		const MemImage* f0 = out[2]->get(0)->mem();
		const MemImage* f1 = out[3]->get(0)->mem();
		ASSERT_EQ(phantom->descriptor().pixelType, PixelType::UByte);
		double mean = 0.0, inside = 0.0;
		for (size_t i = 0; i < f1->size(); ++i)
			if (phantom->valueDouble(i) != 0.0)
			{
				mean += f1->valueDouble(i);
				inside += 1.0;
			}
		mean /= inside;
		double expectedPlain = 0.0, expectedMixed = 0.0;
		for (size_t i = 0; i < f1->size(); ++i)
		{
			const double m = phantom->valueDouble(i);
			expectedPlain += std::pow((f1->valueDouble(i) - mean) * m, 2);
			expectedMixed += std::pow((0.5 * f0->valueDouble(i) + f1->valueDouble(i) - mean) * m, 2);
		}
		// The deviation is taken relative to the phantom's mean value; only the first two weights count:
		// s = 1.5 and x_1 = 1 give the penalty λ·0.25.
		expectedPlain /= mean * mean;
		expectedMixed = expectedMixed / (mean * mean) + 0.01 * 0.25;
		EXPECT_NEAR(plain, expectedPlain, 1e-4 * expectedPlain + 1e-9);
		EXPECT_NEAR(firstTwo, expectedMixed, 1e-4 * expectedMixed + 1e-9);
	}

	namespace
	{
		constexpr double kBeta = 0.02;

		const Eigen::Vector3d kBoneCentre(3.0, 0.0, 0.0);

		/// A water cylinder (0.2/mm, radius 20 mm) with a bone insert (0.6/mm, radius 9 mm, 3 mm off the
		/// axis): measured p_w + p_b − β·p_b².
		std::unique_ptr<SharedImageSet> waterAndBone(int frames = 60)
		{
			const ScanFixture::Ellipsoid water = cylinder(20.0), bone = cylinder(9.0, kBoneCentre);
			return projections(scan(frames), [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
				const double inBone = bone.chord(a, b);
				const double pw = 0.2 * (water.chord(a, b) - inBone), pb = 0.6 * inBone;
				return pw + pb - kBeta * pb * pb;
			});
		}

		std::unique_ptr<BeamHardeningCompensation> dualMaterial(SharedImageSet& set)
		{
			auto algorithm = std::make_unique<BeamHardeningCompensation>(set);
			algorithm->getReconAlgorithm()->setVolumeDescriptor(grid(48, 10), false);
			algorithm->p_mode = BeamHardeningCompensation::DualMaterial;
			return algorithm;
		}

		/// The dual cost of the weights (1, x1) by plain loops: F_0 + x1·F_1 smoothed by a Gaussian reaching 3 mm
		/// (standard deviation 1 mm, clamped at the borders, along x, y and z in turn), then the sum of the
		/// absolute forward differences (0 beyond the last voxel) over the voxels of the non-edge mask only.
		double plainDualCost(const MemImage& f0, const MemImage& f1, double x1, const MemImage& mask)
		{
			const ImageDescriptor& d = f0.descriptor();
			const int dims[3] = {d.width, d.height, d.slices};
			std::vector<double> c(f0.size());
			for (size_t i = 0; i < c.size(); ++i)
				c[i] = f0.valueDouble(i) + x1 * f1.valueDouble(i);
			for (int axis = 0; axis < 3; ++axis)
			{
				const double h = 3.0 / d.spacing[axis], sigma = h / 3.0;
				const int radius = int(std::ceil(h));
				std::vector<double> smoothed(c.size());
				for (int z = 0; z < d.slices; ++z)
					for (int y = 0; y < d.height; ++y)
						for (int x = 0; x < d.width; ++x)
						{
							double sum = 0.0, weights = 0.0;
							for (int k = -radius; k <= radius; ++k)
							{
								int q[3] = {x, y, z};
								q[axis] = std::clamp(q[axis] + k, 0, dims[axis] - 1);
								const double w = std::exp(-0.5 * k * k / (sigma * sigma));
								sum += w * c[d.index(q[0], q[1], q[2])];
								weights += w;
							}
							smoothed[d.index(x, y, z)] = sum / weights;
						}
				c.swap(smoothed);
			}
			const auto at = [&](int x, int y, int z) { return x < d.width && y < d.height && z < d.slices ? c[d.index(x, y, z)] : 0.0; };
			double cost = 0.0;
			for (int z = 0; z < d.slices; ++z)
				for (int y = 0; y < d.height; ++y)
					for (int x = 0; x < d.width; ++x)
						if (mask.valueDouble(d.index(x, y, z)) != 0.0)
						{
							const double v = at(x, y, z);
							cost += std::abs(at(x + 1, y, z) - v) + std::abs(at(x, y + 1, z) - v) + std::abs(at(x, y, z + 1) - v);
						}
			return cost;
		}

		/// The texts of the category's records, in order.
		std::vector<std::string> texts(const LogRecorder& log)
		{
			std::vector<std::string> result;
			for (const Log::Record& r : log.records())
				if (r.category == BeamHardeningCompensation::kCategory)
					result.push_back(r.text);
			return result;
		}
	}

	TEST_F(BeamHardeningCompensationTest, DualMaterialSearchesTheBoneTermsWeight)
	{
		auto set = waterAndBone();
		auto algorithm = dualMaterial(*set);
		LogRecorder log;
		algorithm->compute();
		for (const Log::Record& r : log.records())
			if (r.level >= 3)
				ADD_FAILURE() << r.category << ": " << r.text;
		ASSERT_EQ(algorithm->status(), Algorithm::Success);
		EXPECT_EQ(algorithm->p_N.value(), 2);
		const std::vector<std::string> lines = texts(log);
		std::vector<std::string> milestones;
		std::string params;
		for (const std::string& line : lines)
		{
			EXPECT_NE(line.rfind("Adding p_", 0), 0u) << line;
			for (const char* m : {"Executing dual material correction", "Adding f_10", "Adding f_02", "Params: "})
				if (line.rfind(m, 0) == 0)
					milestones.push_back(m);
			if (line.rfind("Params: ", 0) == 0)
				params = line.substr(8);
		}
		EXPECT_EQ(milestones, (std::vector<std::string>{"Executing dual material correction", "Adding f_10", "Adding f_02", "Params: "}));
		const std::vector<double> x = numbers(params);
		ASSERT_EQ(x.size(), 2u) << params;
		EXPECT_EQ(x[0], 1.0) << "the coefficient of p is never searched";
		// The search ends at a minimum of the cost along the bone term's weight. That weight is not β on this
		// phantom, nor on any small one we measured: the bone estimate is the forward projection of the
		// bone-weighted first reconstruction, which already carries the hardening (here b ≈ 0.76·p_b on the
		// central detector rows), and the smoothed edges of the bone reach into the non-edge mask, where their
		// total variation grows with the bone's contrast. With F(p_b²) in place of F(b²) the same cost is
		// lowest at β.
		const double best[] = {1.0, x[1]}, below[] = {1.0, x[1] - 0.005}, above[] = {1.0, x[1] + 0.005};
		const double atBest = algorithm->evaluate(2, best, nullptr);
		EXPECT_LE(atBest, algorithm->evaluate(2, below, nullptr) + 1e-6 * atBest) << params;
		EXPECT_LE(atBest, algorithm->evaluate(2, above, nullptr) + 1e-6 * atBest) << params;
		const double weights[] = {-0.02, 0.0, kBeta, 0.05};
		std::vector<double> costs;
		for (double w : weights)
		{
			const double v[] = {1.0, w};
			costs.push_back(algorithm->evaluate(2, v, nullptr));
		}

		std::vector<std::unique_ptr<SharedImageSet>> out = sets(algorithm->takeOutput());
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0]->size(), set->size());

		// The cost against plain loops: only voxels of the non-edge mask count. Switched on after the run, the
		// debug output hands over the edge and non-edge masks, F_0, F_1, the edge image, the combination and
		// the total-variation image.
		algorithm->p_debugOutput = true;
		std::vector<std::unique_ptr<SharedImageSet>> debug = sets(algorithm->takeOutput());
		algorithm->p_debugOutput = false;
		ASSERT_EQ(debug.size(), 7u);
		const MemImage* nonEdge = debug[1]->get(0)->mem();
		size_t inside = 0;
		for (size_t i = 0; i < nonEdge->size(); ++i)
			inside += nonEdge->valueDouble(i) != 0.0;
		EXPECT_GT(inside, 0u);
		EXPECT_LT(inside, nonEdge->size() / 2) << "edges and the cut slices are left out";
		for (size_t k = 0; k < costs.size(); ++k)
		{
			const double expected = plainDualCost(*debug[2]->get(0)->mem(), *debug[3]->get(0)->mem(), weights[k], *nonEdge);
			EXPECT_NEAR(costs[k], expected, 1e-4 * expected) << "x_1 = " << weights[k];
		}

		// In place: nothing to take, and the input holds what the first run handed over.
		algorithm->p_inPlace = true;
		algorithm->compute();
		ASSERT_EQ(algorithm->status(), Algorithm::Success);
		EXPECT_TRUE(algorithm->takeOutput().empty());
		for (int frame = 0; frame < set->size(); frame += 7)
		{
			const MemImage* corrected = set->get(frame)->mem();
			for (size_t k = 0; k < corrected->size(); k += 13)
				ASSERT_NEAR(corrected->valueDouble(k), out[0]->get(frame)->mem()->valueDouble(k), 1e-5) << frame << " " << k;
		}
	}

	TEST_F(BeamHardeningCompensationTest, DownsampledTermsAndAFullResolutionCorrection)
	{
		auto set = bentWater(24);
		auto algorithm = singleMaterial(*set, 4);
		algorithm->p_downsample = true;
		algorithm->p_debugOutput = true;
		LogRecorder log;
		algorithm->compute();
		ASSERT_EQ(algorithm->status(), Algorithm::Success);
		EXPECT_TRUE(log.contains(2, BeamHardeningCompensation::kCategory, "Adding p^3"));
		std::vector<std::unique_ptr<SharedImageSet>> out = sets(algorithm->takeOutput());
		// Phantom and air masks, four term projections, four term volumes, the combination, the corrected set.
		ASSERT_EQ(out.size(), 2u + 4u + 4u + 1u + 1u);
		for (size_t i = 2; i < 6; ++i)
		{
			ASSERT_EQ(out[i]->size(), set->size());
			EXPECT_EQ(out[i]->get(0)->descriptor().dimensions(), Eigen::Vector3i(36, 8, 1)) << "term " << i - 2 << " is binned";
		}
		const SharedImageSet& corrected = *out.back();
		ASSERT_EQ(corrected.size(), set->size());
		EXPECT_EQ(corrected.get(0)->descriptor().dimensions(), Eigen::Vector3i(72, 16, 1));
		EXPECT_EQ(set->get(0)->descriptor().dimensions(), Eigen::Vector3i(72, 16, 1)) << "the input keeps its resolution";
	}

	// After a run the embedded reconstruction holds the reconstruction of the projections (what its panel shows
	// as the run's reconstruction), as a plain FDK of the same projections on the same grid makes it, not the
	// last term's volume that the run reconstructed into it after that.
	TEST_F(BeamHardeningCompensationTest, TheEmbeddedReconstructionEndsHoldingTheProjectionsReconstruction)
	{
		struct Case
		{
			const char* what;
			std::function<std::unique_ptr<SharedImageSet>()> scan;
			ImageDescriptorWorld grid;
			std::function<void(BeamHardeningCompensation&)> set;
		};
		const Case cases[] = {
			{"single material, N 4", [] { return bentWater(12); }, kSingleGrid, [](BeamHardeningCompensation& a) { a.p_N = 4; }},
			{"single material, N 6", [] { return bentWater(12); }, kSingleGrid, [](BeamHardeningCompensation& a) { a.p_N = 6; }},
			{"dual material", [] { return waterAndBone(24); }, grid(48, 10),
				[](BeamHardeningCompensation& a) { a.p_mode = BeamHardeningCompensation::DualMaterial; }},
		};
		for (const Case& c : cases)
		{
			auto set = c.scan();
			const std::unique_ptr<SharedImageSet> reference = reconstruct(*set, c.grid);
			ASSERT_NE(reference, nullptr) << c.what;
			BeamHardeningCompensation algorithm(*set);
			algorithm.getReconAlgorithm()->setVolumeDescriptor(c.grid, false);
			c.set(algorithm);
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success) << c.what;
			const SharedImageSet* held = algorithm.getReconAlgorithm()->reconstruction();
			ASSERT_NE(held, nullptr) << c.what;
			const MemImage* got = held->get(-1)->mem();
			const MemImage* want = reference->get(-1)->mem();
			ASSERT_EQ(got->size(), want->size()) << c.what;
			double largest = 0.0, worst = 0.0;
			for (size_t k = 0; k < want->size(); ++k)
			{
				largest = std::max(largest, std::abs(want->valueDouble(k)));
				worst = std::max(worst, std::abs(got->valueDouble(k) - want->valueDouble(k)));
			}
			EXPECT_GT(largest, 0.0) << c.what;
			EXPECT_LE(worst, 1e-4 * largest) << c.what << ": the largest difference from a plain reconstruction is " << worst
											 << " (its largest value " << largest << ")";
		}
	}
}
