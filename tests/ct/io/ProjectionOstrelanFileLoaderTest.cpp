/*
 * Checks the loader for native acquisition files end to end: a helper writes a file with known
 * pixels and matrices, a loader opens it, and the tests compare what comes out. Opening already
 * gives the frame count, maps, mask and configuration, while frames and matrices reach a target
 * set through load(), after setFrameTarget(). The argument of load() is the number of frames
 * skipped after each one taken, and the matrices follow the same stride. Valid-frame masks and
 * cancelling act on the frames alone.
 */
#include "ct/io/ProjectionOstrelanFileLoader.h"

#include "ct/data/ConeBeamDataUtils.h"
#include "ct/data/ConeBeamMetadata.h"
#include "tests/ct/io/ProjectionFileTestUtils.h"

#include "host/core/Properties.h"
#include "host/file/OstrelanFile.h"
#include "host/file/OstrelanFileGroup.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;
using namespace Ostrelan::CT;
using namespace ProjectionFileTest;

namespace
{
	// Builds a matrix that names its own frame and list, so a mix-up of either shows in a
	// comparison. For k = 3 and kind 2 the last column starts with 3, 2 and entry (2, 1) is 0.75.
	// Quarters are exact in binary, so the tests can compare without a tolerance.
	Eigen::Matrix4d matrixFor(int k, double kind)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = k;
		m(1, 3) = kind;
		m(2, 1) = 0.25 * k;
		return m;
	}

	/// A native file with group 1234: 10 frames of 6 × 4 (frame k filled with k), an offset map, two gain
	/// maps, a defect mask, "Config" and matrices for every frame.
	void writeAcquisition(const std::string& path, bool withModelView)
	{
		auto frames = std::make_unique<SharedImageSet>();
		for (int k = 0; k < 10; ++k)
			frames->add(std::unique_ptr<MemImage>(oneImage<uint16_t>(6, 4, uint16_t(k))->mem(0)->clone()));
		auto offset = oneImage<float>(6, 4, 100.f);
		auto gain1 = oneImage<float>(6, 4, 1.5f);
		auto gain2 = oneImage<float>(6, 4, 2.5f);
		auto mask = oneImage<unsigned char>(6, 4, 1);
		auto other = oneImage<uint16_t>(6, 4, 7);

		OstrelanFileGroup group(1234);
		// The second argument sorts the images by role: 1 for frames, 2 for the offset map, 3 for
		// gain maps, 4 for the mask. Both gain maps use 3 and come back in the order added here.
		group.addData(frames.get(), 1);
		group.addData(offset.get(), 2);
		group.addData(gain1.get(), 3);
		group.addData(gain2.get(), 3);
		group.addData(mask.get(), 4);
		group.addData(other.get(), 2); // an offset map of the wrong pixel type is ignored
		Properties& properties = group.properties();
		properties.subProperties("Config", true)->setParam("frameSkip", 2);
		properties.subProperties("Config")->setParam("detector", std::string("flat"));
		Properties* data = properties.subProperties("Matrices", true)->subProperties("Data", true);
		for (int k = 0; k < 10; ++k)
		{
			if (withModelView)
				data->subProperties("ModelView", true)->setParam(std::to_string(k), matrixFor(k, 1));
			data->subProperties("Projection", true)->setParam(std::to_string(k), matrixFor(k, 2));
		}
		OstrelanFile file(path);
		file.addGroup(&group);
		ASSERT_TRUE(file.save({frames.get(), offset.get(), gain1.get(), gain2.get(), mask.get(), other.get()}))
			<< file.errorMessage();
	}

	float firstValue(const TypedImage<float>* image) { return static_cast<const float*>(image->data())[0]; }

	/// An acquisition file in a scratch folder and a loader that opened it.
	struct OpenedAcquisition
	{
		explicit OpenedAcquisition(bool withModelView = true)
		{
			writeAcquisition(path, withModelView);
			loader.setFileName(path);
			loader.open();
		}

		// Declaration order matters: the path is built from the folder and the loader from the
		// set, and all four are ready before the constructor body writes and opens the file.
		// Destruction runs backwards, so the loader goes before the set it was given.
		ScratchFolder folder{"native"};
		std::string path = folder / "acquisition.ost";
		SharedImageSet unused;
		ProjectionOstrelanFileLoader loader{unused};
	};
}

TEST(ProjectionOstrelanFileLoader, LoadsFramesMapsConfigurationAndMatrices)
{
	OpenedAcquisition acquisition;
	ProjectionOstrelanFileLoader& loader = acquisition.loader;
	EXPECT_EQ(loader.formats().size(), 2u);
	EXPECT_EQ(loader.format().byteSize(), 0u) << "its candidates are never chosen";
	ASSERT_EQ(loader.frameCount(), 10);
	ASSERT_NE(loader.offsetMap(), nullptr);
	EXPECT_EQ(firstValue(loader.offsetMap()), 100.f);
	ASSERT_EQ(loader.gainMaps().size(), 2u);
	EXPECT_EQ(firstValue(loader.gainMaps()[0]), 1.5f);
	EXPECT_EQ(firstValue(loader.gainMaps()[1]), 2.5f);
	ASSERT_NE(loader.mask(), nullptr);
	EXPECT_EQ(static_cast<const unsigned char*>(loader.mask()->data())[0], 1);
	ASSERT_NE(loader.configuration(), nullptr);
	EXPECT_EQ(loader.configuration()->name(), "Properties");
	int frameSkip = 0;
	EXPECT_TRUE(loader.configuration()->param("frameSkip", frameSkip));
	EXPECT_EQ(frameSkip, 2);

	auto target = CT::Utils::makeConeBeamData();
	// Three stale matrices go in first: load() has to replace the list, and appending would leave
	// 7 instead of 4.
	ConeBeamMetadata::get(*target).geometry().m_projMatrices.assign(3, Eigen::Matrix4d::Zero());
	loader.setFrameTarget(target.get());
	RecordingProgress progress;
	loader.setProgress(&progress);
	// Skips two frames after each one taken: frames 0, 3, 6 and 9 of the ten, hence four in the
	// target.
	loader.load(2);
	ASSERT_EQ(target->size(), 4);
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(static_cast<const uint16_t*>(target->mem(i)->data())[0], 3 * i);
	EXPECT_EQ(progress.steps, std::vector<int>{4});
	EXPECT_EQ(progress.texts, std::vector<std::string>{"Loading Projections..."});
	EXPECT_EQ(acquisition.unused.size(), 0);

	const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*target).geometry();
	ASSERT_EQ(geometry.m_modelViewMatrices.size(), 4u);
	ASSERT_EQ(geometry.m_projMatrices.size(), 4u);
	for (int i = 0; i < 4; ++i)
	{
		EXPECT_EQ(geometry.m_modelViewMatrices[size_t(i)], matrixFor(3 * i, 1));
		EXPECT_EQ(geometry.m_projMatrices[size_t(i)], matrixFor(3 * i, 2));
	}
}

TEST(ProjectionOstrelanFileLoader, FramesAreSharedWithTheFilesSet)
{
	OpenedAcquisition acquisition;
	ProjectionOstrelanFileLoader& loader = acquisition.loader;
	SharedImageSet first, second;
	loader.setFrameTarget(&first);
	loader.load(0);
	loader.setFrameTarget(&second);
	loader.load(0);
	ASSERT_EQ(first.size(), 10);
	ASSERT_EQ(second.size(), 10);
	// Equal pointers mean that load() hands out the same image twice without cloning, so a pixel
	// changed through one target would show in the other.
	EXPECT_EQ(first.getShared(5), second.getShared(5));
	EXPECT_EQ(ConeBeamMetadata::get(second).geometry().m_projMatrices.size(), 10u)
		<< "a target without metadata gets one";
}

TEST(ProjectionOstrelanFileLoader, WithoutModelViewOnlyProjections)
{
	OpenedAcquisition acquisition(false);
	ProjectionOstrelanFileLoader& loader = acquisition.loader;
	auto target = CT::Utils::makeConeBeamData();
	loader.setFrameTarget(target.get());
	loader.load(1);
	const ConeBeamGeometry& geometry = ConeBeamMetadata::get(*target).geometry();
	EXPECT_TRUE(geometry.m_modelViewMatrices.empty());
	ASSERT_EQ(geometry.m_projMatrices.size(), 5u);
	EXPECT_EQ(geometry.m_projMatrices[2], matrixFor(4, 2));
}

TEST(ProjectionOstrelanFileLoader, MaskStepsNameTheTargetsFrames)
{
	OpenedAcquisition acquisition;
	ProjectionOstrelanFileLoader& loader = acquisition.loader;
	SharedImageSet target;
	loader.setFrameTarget(&target);
	// The mask has five entries for ten frames, and frames past its end count as not valid. Frames
	// 0 and 2 remain, so target frame 1 holds the value 2 and the task is announced with 2 steps.
	loader.setValidFrames({true, false, true, false, false});
	RecordingProgress progress;
	loader.setProgress(&progress);
	loader.load(0);
	ASSERT_EQ(target.size(), 2);
	EXPECT_EQ(static_cast<const uint16_t*>(target.mem(1)->data())[0], 2);
	EXPECT_EQ(progress.steps, std::vector<int>{2});
	EXPECT_EQ(progress.currentSteps, (std::vector<int>{1, 2}));
	// Ten matrices stand against two frames: after a masked load, a target index cannot be used to
	// look up a matrix.
	EXPECT_EQ(ConeBeamMetadata::get(target).geometry().m_projMatrices.size(), 10u) << "the mask plays no part";
}

TEST(ProjectionOstrelanFileLoader, CancelEndsTheFramesButReadsTheMatrices)
{
	OpenedAcquisition acquisition;
	ProjectionOstrelanFileLoader& loader = acquisition.loader;
	SharedImageSet target;
	loader.setFrameTarget(&target);
	// The recorder cancels at its third step; the third frame still arrives, and the matrices are
	// read in full.
	RecordingProgress progress(3);
	loader.setProgress(&progress);
	loader.load(0);
	EXPECT_EQ(target.size(), 3);
	EXPECT_EQ(ConeBeamMetadata::get(target).geometry().m_projMatrices.size(), 10u);
}

TEST(ProjectionOstrelanFileLoader, UnreadableFilesGiveNothing)
{
	ScratchFolder folder("native-bad");
	const std::string path = folder / "acquisition.ost";
	writeAcquisition(path, true);
	const std::string bytes = readFile(path);
	writeFile(folder / "cut.ost", bytes.substr(0, bytes.size() / 2));
	writeFile(folder / "noise.ost", std::string(500, 'n'));
	for (const std::string name : {"", "missing.ost", "cut.ost", "noise.ost"})
	{
		SharedImageSet unused;
		ProjectionOstrelanFileLoader loader(unused);
		// The empty name is passed as it is, since joining it to the folder would name the folder
		// itself and no longer test an empty file name.
		loader.setFileName(name.empty() ? name : folder / name);
		loader.open();
		EXPECT_EQ(loader.frameCount(), 0) << name;
		EXPECT_EQ(loader.offsetMap(), nullptr) << name;
		EXPECT_TRUE(loader.gainMaps().empty()) << name;
		EXPECT_EQ(loader.mask(), nullptr) << name;
		EXPECT_EQ(loader.configuration(), nullptr) << name;
		SharedImageSet target;
		loader.setFrameTarget(&target);
		loader.load(0);
		EXPECT_EQ(target.size(), 0) << name;
	}
}

TEST(ProjectionOstrelanFileLoader, OpeningAgain)
{
	OpenedAcquisition acquisition;
	ProjectionOstrelanFileLoader& loader = acquisition.loader;
	// A file that cannot be read keeps what the first one gave, maps included.
	loader.setFileName(acquisition.folder / "missing.ost");
	loader.open();
	EXPECT_EQ(loader.frameCount(), 10);
	ASSERT_NE(loader.offsetMap(), nullptr);
	EXPECT_EQ(firstValue(loader.offsetMap()), 100.f);
	// Reading a file again replaces the maps rather than adding to them.
	loader.setFileName(acquisition.path);
	loader.open();
	// Appending would give four gain maps with 2.5 still at index 1, so it is the count that would
	// catch it.
	EXPECT_EQ(loader.gainMaps().size(), 2u);
	EXPECT_EQ(firstValue(loader.gainMaps()[1]), 2.5f);
}
