// The bead steps of the grid correction object: the two bead images, cleaning the detections and adding the
// missing ones.

#include "ct/grid/GridBasedDistortionCorrection.h"
#include "tests/ct/grid/BeadGridPhantom.h"
#include "tests/ct/grid/GridCorrectionTestAccess.h"
#include "tests/ct/grid/GridTestFrames.h"

#include "host/core/Log.h"
#include "host/lib/Progress.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace Ostrelan;
using namespace Ostrelan::CT;

namespace GridBeadStepsTest
{
	using GridTestFrames::refinementSpec;

	namespace
	{
		using Access = GridBasedDistortionCorrectionTestAccess;
		using G = GridBasedDistortionCorrection;
		using BeadDetection = G::BeadDetection;

		/// The object on an X-ray set that is empty while it is made (so no frames are resampled); the tests then
		/// fill the borrowed set and install resampled frames through the test access.
		struct Fixture
		{
			// Console logging is muted only around the constructor, because building the object on
			// an empty set logs an error that would clutter the output of each test.
			Fixture()
			{
				projections.setModality(Data::XRay);
				Log::setConsoleOutput(false);
				algorithm = std::make_unique<G>(projections);
				Log::setConsoleOutput(true);
			}
			// The algorithm borrows this set by reference, so the set is declared first: members
			// are destroyed in reverse order, and the algorithm goes before the set it points to.
			SharedImageSet projections;
			std::unique_ptr<G> algorithm;
		};

		// Synchronises the image to main memory and returns its pixels as float. The cast is to a
		// reference, so an image of another pixel type throws std::bad_cast instead of giving a
		// null pointer. The result refers into the image and must not outlive it.
		const TypedImage<float>& floats(const SharedImage& image)
		{
			EXPECT_TRUE(image.syncMem());
			return dynamic_cast<const TypedImage<float>&>(*image.mem());
		}

		/// Detections at the true centres of the beads at least 8 px inside the frame, with lattice index and
		/// a radius of 1 mm.
		std::vector<BeadDetection> truthDetections(const BeadGrid::Phantom& phantom)
		{
			std::vector<BeadDetection> list;
			for (const auto& b : phantom.beads())
			{
				const Eigen::Vector2d& p = b.distortedPixel;
				// Both ends keep the same margin: with a width of 256 the accepted pixel
				// coordinates run from 8 to 247, and 247 is 8 px before the last index 255. The
				// width bounds y as well, so the phantom has to be square.
				if (p.minCoeff() < 8.0 || p.maxCoeff() > phantom.spec().width - 9.0)
					continue;
				BeadDetection d;
				d.center = b.distortedWorld;
				d.radius = 1.0;
				d.gridIndex = b.index;
				d.score = 1.0;
				list.push_back(d);
			}
			return list;
		}

		// Records what a step reports through its task and can cancel from inside an update
		// callback, which lets a test check how soon the step reacts without using threads or
		// timing.
		struct CountingProgress : Progress
		{
			void onTaskAdded(Task* task) override
			{
				++added;
				lastSteps = task->numSteps();
				text = task->text();
			}
			void onTaskUpdated(const Task* task) override
			{
				lastStep = task->currentStep();
				++updates;
				// The wasCanceled() test makes this branch run once, so updatesAtCancel keeps the
				// count at the moment of the cancel. Any later update raises only `updates`, and a
				// gap between the two shows that work went on.
				if (cancelAtStep > 0 && lastStep >= cancelAtStep && !wasCanceled())
				{
					cancel();
					updatesAtCancel = updates;
				}
			}
			int added = 0, lastSteps = -1, lastStep = 0, updates = 0;
			/// When positive: the step after which the progress cancels.
			int cancelAtStep = 0;
			// Stays at -1 when no cancel took place.
			int updatesAtCancel = -1;
			std::string text;
		};
	}

	TEST(GridBeadSteps, HoughBeadImageDrawsADiscPerDetection)
	{
		Fixture f;
		// Two resampled frames of 128², spacing 0.5 mm, turned.
		auto resampled = std::make_unique<SharedImageSet>();
		for (int k = 0; k < 2; ++k)
		{
			ImageDescriptor d(PixelType::Float, 128, 128);
			d.setSpacing(0.5, 0.5, 1.0, true);
			auto image = std::make_shared<SharedImage>(std::unique_ptr<MemImage>(TypedImage<float>::create(d)));
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			// Rotation by 0.2 rad, with a 4 mm shift for the second frame. A step that ignored the
			// frame's placement would draw the discs in the wrong pixels.
			m.topLeftCorner<2, 2>() << std::cos(0.2), -std::sin(0.2), std::sin(0.2), std::cos(0.2);
			m(0, 3) = 4.0 * k;
			image->setMatrixToWorld(m);
			resampled->add(image);
		}
		// The raw pointer stays valid after the move below, since only the ownership passes to the
		// algorithm.
		SharedImageSet* frames = resampled.get();
		Access::resampledProjections(*f.algorithm) = std::move(resampled);

		// Before any detection: 1, the bead image kept.
		Access::beadImage(*f.algorithm) = std::make_unique<SharedImageSet>();
		// The address is remembered to show that the failing call neither clears nor replaces the
		// existing set.
		SharedImageSet* before = Access::beadImage(*f.algorithm).get();
		EXPECT_EQ(Access::computeBeadImageHough(*f.algorithm), Algorithm::Error);
		EXPECT_EQ(Access::beadImage(*f.algorithm).get(), before);

		const std::vector<Eigen::Vector2d> pixels = {{20.3, 30.6}, {64.0, 64.5}, {100.7, 90.2}};
		// One list per frame. The second stays empty, so its bead image has to be made but remain
		// all zero.
		G::BeadLists beads(2);
		for (const auto& p : pixels)
		{
			BeadDetection d;
			// Detections are held in world millimetres, so the chosen pixel goes through the
			// frame's matrix here and the step has to map it back.
			d.center = frames->get(0)->pixelToWorld({p.x(), p.y(), 0.0}).head<2>();
			beads[0].push_back(d);
		}
		f.algorithm->setBeadsCenters(beads);
		EXPECT_EQ(Access::computeBeadImageHough(*f.algorithm), Algorithm::Success);
		SharedImageSet* beadImage = Access::beadImage(*f.algorithm).get();
		ASSERT_NE(beadImage, nullptr);
		ASSERT_EQ(beadImage->size(), 2);
		const TypedImage<float>& image0 = floats(*beadImage->get(0));
		EXPECT_TRUE(beadImage->get(0)->matrixToWorld().isApprox(frames->get(0)->matrixToWorld()));
		for (const auto& c : pixels)
		{
			double sum = 0.0;
			Eigen::Vector2d m = Eigen::Vector2d::Zero();
			// The 13 × 13 window holds the whole 3 px disc even after the centre is truncated to
			// an integer, and the beads are too far apart for a second disc to enter it.
			for (int y = int(c.y()) - 6; y <= int(c.y()) + 6; ++y)
				for (int x = int(c.x()) - 6; x <= int(c.x()) + 6; ++x)
				{
					sum += image0.at(x, y);
					m += image0.at(x, y) * Eigen::Vector2d(x, y);
				}
			EXPECT_GT(sum, 20.0); // a disc of radius 3 px: about 28
			// The value-weighted centroid gives the disc's position to a fraction of a pixel, so a
			// rounding or half-pixel offset in the drawing can be told from a correct result.
			EXPECT_LT((m / sum - c).norm(), 0.5);
		}
		for (int y = 0; y < 128; ++y)
			for (int x = 0; x < 128; ++x)
			{
				bool near = false;
				// 4.5 px is the disc radius of 3 plus 1.5 px for a soft rim; beyond that the image
				// must be exactly zero.
				for (const auto& c : pixels)
					near = near || (Eigen::Vector2d(x, y) - c).norm() < 4.5;
				if (!near)
				{
					ASSERT_EQ(image0.at(x, y), 0.0f) << x << ", " << y;
				}
			}
		const TypedImage<float>& image1 = floats(*beadImage->get(1));
		for (size_t p = 0; p < 128 * 128; ++p)
			ASSERT_EQ(image1[p], 0.0f);
	}

	TEST(GridBeadSteps, ClosingBeadImageIsLargeAtTheBeadsAndZeroOnFlatRegions)
	{
		Fixture f;
		BeadGrid::Spec spec;
		spec.width = spec.height = 256;
		spec.spacing = {0.5, 0.5};
		// The lattice origin lies off the frame centre at a fractional position, (132.8, 123.8),
		// so the beads are not symmetric about the centre. Neighbours are 64 px apart.
		spec.lattice = {{127.5 + 5.3, 127.5 - 3.7}, 64.0, 8.0};
		spec.radius = 8.0;
		spec.darkening = 0.6;
		const BeadGrid::Phantom phantom(spec);
		auto resampled = std::make_unique<SharedImageSet>(std::shared_ptr<SharedImage>(phantom.image()));
		Access::resampledProjections(*f.algorithm) = std::move(resampled);

		// An element of radius 15 does not fit into a dark disc of radius 8, so the closing fills
		// the beads with the background around them and they stand out against the input.
		ASSERT_EQ(Access::computeBeadImageMorphologicalClosing(*f.algorithm, 15), Algorithm::Success);
		SharedImageSet* beadImage = Access::beadImage(*f.algorithm).get();
		ASSERT_NE(beadImage, nullptr);
		ASSERT_EQ(beadImage->size(), 1);
		const TypedImage<float>& image = floats(*beadImage->get(0));
		int checkedBeads = 0;
		for (int y = 0; y < 256; ++y)
			for (int x = 0; x < 256; ++x)
			{
				const float v = image.at(x, y);
				// A closing never falls below its input, so the difference cannot be negative; the
				// tolerance covers float rounding only.
				ASSERT_GE(v, -1e-6f) << x << ", " << y;
				double nearest = 1e9;
				for (const auto& b : phantom.beads())
					nearest = std::min(nearest, (Eigen::Vector2d(x, y) - b.distortedPixel).norm());
				// One pixel is added to the bead radius to leave out the edge pixels, which may be
				// partly dark.
				if (nearest > spec.radius + 1.0)
				{
					ASSERT_NEAR(v, 0.0f, 1e-6f) << x << ", " << y;
				}
			}
		for (const auto& b : phantom.beads())
		{
			if (!b.inside)
				continue;
			double sum = 0.0;
			Eigen::Vector2d m = Eigen::Vector2d::Zero();
			// The window reaches 12 px from the centre, 4 more than the bead radius and far less
			// than the 64 px pitch, so it sees one bead only.
			for (int y = int(b.distortedPixel.y()) - 12; y <= int(b.distortedPixel.y()) + 12; ++y)
				for (int x = int(b.distortedPixel.x()) - 12; x <= int(b.distortedPixel.x()) + 12; ++x)
					if (image.at(x, y) > 0.0f)
					{
						sum += image.at(x, y);
						m += image.at(x, y) * Eigen::Vector2d(x, y);
					}
			ASSERT_GT(sum, 0.0);
			EXPECT_LT((m / sum - b.distortedPixel).norm(), 0.5);
			++checkedBeads;
		}
		// Guards against a phantom with hardly any inside beads, where the loop above would pass
		// without checking much.
		EXPECT_GE(checkedBeads, 9);

		// A second call replaces the set: an element of radius 3 no longer fills the beads' middles.
		ASSERT_EQ(Access::computeBeadImageMorphologicalClosing(*f.algorithm, 3), Algorithm::Success);
		const SharedImageSet* second = Access::beadImage(*f.algorithm).get();
		ASSERT_NE(second, nullptr);
		// The small element fits inside a bead of radius 8, so the closing leaves the bead's
		// centre as dark as it was and the difference there is zero.
		const Eigen::Vector2d c = phantom.beads()[size_t(phantom.beads().size() / 2)].distortedPixel;
		EXPECT_NEAR(floats(*second->get(0)).at(int(std::lround(c.x())), int(std::lround(c.y()))), 0.0f, 1e-6f);
	}

	TEST(GridBeadSteps, CleanDetectionsRefinesFramesWithDetectionsOnly)
	{
		Fixture f;
		{
			std::vector<BeadDetection> four(4);
			for (int k = 0; k < 4; ++k)
				four[size_t(k)].radius = double(4 - k); // 4, 3, 2, 1
			// For an even count the upper of the two middle values is taken: sorted 1, 2, 3, 4,
			// index 4 / 2 = 2 gives 3. An empty list gives 0.
			EXPECT_EQ(Access::medianRadius(four), 3.0);
			EXPECT_EQ(Access::medianRadius({}), 0.0);
		}
		const BeadGrid::Phantom phantom(refinementSpec());
		for (int k = 0; k < 3; ++k)
			f.projections.add(std::shared_ptr<SharedImage>(phantom.image()));
		const auto truth = truthDetections(phantom);
		ASSERT_GE(truth.size(), 50u);
		auto moved = truth;
		for (size_t k = 0; k < moved.size(); ++k)
		{
			// The direction turns by 1.3 rad from one detection to the next, so the refinement
			// cannot pass by finding one common shift.
			const double a = 1.3 * double(k);
			moved[k].center += 0.25 * 1.5 * Eigen::Vector2d(std::cos(a), std::sin(a)); // 1.5 px
		}
		const G::BeadLists start{moved, {}, moved};

		CountingProgress progress;
		f.algorithm->setProgress(&progress);
		f.algorithm->setBeadsCenters(start);
		// With the setting off, the step must return before it adds a task, and the centres must
		// stay bit for bit the same.
		f.algorithm->p_cleanBeads = false;
		Access::cleanDetections(*f.algorithm);
		EXPECT_EQ(progress.added, 0);
		ASSERT_TRUE(f.algorithm->beadCenters().has_value());
		for (int i : {0, 2})
			for (size_t k = 0; k < moved.size(); ++k)
				ASSERT_EQ((*f.algorithm->beadCenters())[size_t(i)][k].center, moved[k].center);

		f.algorithm->p_cleanBeads = true;
		Access::cleanDetections(*f.algorithm);
		EXPECT_EQ(progress.added, 1);
		EXPECT_EQ(progress.text, "Grid correction: refining detections");
		// One step per detection; the frame without detections counts none.
		EXPECT_EQ(progress.lastSteps, int(2 * truth.size()));
		EXPECT_EQ(progress.lastStep, int(2 * truth.size()));
		const auto& after = *f.algorithm->beadCenters();
		EXPECT_TRUE(after[1].empty());
		for (int i : {0, 2})
		{
			ASSERT_EQ(after[size_t(i)].size(), truth.size());
			for (size_t k = 0; k < truth.size(); ++k)
			{
				// Dividing by the spacing of 0.25 mm turns the distance into pixels: the 1.5 px
				// offset has to shrink below 0.1 px.
				EXPECT_LT((after[size_t(i)][k].center - truth[k].center).norm() / 0.25, 0.1) << i << ", " << k;
				EXPECT_EQ(after[size_t(i)][k].radius, 1.0);
				EXPECT_EQ(after[size_t(i)][k].gridIndex, truth[k].gridIndex);
			}
		}
		// `progress` is declared after the fixture and destroyed before it, so it is detached here
		// to leave no dangling pointer in the algorithm.
		f.algorithm->setProgress(nullptr);
	}

	// A frame's refinement registers a template at each of its hundreds of detections: the progress moves per
	// detection and a cancel ends the refinement at the next one, not after the frame.
	TEST(GridBeadSteps, CleanDetectionsReportsEachDetectionAndStopsAtACancel)
	{
		Fixture f;
		const BeadGrid::Phantom phantom(refinementSpec());
		for (int k = 0; k < 2; ++k)
			f.projections.add(std::shared_ptr<SharedImage>(phantom.image()));
		const auto truth = truthDetections(phantom);
		ASSERT_GE(truth.size(), 50u);
		auto moved = truth;
		for (size_t k = 0; k < moved.size(); ++k)
			moved[k].center += 0.25 * 1.5 * Eigen::Vector2d(std::cos(1.3 * double(k)), std::sin(1.3 * double(k))); // 1.5 px
		f.algorithm->setBeadsCenters({moved, moved});

		CountingProgress progress;
		progress.cancelAtStep = 1;
		f.algorithm->setProgress(&progress);
		Access::cleanDetections(*f.algorithm);
		f.algorithm->setProgress(nullptr);

		EXPECT_EQ(progress.lastSteps, int(2 * truth.size()));
		// The first update already reports step 1, so the cancel falls right after the first
		// detection.
		ASSERT_EQ(progress.updatesAtCancel, 1);
		EXPECT_EQ(progress.updates, 1) << "the refinement went on after the cancel";
		const auto& after = *f.algorithm->beadCenters();
		ASSERT_EQ(after.size(), 2u);
		// The first detection was refined; every later one, on either frame, is as it was given.
		EXPECT_LT((after[0][0].center - truth[0].center).norm() / 0.25, 0.1);
		size_t untouched = 0;
		// Frame 0 starts at index 1 to skip the refined detection. With 50 detections per frame,
		// 99 must compare exactly equal to their input.
		for (size_t i = 0; i < 2; ++i)
			for (size_t k = i == 0 ? 1 : 0; k < moved.size(); ++k)
				untouched += after[i][k].center == moved[k].center;
		EXPECT_EQ(untouched, 2 * moved.size() - 1);
	}

	TEST(GridBeadSteps, AddMissingDetectionsFillsTheInteriorNodes)
	{
		Fixture f;
		EXPECT_EQ(f.algorithm->addMissingDetections(), Algorithm::Error); // no bead list

		const BeadGrid::Phantom phantom(refinementSpec());
		for (int k = 0; k < 4; ++k)
			f.projections.add(std::shared_ptr<SharedImage>(phantom.image()));
		const auto truth = truthDetections(phantom);
		// Leave out one interior bead in frame 0 and frame 1, two in frame 2; frame 3 lies beyond the lattice list.
		const Eigen::Vector2i gap(0, 0), gap2(1, -1);
		const auto without = [&](std::vector<Eigen::Vector2i> indices) {
			std::vector<BeadDetection> list;
			for (const auto& d : truth)
				if (std::find(indices.begin(), indices.end(), *d.gridIndex) == indices.end())
					list.push_back(d);
			// Radii 0.9 … 1.1 mm: the median is taken over them.
			for (size_t k = 0; k < list.size(); ++k)
				list[k].radius = 0.9 + 0.2 * double(k % 11) / 10.0;
			return list;
		};
		const G::BeadLists start{without({gap}), without({gap}), without({gap2, gap}), without({gap})};
		f.algorithm->setBeadsCenters(start);
		// Three entries for four frames: frame 1 has an entry without a map and frame 3 has no
		// entry at all, which are the two ways a frame can lack a lattice.
		Access::latticeToBeads(*f.algorithm) = {phantom.latticeToWorldMatrix(), std::nullopt, phantom.latticeToWorldMatrix()};
		int signals = 0;
		// Connected after setBeadsCenters, which emits this signal itself; the count then covers
		// only the step, which signals once for all frames together.
		auto connection = f.algorithm->signalBeadsChanged.connect(nullptr, [&]() { ++signals; });

		// The step refuses an object without resampled frames; an empty stand-in set is enough here.
		Access::resampledProjections(*f.algorithm) = std::make_unique<SharedImageSet>();
		ASSERT_EQ(f.algorithm->addMissingDetections(), Algorithm::Success);
		EXPECT_EQ(signals, 1);
		const auto& after = *f.algorithm->beadCenters();
		const auto truthAt = [&](const Eigen::Vector2i& index) {
			for (const auto& d : truth)
				if (*d.gridIndex == index)
					return d.center;
			// ADD_FAILURE records the failure and carries on, so the lambda still has to return a
			// point.
			ADD_FAILURE() << "no bead " << index.transpose();
			return Eigen::Vector2d(0, 0);
		};
		std::vector<double> radii;
		for (const auto& d : start[0])
			radii.push_back(d.radius);
		std::sort(radii.begin(), radii.end());
		// The expected median comes from the detections given, before the addition, and uses the
		// same upper-middle index as medianRadius.
		const double median = radii[radii.size() / 2];

		ASSERT_EQ(after[0].size(), start[0].size() + 1);
		// Existing detections keep their order and the new ones are appended, which is why back()
		// below is the added one.
		for (size_t k = 0; k < start[0].size(); ++k)
			ASSERT_EQ(after[0][k].center, start[0][k].center);
		const BeadDetection& added = after[0].back();
		EXPECT_LT((added.center - truthAt(gap)).norm() / 0.25, 0.2);
		EXPECT_NEAR(added.radius, median, 1e-12);
		// An added detection was computed rather than found: it carries score 0 and no lattice
		// index, although its node is known.
		EXPECT_EQ(added.score, 0.0);
		EXPECT_FALSE(added.gridIndex.has_value());

		// Two gaps arrive x-major: column 0 before column 1.
		ASSERT_EQ(after[2].size(), start[2].size() + 2);
		// gap has x = 0 and gap2 has x = 1, so gap comes first even though the start list named
		// gap2 first.
		EXPECT_LT((after[2][after[2].size() - 2].center - truthAt(gap)).norm() / 0.25, 0.2);
		EXPECT_LT((after[2].back().center - truthAt(gap2)).norm() / 0.25, 0.2);

		// Without map, or beyond the lattice list: untouched.
		EXPECT_EQ(after[1].size(), start[1].size());
		EXPECT_EQ(after[3].size(), start[3].size());
	}
}
