/*
 * Exercises a container of shared images: frame access by index, removal, data kept per frame or
 * for the whole set, the cloning modes, and the signals sent on changes and on destruction. Frames
 * are filled with a constant that serves as their identity, so a test can tell which frame ended
 * up at an index after removal, replacement or cloning. Index -1 has no single meaning: for images
 * it is the focused frame, for masks the set's own mask. Selection, focus and timestamps belong to
 * frames and must follow them when indices shift.
 */
#include "host/core/Properties.h"
#include "host/lib/Deformation.h"
#include "host/lib/ExplicitMask.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

using namespace Ostrelan;

namespace SharedImageSetTest
{
	namespace
	{
		// Fills the whole image with one value, so reading a single pixel is enough to recognise
		// the frame later. The default size of 3 x 2 x 1 matches the masks created in the tests
		// below.
		std::shared_ptr<SharedImage> frame(float value, int w = 3, int h = 2, int d = 1)
		{
			auto img = std::make_shared<TypedImage<float>>(w, h, d, 1);
			img->fill(value);
			return std::make_shared<SharedImage>(std::shared_ptr<MemImage>(img));
		}

		// Reads the value frame() wrote; mem(i) must not be null here, so callers pass indices
		// inside the set.
		float firstValue(const SharedImageSet& set, int i) { return float(set.mem(i)->valueDouble(0)); }

		Eigen::Matrix4d translation(double x)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = x;
			return m;
		}

		// Moves every point by one unit along x, whatever its position, which makes the expected
		// results simple sums.
		class ShiftDeformation : public Deformation
		{
		public:
			Eigen::Vector3d displacement(const Eigen::Vector3d&) const override { return Eigen::Vector3d(1, 0, 0); }
		};
	}

	TEST(SharedImageSet, FramesAndFocus)
	{
		SharedImageSet set;
		EXPECT_EQ(set.size(), 0);
		// With no frames there is nothing to focus, so -1 gives null just as an index past the end
		// does.
		EXPECT_EQ(set.get(-1), nullptr);
		EXPECT_EQ(set.get(0), nullptr);
		EXPECT_EQ(set.kind(), Data::AnyKind);
		for (int i = 0; i < 4; ++i)
			set.add(frame(float(i)));
		EXPECT_EQ(set.size(), 4);
		EXPECT_EQ(set.kind(), Data::ImageSet);
		EXPECT_EQ(firstValue(set, 2), 2.0f);
		EXPECT_EQ(set.get(4), nullptr);
		EXPECT_EQ(set.mem(-7), nullptr);

		// -1 is the focused frame.
		EXPECT_EQ(set.get(-1), set.get(0));
		set.setFocus(3);
		EXPECT_EQ(set.get(-1), set.get(3));
		EXPECT_EQ(set.img(-1), set.img(3));
		set.setFocus(17); // a focus outside the set falls back to the first frame
		EXPECT_EQ(set.get(-1), set.get(0));

		// The same shared image may be a frame more than once.
		auto shared = frame(9.0f);
		set.add(shared);
		set.add(shared);
		// Both indices return the same object, yet each entry counts: 4 earlier frames plus 2 give
		// 6.
		EXPECT_EQ(set.get(4), set.get(5));
		EXPECT_EQ(set.images().size(), 6u);
		// A null frame throws in add(), whereas replace() reports it by returning false.
		EXPECT_THROW(set.add(std::shared_ptr<SharedImage>()), std::invalid_argument);

		EXPECT_TRUE(set.replace(1, frame(42.0f)));
		EXPECT_EQ(firstValue(set, 1), 42.0f);
		// The valid indices are 0 to 5, so 6 is one past the end.
		EXPECT_FALSE(set.replace(6, frame(1.0f)));
		EXPECT_FALSE(set.replace(0, nullptr));
	}

	TEST(SharedImageSet, KindFollowsFramesAndDimension)
	{
		SharedImageSet one2d(frame(0));
		EXPECT_EQ(one2d.kind(), Data::Image2D);
		SharedImageSet oneVolume(frame(0, 4, 4, 4));
		EXPECT_EQ(oneVolume.kind(), Data::Volume);
		// The second volume turns the kind from Volume into VolumeSet, so the kind depends on the
		// frame count as well as on the image dimension.
		oneVolume.add(frame(0, 4, 4, 4));
		EXPECT_EQ(oneVolume.kind(), Data::VolumeSet);
	}

	TEST(SharedImageSet, SelectedImagesAndRemovalKeepTheSelectionOnTheSameFrames)
	{
		SharedImageSet set;
		for (int i = 0; i < 6; ++i)
			set.add(frame(float(i)));
		// Nothing is selected yet, so the policy alone decides between six images and none.
		EXPECT_EQ(set.selectedImages(Selection::EmptyIsAll).size(), 6u);
		EXPECT_TRUE(set.selectedImages(Selection::EmptyIsNone).empty());

		Selection s;
		s.setSelected(1, true);
		s.setSelected(4, true);
		s.setSelected(5, true);
		s.setFocus(4);
		set.setSelection(s);
		auto selected = set.selectedImages();
		ASSERT_EQ(selected.size(), 3u);
		// The result is in index order: position 1 of {1, 4, 5} is frame 4.
		EXPECT_EQ(selected[1].get(), set.get(4));

		set.remove(2, 2); // frames 2 and 3 go; 4 and 5 become 2 and 3
		EXPECT_EQ(set.size(), 4);
		// Frame 1 lies before the gap and keeps its index, while 4 and 5 each move down by the two
		// removed frames. The focus moves from 4 to 2 in the same way.
		EXPECT_EQ(set.selection().selectedIndices(), (std::vector<int>{1, 2, 3}));
		EXPECT_EQ(set.selection().focus(), 2);
		EXPECT_EQ(firstValue(set, 2), 4.0f);
		set.remove(3, 100); // clipped to the set
		EXPECT_EQ(set.size(), 3);
		// A start index outside the set, on either side, removes nothing.
		set.remove(-1, 1);
		set.remove(7, 1);
		EXPECT_EQ(set.size(), 3);
		set.clear();
		EXPECT_EQ(set.size(), 0);
		EXPECT_TRUE(set.selection().isNone());
	}

	TEST(SharedImageSet, PerFrameMatricesMasksAndDeformations)
	{
		SharedImageSet set;
		for (int i = 0; i < 3; ++i)
			set.add(frame(float(i)));
		set.setMatrix(translation(5), 1, false);
		EXPECT_TRUE(set.matrix(1).isApprox(translation(5)));
		// matrix() maps from world to image, so the opposite direction is its inverse and a shift
		// of 5 becomes -5.
		EXPECT_TRUE(set.matrixToWorld(1).isApprox(translation(-5)));
		EXPECT_TRUE(set.matrix(0).isIdentity());
		set.setMatrixFromWorld(translation(2), 2, false);
		EXPECT_TRUE(set.get(2)->matrix().isApprox(translation(2)));

		int transformations = 0;
		// The receiver is connected after the earlier matrix calls, so the count covers only the
		// call below that passes true.
		set.signalTransformationChanged.connect(nullptr, [&](Data*) { ++transformations; });
		set.setMatrix(translation(1), 0, true);
		EXPECT_EQ(transformations, 1);

		auto m1 = std::make_shared<ExplicitMask>(Eigen::Vector3i(3, 2, 1), 1);
		auto m2 = std::make_shared<ExplicitMask>(Eigen::Vector3i(3, 2, 1), 0);
		set.setMask(m1, 1);		// (mask, frame)
		set.setMask(2, m2);		// (frame, mask)
		set.setMask(m2, -1);	// the set mask
		EXPECT_EQ(set.mask(1), m1);
		EXPECT_EQ(set.mask(2), m2);
		// A frame without a mask of its own gives null; the set mask stored under -1 is not
		// substituted.
		EXPECT_EQ(set.mask(0), nullptr);
		EXPECT_EQ(set.mask(-1), m2);
		EXPECT_EQ(set.get(1)->mask(), m1);

		std::shared_ptr<Deformation> d = std::make_shared<ShiftDeformation>();
		set.setDeformation(d, 0);
		set.setDeformation(2, d);
		EXPECT_EQ(set.deformation(0), d);
		EXPECT_EQ(set.deformation(2), d);
		EXPECT_EQ(set.deformation(1), nullptr);
		// Here -1 does not fall back to a frame: frame 0 carries d, but the query still gives
		// null.
		EXPECT_EQ(set.deformation(-1), nullptr);
		EXPECT_TRUE(d->displacePoint(Eigen::Vector3d(1, 2, 3)).isApprox(Eigen::Vector3d(2, 2, 3)));
		// The 2-D overload uses the x and y parts of the 3-D displacement.
		EXPECT_TRUE(d->displacement(Eigen::Vector2d(0, 0)).isApprox(Eigen::Vector2d(1, 0)));
	}

	TEST(SharedImageSet, CloneOptions)
	{
		SharedImageSet set;
		for (int i = 0; i < 3; ++i)
			set.add(frame(float(i)));
		set.add(set.getShared(0)); // frame 3 shares frame 0's image
		set.setName("projections");
		set.setModality(Data::XRay);
		set.properties().setParam("topDown", true);
		set.setSelection(Selection::fromFirstLastSkip(1, 2, 0));
		set.setMatrix(translation(3), 2, false);
		set.setTimestamp(0.5, 2);
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(3, 2, 1), 1);
		set.setMask(mask, 1);

		// Checks what all three cloning modes must carry over, whether or not frames come along.
		// It captures the source by reference and compares against its present selection.
		auto checkSetWide = [&](const SharedImageSet& c) {
			EXPECT_EQ(c.name(), "projections");
			EXPECT_EQ(c.modality(), Data::XRay);
			// Starts as false so that the true expected below can only come from the cloned
			// property.
			bool topDown = false;
			EXPECT_TRUE(c.properties().param("topDown", topDown));
			EXPECT_TRUE(topDown);
			EXPECT_EQ(c.selection(), set.selection());
		};

		// Deep copy: new pixels, same placement, masks shared.
		auto deep = set.clone();
		checkSetWide(*deep);
		ASSERT_EQ(deep->size(), 4);
		EXPECT_NE(deep->get(0), set.get(0));
		EXPECT_EQ(deep->get(0), deep->get(3)); // shared frames stay shared in the copy
		EXPECT_TRUE(deep->matrix(2).isApprox(translation(3)));
		EXPECT_EQ(deep->mask(1), mask);
		EXPECT_EQ(deep->timestamp(2), 0.5);
		// Writing into the copy and then reading the source shows that the two no longer share
		// pixels.
		dynamic_cast<TypedImage<float>*>(deep->mem(1))->fill(100.0f);
		EXPECT_EQ(firstValue(set, 1), 1.0f);

		// Without images.
		auto empty = set.clone(SharedImageSet::WithoutImages);
		checkSetWide(*empty);
		EXPECT_EQ(empty->size(), 0);
		// The integer argument 1 also yields a clone without frames.
		EXPECT_EQ(set.clone(1)->size(), 0);

		// Sharing the image handles.
		auto sharing = set.clone(SharedImageSet::ShareImages);
		checkSetWide(*sharing);
		ASSERT_EQ(sharing->size(), 4);
		// The same image object is in both sets, so only the list of frames is separate, not the
		// pixels.
		EXPECT_EQ(sharing->get(2), set.get(2));
		EXPECT_TRUE(sharing->replace(2, frame(7.0f)));
		EXPECT_EQ(firstValue(set, 2), 2.0f); // replacing in the copy leaves the original's frame alone
	}

	TEST(SharedImageSet, TimestampsAndAllEqual)
	{
		SharedImageSet set;
		set.add(frame(0));
		set.add(frame(0));
		EXPECT_FALSE(set.hasTimestamps());
		// A frame without a timestamp reports NaN, which compares unequal even to itself and
		// therefore needs isnan.
		EXPECT_TRUE(std::isnan(set.timestamp(1)));
		set.setTimestamp(2.5, 1);
		set.setTimestamp(1.0, 9); // outside the set: ignored
		EXPECT_TRUE(set.hasTimestamps());
		EXPECT_EQ(set.timestamp(1), 2.5);
		EXPECT_TRUE(set.allEqual());
		// One 4 x 2 frame beside the 3 x 2 frames is enough to make the set unequal.
		set.add(frame(0, 4, 2));
		EXPECT_FALSE(set.allEqual());
		// Frame 1 held the only timestamp, and its timestamp goes with it.
		set.remove(1);
		EXPECT_FALSE(set.hasTimestamps());
	}

	TEST(SharedImageSet, ModalityOverride)
	{
		SharedImageSet set;
		set.setModality(Data::CT);
		EXPECT_EQ(set.modality(), Data::CT);
		set.setModalityOverride(Data::XRay);
		EXPECT_EQ(set.modality(), Data::XRay);
		// Clearing the override brings back CT, so the override hides the stored modality without
		// overwriting it.
		set.setModalityOverride(std::nullopt);
		EXPECT_EQ(set.modality(), Data::CT);
	}

	TEST(SharedImageSet, DeletionIsAnnouncedOnceWithTheWholeObject)
	{
		Data* announced = nullptr;
		// frames stays at -1 if the cast in the receiver fails, which tells that case apart from
		// an empty set.
		int calls = 0, frames = -1;
		auto set = std::make_unique<SharedImageSet>(frame(1.0f));
		Data* address = set.get();
		// The signal has to be sent while the SharedImageSet part still exists: once destruction
		// has reached the base class, the dynamic_cast gives null and the frames cannot be
		// counted.
		set->signalDeleted.connect(nullptr, [&](Data* d) {
			announced = d;
			++calls;
			// Receivers still see the image set, not only its base.
			if (auto* s = dynamic_cast<SharedImageSet*>(d))
				frames = s->size();
		});
		set.reset();
		// Only the pointer values are compared, because the object is already destroyed.
		EXPECT_EQ(announced, address);
		EXPECT_EQ(calls, 1);
		EXPECT_EQ(frames, 1);
	}

	// Evaluation threads read frames and masks of one set at the same time.
	TEST(SharedImageSet, ConcurrentFrameAndMaskReads)
	{
		SharedImageSet set;
		auto mask = std::make_shared<ExplicitMask>(Eigen::Vector3i(3, 2, 1), 1);
		for (int i = 0; i < 16; ++i)
		{
			set.add(frame(float(i)));
			set.setMask(mask, i);
		}
		// The reduction gives each thread a private counter and adds them up after the loop, so
		// the increments do not race.
		int wrong = 0;
#pragma omp parallel for reduction(+ : wrong)
		for (int k = 0; k < 1600; ++k)
		{
			// 1600 iterations over 16 frames read each frame 100 times.
			const int i = k % 16;
			if (!set.mem(i) || set.mem(i)->valueDouble(0) != double(i))
				++wrong;
			if (set.mask(i) != mask || set.mask(i)->maskValue(Eigen::Vector3i(0, 0, 0), 0.f) != 1)
				++wrong;
		}
		EXPECT_EQ(wrong, 0);
	}
}
