/*
 * Runs small TorchScript models over image frames built in memory and compares the output voxels
 * with references computed by plain loops, or checks how a bad configuration, model file or output
 * is reported. A test usually writes a model and a configuration into the fixture's temporary
 * folder, fills input frames from a function of the voxel position and hands both to run, which
 * returns status, output and log records. Frames are filled and read back in original values, so
 * storage type, shift and scale stay out of the references. The last two tests work on archive
 * bytes without running a model.
 */
#include "host/core/Log.h"
#include "host/core/PixelType.h"
#include "host/core/StoreRules.h"
#include "host/lib/AlgorithmFactory.h"
#include "host/lib/DataList.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/OwningDataList.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"
#include "host/ml/MachineLearningModelAlgorithm.h"
#include "host/ml/ModelArchive.h"
#include "tests/support/torchmodels/TorchTestModels.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include <unistd.h>

using namespace Ostrelan;
using namespace Ostrelan::ML;
using TestModels::Model;
namespace fs = std::filesystem;

namespace
{
	/// Frame values as a function of (x, y, z, c).
	using Pattern = std::function<double(int, int, int, int)>;

	// Deterministic, so a reference can call it again for the same voxel instead of keeping a copy
	// of the frame. The four factors differ, which makes swapped axes or channels show up.
	double pseudoRandom(int x, int y, int z, int c) { return std::sin(1.3 * x + 2.1 * y + 0.7 * z + 3.3 * c) * 2.0 + 0.2 * x - 0.1 * z; }

	// Builds a frame whose original values follow f. Each value is converted to storage through
	// the frame's shift and scale and then to T, so an integer frame holds f only up to its
	// storage precision.
	template <typename T>
	std::shared_ptr<SharedImage> makeFrame(int w, int h, int d, int channels, const Pattern& f, double shift = 0.0, double scale = 1.0)
	{
		auto frame = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(std::make_unique<TypedImage<T>>(w, h, d, channels)));
		// Shift and scale have to be set before the fill, because originalToStorage below depends
		// on them.
		frame->setShift(shift);
		frame->setScale(scale);
		const ImageDescriptor& desc = frame->descriptor();
		T* p = static_cast<TypedImage<T>*>(frame->mem())->pointer();
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int c = 0; c < channels; ++c)
						p[desc.index(x, y, z, c)] = ImageMath::storeValue<T>(desc.originalToStorage(f(x, y, z, c)));
		return frame;
	}

	/// Original value of a voxel of an output frame.
	double valueAt(const SharedImage& frame, int x, int y, int z, int c = 0)
	{
		// Brings the CPU copy up to date before the pixel is read through mem().
		frame.syncMem();
		const ImageDescriptor& d = frame.descriptor();
		double v = 0.0;
		// The tag has the frame's real pixel type, so the cast to TypedImage inside matches the
		// stored image, and the same helper reads float and int16 outputs.
		dispatchPixelType(d.pixelType, [&](auto tag) {
			using T = decltype(tag);
			v = d.storageToOriginal(double(static_cast<const TypedImage<T>*>(frame.mem())->pointer()[d.index(x, y, z, c)]));
		});
		return v;
	}

	// Gives each test an empty folder of its own and removes it afterwards. The configuration and
	// the model are written side by side there, so a relative model name resolves against the
	// configuration's folder.
	class MachineLearningModelTest : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			// Process id and test name together keep test processes that run at the same time out
			// of each other's folders.
			m_dir = fs::temp_directory_path() / ("ostrelan-ml-" + std::to_string(::getpid()) + "-" + info->name());
			// A run that was aborted may have left a folder of the same name, and stale files
			// would defeat the cases that expect a missing file.
			fs::remove_all(m_dir);
			fs::create_directories(m_dir);
		}
		void TearDown() override { fs::remove_all(m_dir); }

		std::string path(const std::string& name) const { return (m_dir / name).string(); }

		void writeFile(const std::string& name, const std::string& text) const
		{
			std::ofstream(path(name), std::ios::binary) << text;
		}

		/// Writes "model.pt" and "model.cfg" with the given extra lines; returns the configuration's path.
		std::string configure(Model model, const std::string& lines = "") const
		{
			// A failed save is reported but does not stop the function: the ASSERT macros need a
			// function returning void.
			EXPECT_TRUE(TestModels::save(model, path("model.pt")));
			// The extra lines go inside the group after the fixed ones, so each must bring its own
			// line break.
			writeFile("model.cfg", "\"Model\" {\n\"modelFile\" = \"model.pt\"\n\"engine\" = \"torchscript\"\n" + lines + "}\n");
			return path("model.cfg");
		}

		struct Run
		{
			int status = Algorithm::Unknown;
			std::unique_ptr<SharedImageSet> output;
			size_t records = 0;		  ///< records under the algorithm's category
			size_t errors = 0;		  ///< level-4 records under it
			std::string text;		  ///< the first record's text
		};

		// Runs the algorithm once on input and gathers what can be observed from outside. The
		// input is passed by pointer and must stay alive during the call; the output is moved into
		// the result and outlives the algorithm.
		static Run run(SharedImageSet& input, const std::string& config, Progress* progress = nullptr)
		{
			Run r;
			MachineLearningModelAlgorithm algorithm(&input);
			algorithm.configPath = config;
			algorithm.setProgress(progress);
			// Created right before compute, so the records come from this run and not from the
			// preparation of the test.
			LogRecorder log;
			algorithm.compute();
			r.status = algorithm.status();
			// Stays null when the run produced no image set, which is what the failure and cancel
			// tests check.
			r.output = algorithm.takeOutput().extractFirstImage(Data::AnyKind, Data::AnyModality);
			for (const Log::Record& record : log.records())
				if (record.category == MachineLearningModelAlgorithm::kLogCategory)
				{
					// The count is compared before it is raised, so the text is kept for the first
					// matching record and later ones just add to the count.
					if (r.records++ == 0)
						r.text = record.text;
					r.errors += record.level == Log::ERROR;
				}
			return r;
		}

		fs::path m_dir;
	};

	/// 27-point mean with zero padding, × 2, − 1, max(0, ·): the box model by a plain loop.
	double boxReference(const Pattern& f, int w, int h, int d, int x, int y, int z)
	{
		// Neighbours outside the frame count as zero, yet the divisor stays 27. For a constant
		// frame of 13.5 a corner voxel sees 8 neighbours: 108 / 27 = 4, and 4 * 2 - 1 = 7, while
		// an inner voxel gives 26.
		double sum = 0.0;
		for (int k = -1; k <= 1; ++k)
			for (int j = -1; j <= 1; ++j)
				for (int i = -1; i <= 1; ++i)
					if (x + i >= 0 && x + i < w && y + j >= 0 && y + j < h && z + k >= 0 && z + k < d)
						sum += f(x + i, y + j, z + k, 0);
		return std::max(0.0, sum / 27.0 * 2.0 - 1.0);
	}
}

TEST_F(MachineLearningModelTest, BoxModelEqualsPlainLoopOnFloatAndInt16Frames)
{
	struct Case
	{
		const char* name;
		PixelType type;
		double shift, scale; ///< the frame's value mapping
		double inShift, inScale, outShift, outScale;
		double tolerance;
	};
	// The int16 rows allow a deviation of 1 / 50, the reciprocal of the frame's scale, since the
	// output is rounded to integer storage. The float rows need to cover just single precision.
	const std::vector<Case> cases{
		{"float", PixelType::Float, 0, 1, 0, 1, 0, 1, 1e-5},
		{"float normalised", PixelType::Float, 0, 1, 0.5, 2.0, -3.0, 4.0, 1e-5},
		{"int16 mapped", PixelType::Short, 100.0, 50.0, 0, 1, 0, 1, 1.0 / 50.0},
		{"int16 mapped normalised", PixelType::Short, 100.0, 50.0, -1.0, 0.5, 2.0, 0.25, 1.0 / 50.0},
	};
	// Three different sizes, so that a mix-up of axes cannot go unnoticed.
	const int w = 5, h = 6, d = 7;
	for (const Case& c : cases)
	{
		// std::to_string writes six decimals, which represents the shifts and scales of the table
		// without loss.
		const std::string config = configure(Model::Box, "\"inputShift\" = \"" + std::to_string(c.inShift) + "\"\n\"inputScale\" = \"" +
															 std::to_string(c.inScale) + "\"\n\"outputShift\" = \"" + std::to_string(c.outShift) +
															 "\"\n\"outputScale\" = \"" + std::to_string(c.outScale) + "\"\n");
		SharedImageSet input;
		// Two frames with their own placement and spacing; the second one's values are shifted.
		for (int i = 0; i < 2; ++i)
		{
			// i is captured by value and raises the second frame by 1, so frames returned in the
			// wrong order would fail the comparison.
			const Pattern f = [i](int x, int y, int z, int ch) { return pseudoRandom(x, y, z, ch) + i; };
			auto frame = c.type == PixelType::Float ? makeFrame<float>(w, h, d, 1, f) : makeFrame<int16_t>(w, h, d, 1, f, c.shift, c.scale);
			frame->setSpacing(Eigen::Vector3d(0.5 + i, 1.0, 2.0), true);
			Eigen::Affine3d m = Eigen::Translation3d(1.0 + i, -2.0, 3.0) * Eigen::AngleAxisd(0.3 * (i + 1), Eigen::Vector3d::UnitZ());
			frame->setMatrixToWorld(m.matrix());
			input.add(frame);
		}

		const Run r = run(input, config);
		ASSERT_EQ(r.status, Algorithm::Success) << c.name << ": " << r.text;
		EXPECT_EQ(r.records, 0u) << c.name;
		ASSERT_TRUE(r.output) << c.name;
		ASSERT_EQ(r.output->size(), 2) << c.name;
		for (int i = 0; i < 2; ++i)
		{
			const SharedImage& in = *input.get(i);
			const SharedImage& out = *r.output->get(i);
			EXPECT_EQ(out.descriptor().pixelType, c.type) << c.name;
			EXPECT_EQ(out.dimensions(), in.dimensions()) << c.name;
			EXPECT_EQ(out.descriptor().channels, 1) << c.name;
			EXPECT_TRUE(out.spacing().isApprox(in.spacing())) << c.name;
			EXPECT_TRUE(out.matrixToWorld().isApprox(in.matrixToWorld())) << c.name;
			// The reference sees the frame's stored values, normalised the same way.
			const Pattern normalised = [&](int x, int y, int z, int) { return (valueAt(in, x, y, z) - c.inShift) * c.inScale; };
			double worst = 0.0;
			for (int z = 0; z < d; ++z)
				for (int y = 0; y < h; ++y)
					for (int x = 0; x < w; ++x)
					{
						// Undoes the output normalisation in the reverse order of the input one:
						// divide by the scale, then add the shift. With scale 4 and shift -3 a
						// model value of 6 becomes 6 / 4 - 3 = -1.5.
						const double expected = boxReference(normalised, w, h, d, x, y, z) / c.outScale + c.outShift;
						// Keeps the largest deviation and checks it once per frame, which gives
						// one message instead of one for each bad voxel.
						worst = std::max(worst, std::fabs(valueAt(out, x, y, z) - expected));
					}
			EXPECT_LE(worst, c.tolerance + 1e-9) << c.name << " frame " << i;
		}
	}
}

TEST_F(MachineLearningModelTest, LaplacianInSlicesOfTwoEqualsTheTwoDimensionalReference)
{
	// Five slices in batches of two leave a last batch with a single slice, so the incomplete
	// batch is covered too.
	const std::string config = configure(Model::Laplacian, "\"layout\" = \"slices\"\n\"batchSize\" = \"2\"\n");
	const int w = 6, h = 4, d = 5;
	SharedImageSet input;
	input.add(makeFrame<float>(w, h, d, 1, pseudoRandom));
	const Run r = run(input, config);
	ASSERT_EQ(r.status, Algorithm::Success) << r.text;
	ASSERT_TRUE(r.output);
	// Outside the slice the value is zero. z needs no range check because the reference takes no
	// neighbours from other slices, and a model run across slices would give different numbers.
	const auto f = [&](int x, int y, int z) { return x < 0 || y < 0 || x >= w || y >= h ? 0.0 : pseudoRandom(x, y, z, 0); };
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				const double expected = f(x - 1, y, z) + f(x + 1, y, z) + f(x, y - 1, z) + f(x, y + 1, z) - 4.0 * f(x, y, z);
				ASSERT_NEAR(valueAt(*r.output->get(0), x, y, z), expected, 1e-5) << x << " " << y << " " << z;
			}
}

TEST_F(MachineLearningModelTest, SwapExchangesTheChannelsInBothLayouts)
{
	// Channel values that differ per voxel and per channel, so that an interleaved/planar mix-up shows.
	const Pattern f = [](int x, int y, int z, int c) { return 100.0 * c + x + 10.0 * y + 1000.0 * z; };
	for (const char* layout : {"volume", "slices"})
	{
		// Batches of three split the five slices into 3 and 2. The channel values are whole
		// numbers up to 4132, which float holds exactly, so the comparison below can demand
		// equality.
		const std::string config = configure(Model::Swap, std::string("\"layout\" = \"") + layout + "\"\n\"batchSize\" = \"3\"\n");
		SharedImageSet input;
		input.add(makeFrame<float>(3, 4, 5, 2, f));
		const Run r = run(input, config);
		ASSERT_EQ(r.status, Algorithm::Success) << layout << ": " << r.text;
		ASSERT_EQ(r.output->get(0)->descriptor().channels, 2);
		for (int z = 0; z < 5; ++z)
			for (int y = 0; y < 4; ++y)
				for (int x = 0; x < 3; ++x)
					for (int c = 0; c < 2; ++c)
						ASSERT_EQ(valueAt(*r.output->get(0), x, y, z, c), f(x, y, z, 1 - c)) << layout;
	}
}

TEST_F(MachineLearningModelTest, PoolModelOnOddSizesPadsByTheEdgeAndCropsBack)
{
	// With a multiple of 2 the frame of 5 x 3 x 7 is padded to 6 x 4 x 8 for the model, and the
	// result has to come back in the first size.
	const std::string config = configure(Model::PoolUpsample, "\"sizeMultiple\" = \"2\"\n");
	const int w = 5, h = 3, d = 7;
	SharedImageSet input;
	input.add(makeFrame<float>(w, h, d, 1, pseudoRandom));
	const Run r = run(input, config);
	ASSERT_EQ(r.status, Algorithm::Success) << r.text;
	ASSERT_EQ(r.output->get(0)->dimensions(), Eigen::Vector3i(w, h, d));
	// Reference: the maximum over the 2 × 2 × 2 block of the edge-replicated frame that holds the voxel.
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
			{
				double m = -1e300;
				for (int k = 0; k < 2; ++k)
					for (int j = 0; j < 2; ++j)
						for (int i = 0; i < 2; ++i)
						{
							// x / 2 * 2 is the start of the block that holds x, and min repeats
							// the edge voxel. For x = 4 and w = 5 both i = 0 and i = 1 read x = 4.
							// The value is narrowed to float first because the frame stores
							// floats, which allows an exact comparison.
							const float v = float(pseudoRandom(std::min(x / 2 * 2 + i, w - 1), std::min(y / 2 * 2 + j, h - 1), std::min(z / 2 * 2 + k, d - 1), 0));
							m = std::max(m, double(v));
						}
				ASSERT_EQ(valueAt(*r.output->get(0), x, y, z), m) << x << " " << y << " " << z;
			}
}

TEST_F(MachineLearningModelTest, TransposedConvolutionFillsEachBlock)
{
	const std::string config = configure(Model::TransposedConv);
	// All sizes are even, so halving and doubling restores them and the configuration needs no
	// sizeMultiple.
	const int w = 4, h = 6, d = 2;
	// Encodes the position in the value. Each output voxel must equal the first voxel of its 2 x 2
	// x 2 block: (3, 5, 1) belongs to (2, 4, 0) and gives 1 + 2 + 40 + 0 = 43.
	const Pattern f = [](int x, int y, int z, int) { return 1.0 + x + 10.0 * y + 100.0 * z; };
	SharedImageSet input;
	input.add(makeFrame<float>(w, h, d, 1, f));
	const Run r = run(input, config);
	ASSERT_EQ(r.status, Algorithm::Success) << r.text;
	for (int z = 0; z < d; ++z)
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				ASSERT_EQ(valueAt(*r.output->get(0), x, y, z), f(x / 2 * 2, y / 2 * 2, z / 2 * 2, 0)) << x << " " << y << " " << z;
}

TEST_F(MachineLearningModelTest, FailuresGiveOneRecordAndNoOutput)
{
	SharedImageSet input;
	input.add(makeFrame<float>(4, 4, 4, 1, pseudoRandom));
	const std::vector<char> box = TestModels::archive(Model::Box);
	auto writeBytes = [&](const std::string& name, const std::vector<char>& bytes) {
		std::ofstream(path(name), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
	};
	// Writes the given lines as the whole group, so a case can leave out a setting such as
	// modelFile. Cases share the names c.cfg and m.pt and overwrite each other's files.
	auto configWith = [&](const std::string& lines) {
		writeFile("c.cfg", "\"Model\" {\n" + lines + "}\n");
		return path("c.cfg");
	};

	struct Case
	{
		std::string name;
		std::function<std::string()> prepare; ///< returns the configuration path
		std::string message;
	};
	// The messages are searched as substrings of the logged text. The byte count in the padding
	// case follows from the sizes: 4096 * 4096 * 4096 pixels at 4 bytes for a float, once for the
	// input and once for the output, is 549755813888.
	std::vector<Case> cases{
		{"no configuration", [&] { return std::string(); }, "no configuration file"},
		{"missing configuration", [&] { return path("absent.cfg"); }, "does not exist"},
		{"configuration is a folder", [&] { return m_dir.string(); }, "does not exist or is not a file"},
		{"malformed configuration", [&] { writeFile("c.cfg", "\"Model\" { \"modelFile\" = "); return path("c.cfg"); }, "malformed"},
		{"no modelFile", [&] { return configWith("\"engine\" = \"torchscript\"\n"); }, "no \"modelFile\""},
		{"missing model file", [&] { return configWith("\"modelFile\" = \"absent.pt\"\n"); }, "absent.pt\" does not exist"},
		{"onnx", [&] { writeBytes("m.pt", box); return configWith("\"modelFile\" = \"m.pt\"\n\"engine\" = \"onnx\"\n"); }, "the engines are: torchscript"},
		{"bad layout", [&] { writeBytes("m.pt", box); return configWith("\"modelFile\" = \"m.pt\"\n\"layout\" = \"tiles\"\n"); }, "unknown layout"},
		{"zero scale", [&] { writeBytes("m.pt", box); return configWith("\"modelFile\" = \"m.pt\"\n\"inputScale\" = \"0\"\n"); }, "must not be 0"},
		{"bad batch", [&] { writeBytes("m.pt", box); return configWith("\"modelFile\" = \"m.pt\"\n\"batchSize\" = \"1.5\"\n"); }, "\"batchSize\""},
		{"huge multiple", [&] { writeBytes("m.pt", box); return configWith("\"modelFile\" = \"m.pt\"\n\"sizeMultiple\" = \"1e9\"\n"); }, "\"sizeMultiple\""},
		{"padded beyond the memory", [&] { return configure(Model::Box, "\"sizeMultiple\" = \"4096\"\n"); },
		 "frame 0 padded to a multiple of 4096 is 4096 x 4096 x 4096 pixels; the model's input and output would need 549755813888 bytes"},
		{"output size differs", [&] { return configure(Model::Shrink); }, "the output must keep every size but the channels"},
		{"2-D model given a volume", [&] { return configure(Model::Conv2d); }, "the model failed on frame 0"},
		{"double output", [&] { return configure(Model::DoubleOutput); }, "a tensor of type Double, not float"},
		{"tuple output", [&] { return configure(Model::TupleOutput); }, "not a tensor"},
		{"not an archive", [&] { writeFile("m.pt", "def forward(self, x): return x\n"); return configWith("\"modelFile\" = \"m.pt\"\n"); }, "not an intact TorchScript archive"},
	};
	// Lengths from an empty file to one byte short. TorchScript archives are ZIP files, and 22
	// bytes is the size of a ZIP end record without a comment, so one cut falls around that
	// record.
	for (size_t length : {size_t(0), size_t(1), size_t(30), box.size() / 3, box.size() / 2, box.size() - 22, box.size() - 1})
		cases.push_back({"truncated to " + std::to_string(length),
						 [&, length] {
							 writeBytes("m.pt", std::vector<char>(box.begin(), box.begin() + std::ptrdiff_t(length)));
							 return configWith("\"modelFile\" = \"m.pt\"\n");
						 },
						 "not an intact TorchScript archive"});
	// One flipped bit in the stored weights: the first local entry whose name ends in "data/0".
	cases.push_back({"flipped bit in the weights",
					 [&] {
						 std::vector<char> bytes = box;
						 const std::string name = "data/0";
						 // Reads a little-endian 16-bit number: the bytes 34 and 12 hex give 1234
						 // hex. The cast to uint8_t keeps bytes above 7F from being sign-extended.
						 auto u16 = [&](size_t o) { return size_t(uint8_t(bytes[o])) | size_t(uint8_t(bytes[o + 1])) << 8; };
						 size_t o = 0;
						 // Walks the local entries from the start of the file, each beginning
						 // where the data of the one before ends. The walk ends at a match, so it
						 // relies on the archive holding such an entry and on sizes being present
						 // in the local headers.
						 while (true)
						 {
							 const std::string entry(&bytes[o + 30], u16(o + 26));
							 // The data follows the fixed 30 bytes of a ZIP local header, the name
							 // and the extra field.
							 const size_t data = o + 30 + u16(o + 26) + u16(o + 28);
							 const size_t size = u16(o + 18) | u16(o + 20) << 16;
							 if (entry.size() >= name.size() && entry.compare(entry.size() - name.size(), name.size(), name) == 0)
							 {
								 // Changes one bit in the middle of the data and no length, so the
								 // archive's structure stays intact and the checksum is what has
								 // to notice.
								 bytes[data + size / 2] ^= 0x10;
								 break;
							 }
							 o = data + size;
						 }
						 writeBytes("m.pt", bytes);
						 return configWith("\"modelFile\" = \"m.pt\"\n");
					 },
					 "fails its CRC-32 check"});

	// An entry renamed in the central directory only (libtorch would look for the wrong name).
	cases.push_back({"entry renamed in the directory",
					 [&] {
						 std::vector<char> bytes = box;
						 const std::string name = "archive/version";
						 // The central directory follows the entries in a ZIP file, so the last
						 // match is the directory's copy of the name. It becomes archive/versioX,
						 // of equal length, so no offset moves.
						 const auto last = std::find_end(bytes.begin(), bytes.end(), name.begin(), name.end());
						 *(last + std::ptrdiff_t(name.size()) - 1) = 'X';
						 writeBytes("m.pt", bytes);
						 return configWith("\"modelFile\" = \"m.pt\"\n");
					 },
					 "has another name in its local header"});

	for (const Case& c : cases)
	{
		// prepare is called right before the run because the cases reuse the same file names;
		// preparing them all in advance would leave just the last files on disk.
		const Run r = run(input, c.prepare());
		EXPECT_EQ(r.status, Algorithm::Failure) << c.name;
		EXPECT_FALSE(r.output) << c.name;
		// A failure is reported once, as an error, with no further warnings in the same category.
		EXPECT_EQ(r.records, 1u) << c.name;
		EXPECT_EQ(r.errors, 1u) << c.name;
		EXPECT_NE(r.text.find(c.message), std::string::npos) << c.name << ": " << r.text;
	}
}

TEST_F(MachineLearningModelTest, NonFiniteModelOutputFailsNamingTheFrame)
{
	// The channel swap hands NaN and infinity through unchanged: frame 1's output holds two of them.
	const std::string config = configure(Model::Swap);
	const Pattern finite = [](int x, int y, int z, int c) { return x + 2.0 * y + 3.0 * z + 0.5 * c; };
	SharedImageSet input;
	input.add(makeFrame<float>(3, 3, 2, 2, finite));
	// Frame 0 is finite and frame 1 has one NaN and one negative infinity in different channels,
	// so the message must name the right frame and count both kinds.
	input.add(makeFrame<float>(3, 3, 2, 2, [&](int x, int y, int z, int c) {
		if (x == 1 && y == 2 && z == 0 && c == 1)
			return std::numeric_limits<double>::quiet_NaN();
		if (x == 0 && y == 0 && z == 1 && c == 0)
			return -std::numeric_limits<double>::infinity();
		return finite(x, y, z, c);
	}));
	const Run r = run(input, config);
	EXPECT_EQ(r.status, Algorithm::Failure);
	EXPECT_FALSE(r.output);
	EXPECT_EQ(r.errors, 1u);
	EXPECT_EQ(r.text, "the model's output on frame 1 holds 2 non-finite values (NaN or infinite)");

	// A finite output of the same model passes.
	SharedImageSet clean;
	// The configuration and model files are still in the folder, so the two runs differ in their
	// input values alone.
	clean.add(makeFrame<float>(3, 3, 2, 2, finite));
	EXPECT_EQ(run(clean, config).status, Algorithm::Success);
}

TEST_F(MachineLearningModelTest, ModelFileMayBeAbsoluteAndTheRunCanBeCancelled)
{
	ASSERT_TRUE(TestModels::save(Model::Box, path("box.pt")));
	writeFile("sub.cfg", "\"Model\" {\n\"modelFile\" = \"" + path("box.pt") + "\"\n}\n");
	fs::create_directories(m_dir / "other");
	// Moves the configuration into a folder without a model beside it. A run can then succeed just
	// by using the absolute path.
	fs::rename(path("sub.cfg"), path("other/sub.cfg"));
	SharedImageSet input;
	input.add(makeFrame<float>(3, 3, 3, 1, pseudoRandom));
	input.add(makeFrame<float>(3, 3, 3, 1, pseudoRandom));
	// Running to success first shows that the configuration is valid, so the later status can be
	// put down to the cancellation.
	const Run ok = run(input, path("other/sub.cfg"));
	EXPECT_EQ(ok.status, Algorithm::Success) << ok.text;

	Progress progress;
	// Cancelled before the run starts, which makes the outcome independent of timing.
	progress.cancel();
	const Run cancelled = run(input, path("other/sub.cfg"), &progress);
	EXPECT_EQ(cancelled.status, Algorithm::Cancelled);
	EXPECT_FALSE(cancelled.output);
}

TEST_F(MachineLearningModelTest, RegistrationOfferedOnOneNonEmptyImageSet)
{
	registerAlgorithms();
	// The second call must not add a second entry; the loop below counts the factories that know
	// the algorithm and expects one.
	registerAlgorithms();
	int found = 0;
	for (const AlgorithmFactory* factory : FactoryRegistry::get().algorithmFactories())
		if (const AlgorithmFactory::Descriptor* d = factory->algorithmDescriptor("ML.MachineLearningModel"))
		{
			++found;
			EXPECT_EQ(factory->prefix(), "ML");
			EXPECT_EQ(d->name, "ML;Apply Machine Learning Model");
		}
	EXPECT_EQ(found, 1);

	SharedImageSet one, empty, two;
	one.add(makeFrame<float>(2, 2, 2, 1, pseudoRandom));
	two.add(makeFrame<float>(2, 2, 2, 1, pseudoRandom));
	// The factory decides by the data offered: one set with a frame is accepted, while an empty
	// set or two sets yield no algorithm.
	EXPECT_TRUE(FactoryRegistry::get().instantiateAlgorithm("ML.MachineLearningModel", DataList(std::vector<Data*>{&one})));
	EXPECT_FALSE(FactoryRegistry::get().instantiateAlgorithm("ML.MachineLearningModel", DataList(std::vector<Data*>{&empty})));
	EXPECT_FALSE(FactoryRegistry::get().instantiateAlgorithm("ML.MachineLearningModel", DataList(std::vector<Data*>{&one, &two})));
}

TEST(MachineLearningModelArchive, TestModelsPassTheCheck)
{
	// Guards against a check that is too strict: these archives are unmodified and have to pass,
	// and error holds the reason if one does not.
	for (Model m : {Model::Box, Model::Laplacian, Model::Swap, Model::PoolUpsample, Model::TransposedConv, Model::UNet})
	{
		std::string error;
		EXPECT_TRUE(checkModelArchive(TestModels::archive(m), error)) << int(m) << ": " << error;
	}
}

// Writes the seed corpus of the fuzz target fuzz/ml_model when OSTRELAN_ML_FUZZ_SEEDS names a folder.
TEST(MachineLearningModelArchive, WriteFuzzSeeds)
{
	const char* folder = std::getenv("OSTRELAN_ML_FUZZ_SEEDS");
	if (!folder)
		GTEST_SKIP() << "OSTRELAN_ML_FUZZ_SEEDS not set";
	const std::vector<char> box = TestModels::archive(Model::Box);
	auto write = [&](const std::string& name, const std::vector<char>& bytes) {
		// An output stream creates the file but not its folder, so the named folder has to exist
		// beforehand.
		std::ofstream((fs::path(folder) / name).string(), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
	};
	write("box.pt", box);
	write("swap.pt", TestModels::archive(Model::Swap));
	write("shrink.pt", TestModels::archive(Model::Shrink));
	write("conv2d.pt", TestModels::archive(Model::Conv2d));
	write("truncated-half.pt", std::vector<char>(box.begin(), box.begin() + std::ptrdiff_t(box.size() / 2)));
	write("truncated-one.pt", std::vector<char>(box.begin(), box.end() - 1));
	// The fixed seed and the standardised generator give the same positions and bits on each run,
	// so the files can be reproduced.
	std::mt19937 random(77);
	for (int i = 0; i < 4; ++i)
	{
		std::vector<char> flipped = box;
		// Flips a single bit. The right side of the assignment is evaluated first, so the bit is
		// drawn before the byte position; splitting the statement in the other order would change
		// the files.
		flipped[random() % flipped.size()] ^= char(1 << (random() % 8));
		write("flip-" + std::to_string(i) + ".pt", flipped);
	}
}
