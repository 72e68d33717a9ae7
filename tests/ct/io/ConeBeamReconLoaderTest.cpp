#include "ct/io/ConeBeamReconLoaderExtra.h"

#include "ct/Legacy/ProjectionPreProcessing.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/io/ReconLoaderTestUtils.h"

#include "host/core/Log.h"
#include "host/lib/OwningDataList.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <limits>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ReconLoaderTest;

namespace
{
	/// "ReconLoader"/"loadSkip" 3 and a 512³ grid of edge 256.
	Properties skipThreeParameters()
	{
		Properties p("Properties");
		p.subProperties("ReconLoader", true)->setParam("loadSkip", 3);
		Properties* recon = p.subProperties("Recon3DPars", true);
		recon->setParam("reconSize", 256.0);
		recon->setParam("resRecon", 512);
		return p;
	}

	/// Runs the catalogue's loader on the folder.
	std::unique_ptr<ConeBeamReconLoaderExtra> loadFolder(const std::string& folder, bool preProcessing = true)
	{
		auto loader = std::make_unique<ConeBeamReconLoaderExtra>();
		loader->setPreProcessingEnabled(preProcessing);
		loader->setLocation(folder);
		loader->compute();
		return loader;
	}
}

TEST(ConeBeamReconLoader, LoadsEverySkippedFrameWithGridFilenameAndFrameNumberTimestamps)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(10, 1480, 60);
	acquisition.writeParameters(skipThreeParameters());

	LogRecorder log;
	auto loader = loadFolder(acquisition.folder(), false);
	EXPECT_EQ(loader->status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(2, "CT.ConeBeamReconLoader", "Found local parameter file."));
	EXPECT_TRUE(log.contains("Using frame numbers as timestamps"));
	ASSERT_EQ(loader->data().size(), 1u);
	const SharedImageSet& set = *loader->data().front();
	ASSERT_EQ(set.size(), 4);
	const int files[] = {0, 3, 6, 9};
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_EQ(values(set, i), fileValues(1480, 60, files[i])) << "frame " << i;
		EXPECT_EQ(set.timestamp(i), files[i]);
	}
	std::string filename;
	EXPECT_TRUE(set.properties().param("filename", filename));
	EXPECT_EQ(filename, acquisition.folder());

	const ImageDescriptor& grid = loader->volDesc();
	EXPECT_EQ(grid.pixelType, PixelType::HFloat);
	EXPECT_EQ(grid.dimensions(), Eigen::Vector3i(512, 512, 512));
	EXPECT_EQ(grid.spacing, Eigen::Vector3d::Constant(0.5));

	// A set handed out belongs to the caller; a second take is empty.
	OwningDataList out = loader->takeOutput();
	EXPECT_EQ(out.size(), 1);
	EXPECT_TRUE(loader->takeOutput().empty());
}

// Frames are corrected on the worker pool while the next ones are read: the result must be the same
// pre-processing run once on every loaded frame.
TEST(ConeBeamReconLoader, PreProcessesEachLoadedFrameExactlyOnce)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(10, 1480, 60);
	Properties parameters = skipThreeParameters();
	parameters.subProperties("ReconLoader")->setParam("loadFlipHorizontal", true);
	acquisition.writeParameters(parameters);

	auto loader = loadFolder(acquisition.folder());
	ASSERT_EQ(loader->status(), Algorithm::Success);
	const SharedImageSet& set = *loader->data().front();
	auto reference = plainlyPreProcessed(1480, 60, {0, 3, 6, 9}, parameters.subProperties("ReconLoader"));
	ASSERT_EQ(set.size(), reference->size());
	for (int i = 0; i < set.size(); ++i)
	{
		EXPECT_EQ(values(set, i), values(*reference, i)) << "frame " << i;
		EXPECT_NE(values(set, i), fileValues(1480, 60, 3 * i)) << "frame " << i << " was not corrected";
	}
}

TEST(ConeBeamReconLoader, OptionsAreStoredAppliedAndWritten)
{
	struct Case
	{
		int rotate, flip;
		int expectedRotation, expectedFlip;
		bool warns;
	};
	// Rotation codes as the pre-processing reports them: a half turn with a horizontal flip leaves only
	// the vertical flip.
	const Case cases[] = {{1, 2, 1, 2, true}, {3, 1, 0, 2, false}, {2, 0, 2, 0, false}, {3, 0, 3, 0, false}};
	for (const Case& c : cases)
	{
		AcquisitionFolder acquisition; // no frames: the options still reach the pre-processing
		LogRecorder log;
		ConeBeamReconLoaderExtra loader;
		Properties options;
		options.setParam("rotate", c.rotate);
		options.setParam("flip", c.flip);
		loader.configure(&options);
		EXPECT_EQ(log.contains(3, "ConeBeamReconLoader", "This kind of configuration of the algorithm is known to fail: rotate = " +
																std::to_string(c.rotate) + ", flip = " + std::to_string(c.flip)),
				  c.warns);
		loader.setFolder(acquisition.folder());
		loader.load();
		ASSERT_NE(loader.preProcessing(), nullptr);
		bool values = false, down = false;
		int rotation = -1, flip = -1;
		loader.preProcessing()->options(values, down, rotation, flip);
		EXPECT_EQ(rotation, c.expectedRotation) << c.rotate << "/" << c.flip;
		EXPECT_EQ(flip, c.expectedFlip) << c.rotate << "/" << c.flip;
	}
}

TEST(ConeBeamReconLoader, OptionKeysAllZeroLeaveThePreProcessingSettings)
{
	AcquisitionFolder acquisition;
	Properties parameters;
	parameters.subProperties("ReconLoader", true)->setParam("loadFlipHorizontal", true);
	parameters.subProperties("ReconLoader")->setParam("loadOrigVal", true);
	for (const char* key : {"rotate", "flip", "frameSkip", "bits"})
		parameters.setParam(key, 0);
	parameters.setParam("originalValues", false);
	parameters.setParam("downsampling", false);
	ConeBeamReconLoaderExtra loader;
	loader.configure(&parameters);
	loader.setFolder(acquisition.folder());
	loader.load();
	bool values = false, down = true;
	int rotation = -1, flip = -1;
	loader.preProcessing()->options(values, down, rotation, flip);
	EXPECT_TRUE(values);
	EXPECT_FALSE(down);
	EXPECT_EQ(rotation, 0);
	EXPECT_EQ(flip, 1);
}

TEST(ConeBeamReconLoader, ConfigurationWritesTheSixOptionKeysWithTypesAndAttributes)
{
	ConeBeamReconLoaderExtra loader;
	loader.setOptions(true, false, 2, 1, 0, 12, Eigen::Vector4i::Zero());
	Properties p;
	loader.configuration(&p);
	struct Key
	{
		const char* key;
		int type;
		const char* attributes;
		std::string value;
	};
	const Key keys[] = {
		{"originalValues", 2, "label: 'detector values', useroption: r", "1"},
		{"downsampling", 2, "useroption: r", "0"},
		{"frameSkip", 3, "label: 'skip frames', useroption: r, min: 0, max: 999", "2"},
		{"rotate", 8, "values:'none, 90° left, 90° right, 180°', useroption: r", "1"},
		{"flip", 8, "values:'none, horizontal, vertical', useroption: r", "0"},
		{"bits", 3, "label: 'number of bits', useroption: r, min: 0, max: 16", "12"},
	};
	Properties expectedAttributes;
	for (const Key& k : keys)
	{
		std::string value;
		ASSERT_TRUE(p.param(k.key, value)) << k.key;
		EXPECT_EQ(value, k.value) << k.key << " (frame skip and bits are the ones given, which the next load takes)";
		EXPECT_EQ(p.paramType(k.key), k.type) << k.key;
		expectedAttributes.setParam(k.key, 0);
		expectedAttributes.setParamAttributes(k.key, k.attributes);
		EXPECT_EQ(p.paramAttributes(k.key), expectedAttributes.paramAttributes(k.key)) << k.key;
	}
}

TEST(ConeBeamReconLoader, PassesAboutAHundredUpdatesPerTaskToTheHost)
{
	ConeBeamReconLoaderExtra loader;
	ProjectionFileTest::RecordingProgress host;
	loader.setProgress(&host);
	{
		Progress::Task task(&loader, 1000, "Loading...");
		for (int step = 1; step <= 1000; ++step)
			task.setCurrentStep(step);
	}
	std::vector<int> expected;
	for (int step = 10; step <= 1000; step += 10)
		expected.push_back(step);
	EXPECT_EQ(host.currentSteps, expected);
}

TEST(ConeBeamReconLoader, UsesTheCalibrationFolderNamedRelativeToTheAcquisition)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(4, 1480, 60);
	const std::string calibration = acquisition.inFolder("calibration");
	writeGainMaps(calibration, 1480 * 60);
	ProjectionFileTest::writeFile(calibration + "/offsetMean.raw", floatBytes(std::vector<float>(1480 * 60, 10.f)));

	for (const bool present : {true, false})
	{
		Properties parameters;
		parameters.subProperties("Calibration", true)->setParam("path", std::string(present ? "calibration" : "missing"));
		parameters.subProperties("Calibration")->setParam("maps", 2);
		acquisition.writeParameters(parameters);
		LogRecorder log;
		auto loader = loadFolder(acquisition.folder());
		EXPECT_EQ(loader->status(), Algorithm::Success);
		ASSERT_EQ(loader->data().size(), 1u);
		EXPECT_EQ(loader->data().front()->size(), 4);
		EXPECT_EQ(log.contains(2, "CT.ConeBeamReconLoader", "Using 2 gain maps"), present);
		EXPECT_EQ(loader->preProcessing()->gainMaps().size(), present ? 2u : 0u);
		if (present)
		{
			std::string path;
			ASSERT_TRUE(loader->properties()->subProperties("Calibration")->param("path", path));
			EXPECT_EQ(std::filesystem::path(path), std::filesystem::path(calibration));
		}
	}
}

// Only the first dataset receives frames; a second "Series" block is announced and removed.
TEST(ConeBeamReconLoader, LoadsOnlyTheFirstOfSeveralSeries)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(3, 1480, 60);
	Properties parameters;
	Properties* data = parameters.subProperties("Data", true);
	data->addSubProperties("Series");
	data->addSubProperties("Series");
	acquisition.writeParameters(parameters);
	LogRecorder log;
	auto loader = loadFolder(acquisition.folder());
	EXPECT_EQ(loader->status(), Algorithm::Success);
	ASSERT_EQ(loader->data().size(), 1u);
	EXPECT_EQ(loader->data().front()->size(), 3);
	EXPECT_TRUE(log.contains(3, "CT.ConeBeamReconLoader", "ConeBeamData with multiple datasets detected which is currently not supported."));
}

TEST(ConeBeamReconLoader, DamagedParameterFileFallsBackToDefaults)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(3, 1480, 60);
	acquisition.writeParameters(skipThreeParameters());
	const std::string whole = ProjectionFileTest::readFile(acquisition.inFolder("parameters.xml"));
	std::string flipped = whole;
	flipped[flipped.find('<')] = '>';
	for (const std::string& damaged : {whole.substr(0, whole.size() / 2), flipped})
	{
		ProjectionFileTest::writeFile(acquisition.inFolder("parameters.xml"), damaged);
		LogRecorder log;
		auto loader = loadFolder(acquisition.folder(), false);
		EXPECT_TRUE(log.contains(4, "CT.ConeBeamReconLoader", "Caught exception loading properties XML file"));
		EXPECT_EQ(loader->status(), Algorithm::Success);
		ASSERT_EQ(loader->data().size(), 1u);
		EXPECT_EQ(loader->data().front()->size(), 3) << "no frame skip";
		EXPECT_EQ(loader->volDesc().dimensions().prod(), 0);
	}
}

TEST(ConeBeamReconLoader, EmptyFolderLoadsNothing)
{
	AcquisitionFolder acquisition;
	auto loader = loadFolder(acquisition.folder());
	EXPECT_EQ(loader->status(), Algorithm::Running);
	EXPECT_TRUE(loader->data().empty());
}

TEST(ConeBeamReconLoader, SeriesFolderIsTakenInTheAcquisitionFolder)
{
	AcquisitionFolder acquisition;
	std::filesystem::create_directories(acquisition.inFolder("sub"));
	ProjectionFileTest::writeFile(acquisition.inFolder("sub/frame_000.raw"), ProjectionFileTest::rawFrame(1480, 60, 5));
	Properties parameters;
	parameters.subProperties("Data", true)->addSubProperties("Series")->setParam("folder", std::string("sub"));
	acquisition.writeParameters(parameters);
	auto loader = loadFolder(acquisition.folder(), false);
	ASSERT_EQ(loader->status(), Algorithm::Success);
	const SharedImageSet& set = *loader->data().front();
	ASSERT_EQ(set.size(), 1);
	EXPECT_EQ(values(set, 0), fileValues(1480, 60, 5));
	EXPECT_EQ(std::filesystem::path(ConeBeamMetadata::get(set).p_folder.value()), std::filesystem::path(acquisition.inFolder("sub")));
}

// A "shared_memory" source takes its frame count from the parameter file and reads no frame file; nothing
// supplies such frames, so the dataset stays empty and is removed. An absurd count is refused.
TEST(ConeBeamReconLoader, SharedMemorySourceReadsNoFrameFiles)
{
	for (const int count : {3, 1 << 30})
	{
		AcquisitionFolder acquisition;
		acquisition.writeFrames(2, 1480, 60);
		Properties parameters;
		Properties* series = parameters.subProperties("Data", true)->addSubProperties("Series");
		series->setParam("source", std::string("shared_memory"));
		series->subProperties("Recon3DPars", true)->setParam("numProj", count);
		acquisition.writeParameters(parameters);
		LogRecorder log;
		auto loader = loadFolder(acquisition.folder());
		EXPECT_EQ(loader->projNum(), count);
		EXPECT_EQ(loader->status(), Algorithm::Running) << count;
		EXPECT_TRUE(loader->data().empty()) << count;
		EXPECT_EQ(log.contains(3, "CT.ConeBeamReconLoader", "Ignoring \"numProj\""), count > 3);
	}
}

TEST(ConeBeamReconLoader, CancelStopsTheLoadWithoutOutput)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(10, 1480, 60);
	ProjectionFileTest::RecordingProgress host(3);
	ConeBeamReconLoaderExtra loader;
	loader.setProgress(&host);
	loader.setLocation(acquisition.folder());
	loader.compute();
	EXPECT_EQ(loader.status(), Algorithm::Cancelled);
	EXPECT_TRUE(loader.takeOutput().empty());
	EXPECT_LT(host.currentSteps.back(), 10) << "reading stopped early";
	// The frames read before the Cancel are not pre-processed on the way out: they are dropped anyway, and on
	// a long acquisition the conversion of every frame read would keep the Cancel waiting.
	EXPECT_EQ(std::count(host.texts.begin(), host.texts.end(), "Projection are being preprocessed..."), 0);
}

// A "loadSkip" below 1 names no step through the frames: it is refused with a warning and every frame is
// loaded, never a division by a step of 0 or a negative frame skip.
TEST(ConeBeamReconLoader, LoadSkipBelowOneIsRefused)
{
	for (const int loadSkip : {0, -4})
	{
		AcquisitionFolder acquisition;
		acquisition.writeFrames(3, 1480, 60);
		Properties parameters("Properties");
		parameters.subProperties("ReconLoader", true)->setParam("loadSkip", loadSkip);
		acquisition.writeParameters(parameters);
		LogRecorder log;
		auto loader = loadFolder(acquisition.folder());
		EXPECT_EQ(loader->status(), Algorithm::Success) << loadSkip;
		ASSERT_EQ(loader->data().size(), 1u) << loadSkip;
		EXPECT_EQ(loader->data().front()->size(), 3) << loadSkip;
		bool detectorValues = false, downsampling = false;
		int frameSkip = -1, rotate = 0, flip = 0, bits = 0;
		loader->options(detectorValues, downsampling, frameSkip, rotate, flip, bits);
		EXPECT_EQ(frameSkip, 0) << loadSkip;
		EXPECT_TRUE(log.contains(3, "CT.ConeBeamReconLoader", "Ignoring \"loadSkip\"")) << loadSkip;
	}
}
// Frames the pre-processing could not convert stay raw next to converted ones, or all stay raw: such a
// load is not a success, but the frames are still handed out.
TEST(ConeBeamReconLoader, PreProcessingFailureIsNotReportedAsSuccess)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(3, 1480, 60);
	Properties parameters("Properties");
	// Cropping that leaves no pixel: no frame can be pre-processed.
	parameters.subProperties("ReconLoader", true)->setParam("loadCropping", Eigen::Vector4i(1000, 1000, 0, 0));
	acquisition.writeParameters(parameters);
	LogRecorder log;
	auto loader = loadFolder(acquisition.folder());
	EXPECT_NE(loader->status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(4, "CT.ConeBeamReconLoader", "pre-processing"));
	ASSERT_EQ(loader->data().size(), 1u);
	EXPECT_EQ(loader->data().front()->size(), 3);
}

// A second load with "Series" blocks builds new sets and a new pre-processing: the calibration must be
// handed to it again, or the frames of that load stay uncorrected.
TEST(ConeBeamReconLoader, SecondLoadOfSeriesIsCalibratedToo)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(2, 1480, 60);
	const std::string calibration = acquisition.inFolder("calibration");
	writeGainMaps(calibration, 1480 * 60);
	ProjectionFileTest::writeFile(calibration + "/offsetMean.raw", floatBytes(std::vector<float>(1480 * 60, 10.f)));
	Properties parameters;
	parameters.subProperties("Calibration", true)->setParam("path", std::string("calibration"));
	parameters.subProperties("Calibration")->setParam("maps", 2);
	parameters.subProperties("Data", true)->addSubProperties("Series");
	acquisition.writeParameters(parameters);

	ConeBeamReconLoaderExtra loader;
	loader.setLocation(acquisition.folder());
	loader.compute();
	ASSERT_EQ(loader.status(), Algorithm::Success);
	ASSERT_EQ(loader.preProcessing()->gainMaps().size(), 2u);
	const std::vector<double> first = values(*loader.data().front(), 1);
	loader.compute();
	ASSERT_EQ(loader.status(), Algorithm::Success);
	EXPECT_EQ(loader.preProcessing()->gainMaps().size(), 2u);
	ASSERT_EQ(loader.data().front()->size(), 2);
	EXPECT_EQ(values(*loader.data().front(), 1), first);
}

// An infinite "reconSize" gives no voxel spacing: the grid is not taken from it.
TEST(ConeBeamReconLoader, InfiniteReconSizeGivesNoGrid)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(1, 1480, 60);
	Properties parameters("Properties");
	Properties* recon = parameters.subProperties("Recon3DPars", true);
	recon->setParam("reconSize", HUGE_VAL);
	recon->setParam("resRecon", 64);
	acquisition.writeParameters(parameters);
	auto loader = loadFolder(acquisition.folder(), false);
	EXPECT_EQ(loader->status(), Algorithm::Success);
	EXPECT_EQ(loader->volDesc().dimensions().prod(), 0);
	EXPECT_TRUE(loader->volDesc().spacing.allFinite());
}

// Loading again gives the same frames once: the sets of the earlier load are replaced, never appended
// to, and the sets handed out belong to the caller, who may have deleted them (the later load must
// neither read nor pre-process them).
TEST(ConeBeamReconLoader, LoadingAgainGivesTheSameFramesOnce)
{
	for (const bool taken : {false, true})
	{
		AcquisitionFolder acquisition;
		acquisition.writeFrames(4, 1480, 60);
		acquisition.writeParameters(skipThreeParameters());
		ConeBeamReconLoaderExtra loader;
		loader.setLocation(acquisition.folder());
		loader.compute();
		ASSERT_EQ(loader.status(), Algorithm::Success);
		ASSERT_EQ(loader.data().front()->size(), 2);
		const std::vector<double> first = values(*loader.data().front(), 1);
		if (taken)
		{
			EXPECT_EQ(loader.takeOutput().size(), 1);
		}
		loader.compute();
		EXPECT_EQ(loader.status(), Algorithm::Success) << taken;
		ASSERT_EQ(loader.data().size(), 1u);
		ASSERT_EQ(loader.data().front()->size(), 2) << taken;
		EXPECT_EQ(values(*loader.data().front(), 1), first) << taken;
	}
}

// The frame skip counts frames between two loaded ones: the largest int leaves the first frame alone,
// without overflowing the step.
TEST(ConeBeamReconLoader, LargestFrameSkipLoadsTheFirstFrame)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(3, 1480, 60);
	Properties parameters("Properties");
	parameters.setParam("frameSkip", std::numeric_limits<int>::max());
	acquisition.writeParameters(parameters);
	auto loader = loadFolder(acquisition.folder());
	EXPECT_EQ(loader->status(), Algorithm::Success);
	ASSERT_EQ(loader->data().size(), 1u);
	EXPECT_EQ(loader->data().front()->size(), 1);
}

// A grid whose voxel count does not fit an int is not taken; a second "Recon3DPars" is then read safely.
TEST(ConeBeamReconLoader, HugeGridIsRefused)
{
	AcquisitionFolder acquisition;
	acquisition.writeFrames(1, 1480, 60);
	Properties parameters("Properties");
	Properties* data = parameters.subProperties("Data", true);
	for (int k = 0; k < 2; ++k)
	{
		Properties* recon = data->addSubProperties("Series")->subProperties("Recon3DPars", true);
		recon->setParam("reconSize", 256.0);
		recon->setParam("resRecon", k == 0 ? 1 << 20 : std::numeric_limits<int>::max());
	}
	acquisition.writeParameters(parameters);
	auto loader = loadFolder(acquisition.folder(), false);
	EXPECT_EQ(loader->status(), Algorithm::Success);
	EXPECT_EQ(int64_t(loader->volDesc().width) * loader->volDesc().height * loader->volDesc().slices, 0);
}
