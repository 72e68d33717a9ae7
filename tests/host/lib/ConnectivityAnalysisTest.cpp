/*
 * Labels the connected foreground pixels of small hand-drawn images and compares the result as
 * text. Images are built from rows of characters and label images are turned back into such rows,
 * so expected and actual labels can be read side by side. The function returns the number of
 * components kept, or -1 when it refuses its arguments.
 */
#include "host/lib/ConnectivityAnalysis.h"

#include "host/core/Log.h"

#include <gtest/gtest.h>

using namespace Ostrelan;

namespace
{
	// Builds an image from rows of characters: '#' is the foreground value, anything else 0.
	template <typename T>
	std::unique_ptr<TypedImage<T>> fromRows(const std::vector<std::string>& rows, T fg)
	{
		// The first row sets the width, so there must be at least one row and no row may be longer
		// than the first.
		auto image = TypedImage<T>::create(int(rows[0].size()), int(rows.size()));
		for (size_t y = 0; y < rows.size(); ++y)
			for (size_t x = 0; x < rows[y].size(); ++x)
				image->at(int(x), int(y)) = rows[y][x] == '#' ? fg : T(0);
		return image;
	}

	std::vector<std::string> labelRows(const TypedImage<uint16_t>& labels)
	{
		std::vector<std::string> rows;
		for (int y = 0; y < labels.height(); ++y)
		{
			std::string row;
			// One character per pixel, which gives digits only for labels up to 9.
			for (int x = 0; x < labels.width(); ++x)
				row += labels.at(x, y) ? char('0' + labels.at(x, y)) : '.';
			rows.push_back(row);
		}
		return rows;
	}

	// With diagonal contacts this holds four components: a square with a tail (5 pixels), a
	// slanted pair, an upright pair and a bar of three.
	const std::vector<std::string> kShapes = {
		"##....#",
		"##...#.",
		"..#....",
		"......#",
		"###...#",
	};
}

TEST(ConnectivityAnalysis, LabelsEightConnectedComponentsInScanOrder)
{
	// The same shapes as 8-bit, 16-bit and float pixels must give the same labels.
	for (int type = 0; type < 3; ++type)
	{
		auto labels = TypedImage<uint16_t>::create(7, 5);
		int k = -1;
		if (type == 0)
			k = ConnectivityAnalysis::computeConnectedComponents(*fromRows<uint8_t>(kShapes, 1), *labels, 8, -1, -1, uint8_t(1));
		else if (type == 1)
			k = ConnectivityAnalysis::computeConnectedComponents(*fromRows<uint16_t>(kShapes, 1), *labels, 8, -1, -1, uint16_t(1));
		else
			k = ConnectivityAnalysis::computeConnectedComponents(*fromRows<float>(kShapes, 1.0f), *labels, 8, -1, -1, 1.0f);
		EXPECT_EQ(k, 4);
		EXPECT_EQ(labelRows(*labels), (std::vector<std::string>{"11....2", "11...2.", "..1....", "......3", "444...3"}));
	}
	// Four-connectivity splits the diagonal contacts.
	auto labels = TypedImage<uint16_t>::create(7, 5);
	// The tail comes off the square and the slanted pair falls into two pixels, so four components
	// become six.
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*fromRows<uint8_t>(kShapes, 1), *labels, 4, -1, -1, uint8_t(1)), 6);
	// Only pixels equal to the foreground value count.
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*fromRows<uint8_t>(kShapes, 255), *labels, 8, -1, -1, uint8_t(1)), 0);
}

TEST(ConnectivityAnalysis, SizeLimitsKeepTheLargestComponents)
{
	auto labels = TypedImage<uint16_t>::create(7, 5);
	auto image = fromRows<uint8_t>(kShapes, 1);
	// At least 3 pixels: the square with its tail (5) and the bar (3); the two pairs are dropped.
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*image, *labels, 8, 3, -1, uint8_t(1)), 2);
	// Labels are renumbered without gaps: the bar, 4 without limits, is now 2.
	EXPECT_EQ(labelRows(*labels), (std::vector<std::string>{"11.....", "11.....", "..1....", ".......", "222...."}));
	// The single largest component of at least 2 pixels becomes label 1.
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*image, *labels, 8, 2, 1, uint8_t(1)), 1);
	EXPECT_EQ(labelRows(*labels), (std::vector<std::string>{"11.....", "11.....", "..1....", ".......", "......."}));
}

TEST(ConnectivityAnalysis, VolumesAndRefusedArguments)
{
	auto volume = TypedImage<uint8_t>::create(3, 3, 3);
	volume->at(0, 0, 0) = 1;
	volume->at(1, 1, 1) = 1;
	volume->at(2, 2, 2) = 1;
	auto labels = TypedImage<uint16_t>::create(3, 3, 3);
	// The three voxels touch only at corners. 26 neighbours include corners, 18 only faces and
	// edges, so the count goes from one to three.
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*volume, *labels, 26, -1, -1, uint8_t(1)), 1);
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*volume, *labels, 18, -1, -1, uint8_t(1)), 3);
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*volume, *labels, 8, -1, -1, uint8_t(1)), 3);

	LogRecorder rec(0);
	auto wrongSize = TypedImage<uint16_t>::create(3, 3, 1);
	wrongSize->fill(7);
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*volume, *wrongSize, 26, -1, -1, uint8_t(1)), -1);
	// A refused call leaves the label image as it was.
	EXPECT_EQ(wrongSize->at(0, 0), 7);
	EXPECT_EQ(ConnectivityAnalysis::computeConnectedComponents(*volume, *labels, 5, -1, -1, uint8_t(1)), -1);
	EXPECT_EQ(rec.count("ConnectivityAnalysis"), 2u);
}
