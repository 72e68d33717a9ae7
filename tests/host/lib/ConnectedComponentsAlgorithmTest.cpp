// Labelling of a set's frames: connectivity, numbering, output geometry, failures.

#include "host/core/Log.h"
#include "host/lib/ConnectedComponentsAlgorithm.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace ConnectedComponentsAlgorithmTest
{
	namespace
	{
		// Hands the image over to a new one-frame set; the caller's pointer is empty afterwards.
		std::unique_ptr<SharedImageSet> frameOf(std::unique_ptr<TypedImage<float>> image)
		{
			auto set = std::make_unique<SharedImageSet>();
			set->add(std::unique_ptr<MemImage>(std::move(image)));
			return set;
		}

		// The cast to a reference throws std::bad_cast if the frame does not hold 16-bit labels,
		// so a wrong output type fails the test.
		TypedImage<uint16_t>& labelsOf(SharedImageSet& set) { return dynamic_cast<TypedImage<uint16_t>&>(*set.get(0)->mem()); }
	}

	TEST(ConnectedComponentsAlgorithm, ConnectivityNumberingAndGeometry)
	{
		// Two pixels touching at a corner, and a bar of three further down.
		auto image = TypedImage<float>::create(5, 5);
		image->at(1, 1) = 1.0f;
		image->at(2, 2) = 1.0f;
		image->at(0, 4) = image->at(1, 4) = image->at(2, 4) = 1.0f;
		image->at(4, 0) = 2.0f; // not the foreground value
		ImageDescriptor d = image->descriptor();
		auto set = frameOf(std::move(image));
		// Spacing and placement differ from plain unit values, so the comparisons at the end of
		// the loop show that they were carried over from the input.
		set->get(0)->setSpacing(Eigen::Vector3d(0.5, 0.25, 1.0), true);
		Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
		placement(0, 3) = 7.0;
		set->get(0)->setMatrixToWorld(placement);

		struct Row
		{
			int connectivity;
			bool scanOrder;
			uint16_t corner1, corner2, bar;
		};
		// With 8 the corner pixels form one component of two, met before the bar. With 4 they are
		// separate: in scan order they get 1 and 2 and the bar 3, while by size the bar of three
		// comes first and the two single pixels follow as 2 and 3.
		for (const Row& row : {Row{8, true, 1, 1, 2}, Row{4, true, 1, 2, 3}, Row{4, false, 2, 3, 1}})
		{
			SCOPED_TRACE(testing::Message() << row.connectivity << (row.scanOrder ? " scan order" : " by size"));
			ConnectedComponentsAlgorithm a(set.get());
			a.connectivity = row.connectivity;
			a.scanOrder = row.scanOrder;
			a.compute();
			ASSERT_EQ(a.status(), Algorithm::Success);
			auto out = a.takeOutput().extractFirstImage();
			ASSERT_NE(out, nullptr);
			ASSERT_EQ(out->size(), 1);
			const TypedImage<uint16_t>& labels = labelsOf(*out);
			EXPECT_EQ(labels.at(1, 1), row.corner1);
			EXPECT_EQ(labels.at(2, 2), row.corner2);
			EXPECT_EQ(labels.at(0, 4), row.bar);
			EXPECT_EQ(labels.at(2, 4), row.bar);
			EXPECT_EQ(labels.at(4, 0), 0);
			EXPECT_EQ(labels.at(3, 3), 0);
			EXPECT_EQ(out->get(0)->spacing(), Eigen::Vector3d(0.5, 0.25, 1.0));
			EXPECT_EQ(out->get(0)->matrixToWorld(), placement);
		}
	}

	TEST(ConnectedComponentsAlgorithm, Failures)
	{
		// A checkerboard of 300 × 440 has 66000 isolated foreground pixels with connectivity 4.
		auto board = TypedImage<float>::create(300, 440);
		for (int y = 0; y < 440; ++y)
			for (int x = 0; x < 300; ++x)
				board->at(x, y) = float((x + y) % 2);
		auto set = frameOf(std::move(board));
		LogRecorder log(Log::ERROR);
		ConnectedComponentsAlgorithm a(set.get());
		a.compute();
		// A 16-bit label ends at 65535, so 66000 components cannot be numbered and the run has to
		// fail without output. The connectivity is left at its default here; with 8 the diagonal
		// contacts would join the board into one component.
		EXPECT_NE(a.status(), Algorithm::Success);
		EXPECT_EQ(a.takeOutput().extractFirstImage(), nullptr);

		// The same object is run again after its failure, now with a connectivity that is not
		// supported.
		a.connectivity = 5;
		a.compute();
		EXPECT_EQ(a.status(), Algorithm::InvalidInput);
		ConnectedComponentsAlgorithm none(nullptr);
		none.compute();
		EXPECT_EQ(none.status(), Algorithm::InvalidInput);
		EXPECT_GE(log.count("ConnectedComponentsAlgorithm"), 3u);
	}
}
