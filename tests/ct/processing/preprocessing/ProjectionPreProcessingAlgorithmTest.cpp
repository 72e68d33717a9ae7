/*
 * Drives ProjectionPreProcessingAlgorithm the way a host does: settings go in as string pairs
 * through configure, settingMisfit can name a setting that does not fit, compute sets a status,
 * and takeSet fetches the result. The settings tests cover defaults, deprecated keys and round
 * trips. The processing tests compare frames with values computed from formulas or with plain
 * image operations, on the CPU and the GPU. The refusal tests check that a run that fails hands
 * out nothing and leaves its input as it was. Calibration images are raw files written by the
 * tests, and they must exist when configure is called.
 */
#include "CalibrationTestUtils.h"
#include "PreProcessingTestUtils.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "ct/plugin/CTAlgorithmFactory.h"
#include "ct/processing/preprocessing/PreProcessingUtils.h"
#include "ct/processing/preprocessing/ProjectionPreProcessingAlgorithm.h"

#include "host/core/Log.h"
#include "host/core/ParameterDescription.h"
#include "host/core/Properties.h"
#include "host/lib/DataList.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/ImageProcessing.h"
#include "host/lib/OwningDataList.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace Ostrelan::CT::PreProcessingTest;

namespace
{
	/// An X-ray set of n uint16 frames of w × h, frame k holding f(k, i).
	std::unique_ptr<SharedImageSet> xray(int w, int h, int n, const std::function<double(int, size_t)>& f, PixelType type = PixelType::UShort)
	{
		auto set = makeSet(type, w, h, n, f);
		set->setModality(Data::XRay);
		return set;
	}

	Properties settings(const std::vector<std::pair<std::string, std::string>>& pairs)
	{
		Properties p;
		for (const auto& [key, value] : pairs)
			p.setParam(key, value);
		return p;
	}

	// Holds just the given keys, so a second call changes those settings and keeps the rest;
	// several tests configure twice and depend on this.
	void configure(Algorithm& algorithm, const std::vector<std::pair<std::string, std::string>>& pairs)
	{
		const Properties p = settings(pairs);
		algorithm.configure(&p);
	}

	// Moves the result out of the algorithm, so a second call gives null, as does a call after a
	// refused or an in-place run.
	std::unique_ptr<SharedImageSet> takeSet(Algorithm& algorithm)
	{
		OwningDataList list = algorithm.takeOutput();
		std::unique_ptr<SharedImageSet> set = list.extractFirstImage();
		// Frames written on the GPU get their CPU copies for the checks.
		for (int i = 0; set && i < set->size(); ++i)
			set->get(i)->mem();
		return set;
	}

	// Name and value have to match in the same attribute; a missing key gives no attributes and
	// thus false.
	bool hasAttribute(const Properties& p, const std::string& key, const std::string& name, const std::string& value)
	{
		for (const auto& [n, v] : p.paramAttributes(key))
			if (n == name && v == value)
				return true;
		return false;
	}
}

TEST(ProjectionPreProcessingSettings, DefaultsFollowThePixelTypeAndAirFollowsBitDepth)
{
	auto shorts = xray(2, 2, 1, [](int, size_t) { return 0.0; });
	ProjectionPreProcessingAlgorithm a(*shorts);
	EXPECT_EQ(a.bitDepth(), 16);
	EXPECT_EQ(a.airVal(), 65535.0);
	// 65535 is the full range of the 16 bits that the frames have by default, so it counts as the
	// default air value and moves with the depth to 2^12 − 1 = 4095.
	configure(a, {{"bitDepth", "12"}, {"airVal", "65535"}});
	EXPECT_EQ(a.bitDepth(), 12);
	EXPECT_EQ(a.airVal(), 4095.0);
	// A key left out leaves its setting as it is.
	configure(a, {{"minVal", "3"}});
	EXPECT_EQ(a.bitDepth(), 12);
	EXPECT_EQ(a.airVal(), 4095.0);

	ProjectionPreProcessingAlgorithm b(*shorts);
	// 50000 is no full-range value, so it is kept although it lies above 4095.
	configure(b, {{"bitDepth", "12"}, {"airVal", "50000"}});
	EXPECT_EQ(b.airVal(), 50000.0);

	auto floats = xray(2, 2, 1, [](int, size_t) { return 0.0; }, PixelType::Float);
	ProjectionPreProcessingAlgorithm f(*floats);
	EXPECT_EQ(f.bitDepth(), 32);
	EXPECT_EQ(f.airVal(), 1.0);
	// For float frames the air value stays 1 whatever the depth; the depth is also written as
	// read-only for them below.
	configure(f, {{"bitDepth", "16"}});
	EXPECT_EQ(f.airVal(), 1.0);
	Properties written;
	f.configuration(&written);
	EXPECT_TRUE(hasAttribute(written, "bitDepth", "min", "1"));
	EXPECT_TRUE(hasAttribute(written, "bitDepth", "read-only", "true"));
	// The cropping is left out of the written settings while none is configured.
	EXPECT_FALSE(written.contains("loadCropping"));
	Properties integer;
	a.configuration(&integer);
	EXPECT_FALSE(hasAttribute(integer, "bitDepth", "read-only", "true"));

	auto bytes = xray(2, 2, 1, [](int, size_t) { return 0.0; }, PixelType::Byte);
	auto ints = xray(2, 2, 1, [](int, size_t) { return 0.0; }, PixelType::Int);
	// Signed types take the range of their bit count as well: 2^8 − 1 for Byte and 2^32 − 1 for
	// Int.
	EXPECT_EQ(ProjectionPreProcessingAlgorithm(*bytes).airVal(), 255.0);
	EXPECT_EQ(ProjectionPreProcessingAlgorithm(*ints).airVal(), 4294967295.0);
}

TEST(ProjectionPreProcessingSettings, DeprecatedKeysWinWithOneWarningAndSettingsRoundTrip)
{
	auto set = xray(2, 2, 1, [](int, size_t) { return 0.0; });
	// Calibration files must exist to be taken.
	const std::string oldFlat = writeRaw("old-flat.raw", std::vector<uint16_t>(4, 1)), newFlat = writeRaw("new-flat.raw", std::vector<uint16_t>(4, 1));
	const std::string maskFile = writeRaw("m.raw", std::vector<uint8_t>(4, 0)), darkFile = writeRaw("d.raw", std::vector<uint16_t>(4, 0));
	ProjectionPreProcessingAlgorithm a(*set);
	LogRecorder log;
	// Both the old and the new key of the flat field are given, with different files, to show
	// which one is taken. The depth of 14 also moves the air value to 2^14 − 1 = 16383.
	configure(a, {{"gainFile", oldFlat}, {"flatFieldPath", newFlat}, {"depth", "14"}});
	EXPECT_EQ(log.count(CT::PreProcessing::kLogCategory), 2u);
	EXPECT_TRUE(log.contains(3, CT::PreProcessing::kLogCategory,
		"Deprecated property \"gainFile\" is used. Please replace with \"flatFieldPath\""));
	EXPECT_TRUE(log.contains(3, CT::PreProcessing::kLogCategory, "Deprecated property \"depth\" is used. Please replace with \"bitDepth\""));
	EXPECT_EQ(a.bitDepth(), 14);
	EXPECT_EQ(a.airVal(), 16383.0);

	// Moves the settings away from their defaults, since a setting that is lost on the way would
	// otherwise go unnoticed. The key maskFile is an old name too: its file is read back as
	// deadPixelMaskPath below.
	configure(a, {{"inPlace", "1"}, {"performLogConversion", "0"}, {"performGainCorrection", "1"}, {"normalize", "0"}, {"forceCPU", "1"},
					 {"maskFile", maskFile}, {"darkFieldPath", darkFile}, {"inlierThresholdGainCorrection", "7.5"}, {"minVal", "12"},
					 {"loadRotateLeft", "1"}, {"loadFlipVertical", "1"}, {"loadDownsample", "1"}, {"loadCropping", "0 0 0 5"}});
	Properties written;
	a.configuration(&written);
	EXPECT_EQ(written.paramType("flatFieldPath"), 10);
	EXPECT_TRUE(hasAttribute(written, "darkFieldPath", "filter", "Any files (*);;Raw Files (*.raw *.bin)"));
	// The second algorithm sees nothing but what the first one wrote, so equal output from both
	// means that writing and reading are inverse. The key lists are compared as well, which
	// catches a key that just one of them writes.
	ProjectionPreProcessingAlgorithm b(*set);
	b.configure(&written);
	Properties again;
	b.configuration(&again);
	for (const std::string& key : written.paramNames())
	{
		std::string first, second;
		written.param(key, first);
		again.param(key, second);
		EXPECT_EQ(first, second) << key;
	}
	EXPECT_EQ(b.cropping(), Eigen::Vector4i(0, 0, 0, 5));
	std::string path;
	again.param("deadPixelMaskPath", path);
	EXPECT_EQ(path, maskFile);
	// Set by the first configure call and not named in the second, so it has to survive it.
	again.param("flatFieldPath", path);
	EXPECT_EQ(path, oldFlat);
	EXPECT_EQ(written.paramNames(), again.paramNames());
	for (const std::string& file : {oldFlat, newFlat, maskFile, darkFile})
		std::remove(file.c_str());
}

TEST(ProjectionPreProcessingSettings, SwitchesAreYesNoAndARoundTripKeepsThem)
{
	auto set = xray(2, 2, 1, [](int, size_t) { return 0.0; });
	ProjectionPreProcessingAlgorithm a(*set);
	Properties configuration;
	a.configuration(&configuration);
	const std::vector<ParameterDescription> all = describeParameters(configuration, {});
	// Gives the described type of a key, or "absent", so that a key that is not written at all
	// fails with a readable message.
	const auto typeOf = [&all](const std::string& key) {
		for (const ParameterDescription& d : all)
			if (d.key == key)
				return d.type;
		return std::string("absent");
	};
	for (const char* key : {"inPlace", "performLogConversion", "performGainCorrection", "normalize", "forceCPU",
							"loadRotateLeft", "loadRotateRight", "loadFlipHorizontal", "loadFlipVertical", "loadDownsample"})
		EXPECT_EQ(typeOf(key), "yes/no") << key;
	EXPECT_EQ(typeOf("airVal"), "number");
	// A check box writes "1" or "0": the algorithm reads it back.
	configuration.setParam("loadFlipVertical", std::string("1"));
	configuration.setParam("performLogConversion", std::string("0"));
	// Feeds the complete configuration back with two switches changed, as a settings dialog would.
	a.configure(&configuration);
	Properties after;
	a.configuration(&after);
	// Both start at the opposite of the expected value, so a param call that finds no key makes
	// the test fail.
	bool flip = false, log = true;
	after.param("loadFlipVertical", flip);
	after.param("performLogConversion", log);
	EXPECT_TRUE(flip);
	EXPECT_FALSE(log);
}

TEST(ProjectionPreProcessingAlgorithm, CompatibleWithOneSingleChannelXRayImageOrStack)
{
	auto one = xray(4, 4, 1, [](int, size_t) { return 0.0; });
	auto stack = xray(4, 4, 3, [](int, size_t) { return 0.0; });
	// Three inputs that have to be turned down: two channels per pixel, a single image with depth
	// 4, and two sets at once.
	auto twoChannel = std::make_unique<SharedImageSet>();
	twoChannel->add(makeFrame(PixelType::UShort, 4, 4, [](size_t) { return 0.0; }, 2));
	twoChannel->setModality(Data::XRay);
	auto volume = std::make_unique<SharedImageSet>(MemImage::create(ImageDescriptor(PixelType::UShort, 4, 4, 4)));
	volume->setModality(Data::XRay);

	EXPECT_TRUE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({one.get()})));
	EXPECT_TRUE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({stack.get()})));
	EXPECT_FALSE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({one.get(), stack.get()})));
	EXPECT_FALSE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({twoChannel.get()})));
	EXPECT_FALSE(ProjectionPreProcessingAlgorithm::createCompatible(DataList({volume.get()})));

	// Looks the algorithm up by its identifier and creates it through the factory entry, the path
	// a host takes, so a wrong registration shows up here.
	CTAlgorithmFactory catalogue;
	const AlgorithmFactory::Descriptor* entry = catalogue.algorithmDescriptor("CT.ProjectionPreProcessing");
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(entry->name, "CT;Projection Preprocessing");
	const std::unique_ptr<Algorithm> created = entry->create(DataList({stack.get()}));
	EXPECT_NE(dynamic_cast<ProjectionPreProcessingAlgorithm*>(created.get()), nullptr);
}

TEST(ProjectionPreProcessingAlgorithm, InPlaceNeedsConeBeamDataACopyBecomesConeBeamData)
{
	auto set = xray(4, 3, 2, [](int k, size_t i) { return 1000.0 + 10 * k + double(i); });
	ProjectionPreProcessingAlgorithm inPlace(*set);
	// The dark-field path names a file that does not exist. The run has to stop at the missing
	// cone-beam data, without reporting on files.
	configure(inPlace, {{"inPlace", "1"}, {"darkFieldPath", rawPath("never-opened.raw")}});
	LogRecorder log;
	inPlace.compute();
	EXPECT_EQ(inPlace.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains("needs cone-beam data"));
	EXPECT_FALSE(log.contains("The file does not exist"));
	// Frame 1, element 5 still holds 1000 + 10 + 5, so the refused run has written nothing.
	EXPECT_EQ(stored(*set->get(1), 5), 1015.0);

	ProjectionPreProcessingAlgorithm copy(*set);
	copy.compute();
	ASSERT_EQ(copy.status(), Algorithm::Success);
	const std::unique_ptr<SharedImageSet> out = takeSet(copy);
	ASSERT_NE(out, nullptr);
	// The first call took the output with it.
	EXPECT_TRUE(takeSet(copy) == nullptr);
	ASSERT_EQ(out->size(), 2);
	EXPECT_TRUE(CT::Utils::isConeBeamData(*out));
	bool topDown = false;
	EXPECT_TRUE(out->properties().param("topDown", topDown));
	EXPECT_TRUE(topDown);
	EXPECT_EQ(out->modality(), Data::XRay);
	EXPECT_NE(out->components().get<ConeBeamMetadata>(), nullptr);
	// The copy was turned into cone-beam data, while the input keeps both its values and its kind.
	EXPECT_EQ(stored(*set->get(1), 5), 1015.0);
	EXPECT_FALSE(CT::Utils::isConeBeamData(*set));

	// In place on cone-beam data: the frames change and nothing is handed out.
	auto coneBeam = xray(4, 3, 2, [](int k, size_t i) { return 1000.0 + 10 * k + double(i); });
	// Has to come before the run, as the first case above shows that in-place work on a plain
	// X-ray set is refused.
	CT::Utils::makeConeBeamData(*coneBeam);
	ProjectionPreProcessingAlgorithm again(*coneBeam);
	configure(again, {{"inPlace", "1"}});
	again.compute();
	EXPECT_EQ(again.status(), Algorithm::Success);
	// Same input values and otherwise the same default settings, so working in place has to give
	// what the copy gave.
	EXPECT_NEAR(original(*coneBeam->get(1), 5), original(*out->get(1), 5), 1e-6);
	EXPECT_TRUE(takeSet(again) == nullptr);
}

TEST(ProjectionPreProcessingAlgorithm, RawFramesBecomeLineIntegralsOnBothDevices)
{
	// I = round(60000 · exp(−p)) with p in [0, 3]; flat 60000 and dark 0: original values give p back.
	const int w = 12, h = 10, n = 3;
	// 7 and the 120 pixels have no common factor, so every frame holds each of the 120 steps from
	// 0 to 3 once. At k = 0, i = 17 the value is p = 3, and the raw count is round(60000 ·
	// exp(−3)) = 2987.
	auto p = [&](int k, size_t i) { return 3.0 * double((i * 7 + size_t(k) * 5) % (w * h)) / double(w * h - 1); };
	auto raw = [&](int k, size_t i) { return std::round(60000.0 * std::exp(-p(k, i))); };
	// A uniform flat of 60000 over a dark of 0 leaves the raw values as they are, so the logarithm
	// alone decides the result, while the calibration path is still run.
	const std::string flat = writeRaw("road-flat.raw", std::vector<uint16_t>(w * h, 60000));
	const std::string dark = writeRaw("road-dark.raw", std::vector<uint16_t>(w * h, 0));
	std::vector<uint8_t> maskBytes(w * h, 0);
	// Pixel (4, 3), index 40, lies away from the border and so has all eight neighbours.
	const size_t dead = 3 * w + 4;
	// In a mask file a nonzero byte marks a dead pixel, whereas in an ExplicitMask, used further
	// down, 0 is what excludes a pixel.
	maskBytes[dead] = 1;
	const std::string mask = writeRaw("road-mask.raw", maskBytes);

	std::vector<std::unique_ptr<SharedImageSet>> outputs;
	for (bool cpu : {true, false})
	{
		SCOPED_TRACE(cpu ? "CPU" : "GPU");
		// The frames start on the GPU: "forceCPU" must still keep the work on the CPU.
		auto set = xray(w, h, n, raw);
		ASSERT_TRUE(set->uploadGl());
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, {{"forceCPU", cpu ? "1" : "0"}, {"normalize", "0"}, {"minVal", "0"}, {"airVal", "60000"}, {"flatFieldPath", flat},
						 {"darkFieldPath", dark}});
		// Read after the upload and right before the run, so the difference covers the work of
		// this algorithm.
		const uint64_t draws = gpuDraws();
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		EXPECT_NE(a.flatFieldImage(), nullptr);
		if (cpu)
			EXPECT_EQ(gpuDraws(), draws);
		else
			EXPECT_GT(gpuDraws(), draws);
		auto out = takeSet(a);
		ASSERT_NE(out, nullptr);
		// Rounding to whole counts costs at most 0.5 / 2987, about 0.00017 in p, at the darkest
		// pixel, which leaves room within 0.001 for the step of the 16-bit output.
		for (int k = 0; k < n; ++k)
			for (size_t i = 0; i < size_t(w * h); ++i)
				ASSERT_NEAR(original(*out->get(k), i), p(k, i), 1e-3) << "frame " << k << " pixel " << i;
		EXPECT_EQ(stored(*set->get(0), 1), raw(0, 1));
		outputs.push_back(std::move(out));
	}
	// The first entry is the CPU result and the second the GPU result; they may differ by one
	// stored unit, since both round to integers.
	for (int k = 0; k < n; ++k)
		for (size_t i = 0; i < size_t(w * h); ++i)
			EXPECT_LE(std::abs(stored(*outputs[0]->get(k), i) - stored(*outputs[1]->get(k), i)), 1.0);

	// With a dead pixel: it holds the mean of its eight neighbours' line integrals (stored means truncated).
	auto set = xray(w, h, n, raw);
	ProjectionPreProcessingAlgorithm a(*set);
	configure(a, {{"normalize", "0"}, {"minVal", "0"}, {"airVal", "60000"}, {"flatFieldPath", flat}, {"darkFieldPath", dark},
					 {"deadPixelMaskPath", mask}});
	a.compute();
	ASSERT_EQ(a.status(), Algorithm::Success);
	ASSERT_NE(a.deadPixelMask(), nullptr);
	auto out = takeSet(a);
	ASSERT_NE(out, nullptr);
	for (int k = 0; k < n; ++k)
	{
		double mean = 0.0;
		// A negative offset wraps around as size_t and comes out right in the sum: 40 +
		// size_t(−13) is 27, the upper left neighbour.
		for (int dy = -1; dy <= 1; ++dy)
			for (int dx = -1; dx <= 1; ++dx)
				if (dx || dy)
					mean += p(k, dead + size_t(dy * w + dx)) / 8.0;
		EXPECT_NEAR(original(*out->get(k), dead), mean, 1e-3) << "frame " << k;
		EXPECT_LE(original(*out->get(k), dead), mean + 1e-3);
	}
	for (const std::string& path : {flat, dark, mask})
		std::remove(path.c_str());
}

// A calibration file that cannot be used is never dropped in silence, which would save uncorrected frames
// as corrected ones. A path that names no regular file is not taken as it is configured (the path before
// stays); a file of another frame's size, a flat-field image without its dark-field image (or the reverse)
// and a flat-field correction of line integrals are refused before anything is written, naming the setting.
TEST(ProjectionPreProcessingAlgorithm, CalibrationFilesThatCannotBeUsedAreRefused)
{
	// Every refused run below is checked against this set, which is shared by all cases and must
	// therefore stay unchanged.
	const int w = 16, h = 16;
	auto set = xray(w, h, 3, [](int k, size_t i) { return double(1000 + 10 * k + i); });
	const std::string dark = writeRaw("cal-dark.raw", std::vector<uint16_t>(w * h, 10));
	const std::string flat = writeRaw("cal-flat.raw", std::vector<uint16_t>(w * h, 3000));
	const std::string mask = writeRaw("cal-mask.raw", std::vector<uint8_t>(w * h, 0));
	// 32 · 32 · 2 = 2048 bytes, while a uint16 file for the 16 × 16 frames has 512. The mask below
	// has 17 · 16 = 272 bytes in place of 256.
	const std::string otherFlat = writeRaw("cal-flat-32.raw", std::vector<uint16_t>(32 * 32, 3000));
	const std::string otherMask = writeRaw("cal-mask-17.raw", std::vector<uint8_t>(17 * h, 0));
	const std::string folder = rawPath("cal-folder");
	std::filesystem::create_directories(folder);
	const std::string fifo = rawPath("cal-fifo");
	// Opening a FIFO to read blocks until a writer comes, so the kind of file has to be found out
	// without opening it, or the test would hang.
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	const std::string socket = rawPath("cal-socket");
	const int listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// sun_path is a short fixed array. The strict comparison leaves room for the ending zero,
	// which the zero-initialised address supplies.
	ASSERT_LT(socket.size(), sizeof(address.sun_path));
	std::copy(socket.begin(), socket.end(), address.sun_path);
	// Binding is what creates the socket file at the path; nothing ever has to connect to it.
	ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
	// 1 GiB of nothing: a hole on disk.
	const std::string sparse = rawPath("cal-sparse.raw");
	std::ofstream(sparse).close();
	// 1 << 30 is the 1073741824 bytes that the expected message names. The size alone has to rule
	// the file out, without its content being read.
	std::filesystem::resize_file(sparse, uintmax_t(1) << 30);
	const std::string missing = rawPath("cal-missing.raw");

	// Paths that are not taken as they are configured.
	const struct
	{
		std::string key;
		std::string path;
		std::string reason;
	} notTaken[] = {
		{"flatFieldPath", missing, "no such file"},
		{"darkFieldPath", missing, "no such file"},
		{"deadPixelMaskPath", missing, "no such file"},
		{"flatFieldPath", "/dev/zero", "it is not a regular file"},
		{"flatFieldPath", fifo, "it is not a regular file"},
		{"darkFieldPath", socket, "it is not a regular file"},
		{"deadPixelMaskPath", folder, "it is a folder"},
	};
	for (const auto& c : notTaken)
	{
		SCOPED_TRACE(c.key + " " + c.path);
		ProjectionPreProcessingAlgorithm a(*set);
		// Has to exist before configure, because these paths are turned down there and not in
		// compute.
		LogRecorder log;
		configure(a, {{c.key, c.path}});
		EXPECT_TRUE(log.contains(4, CT::PreProcessing::kLogCategory, "\"" + c.key + "\" file " + c.path + " is not taken: " + c.reason));
		Properties kept;
		a.configuration(&kept);
		// The "?" would remain if the key were not written at all; the empty path is what the new
		// algorithm started with.
		std::string path = "?";
		kept.param(c.key, path);
		EXPECT_EQ(path, "") << "the path before stays";
	}

	// Files that are taken but do not fit the frames, or make no correction: refused before the run writes.
	const struct
	{
		// The settings are all taken by configure, as the paths name regular files. The key is the
		// setting to be blamed, which for a lone calibration image is the one that is not given.
		std::vector<std::pair<std::string, std::string>> settings;
		std::string key;
		std::string reason;
	} refused[] = {
		{{{"flatFieldPath", flat}}, "darkFieldPath", "needs both the dark-field and the flat-field image"},
		{{{"darkFieldPath", dark}}, "flatFieldPath", "needs both the dark-field and the flat-field image"},
		{{{"flatFieldPath", otherFlat}, {"darkFieldPath", dark}}, "flatFieldPath", "holds 2048 bytes, which fit no 16 x 16 frame"},
		{{{"flatFieldPath", sparse}, {"darkFieldPath", dark}}, "flatFieldPath", "holds 1073741824 bytes"},
		{{{"flatFieldPath", flat}, {"darkFieldPath", dark}, {"deadPixelMaskPath", otherMask}}, "deadPixelMaskPath", "one byte per pixel"},
		{{{"flatFieldPath", flat}, {"darkFieldPath", dark}, {"deadPixelMaskPath", flat}}, "deadPixelMaskPath", "one byte per pixel"},
	};
	for (const auto& c : refused)
	{
		SCOPED_TRACE(c.reason);
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, c.settings);
		// Asked before compute, so a host can point at the setting without a run. compute then has
		// to refuse for the same key and hand out nothing.
		const std::optional<AlgorithmInputChecks::Misfit> misfit = a.settingMisfit();
		ASSERT_TRUE(misfit);
		EXPECT_EQ(misfit->key, c.key);
		EXPECT_NE(misfit->reason.find(c.reason), std::string::npos) << misfit->reason;
		LogRecorder log;
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(4, CT::PreProcessing::kLogCategory, "\"" + c.key + "\" cannot be used"));
		EXPECT_TRUE(takeSet(a) == nullptr);
		// 1000 + 10 + 3, the value the set was filled with.
		EXPECT_EQ(stored(*set->get(1), 3), 1013.0);
	}

	// A file that goes away after it was taken fails the run as well.
	const std::string gone = writeRaw("cal-gone.raw", std::vector<uint16_t>(w * h, 10));
	ProjectionPreProcessingAlgorithm a(*set);
	configure(a, {{"flatFieldPath", flat}, {"darkFieldPath", gone}});
	// The file passed the check in configure, so compute has to notice by itself that it is gone.
	std::remove(gone.c_str());
	a.compute();
	EXPECT_EQ(a.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(takeSet(a) == nullptr);

	// What users rightly give runs: both images and a mask of the frames' size.
	ProjectionPreProcessingAlgorithm fits(*set);
	configure(fits, {{"flatFieldPath", flat}, {"darkFieldPath", dark}, {"deadPixelMaskPath", mask}});
	// The counterpart to the refusals: the check must not turn down settings that fit.
	EXPECT_FALSE(fits.settingMisfit());
	fits.compute();
	EXPECT_EQ(fits.status(), Algorithm::Success);
	EXPECT_NE(fits.flatFieldImage(), nullptr);
	EXPECT_NE(fits.deadPixelMask(), nullptr);
	EXPECT_TRUE(takeSet(fits) != nullptr);

	::close(listening);
	// Removes the FIFO and the socket too: mkfifo and bind fail on a path that exists, so
	// leftovers would break a later run that uses the same names.
	for (const std::string& file : {dark, flat, mask, otherFlat, otherMask, fifo, socket, sparse})
		std::remove(file.c_str());
	std::filesystem::remove(folder);
}

// Frames the scan marks as line integrals ("i0" 0) that are not log-converted keep their values: turning,
// cropping or copying them bounds nothing at the air value, and a pixel a frame mask leaves out takes 0.
// Intensities still take the value bounds.
TEST(ProjectionPreProcessingAlgorithm, LineIntegralsKeepTheirValuesThroughATurnOrCropOnlyRun)
{
	const int w = 16, h = 12, n = 3;
	// Line integrals from 0 to 2.67, most of them above the float air value 1.
	auto p = [&](int k, size_t i) { return 2.67 * double((i * 7 + size_t(k) * 11) % size_t(w * h)) / double(w * h - 1); };
	// Builds float cone-beam data whose i0 decides how the same numbers are read: 0 marks line
	// integrals, 1 marks intensities. The metadata is set after makeConeBeamData has turned the
	// set into cone-beam data.
	auto lineIntegrals = [&](double i0) {
		auto set = xray(w, h, n, p, PixelType::Float);
		CT::Utils::makeConeBeamData(*set);
		ConeBeamMetadata::get(*set).setI0(i0);
		return set;
	};
	// The plain references: frame k of the input read at the output pixel (x, y).
	using Lookup = std::function<size_t(int x, int y)>;
	// Each case pairs its options with the expected output size and a map from an output pixel to
	// the input index. With the crop 1 2 3 0 (left, right, top, bottom) the output is 13 × 9, and
	// its pixel (0, 0) reads column 1 of row 3, index 49.
	const struct
	{
		const char* name;
		std::vector<std::pair<std::string, std::string>> options;
		int outW, outH;
		Lookup input;
	} cases[] = {
		{"unchanged", {}, w, h, [&](int x, int y) { return size_t(y * w + x); }},
		{"normalize on", {{"normalize", "1"}}, w, h, [&](int x, int y) { return size_t(y * w + x); }},
		{"cropped", {{"loadCropping", "1 2 3 0"}}, w - 3, h - 3, [&](int x, int y) { return size_t((y + 3) * w + x + 1); }},
		// A quarter turn counter-clockwise: the top-right corner becomes the top-left one.
		{"turned", {{"loadRotateLeft", "1"}}, h, w, [&](int x, int y) { return size_t(x * w + (w - 1 - y)); }},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto set = lineIntegrals(0.0);
		ProjectionPreProcessingAlgorithm a(*set);
		auto settings = c.options;
		// The gain correction is switched off together with the log conversion, so that nothing
		// but the load options and the normalization could change a value.
		for (const auto& flag : {std::pair<std::string, std::string>{"performLogConversion", "0"}, {"performGainCorrection", "0"}})
			settings.push_back(flag);
		// Switches normalization off except in the case that turns it on, which shows that it
		// leaves line integrals alone as well.
		if (c.options.empty() || c.options.front().first != "normalize")
			settings.push_back({"normalize", "0"});
		configure(a, settings);
		LogRecorder log;
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		EXPECT_TRUE(log.contains(2, CT::PreProcessing::kLogCategory, "hold line integrals"));
		auto out = takeSet(a);
		ASSERT_NE(out, nullptr);
		// The output has to stay marked as line integrals, or a later step would take the values
		// for intensities.
		EXPECT_EQ(ConeBeamMetadata::get(*out).i0(), 0.0);
		for (int k = 0; k < n; ++k)
		{
			// A turn swaps width and height, so the size is checked before pixels are indexed with
			// it.
			ASSERT_EQ(out->get(k)->descriptor().dimensions(), Eigen::Vector3i(c.outW, c.outH, 1));
			for (int y = 0; y < c.outH; ++y)
				for (int x = 0; x < c.outW; ++x)
					ASSERT_EQ(original(*out->get(k), size_t(y * c.outW + x)), float(p(k, c.input(x, y)))) << "frame " << k << " at " << x << ", " << y;
		}
	}

	// A pixel that a frame's mask leaves out is no attenuation: 0.
	{
		auto set = lineIntegrals(0.0);
		// Starts with every pixel kept; the single 0 written below excludes pixel (7, 5).
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(w, h, 1), uint8_t(1));
		const size_t excluded = 5 * w + 7;
		mask->maskImageTyped()->pointer()[excluded] = 0;
		// Attached to frame 1 alone, which is why both checks below read that frame. The neighbour
		// of the excluded pixel shows that the mask reaches no further.
		set->setMask(mask, 1);
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, {{"performLogConversion", "0"}, {"normalize", "0"}});
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		auto out = takeSet(a);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(original(*out->get(1), excluded), 0.0);
		EXPECT_EQ(original(*out->get(1), excluded + 1), float(p(1, excluded + 1)));
	}

	// In place, the frames keep their values as well.
	{
		auto set = lineIntegrals(0.0);
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, {{"inPlace", "1"}, {"performLogConversion", "0"}, {"normalize", "0"}});
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		// In-place work hands out no set, so takeSet does not fetch the CPU copy here and the test
		// asks for it directly.
		set->get(2)->mem();
		for (size_t i = 0; i < size_t(w * h); ++i)
			ASSERT_EQ(original(*set->get(2), i), float(p(2, i))) << i;
	}

	// Detector intensities (an air value of 1) take the value bounds as before: what lies above the air
	// value reads the air value.
	{
		// The same numbers with i0 = 1. The default air value of float frames is 1, so the 2.67 at
		// the top of the range has to come out as 1.
		auto set = lineIntegrals(1.0);
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, {{"performLogConversion", "0"}, {"normalize", "0"}});
		a.compute();
		ASSERT_EQ(a.status(), Algorithm::Success);
		auto out = takeSet(a);
		ASSERT_NE(out, nullptr);
		for (size_t i = 0; i < size_t(w * h); ++i)
			ASSERT_NEAR(original(*out->get(0), i), std::min(p(0, i), 1.0), 1e-6) << i;
	}

	// A flat-field correction of line integrals is refused, naming it.
	const std::string dark = writeRaw("li-dark.raw", std::vector<float>(w * h, 0.0f));
	const std::string flat = writeRaw("li-flat.raw", std::vector<float>(w * h, 1.0f));
	auto set = lineIntegrals(0.0);
	ProjectionPreProcessingAlgorithm a(*set);
	configure(a, {{"performLogConversion", "0"}, {"flatFieldPath", flat}, {"darkFieldPath", dark}});
	const std::optional<AlgorithmInputChecks::Misfit> misfit = a.settingMisfit();
	ASSERT_TRUE(misfit);
	EXPECT_EQ(misfit->key, "flatFieldPath");
	EXPECT_NE(misfit->reason.find("line integrals"), std::string::npos);
	a.compute();
	EXPECT_EQ(a.status(), Algorithm::InvalidInput);
	std::remove(dark.c_str());
	std::remove(flat.c_str());
}

TEST(ProjectionPreProcessingAlgorithm, FailuresGiveAStatusAndNoOutput)
{
	auto set = xray(6, 4, 2, [](int, size_t i) { return double(100 + i); });
	// A case lists the settings, the status and message of the run, and the key that settingMisfit
	// has to name beforehand.
	struct Case
	{
		std::vector<std::pair<std::string, std::string>> settings;
		int status;
		std::string message;
		std::string key; // the setting a host is told of before it computes
	};
	// The frames are 6 × 4. Cropping 3 + 3 columns leaves none; 2 + 3 leaves one, which would do
	// by itself but is too narrow for a 2 × 2 block.
	const std::vector<Case> cases = {
		{{{"loadCropping", "-1 0 0 0"}}, Algorithm::InvalidInput, "must not be negative", "loadCropping"},
		{{{"loadCropping", "3 3 0 0"}}, Algorithm::InvalidInput, "leave no pixel", "loadCropping"},
		{{{"loadCropping", "2 3 0 0"}, {"loadDownsample", "1"}}, Algorithm::InvalidInput, "leave no pixel", "loadCropping"},
		{{{"inPlace", "1"}}, Algorithm::InvalidInput, "needs cone-beam data", "inPlace"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.message);
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, c.settings);
		const std::optional<AlgorithmInputChecks::Misfit> misfit = a.settingMisfit();
		ASSERT_TRUE(misfit);
		EXPECT_EQ(misfit->key, c.key);
		LogRecorder log;
		a.compute();
		EXPECT_EQ(a.status(), c.status);
		EXPECT_TRUE(log.contains(c.message));
		EXPECT_TRUE(takeSet(a) == nullptr);
		EXPECT_EQ(stored(*set->get(1), 3), 103.0);
	}

	// Crops that leave a pixel, or a whole 2 × 2 block to downsample, fit.
	for (const auto& [crop, downsample] : {std::pair{"3 2 0 0", "0"}, std::pair{"0 0 1 1", "1"}})
	{
		ProjectionPreProcessingAlgorithm a(*set);
		configure(a, {{"loadCropping", crop}, {"loadDownsample", downsample}});
		EXPECT_FALSE(a.settingMisfit()) << crop;
	}

	// An empty intensity range (the air value on the minimum) is refused as it is given, before any run:
	// the values before stay.
	ProjectionPreProcessingAlgorithm a(*set);
	LogRecorder log;
	// This one is caught in configure, unlike the cases above, so no run is needed to see it.
	configure(a, {{"normalize", "0"}, {"minVal", "5"}, {"airVal", "5"}});
	EXPECT_TRUE(log.contains("The air value must be a positive number other than the minimum value"));
	Properties kept;
	a.configuration(&kept);
	// Starts at the refused value, so the check fails unless configuration writes a different one
	// over it.
	double air = 5.0;
	EXPECT_TRUE(kept.param("airVal", air));
	EXPECT_NE(air, 5.0);
}

// Crops of one axis that add up beyond the largest int fit no frame whatever its size: they are refused as
// they are configured (no int overflow on the way), and the crop before stays.
TEST(ProjectionPreProcessingAlgorithm, CropsBeyondTheLargestIntAreRefusedAsConfigured)
{
	auto set = xray(6, 4, 2, [](int, size_t i) { return double(100 + i); });
	// The pairs cover left with right and top with bottom. In the last two the sum is 2^31, one
	// more than an int can hold.
	for (const char* crop : {"2147483647 2147483647 0 0", "0 0 2147483647 1", "1 2147483647 0 0"})
	{
		SCOPED_TRACE(crop);
		ProjectionPreProcessingAlgorithm a(*set);
		// A valid crop first, so that "stays" can be told from a reset to zero.
		configure(a, {{"loadCropping", "1 0 0 1"}});
		LogRecorder log;
		configure(a, {{"loadCropping", crop}});
		EXPECT_TRUE(log.contains("leave no pixel of any frame; the cropping stays 1 0 0 1"));
		EXPECT_EQ(a.cropping(), Eigen::Vector4i(1, 0, 0, 1));
	}
	// The largest sum that is an int is taken as given and refused by the frames when they are processed.
	ProjectionPreProcessingAlgorithm a(*set);
	// 2147483646 + 1 is exactly the largest int, the boundary between being refused here and being
	// left to the check against the frames.
	configure(a, {{"loadCropping", "2147483646 1 0 0"}});
	EXPECT_EQ(a.cropping(), Eigen::Vector4i(2147483646, 1, 0, 0));
}

TEST(ProjectionPreProcessingAlgorithm, LoadOptionsCropDownsampleRotateAndFlipTheSelectedFrames)
{
	// Within the 16-bit range also on 512² frames (a value beyond it would not convert to the frame's type).
	auto value = [](int k, size_t i) { return double(1000 + (7 * i + 13 * size_t(k)) % 60000); };
	// The frames as the corrections leave them, without load options.
	auto run = [&](int w, int h, const std::vector<std::pair<std::string, std::string>>& options, const std::vector<int>& selection = {}) {
		// The options are appended to a switched-off log conversion, so two runs differ in nothing
		// but their load options. An empty selection leaves the set's own one in place.
		auto set = xray(w, h, 2, value);
		if (!selection.empty())
			set->setSelection(Selection(selection));
		ProjectionPreProcessingAlgorithm a(*set);
		auto all = options;
		all.push_back({"performLogConversion", "0"});
		configure(a, all);
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::Success);
		return takeSet(a);
	};
	// Compares sizes first, since a turned frame has the same number of elements and could
	// otherwise be compared pixel by pixel in the wrong layout. Values must be equal exactly.
	auto framesMatch = [](const MemImage& got, const MemImage& expected) {
		if (got.descriptor().dimensions() != expected.descriptor().dimensions())
			return false;
		for (size_t i = 0; i < got.size(); ++i)
			if (got.valueDouble(i) != expected.valueDouble(i))
				return false;
		return true;
	};

	// Cropping (10, 20, 0, 0) of 512 × 512 frames: 482 × 512 from column 10.
	{
		auto plain = run(512, 512, {});
		auto cropped = run(512, 512, {{"loadCropping", "10 20 0 0"}});
		ASSERT_TRUE(plain && cropped);
		const MemImage& got = *cropped->get(1)->mem();
		// 512 − 10 − 20 = 482 columns, with all rows kept.
		ASSERT_EQ(got.descriptor().dimensions(), Eigen::Vector3i(482, 512, 1));
		const MemImage& full = *plain->get(1)->mem();
		// The first, an inner and the last row and column; x = 481 reads column 491, the last one
		// before the 20 cropped on the right.
		for (int y : {0, 255, 511})
			for (int x : {0, 100, 481})
				EXPECT_EQ(got.valueDouble(got.descriptor().index(x, y)), full.valueDouble(full.descriptor().index(x + 10, y)));
	}

	auto plain = run(6, 4, {});
	ASSERT_NE(plain, nullptr);
	// Refers to memory of plain, which therefore has to live until the cases are done. Being an
	// output of the same corrections, it leaves the load options as the only difference.
	const MemImage& reference = *plain->get(0)->mem();
	struct Case
	{
		std::vector<std::pair<std::string, std::string>> options;
		std::unique_ptr<MemImage> expected;
	};
	// Filled with push_back because a Case owns a unique_ptr and cannot be copied out of an
	// initializer list.
	std::vector<Case> cases;
	// Left is a turn by 270 and right by 90; with both switched on, left is the one that counts.
	cases.push_back({{{"loadRotateLeft", "1"}, {"loadRotateRight", "1"}}, ImageProcessing::createRotated(reference, 2, 270)});
	cases.push_back({{{"loadRotateRight", "1"}}, ImageProcessing::createRotated(reference, 2, 90)});
	// The last argument is the axis of the flip: 0 for horizontal and 1 for vertical.
	cases.push_back({{{"loadRotateRight", "1"}, {"loadFlipHorizontal", "1"}}, ImageProcessing::createRotated(reference, 2, 90, 0)});
	cases.push_back({{{"loadRotateLeft", "1"}, {"loadFlipVertical", "1"}}, ImageProcessing::createRotated(reference, 2, 270, 1)});
	cases.push_back({{{"loadDownsample", "1"}}, ImageProcessing::createDownsampled(reference, {2, 2, 1}, false, 1)});
	// computeFlipped works in place, so it gets a clone and the reference stays usable for the
	// other cases.
	auto flipped = reference.clone();
	ImageProcessing::computeFlipped(*flipped, 1);
	cases.push_back({{{"loadFlipVertical", "1"}}, std::move(flipped)});
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.options.front().first);
		auto out = run(6, 4, c.options);
		ASSERT_NE(out, nullptr);
		EXPECT_TRUE(framesMatch(*out->get(0)->mem(), *c.expected));
	}
	const std::unique_ptr<SharedImageSet> halved = run(6, 4, {{"loadDownsample", "1"}});
	// Looks at frame 1, as the cases above compare frame 0 alone.
	EXPECT_EQ(halved->get(1)->descriptor().dimensions(), Eigen::Vector3i(3, 2, 1));

	// Only the selected frame changes; the other holds the input's values.
	auto selected = run(6, 4, {{"loadRotateRight", "1"}}, {1});
	ASSERT_NE(selected, nullptr);
	EXPECT_EQ(selected->get(0)->descriptor().dimensions(), Eigen::Vector3i(6, 4, 1));
	EXPECT_EQ(selected->get(1)->descriptor().dimensions(), Eigen::Vector3i(4, 6, 1));
	// Compared with the raw input and not with the corrected reference: an unselected frame passes
	// without corrections too.
	for (size_t i = 0; i < 24; ++i)
		EXPECT_EQ(stored(*selected->get(0), i), value(0, i));
}
